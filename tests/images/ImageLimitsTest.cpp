// What the converter refuses, and that it refuses before decoding: oversized
// input, decompression bombs, truncated, corrupt and unsupported files, and
// the time limit. Every refusal still gives a WBMP, the placeholder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageStages.h"
#include "ImageTestSupport.h"

namespace {

using cardloom::ConvertToWbmp;
using cardloom::ImageFormat;
using cardloom::ImageStatus;
using cardloom::WbmpResult;

// Writes the low 16 bits low byte first, as GIF and RIFF store numbers; 60000, which is 0xEA60,
// gives the bytes 0x60 then 0xEA.
std::string Le16(unsigned v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)};
}
// Three bytes, low first, the width of the canvas fields in a VP8X chunk.
std::string Le24(unsigned v) {
  return Le16(v) + static_cast<char>(v >> 16 & 0xFF);
}
// Two little-endian halves, the low half first, so the four bytes run from least to most
// significant.
std::string Le32(unsigned v) {
  return Le16(v) + Le16(v >> 16);
}
// High byte first, as PNG and JPEG store their sizes and lengths.
std::string Be16(unsigned v) {
  return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}
std::string Be32(unsigned v) {
  return Be16(v >> 16) + Be16(v);
}

// The RIFF size counts everything after the size field itself: the four bytes of "WEBP" plus the
// chunks.
std::string Riff(const std::string& chunks) {
  return "RIFF" + Le32(4 + chunks.size()) + "WEBP" + chunks;
}
// The size field holds the payload's true length, but an odd payload is followed by one zero byte
// so that the next chunk starts on an even offset.
std::string WebpChunk(const std::string& fourcc, const std::string& payload) {
  return fourcc + Le32(payload.size()) + payload + (payload.size() % 2 ? std::string(1, '\0') : "");
}

// A gradient, so that every format's data has some substance.
std::string Sample(ImageFormat format, int width = 40, int height = 30) {
  // Red grows by 6 a column and green by 8 a row; at the default 40 x 30 they end at 234 and 232,
  // so no channel passes 255.
  return imagetest::MakeImage(format, width, height,
                              [](int x, int y) { return gdTrueColor(x * 6, y * 8, 128); });
}

// The result is the placeholder for a 96-pixel screen, which readers accept.
void ExpectPlaceholder(const WbmpResult& result) {
  // A refusal is never silent: the status is not Ok and the message says why.
  EXPECT_FALSE(result.ok());
  EXPECT_FALSE(result.message.empty());
  const auto bitmap = cardloom::DecodeWbmp(result.wbmp);
  ASSERT_TRUE(bitmap);
  // Whatever the input, the bitmap must match the placeholder that MakePlaceholder draws for a
  // 96-pixel width with no height limit.
  EXPECT_EQ(imagetest::Picture(*bitmap), imagetest::Picture(cardloom::images::MakePlaceholder(96, 0)));
  // With default options that placeholder is 16 x 16; a smaller box shrinks it, as the last test
  // shows.
  EXPECT_EQ(result.width, 16u);
  EXPECT_EQ(result.height, 16u);
}

// Each case expects TooManyPixels along with the format and the size its header declares, so the
// refusal comes from reading the header and not from a failed decode.
TEST(ImageLimits, DecompressionBombsAreRefusedFromTheirHeaders) {
  // Files of a few dozen bytes that declare billions of pixels. Decoding any
  // of them would ask for gigabytes; the header check refuses them first.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IHDR" + Be32(100000) +
                          Be32(100000) + std::string("\x08\x02\0\0\0", 5) + Be32(0);
  // A logical screen of 60000 x 60000, then an image descriptor ("," and a position of 0, 0) for a
  // frame of the same size.
  const std::string gif = "GIF89a" + Le16(60000) + Le16(60000) + std::string(3, '\0') + "," + Le16(0) +
                          Le16(0) + Le16(60000) + Le16(60000) + std::string("\0\x02\x02\x44\x01\0;", 8);
  // A baseline frame header declaring 65535 x 65535 with three components, then the end-of-image
  // marker and no scan.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xC0", 4) + Be16(17) + "\x08" + Be16(65535) +
                           Be16(65535) + std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01", 10) +
                           "\xFF\xD9";
  // A VP8 key frame header: the start code is followed by 14-bit width and height stored as they
  // are, so 16383 is read back as 16383.
  const std::string vp8 =
      Riff(WebpChunk("VP8 ", std::string("\x10\x02\0\x9d\x01\x2a", 6) + Le16(16383) + Le16(16383)));
  // After the VP8L signature byte, width minus one and height minus one sit in two 14-bit fields,
  // so 16383 in each declares 16384.
  const std::string vp8l = Riff(WebpChunk("VP8L", "\x2f" + Le32(16383 | 16383u << 14)));
  // VP8X also stores its canvas size minus one, in 24 bits, so this declares 16384 x 16384.
  const std::string vp8x = Riff(WebpChunk("VP8X", std::string(4, '\0') + Le24(16383) + Le24(16383)));
  const struct {
    const char* name;
    std::string bytes;
    ImageFormat format;
    unsigned width, height;
  } bombs[] = {
      {"PNG", png, ImageFormat::Png, 100000, 100000},
      {"GIF", gif, ImageFormat::Gif, 60000, 60000},
      {"JPEG", jpeg, ImageFormat::Jpeg, 65535, 65535},
      {"WebP VP8", vp8, ImageFormat::Webp, 16383, 16383},
      {"WebP VP8L", vp8l, ImageFormat::Webp, 16384, 16384},
      {"WebP VP8X", vp8x, ImageFormat::Webp, 16384, 16384},
  };
  for (const auto& bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    const WbmpResult result = ConvertToWbmp(bomb.bytes);
    EXPECT_EQ(result.status, ImageStatus::TooManyPixels) << result.message;
    EXPECT_EQ(result.format, bomb.format);
    EXPECT_EQ(result.sourceWidth, bomb.width);
    EXPECT_EQ(result.sourceHeight, bomb.height);
    ExpectPlaceholder(result);
  }
}

