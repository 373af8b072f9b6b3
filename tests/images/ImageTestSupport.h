// Test images made with libgd in memory, and helpers to look at WBMPs.
#pragma once

#include <gd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "cardloom/images.h"

namespace imagetest {

inline std::string FormatName(cardloom::ImageFormat format) {
  switch (format) {
    case cardloom::ImageFormat::Png:
      return "PNG";
    case cardloom::ImageFormat::Gif:
      return "GIF";
    case cardloom::ImageFormat::Jpeg:
      return "JPEG";
    case cardloom::ImageFormat::Webp:
      return "WebP";
    case cardloom::ImageFormat::Unknown:
      break;
  }
  return "unknown format";
}

}  // namespace imagetest

namespace cardloom {
// Let GoogleTest print statuses and formats by name.
inline void PrintTo(ImageStatus status, std::ostream* out) {
  *out << ImageStatusName(status);
}
inline void PrintTo(ImageFormat format, std::ostream* out) {
  *out << imagetest::FormatName(format);
}
}  // namespace cardloom

namespace imagetest {

struct GdImageDeleter {
  void operator()(gdImagePtr image) const { gdImageDestroy(image); }
};
using GdImage = std::unique_ptr<gdImage, GdImageDeleter>;

// A colour as libgd packs it: alpha (0 opaque to 127 clear), red, green, blue.
using PixelAt = std::function<int(int x, int y)>;

constexpr int kBlack = 0x000000;
constexpr int kWhite = 0xFFFFFF;

inline int Grey(int level) {
  return gdTrueColor(level, level, level);
}

inline GdImage MakeTrueColor(int width, int height, const PixelAt& pixel) {
  GdImage image(gdImageCreateTrueColor(width, height));
  gdImageAlphaBlending(image.get(), 0);
  gdImageSaveAlpha(image.get(), 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) gdImageSetPixel(image.get(), x, y, pixel(x, y));
  }
  return image;
}

// Writes an image in a format: PNG and GIF as they are, JPEG at quality 100,
// WebP lossless.
inline std::string Encode(gdImagePtr image, cardloom::ImageFormat format) {
  int size = 0;
  void* data = nullptr;
  switch (format) {
    case cardloom::ImageFormat::Png:
      data = gdImagePngPtr(image, &size);
      break;
    case cardloom::ImageFormat::Gif:
      data = gdImageGifPtr(image, &size);
      break;
    case cardloom::ImageFormat::Jpeg:
      data = gdImageJpegPtr(image, &size, 100);
      break;
    case cardloom::ImageFormat::Webp:
      data = gdImageWebpPtrEx(image, &size, gdWebpLossless);
      break;
    case cardloom::ImageFormat::Unknown:
      break;
  }
  std::string bytes(static_cast<const char*>(data), data ? static_cast<std::size_t>(size) : 0);
  gdFree(data);
  return bytes;
}

inline std::string MakeImage(cardloom::ImageFormat format, int width, int height, const PixelAt& pixel) {
  return Encode(MakeTrueColor(width, height, pixel).get(), format);
}

// The WBMP's rows as text, one line a row, '#' for black and '.' for white.
inline std::string Picture(const cardloom::MonoBitmap& bitmap) {
  std::string text;
  for (unsigned y = 0; y < bitmap.height; ++y) {
    for (unsigned x = 0; x < bitmap.width; ++x) text += bitmap.IsWhite(x, y) ? '.' : '#';
    text += '\n';
  }
  return text;
}

// The share of white pixels in a bitmap.
inline double WhiteShare(const cardloom::MonoBitmap& bitmap) {
  std::size_t white = 0;
  for (unsigned y = 0; y < bitmap.height; ++y) {
    for (unsigned x = 0; x < bitmap.width; ++x) white += bitmap.IsWhite(x, y);
  }
  return static_cast<double>(white) / (static_cast<double>(bitmap.width) * bitmap.height);
}

}  // namespace imagetest
