// The checks made before an image reaches a decoder: the signature, the
// declared size against the pixel cap, and a walk over the file's structure
// that finds where it is cut short. Nothing here decodes pixel data, so a
// small file that declares an enormous picture costs only its own bytes.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "cardloom/images.h"

namespace cardloom {
namespace {

// A progressive JPEG has about ten scans. libjpeg runs over the whole image
// once per scan, even for an empty one, so a file of many scans multiplies the
// decoding work without needing more pixels; more than this many is refused.
constexpr unsigned kMaxJpegScans = 256;

unsigned Byte(std::string_view d, std::size_t at) {
  return static_cast<unsigned char>(d[at]);
}
std::uint32_t Le16(std::string_view d, std::size_t at) {
  return Byte(d, at) | Byte(d, at + 1) << 8;
}
std::uint32_t Le24(std::string_view d, std::size_t at) {
  return Le16(d, at) | Byte(d, at + 2) << 16;
}
std::uint32_t Le32(std::string_view d, std::size_t at) {
  return Le24(d, at) | static_cast<std::uint32_t>(Byte(d, at + 3)) << 24;
}
std::uint32_t Be16(std::string_view d, std::size_t at) {
  return Byte(d, at) << 8 | Byte(d, at + 1);
}
std::uint32_t Be32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(Be16(d, at)) << 16 | Be16(d, at + 2);
}

// One walk over one file: the bytes, the limits and what has been found.
class HeaderWalk {
 public:
  HeaderWalk(std::string_view data, const ImageLimits& limits, ImageInfo& info)
      : d_(data), limits_(limits), info_(info) {}

  void Png();
  void Gif();
  void Jpeg();
  void Webp();

 private:
  // Records a declared size: the first one is the image's size; every one is
  // held against the pixel cap. False when the walk must stop.
  bool Declare(std::uint64_t width, std::uint64_t height, const char* what);
  void Fail(ImageStatus status, std::string message) {
    info_.status = status;
    info_.message = std::move(message);
  }
  void Truncated(const char* where) { Fail(ImageStatus::Truncated, std::string("the file ends ") + where); }
  void Corrupt(const char* what) { Fail(ImageStatus::Corrupt, what); }
  // Whether n more bytes are there at pos.
  bool Has(std::size_t pos, std::size_t n) const { return pos <= d_.size() && d_.size() - pos >= n; }
  // Skips GIF data sub-blocks from pos up to and past their terminator.
  bool SkipGifSubBlocks(std::size_t& pos);
  // Reads the size in a VP8 or VP8L chunk's payload.
  bool WebpBitstream(std::string_view fourcc, std::size_t payload, std::size_t size);