// The cap is inclusive: a 64 x 64 image of 4096 pixels passes a cap of 4096 and is refused at
// 4095, in every format.
TEST(ImageLimits, PixelCapAppliesToTheDeclaredSizeExactly) {
  for (ImageFormat format : {ImageFormat::Png, ImageFormat::Gif, ImageFormat::Jpeg, ImageFormat::Webp}) {
    const std::string image = Sample(format, 64, 64);
    cardloom::WbmpOptions options;
    options.limits.maxPixels = 64 * 64;
    EXPECT_EQ(ConvertToWbmp(image, options).status, ImageStatus::Ok);
    options.limits.maxPixels = 64 * 64 - 1;
    EXPECT_EQ(ConvertToWbmp(image, options).status, ImageStatus::TooManyPixels);
  }
  // A GIF whose frame is larger than the cap inside a screen that is not.
  const std::string frameBomb = "GIF89a" + Le16(10) + Le16(10) + std::string(3, '\0') + "," + Le16(0) +
                                Le16(0) + Le16(60000) + Le16(60000) + std::string("\0\x02\x02\x44\x01\0;", 8);
  // The screen is only 10 x 10, so the refusal shows that each frame's declared size is checked as
  // well.
  EXPECT_EQ(ConvertToWbmp(frameBomb).status, ImageStatus::TooManyPixels);
}

TEST(ImageLimits, ProbeReadsTheSizeOfRealFiles) {
  for (ImageFormat format : {ImageFormat::Png, ImageFormat::Gif, ImageFormat::Jpeg, ImageFormat::Webp}) {
    // ProbeImage reads format and size without converting; odd dimensions such as 37 x 23 show
    // that width and height are not swapped or rounded.
    const cardloom::ImageInfo info = cardloom::ProbeImage(Sample(format, 37, 23));
    EXPECT_EQ(info.status, ImageStatus::Ok) << info.message;
    EXPECT_EQ(info.format, format);
    EXPECT_EQ(info.width, 37u);
    EXPECT_EQ(info.height, 23u);
  }
}

// One byte over the limit is refused before the format is even sniffed, so the format stays
// Unknown; exactly at the limit passes.
TEST(ImageLimits, InputLargerThanTheLimitIsNotRead) {
  const std::string image = Sample(ImageFormat::Png);
  cardloom::WbmpOptions options;
  options.limits.maxInputBytes = image.size() - 1;
  const WbmpResult result = ConvertToWbmp(image, options);
  EXPECT_EQ(result.status, ImageStatus::TooLarge);
  EXPECT_EQ(result.format, ImageFormat::Unknown);
  ExpectPlaceholder(result);
  options.limits.maxInputBytes = image.size();
  EXPECT_TRUE(ConvertToWbmp(image, options).ok());
}

TEST(ImageLimits, TruncatedFilesGiveThePlaceholder) {
  for (ImageFormat format : {ImageFormat::Png, ImageFormat::Gif, ImageFormat::Jpeg, ImageFormat::Webp}) {
    const std::string image = Sample(format);
    ASSERT_TRUE(ConvertToWbmp(image).ok());
    // Cut inside the header, in the middle of the image data, and two bytes
    // before the end (inside the last chunk, marker or data block).
    for (std::size_t length : {std::size_t{20}, image.size() / 2, image.size() - 2}) {
      SCOPED_TRACE(imagetest::FormatName(format) + " cut to " + std::to_string(length) + " of " +
                   std::to_string(image.size()));
      // A string_view cut gives the converter a prefix of the file without changing the sample.
      const WbmpResult result = ConvertToWbmp(std::string_view(image).substr(0, length));
      EXPECT_EQ(result.status, ImageStatus::Truncated) << result.message;
      std::printf("%s\n", result.message.c_str());
      ExpectPlaceholder(result);
    }
  }
}

