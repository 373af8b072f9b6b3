// The conversion: header checks, decoding with libgd, grey by luminance,
// scaling with libgd's area-averaging resampler, black and white, WBMP.
#include <gd.h>
#include <gd_errors.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "ImageStages.h"

namespace cardloom {
namespace {

using Clock = std::chrono::steady_clock;

struct GdImageDeleter {
  void operator()(gdImagePtr image) const { gdImageDestroy(image); }
};
using GdImage = std::unique_ptr<gdImage, GdImageDeleter>;

// libgd reports through one process-wide handler, which by default prints to
// standard error. Its messages go instead to the thread that is converting,
// which puts the last of them into the result.
thread_local std::string gdLastMessage;

void KeepGdMessage(int priority, const char* format, va_list args) {
  if (priority > GD_WARNING) return;                          // notices and debugging output
  if (priority > GD_ERROR && !gdLastMessage.empty()) return;  // an earlier message says more
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  gdLastMessage = text;
  while (!gdLastMessage.empty() && (gdLastMessage.back() == '\n' || gdLastMessage.back() == ' ')) {
    gdLastMessage.pop_back();
  }
}

void RouteGdMessages() {
  static std::once_flag once;
  std::call_once(once, [] { gdSetErrorMethod(KeepGdMessage); });
}

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Gif:
      return "GIF";
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Jpeg:
      return "JPEG";
    case ImageFormat::Webp:
      return "WebP";
    case ImageFormat::Unknown:
      break;
  }
  return "image";
}

GdImage Decode(ImageFormat format, std::string_view bytes) {
  // libgd's readers take a non-const pointer but only read through it; the
  // size has been checked to fit an int.
  void* data = const_cast<char*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  switch (format) {
    case ImageFormat::Gif:
      return GdImage(gdImageCreateFromGifPtr(size, data));
    case ImageFormat::Png:
      return GdImage(gdImageCreateFromPngPtr(size, data));
    case ImageFormat::Jpeg:
      return GdImage(gdImageCreateFromJpegPtrEx(size, data, 1));
    case ImageFormat::Webp:
      return GdImage(gdImageCreateFromWebpPtr(size, data));
    case ImageFormat::Unknown:
      break;
  }
  return nullptr;
}

// Replaces every pixel by its grey level in all three channels, opaque, so
// that the resampler averages grey levels with nothing transparent left, and
// counts the pixels of each level. For a palette image only the palette
// changes.
images::GreyHistogram MakeGrey(gdImagePtr image) {
  images::GreyHistogram histogram{};
  const int transparent = gdImageGetTransparent(image);
  if (!image->trueColor) {
    for (int i = 0; i < image->colorsTotal; ++i) {
      const int alpha = i == transparent ? gdAlphaTransparent : image->alpha[i];
      const int grey =
          static_cast<int>(images::GreyLevel(image->red[i], image->green[i], image->blue[i], alpha));
      image->red[i] = image->green[i] = image->blue[i] = grey;
      image->alpha[i] = gdAlphaOpaque;
    }
    gdImageColorTransparent(image, -1);
    std::array<std::uint64_t, gdMaxColors> uses{};
    for (int y = 0; y < image->sy; ++y) {
      const unsigned char* row = image->pixels[y];
      for (int x = 0; x < image->sx; ++x) ++uses[row[x]];
    }
    for (int i = 0; i < gdMaxColors; ++i) histogram[image->red[i] & 0xFF] += uses[i];
    return histogram;
  }
  // A true-colour image's transparent colour is a colour key (PNG tRNS).
  for (int y = 0; y < image->sy; ++y) {
    int* row = image->tpixels[y];
    for (int x = 0; x < image->sx; ++x) {
      const int pixel = row[x];
      const bool keyed = transparent >= 0 && (pixel & 0xFFFFFF) == (transparent & 0xFFFFFF);
      const int alpha = keyed ? gdAlphaTransparent : gdTrueColorGetAlpha(pixel);
      const unsigned grey = images::GreyLevel(gdTrueColorGetRed(pixel), gdTrueColorGetGreen(pixel),
                                              gdTrueColorGetBlue(pixel), alpha);
      ++histogram[grey];
      row[x] = gdTrueColor(grey, grey, grey);
    }
  }
  gdImageColorTransparent(image, -1);
  return histogram;
}

images::GreyPlane ReadGrey(gdImagePtr image) {
  images::GreyPlane grey;
  grey.width = static_cast<unsigned>(image->sx);
  grey.height = static_cast<unsigned>(image->sy);
  grey.values.resize(std::size_t{grey.width} * grey.height);
  float* out = grey.values.data();
  for (int y = 0; y < image->sy; ++y) {
    for (int x = 0; x < image->sx; ++x) {
      *out++ = static_cast<float>(gdTrueColorGetRed(gdImageGetTrueColorPixel(image, x, y))) / 255.0f;
    }
  }
  return grey;
}

unsigned RoundedRatio(std::uint64_t value, std::uint64_t numerator, std::uint64_t denominator) {
  return static_cast<unsigned>(
      std::max<std::uint64_t>(1, (value * numerator + denominator / 2) / denominator));
}

