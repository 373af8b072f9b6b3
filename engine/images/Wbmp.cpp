// The WBMP type 0 format: a type of 0, a fixed header of 0, the width and the
// height as multi-byte integers (7 bits a byte, most significant first, the
// top bit set on every byte but the last), then the rows, each padded to
// whole bytes, leftmost pixel in the top bit, 1 for white and 0 for black.
#include <algorithm>

#include "ImageStages.h"

namespace cardloom {
namespace {

void PutMultiByte(std::string& out, std::uint32_t value) {
  char groups[5];
  int count = 0;
  do {
    groups[count++] = static_cast<char>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (count > 1) out.push_back(static_cast<char>(groups[--count] | 0x80));
  out.push_back(groups[0]);
}

// Reads a multi-byte integer of at most 32 bits at pos.
bool GetMultiByte(std::string_view in, std::size_t& pos, std::uint32_t& value) {
  std::uint64_t result = 0;
  for (int count = 0; count < 5 && pos < in.size(); ++count) {
    const unsigned byte = static_cast<unsigned char>(in[pos++]);
    result = result << 7 | (byte & 0x7F);
    if (result > 0xFFFFFFFFu) return false;
    if (!(byte & 0x80)) {
      value = static_cast<std::uint32_t>(result);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string EncodeWbmp(const MonoBitmap& bitmap) {
  std::string out;
  const std::size_t dataBytes = bitmap.RowBytes() * bitmap.height;
  out.reserve(12 + dataBytes);
  out.push_back('\0');  // type 0
  out.push_back('\0');  // fixed header: no extension headers
  PutMultiByte(out, bitmap.width);
  PutMultiByte(out, bitmap.height);
  const std::size_t have = std::min(dataBytes, bitmap.bits.size());
  out.append(reinterpret_cast<const char*>(bitmap.bits.data()), have);
  out.resize(out.size() + (dataBytes - have), '\0');
  return out;
}

std::optional<MonoBitmap> DecodeWbmp(std::string_view in, std::string* error) {
  const auto fail = [error](const char* why) -> std::optional<MonoBitmap> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::size_t pos = 0;
  std::uint32_t type = 0, width = 0, height = 0;
  if (!GetMultiByte(in, pos, type)) return fail("the WBMP's type field is missing or too long");
  if (type != 0) return fail("the WBMP is not of type 0");
  if (pos >= in.size()) return fail("the WBMP's fixed header is missing");
  if (static_cast<unsigned char>(in[pos++]) & 0x80) return fail("the WBMP has extension headers");
  if (!GetMultiByte(in, pos, width) || !GetMultiByte(in, pos, height)) {
    return fail("the WBMP's width or height is missing or too large");
  }
  if (width == 0 || height == 0) return fail("the WBMP has a zero width or height");
  MonoBitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  const std::size_t rowBytes = bitmap.RowBytes();
  // Checked by division, so that a huge height never overflows or allocates.
  if ((in.size() - pos) / rowBytes < height) return fail("the WBMP's rows are short");
  bitmap.bits.assign(in.begin() + pos, in.begin() + pos + rowBytes * height);
  if (const unsigned spare = width % 8) {
    const auto keep = static_cast<std::uint8_t>(0xFF00u >> spare);
    for (std::size_t row = 1; row <= height; ++row) bitmap.bits[row * rowBytes - 1] &= keep;
  }
  return bitmap;
}

namespace images {

MonoBitmap MakePlaceholder(unsigned maxWidth, unsigned maxHeight) {
  unsigned side = 16;
  if (maxWidth != 0) side = std::min(side, maxWidth);
  if (maxHeight != 0) side = std::min(side, maxHeight);
  MonoBitmap bitmap;
  bitmap.width = bitmap.height = side;
  bitmap.bits.assign(bitmap.RowBytes() * side, 0);
  const unsigned last = side - 1;
  for (unsigned y = 0; y < side; ++y) {
    for (unsigned x = 0; x < side; ++x) {
      const bool ink = x == 0 || y == 0 || x == last || y == last || x == y || x == last - y;
      if (!ink) bitmap.bits[y * bitmap.RowBytes() + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
  }
  return bitmap;
}

}  // namespace images
}  // namespace cardloom
