// Images a WAP phone can show: GIF, PNG, JPEG and WebP turned into type 0
// WBMP (one bit per pixel), scaled to the phone's screen.
//
// ConvertToWbmp() is the one call a converter needs. It takes the image's
// bytes as fetched or read from a file, checks them against limits before any
// decoder sees them, decodes with libgd, converts to grey by luminance with
// transparency laid on white, scales to fit, and makes it black and white:
// photographs by error diffusion, graphics by a threshold. It always returns
// a WBMP: the image, or a small placeholder when the input cannot be shown,
// with a status that says which.
//
// Every function here is safe to call from many threads at once and reports
// problems as values. None throws, except std::bad_alloc when memory runs out
// for the small result itself (the placeholder or an error message), as
// cardloom/error.h says of every call not marked noexcept. This library,
// cardloom_images, links libgd; the engine does not need it.
//
// libgd has one message handler for the whole process, which prints to
// standard error. The first conversion sets it to keep each message for the
// thread whose conversion caused it, where it becomes the result's message;
// libgd then prints nothing, for this library or any other user of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardloom {

// The media type of a WBMP, for the Content-Type of an answer.
inline constexpr std::string_view kWbmpMediaType = "image/vnd.wap.wbmp";

// The formats the converter reads, as told by the file's signature.
enum class ImageFormat {
  Unknown,  // none of the others (SVG, BMP, HTML, empty, ...)
  Gif,
  Png,
  Jpeg,
  Webp,
};

// How a conversion or a header check ended. Everything but Ok comes with the
// placeholder in place of the image.
enum class ImageStatus {
  Ok,             // converted (or, for ProbeImage, within the limits and complete)
  TooLarge,       // more bytes than ImageLimits::maxInputBytes
  TooManyPixels,  // the header declares more pixels than ImageLimits::maxPixels; nothing was decoded
  Unsupported,    // not GIF, PNG, JPEG or still WebP (SVG, animated WebP, an error page, ...)
  Truncated,      // the file ends before its image data does
  Corrupt,        // the file's structure is broken or the decoder refused its data
  TimedOut,       // the conversion ran past ImageLimits::timeLimit
  OutOfMemory,    // memory for the decoded or scaled image could not be had
};

// A short English name for a status ("ok", "too many pixels", ...), for logs.
std::string_view ImageStatusName(ImageStatus status) noexcept;

// The bounds a conversion keeps. The pixel cap bounds the work and the memory
// of decoding, which libgd cannot interrupt: at most about 8 bytes a pixel
// (PNG and WebP are decoded whole into a buffer before libgd copies them into
// its image; JPEG and GIF need 4 and 1), so about 70 MB at the default cap.
// The time limit is checked between the stages (decoding, grey, scaling,
// black and white), so a conversion overshoots it by at most one stage, which
// the pixel cap keeps under a second.
struct ImageLimits {
  // Inputs with more bytes are refused unread.
  std::size_t maxInputBytes = 8u << 20;
  // Width times height as the file's header declares it, for the canvas and
  // for the image that is decoded; larger images are refused before decoding.
  // The default, 8 Mi pixels, takes a 4K picture (3840 x 2160).
  std::uint64_t maxPixels = 8u << 20;
  // Wall-clock time for the whole conversion; zero for no limit.
  std::chrono::nanoseconds timeLimit = std::chrono::seconds(3);
};

// How grey becomes black and white.
enum class ImageRendering {
  Auto,       // Threshold for graphics (most pixels in a few grey levels), Dither for the rest
  Dither,     // error diffusion: the share of white dots follows the grey level; for photographs
  Threshold,  // each pixel black or white: a graphic's parted from its background (the commonest
              // grey) halfway to what stands out on it, a photograph's at the middle grey;
              // logos, text and line art stay solid and crisp
};

