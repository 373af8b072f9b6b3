// Fuzz target for the image converter: arbitrary bytes as an image, through
// the header checks, libgd's decoders, grey conversion, scaling, dithering
// and the WBMP writer, for a box that depends on the input's size. The result
// must always be a WBMP that fits the box, and the bytes go through the WBMP
// reader too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cardloom/images.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  cardloom::WbmpOptions options;
  options.maxWidth = static_cast<unsigned>(1 + size % 128);
  options.maxHeight = size % 3 == 0 ? 0 : static_cast<unsigned>(1 + size / 3 % 96);
  // Small enough that each input decodes quickly; no time limit, so that a
  // result never depends on the machine's load.
  options.limits.maxPixels = 1u << 20;
  options.limits.timeLimit = std::chrono::nanoseconds::zero();

  const cardloom::WbmpResult result = cardloom::ConvertToWbmp(bytes, options);
  const auto bitmap = cardloom::DecodeWbmp(result.wbmp);
  Check(bitmap.has_value());
  Check(bitmap->width == result.width && bitmap->height == result.height);
  Check(result.width <= options.maxWidth);
  Check(options.maxHeight == 0 || result.height <= options.maxHeight);
  if (result.ok()) {
    Check(result.format != cardloom::ImageFormat::Unknown && result.message.empty());
    Check(result.width <= result.sourceWidth && result.height <= result.sourceHeight);
  } else {
    Check(!result.message.empty() && result.width <= 16 && result.height <= 16);
  }
  // A file the header checks refuse is refused for the same reason.
  const cardloom::ImageInfo info = cardloom::ProbeImage(bytes, options.limits);
  Check(info.format == result.format);
  if (info.status != cardloom::ImageStatus::Ok) Check(result.status == info.status);

  // The input as a WBMP: what the reader accepts, the writer writes back.
  if (const auto read = cardloom::DecodeWbmp(bytes)) {
    const auto again = cardloom::DecodeWbmp(cardloom::EncodeWbmp(*read));
    Check(again && again->width == read->width && again->height == read->height && again->bits == read->bits);
  }
  return 0;
}