  std::string_view d_;
  const ImageLimits& limits_;
  ImageInfo& info_;
};

bool HeaderWalk::Declare(std::uint64_t width, std::uint64_t height, const char* what) {
  if (width == 0 || height == 0) {
    Corrupt((std::string("the ") + what + " has a zero width or height").c_str());
    return false;
  }
  if (info_.width == 0) {
    info_.width = static_cast<unsigned>(width);
    info_.height = static_cast<unsigned>(height);
  }
  if (width * height > limits_.maxPixels) {
    Fail(ImageStatus::TooManyPixels, "the " + std::string(what) + " declares " + std::to_string(width) +
                                         " x " + std::to_string(height) + " pixels, more than the limit of " +
                                         std::to_string(limits_.maxPixels));
    return false;
  }
  return true;
}

// PNG: the signature, IHDR as the first chunk, then chunks up to IEND.
void HeaderWalk::Png() {
  if (!Has(8, 8 + 13)) return Truncated("inside the PNG header");
  if (Be32(d_, 8) != 13 || d_.substr(12, 4) != "IHDR") return Corrupt("the PNG does not start with IHDR");
  const std::uint32_t width = Be32(d_, 16), height = Be32(d_, 20);
  if (width > INT_MAX || height > INT_MAX) return Corrupt("the PNG's IHDR size is out of range");
  if (!Declare(width, height, "PNG header")) return;
  std::size_t pos = 8;
  for (;;) {
    if (!Has(pos, 12)) return Truncated("before the PNG's IEND chunk");
    const std::uint32_t length = Be32(d_, pos);
    if (length > INT_MAX) return Corrupt("a PNG chunk's length is out of range");
    if (!Has(pos, 12 + std::size_t{length})) return Truncated("inside a PNG chunk");
    const bool end = d_.substr(pos + 4, 4) == "IEND";
    pos += 12 + std::size_t{length};
    if (end) return;
  }
}

bool HeaderWalk::SkipGifSubBlocks(std::size_t& pos) {
  for (;;) {
    if (!Has(pos, 1)) return false;
    const unsigned length = Byte(d_, pos++);
    if (length == 0) return true;
    pos += length;
  }
}

// GIF: the logical screen, then extensions up to the first image, whose
// descriptor and data must be complete. libgd reads only that first image.
void HeaderWalk::Gif() {
  if (!Has(0, 13)) return Truncated("inside the GIF header");
  if (!Declare(Le16(d_, 6), Le16(d_, 8), "GIF logical screen")) return;
  const unsigned screenFlags = Byte(d_, 10);
  std::size_t pos = 13;
  if (screenFlags & 0x80) pos += 3u << ((screenFlags & 7) + 1);
  for (;;) {
    if (!Has(pos, 1)) return Truncated("before the GIF's first image");
    const unsigned introducer = Byte(d_, pos++);
    if (introducer == 0x21) {  // extension: a label, then sub-blocks
      ++pos;
      if (!SkipGifSubBlocks(pos)) return Truncated("inside a GIF extension");
    } else if (introducer == 0x2C) {  // image descriptor
      if (!Has(pos, 9)) return Truncated("inside the GIF's image descriptor");
      if (!Declare(Le16(d_, pos + 4), Le16(d_, pos + 6), "GIF image")) return;
      const unsigned imageFlags = Byte(d_, pos + 8);
      pos += 9;
      if (imageFlags & 0x80) pos += 3u << ((imageFlags & 7) + 1);
      ++pos;  // the LZW minimum code size
      if (!SkipGifSubBlocks(pos)) return Truncated("inside the GIF's image data");
      return;
    } else if (introducer == 0x3B) {
      return Corrupt("the GIF ends without an image");
    } else {
      return Corrupt("the GIF holds an unknown block");
    }
  }
}

// JPEG: segments up to EOI, with the size from the frame header (SOF) and the
// entropy-coded data after each scan header skipped marker to marker.
void HeaderWalk::Jpeg() {
  std::size_t pos = 2;
  bool sawFrame = false;
  unsigned scans = 0;
  for (;;) {
    // The next marker; libjpeg skips stray bytes between segments too.
    const void* ff = Has(pos, 1) ? std::memchr(d_.data() + pos, 0xFF, d_.size() - pos) : nullptr;
    if (!ff) return Truncated("before the JPEG's end-of-image marker");
    pos = static_cast<const char*>(ff) - d_.data();
    while (Has(pos, 1) && Byte(d_, pos) == 0xFF) ++pos;
    if (!Has(pos, 1)) return Truncated("before the JPEG's end-of-image marker");
    const unsigned marker = Byte(d_, pos++);
    if (marker == 0xD9) {
      if (!sawFrame) return Corrupt("the JPEG ends without a frame header");
      return;
    }
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8) return Corrupt("the JPEG holds a second start-of-image marker");
    if (!Has(pos, 2)) return Truncated("inside a JPEG segment");
    const std::size_t length = Be16(d_, pos);
    if (length < 2) return Corrupt("a JPEG segment's length is out of range");
    if (!Has(pos, length)) return Truncated("inside a JPEG segment");
    const bool frameHeader =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frameHeader) {
      if (length < 8) return Corrupt("the JPEG's frame header is short");
      const std::uint32_t height = Be16(d_, pos + 3), width = Be16(d_, pos + 5);
      if (height == 0) return Corrupt("the JPEG leaves its height to a DNL marker, which is not supported");
      if (!Declare(width, height, "JPEG frame header")) return;
      sawFrame = true;
    }
    pos += length;
    if (marker == 0xDA) {
      if (!sawFrame) return Corrupt("the JPEG has a scan before its frame header");
      if (++scans > kMaxJpegScans) return Corrupt("the JPEG has more scans than any real image needs");
      // Entropy-coded data: 0xFF is followed by 0 (a stuffed byte), a restart
      // marker or fill; anything else starts the next segment.
      for (;;) {
        const void* next = Has(pos, 1) ? std::memchr(d_.data() + pos, 0xFF, d_.size() - pos) : nullptr;
        if (!next) return Truncated("inside the JPEG's image data");
        pos = static_cast<const char*>(next) - d_.data();
        if (!Has(pos, 2)) return Truncated("inside the JPEG's image data");
        const unsigned after = Byte(d_, pos + 1);
        if (after == 0x00 || (after >= 0xD0 && after <= 0xD7)) {
          pos += 2;
        } else if (after == 0xFF) {
          ++pos;
        } else {
          break;
        }
      }
    }
  }
}