// What to make: the box the image must fit in, the rendering, and the limits.
struct WbmpOptions {
  // Largest width in pixels; zero for no limit. Images are never enlarged.
  unsigned maxWidth = 96;
  // Largest height in pixels (the screen's height); zero for no limit.
  unsigned maxHeight = 0;
  // How to make grey black and white.
  ImageRendering rendering = ImageRendering::Auto;
  // Bounds on the input and on the work.
  ImageLimits limits;
};

// A picture of one bit per pixel, as a WBMP holds it.
struct MonoBitmap {
  // Size in pixels.
  unsigned width = 0;
  unsigned height = 0;
  // height rows of RowBytes() bytes each, top row first; the leftmost pixel
  // of a byte is its most significant bit; a set bit is white. The bits that
  // pad a row to whole bytes are zero.
  std::vector<std::uint8_t> bits;

  // Bytes in one row: the width rounded up to whole bytes.
  std::size_t RowBytes() const { return (static_cast<std::size_t>(width) + 7) / 8; }
  // Whether the pixel at column x, row y is white. Both must be in range.
  bool IsWhite(unsigned x, unsigned y) const { return (bits[y * RowBytes() + x / 8] >> (7 - x % 8)) & 1u; }
};

// The result of ConvertToWbmp().
struct WbmpResult {
  // A complete type 0 WBMP: the converted image when status is Ok, the placeholder otherwise.
  std::string wbmp;
  // Whether the image was converted, and if not, why not.
  ImageStatus status = ImageStatus::Ok;
  // The input's format by its signature.
  ImageFormat format = ImageFormat::Unknown;
  // The input's size in pixels: as decoded (for a GIF, its first image), or
  // as its header declares it when it was not decoded; zero when not known.
  unsigned sourceWidth = 0;
  unsigned sourceHeight = 0;
  // The size of wbmp in pixels.
  unsigned width = 0;
  unsigned height = 0;
  // How the image was made black and white (Dither or Threshold) when status is Ok.
  ImageRendering rendering = ImageRendering::Auto;
  // What went wrong, in words, for a log; empty when status is Ok.
  std::string message;

  // Whether wbmp holds the image rather than the placeholder.
  bool ok() const { return status == ImageStatus::Ok; }
};

// Converts an image (GIF, PNG, JPEG or still WebP) to a WBMP that fits
// options.maxWidth and options.maxHeight, keeping its aspect ratio and never
// enlarging it. On any failure the result holds the placeholder, at most 16
// pixels square and never larger than the box, and says what failed.
WbmpResult ConvertToWbmp(std::string_view imageBytes, const WbmpOptions& options = {});

// What a file's header says about it.
struct ImageInfo {
  // Ok when the format is one the converter reads, the declared size is within
  // the limits and the file is complete; otherwise the reason it is not.
  ImageStatus status = ImageStatus::Ok;
  // The format by the signature.
  ImageFormat format = ImageFormat::Unknown;
  // The declared size in pixels (the canvas, for GIF and extended WebP); zero when not found.
  unsigned width = 0;
  unsigned height = 0;
  // What is wrong, in words; empty when status is Ok.
  std::string message;
};

// Reads the image's header and walks its structure without decoding any
// pixel data: the checks ConvertToWbmp() makes before it decodes. The time
// limit is not used. Cost is linear in the input's size.
ImageInfo ProbeImage(std::string_view imageBytes, const ImageLimits& limits = {});

// Writes a bitmap as a type 0 WBMP: type 0, fixed header 0, width and height
// as multi-byte integers, then the rows. The bitmap's bits must hold
// height * RowBytes() bytes.
std::string EncodeWbmp(const MonoBitmap& bitmap);

// Reads a type 0 WBMP. Returns nothing, and sets *error when given, if the
// type is not 0, the header uses extension fields, a size is zero or does not
// fit in 32 bits, or the rows are short. Bytes after the last row are ignored.
// Memory used is bounded by the input's size.
std::optional<MonoBitmap> DecodeWbmp(std::string_view wbmp, std::string* error = nullptr);

}  // namespace cardloom