// The string is taken by value, so each case changes its own copy; writes stop at the end, so a
// count running past the size overwrites everything from the offset on.
std::string Mutated(std::string bytes, std::size_t at, std::size_t count, char with) {
  for (std::size_t i = at; i < at + count && i < bytes.size(); ++i) bytes[i] = with;
  return bytes;
}

TEST(ImageLimits, CorruptFilesGiveThePlaceholder) {
  const std::string png = Sample(ImageFormat::Png);
  const std::string gif = Sample(ImageFormat::Gif);
  const std::string jpeg = Sample(ImageFormat::Jpeg);
  const std::string webp = Sample(ImageFormat::Webp);
  // The offsets are taken from real encoder output, so each mutation lands in the chunk or marker
  // it names whatever the exact layout.
  const std::size_t idat = png.find("IDAT"), ihdr = png.find("IHDR"), dht = jpeg.find("\xFF\xC4");
  ASSERT_NE(idat, std::string::npos);
  ASSERT_NE(dht, std::string::npos);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      // libpng cannot inflate the data, or finds the header's checksum wrong.
      {"PNG with damaged image data", Mutated(png, idat + 10, 8, '\x55')},
      {"PNG whose IHDR fails its checksum", Mutated(png, ihdr + 12, 1, '\x03')},
      {"PNG without IHDR", Mutated(png, ihdr, 4, 'X')},
      // The header walk finds a block that GIF does not have.
      {"GIF with an unknown block", Mutated(gif, gif.find(',', 13), 1, '\x99')},
      // libjpeg finds more Huffman codes than bits can hold.
      {"JPEG with a bogus Huffman table", Mutated(jpeg, dht + 5, 16, '\x7F')},
      {"JPEG with a second start of image", Mutated(jpeg, jpeg.size() - 2, 2, '\0') + "\xFF\xD8\xFF\xD9"},
      {"JPEG without a frame header", std::string("\xFF\xD8\xFF\xD9", 4)},
      // libwebp cannot read a lossless bitstream of noise.
      {"WebP with a damaged bitstream", Mutated(webp, 25, webp.size(), '\xFF')},
      {"WebP with a zero RIFF size", Mutated(webp, 4, 4, '\0')},
  };
  // Every damaged file is expected as Corrupt, not Truncated, and still gives the placeholder; the
  // messages are printed to show what each decoder reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WbmpResult result = ConvertToWbmp(c.bytes);
    EXPECT_EQ(result.status, ImageStatus::Corrupt) << result.message;
    std::printf("%s: %s\n", c.name, result.message.c_str());
    ExpectPlaceholder(result);
  }
}

TEST(ImageLimits, FormatsNotReadGiveThePlaceholder) {
  // Flag byte 0x02 in VP8X sets the animation bit; the 9 x 9 canvas (10 x 10 once one is added) is
  // small, so the refusal is for animation and not for size.
  const std::string animatedWebp = Riff(WebpChunk("VP8X", std::string("\x02\0\0\0", 4) + Le24(9) + Le24(9)) +
                                        WebpChunk("ANIM", std::string(6, '\0')));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"SVG",
       "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>"},
      {"an HTML error page", "\n<!DOCTYPE html><html><body>404 Not Found</body></html>"},
      {"empty", ""},
      {"BMP", "BM" + std::string(60, '\0')},
      {"animated WebP", animatedWebp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WbmpResult result = ConvertToWbmp(c.bytes);
    EXPECT_EQ(result.status, ImageStatus::Unsupported) << result.message;
    ExpectPlaceholder(result);
  }
}

// With a limit of one nanosecond any real conversion exceeds it, and the message must say the
// limit was found after decoding.
TEST(ImageLimits, TimeLimitIsCheckedAfterDecoding) {
  // Any decoding takes longer than a nanosecond.
  cardloom::WbmpOptions options;
  options.limits.timeLimit = std::chrono::nanoseconds(1);
  const WbmpResult result = ConvertToWbmp(Sample(ImageFormat::Png), options);
  EXPECT_EQ(result.status, ImageStatus::TimedOut);
  EXPECT_NE(result.message.find("after decoding"), std::string::npos) << result.message;
  ExpectPlaceholder(result);
  // A zero limit means no limit at all: the same image then converts.
  options.limits.timeLimit = std::chrono::nanoseconds::zero();
  EXPECT_TRUE(ConvertToWbmp(Sample(ImageFormat::Png), options).ok());
}

// Text that is no image gives Unsupported; in a 10 x 6 box the placeholder comes out 6 x 6, square
// and limited by the smaller side.
TEST(ImageLimits, PlaceholderFitsTheRequestedBox) {
  cardloom::WbmpOptions options;
  options.maxWidth = 10;
  options.maxHeight = 6;
  const WbmpResult result = ConvertToWbmp("not an image", options);
  EXPECT_EQ(result.status, ImageStatus::Unsupported);
  EXPECT_EQ(result.width, 6u);
  EXPECT_EQ(result.height, 6u);
}

}  // namespace