bool HeaderWalk::WebpBitstream(std::string_view fourcc, std::size_t payload, std::size_t size) {
  if (fourcc == "VP8 ") {
    // A key frame's tag (3 bytes), the start code, then 14-bit width and height.
    if (size < 10) {
      Corrupt("the WebP's VP8 header is short");
      return false;
    }
    if (Byte(d_, payload) & 1) {
      Corrupt("the WebP's VP8 data does not start with a key frame");
      return false;
    }
    if (d_.substr(payload + 3, 3) != "\x9d\x01\x2a") {
      Corrupt("the WebP's VP8 start code is missing");
      return false;
    }
    return Declare(Le16(d_, payload + 6) & 0x3FFF, Le16(d_, payload + 8) & 0x3FFF, "WebP VP8 header");
  }
  // VP8L: the signature byte, then width - 1 and height - 1 in 14 bits each.
  if (size < 5 || Byte(d_, payload) != 0x2F) {
    Corrupt("the WebP's VP8L header is broken");
    return false;
  }
  const std::uint32_t bits = Le32(d_, payload + 1);
  return Declare((bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1, "WebP VP8L header");
}

// WebP: the RIFF container, then either a simple VP8 or VP8L bitstream, or an
// extended header (VP8X) with the canvas size followed by chunks up to the
// image's bitstream.
void HeaderWalk::Webp() {
  const std::uint64_t riffEnd = 8 + std::uint64_t{Le32(d_, 4)};
  if (riffEnd < 12) return Corrupt("the WebP's RIFF size is too small");
  if (riffEnd > d_.size()) return Truncated("before the end its RIFF header gives");
  const std::size_t end = static_cast<std::size_t>(riffEnd);
  std::size_t pos = 12;
  bool extended = false;
  for (;;) {
    if (pos > end || end - pos < 8) {
      return extended ? Corrupt("the WebP has no image data") : Truncated("inside the WebP header");
    }
    const std::string_view fourcc = d_.substr(pos, 4);
    const std::size_t size = Le32(d_, pos + 4);
    const std::size_t payload = pos + 8;
    if (size > end - payload) return Truncated("inside a WebP chunk");
    if (fourcc == "VP8 " || fourcc == "VP8L") {
      WebpBitstream(fourcc, payload, size);
      return;
    }
    if (!extended) {
      if (fourcc != "VP8X") return Corrupt("the WebP starts with an unknown chunk");
      if (size < 10) return Corrupt("the WebP's VP8X header is short");
      if (!Declare(std::uint64_t{Le24(d_, payload + 4)} + 1, std::uint64_t{Le24(d_, payload + 7)} + 1,
                   "WebP canvas")) {
        return;
      }
      if (Byte(d_, payload) & 0x02) {
        return Fail(ImageStatus::Unsupported, "animated WebP is not supported");
      }
      extended = true;
    }
    pos = payload + size + (size & 1);
  }
}

// A name for what the bytes look like, when they are none of the formats read.
std::string DescribeUnknown(std::string_view d) {
  if (d.empty()) return "the input is empty";
  const std::size_t first = d.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  if (first != std::string_view::npos && d[first] == '<') return "markup (SVG or HTML), not a bitmap image";
  return "not a GIF, PNG, JPEG or WebP image";
}

}  // namespace

std::string_view ImageStatusName(ImageStatus status) noexcept {
  switch (status) {
    case ImageStatus::Ok:
      return "ok";
    case ImageStatus::TooLarge:
      return "too large";
    case ImageStatus::TooManyPixels:
      return "too many pixels";
    case ImageStatus::Unsupported:
      return "unsupported";
    case ImageStatus::Truncated:
      return "truncated";
    case ImageStatus::Corrupt:
      return "corrupt";
    case ImageStatus::TimedOut:
      return "timed out";
    case ImageStatus::OutOfMemory:
      return "out of memory";
  }
  return "unknown";
}

ImageInfo ProbeImage(std::string_view d, const ImageLimits& limits) {
  ImageInfo info;
  // libgd takes the size as an int.
  const std::size_t maxBytes = std::min(limits.maxInputBytes, static_cast<std::size_t>(INT_MAX));
  if (d.size() > maxBytes) {
    info.status = ImageStatus::TooLarge;
    info.message = "the input has " + std::to_string(d.size()) + " bytes, more than the limit of " +
                   std::to_string(maxBytes);
    return info;
  }
  HeaderWalk walk(d, limits, info);
  if (d.substr(0, 8) == "\x89PNG\r\n\x1a\n") {
    info.format = ImageFormat::Png;
    walk.Png();
  } else if (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a") {
    info.format = ImageFormat::Gif;
    walk.Gif();
  } else if (d.substr(0, 3) == "\xFF\xD8\xFF") {
    info.format = ImageFormat::Jpeg;
    walk.Jpeg();
  } else if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") {
    info.format = ImageFormat::Webp;
    walk.Webp();
  } else {
    info.status = ImageStatus::Unsupported;
    info.message = DescribeUnknown(d);
  }
  return info;
}

}  // namespace cardloom
