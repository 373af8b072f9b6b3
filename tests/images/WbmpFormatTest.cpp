// The WBMP writer and reader, byte for byte, and the placeholder.
#include <gtest/gtest.h>

#include <string>

#include "ImageStages.h"
#include "ImageTestSupport.h"

namespace {

using cardloom::DecodeWbmp;
using cardloom::EncodeWbmp;
using cardloom::MonoBitmap;

// Each value becomes one char, so only 0 to 255 keep their value; the cases below stay in that
// range.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A bitmap and the exact WBMP bytes it must give: rows are padded to whole bytes with the top bit
// first, and a set bit is a white pixel (one white pixel is 0x80).
struct EncodeCase {
  const char* name;
  MonoBitmap bitmap;
  std::string wbmp;
};

// The header is type 0, fixed header 0, then width and height as integers of seven bits a byte,
// the top bit set on every byte but the last: 200 is written 0x81 0x48, that is 1 * 128 + 72.
TEST(WbmpFormat, WritesHeaderAndRowsExactly) {
  const EncodeCase cases[] = {
      {"one black pixel", {1, 1, {0x00}}, Bytes({0, 0, 1, 1, 0x00})},
      {"one white pixel", {1, 1, {0x80}}, Bytes({0, 0, 1, 1, 0x80})},
      // Rows are padded to whole bytes, so 9 pixels take two bytes a row.
      {"9 x 2 checkerboard", {9, 2, {0xAA, 0x80, 0x55, 0x00}}, Bytes({0, 0, 9, 2, 0xAA, 0x80, 0x55, 0x00})},
      // 200 = 1 * 128 + 72: two bytes, the first with its top bit set.
      {"200 x 1 white",
       {200, 1, std::vector<std::uint8_t>(25, 0xFF)},
       Bytes({0, 0, 0x81, 0x48, 1}) + std::string(25, '\xFF')},
      // 16384 = 1 * 128^2: three bytes.
      {"1 x 16384 black",
       {1, 16384, std::vector<std::uint8_t>(16384, 0)},
       Bytes({0, 0, 1, 0x81, 0x80, 0x00}) + std::string(16384, '\0')},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = EncodeWbmp(c.bitmap);
    EXPECT_EQ(written, c.wbmp);
    // The written bytes are read back, so writer and reader must agree on width, height and padded
    // rows, not just on the bytes.
    std::string error;
    const auto read = DecodeWbmp(written, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->width, c.bitmap.width);
    EXPECT_EQ(read->height, c.bitmap.height);
    EXPECT_EQ(read->bits, c.bitmap.bits);
  }
}

// Width 3 keeps the top three bits of each one-byte row: 0xFF becomes 0xE0 and 0x5F (0101 1111)
// becomes 0x40, a white pixel between two black ones; the extra 0x99 is never read.
TEST(WbmpFormat, ReaderClearsPaddingBitsAndIgnoresTrailingBytes) {
  const auto read = DecodeWbmp(Bytes({0, 0, 3, 2, 0xFF, 0x5F, 0x99}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bits, (std::vector<std::uint8_t>{0xE0, 0x40}));
  EXPECT_EQ(imagetest::Picture(*read), "...\n#.#\n");
}

// In "width beyond 32 bits" the first group, 0x10, is followed by four more groups of seven bits,
// so it ends up worth 2^32.
TEST(WbmpFormat, ReaderRefusesBrokenHeadersAndShortRows) {
  const struct {
    const char* name;
    std::string wbmp;
  } cases[] = {
      {"empty", ""},
      {"type 1", Bytes({1, 0, 1, 1, 0})},
      {"no fixed header", Bytes({0})},
      {"extension headers", Bytes({0, 0x80, 1, 1, 0})},
      {"no height", Bytes({0, 0, 8})},
      {"width never ends", Bytes({0, 0, 0x81, 0x81})},
      {"width beyond 32 bits", Bytes({0, 0, 0x90, 0x80, 0x80, 0x80, 0x00, 1, 0})},
      {"zero width", Bytes({0, 0, 0, 1})},
      {"zero height", Bytes({0, 0, 1, 0})},
      {"rows short by one byte", Bytes({0, 0, 9, 2, 0xFF, 0xFF, 0xFF})},
      // Four billion rows declared in a dozen bytes: refused without allocating.
      {"huge height", Bytes({0, 0, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0})},
  };
  // Failing is not enough: each refusal must also leave a reason in error.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(DecodeWbmp(c.wbmp, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

// The side is 16, cut to any nonzero limit smaller than that, and a zero limit sets no bound: (8,
// 0) gives 8, (96, 5) gives 5 and (1, 1) gives 1.
TEST(WbmpFormat, PlaceholderIsAFramedCrossThatFitsTheBox) {
  const MonoBitmap full = cardloom::images::MakePlaceholder(96, 0);
  EXPECT_EQ(imagetest::Picture(full),
            "################\n"
            "##............##\n"
            "#.#..........#.#\n"
            "#..#........#..#\n"
            "#...#......#...#\n"
            "#....#....#....#\n"
            "#.....#..#.....#\n"
            "#......##......#\n"
            "#......##......#\n"
            "#.....#..#.....#\n"
            "#....#....#....#\n"
            "#...#......#...#\n"
            "#..#........#..#\n"
            "#.#..........#.#\n"
            "##............##\n"
            "################\n");
  const struct {
    unsigned maxWidth, maxHeight, side;
  } boxes[] = {{0, 0, 16}, {8, 0, 8}, {96, 5, 5}, {1, 1, 1}, {3, 100, 3}};
  // Every size, down to a single pixel, must also survive being written and read back.
  for (const auto& box : boxes) {
    const MonoBitmap placeholder = cardloom::images::MakePlaceholder(box.maxWidth, box.maxHeight);
    EXPECT_EQ(placeholder.width, box.side);
    EXPECT_EQ(placeholder.height, box.side);
    EXPECT_TRUE(DecodeWbmp(EncodeWbmp(placeholder)));
  }
}

}  // namespace