struct FitSize {
  unsigned width;
  unsigned height;
};

// The size that fits width x height into maxWidth x maxHeight (zero: no limit
// on that side), keeping the aspect ratio, rounding to whole pixels, at least
// one pixel a side, and never larger than width x height.
FitSize FitWithin(unsigned width, unsigned height, unsigned maxWidth, unsigned maxHeight) {
  const bool tooWide = maxWidth != 0 && width > maxWidth;
  const bool tooTall = maxHeight != 0 && height > maxHeight;
  if (!tooWide && !tooTall) return {width, height};
  // The side whose limit shrinks the image more decides the scale.
  const bool byWidth =
      tooWide && (!tooTall || std::uint64_t{maxWidth} * height <= std::uint64_t{maxHeight} * width);
  if (byWidth) return {maxWidth, RoundedRatio(height, maxWidth, width)};
  return {RoundedRatio(width, maxHeight, height), maxHeight};
}

// Gives the result the placeholder and the reason.
void Refuse(WbmpResult& result, ImageStatus status, std::string message, const WbmpOptions& options) {
  const MonoBitmap placeholder = images::MakePlaceholder(options.maxWidth, options.maxHeight);
  result.status = status;
  result.message = std::move(message);
  result.wbmp = EncodeWbmp(placeholder);
  result.width = placeholder.width;
  result.height = placeholder.height;
}

void Convert(std::string_view bytes, const WbmpOptions& options, WbmpResult& result) {
  const Clock::time_point start = Clock::now();
  const auto pastDeadline = [&] {
    return options.limits.timeLimit.count() > 0 && Clock::now() - start > options.limits.timeLimit;
  };
  const auto timedOut = [&](const char* stage) {
    Refuse(result, ImageStatus::TimedOut,
           std::string("the time limit of ") +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(options.limits.timeLimit).count()) +
               " ms ran out after " + stage,
           options);
  };

  const ImageInfo info = ProbeImage(bytes, options.limits);
  result.format = info.format;
  result.sourceWidth = info.width;
  result.sourceHeight = info.height;
  if (info.status != ImageStatus::Ok) return Refuse(result, info.status, info.message, options);

  RouteGdMessages();
  gdLastMessage.clear();
  GdImage image = Decode(info.format, bytes);
  if (!image) {
    std::string why = std::string("libgd could not decode the ") + FormatName(info.format);
    if (!gdLastMessage.empty()) why += ": " + gdLastMessage;
    return Refuse(result, ImageStatus::Corrupt, std::move(why), options);
  }
  result.sourceWidth = static_cast<unsigned>(image->sx);
  result.sourceHeight = static_cast<unsigned>(image->sy);
  if (pastDeadline()) return timedOut("decoding");

  const images::GreyHistogram histogram = MakeGrey(image.get());
  if (pastDeadline()) return timedOut("the grey conversion");
  const bool graphic = images::LooksLikeGraphic(histogram);
  const bool threshold = options.rendering == ImageRendering::Threshold ||
                         (options.rendering == ImageRendering::Auto && graphic);

  const FitSize size =
      FitWithin(result.sourceWidth, result.sourceHeight, options.maxWidth, options.maxHeight);
  if (size.width != result.sourceWidth || size.height != result.sourceHeight) {
    GdImage scaled(gdImageCreateTrueColor(static_cast<int>(size.width), static_cast<int>(size.height)));
    if (!scaled) return Refuse(result, ImageStatus::OutOfMemory, "no memory for the scaled image", options);
    // An area average: each pixel of the smaller image is the mean grey level
    // of the part of the original it covers.
    gdImageCopyResampled(scaled.get(), image.get(), 0, 0, 0, 0, static_cast<int>(size.width),
                         static_cast<int>(size.height), image->sx, image->sy);
    image = std::move(scaled);
    if (pastDeadline()) return timedOut("scaling");
  }

  const images::GreyPlane grey = ReadGrey(image.get());
  image.reset();
  // A photograph has no background to part from; it parts at the middle.
  const MonoBitmap bitmap =
      threshold ? images::ThresholdToMono(grey, graphic ? images::PartingLevel(histogram) : 127)
                : images::DitherToMono(grey);
  if (pastDeadline()) return timedOut("making it black and white");
  result.wbmp = EncodeWbmp(bitmap);
  result.width = bitmap.width;
  result.height = bitmap.height;
  result.rendering = threshold ? ImageRendering::Threshold : ImageRendering::Dither;
  result.status = ImageStatus::Ok;
}

}  // namespace

WbmpResult ConvertToWbmp(std::string_view imageBytes, const WbmpOptions& options) {
  WbmpResult result;
  try {
    Convert(imageBytes, options, result);
  } catch (const std::bad_alloc&) {
    result.wbmp.clear();
    Refuse(result, ImageStatus::OutOfMemory, "memory ran out during the conversion", options);
  }
  return result;
}

}  // namespace cardloom
