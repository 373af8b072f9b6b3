// Conversion of real images made in memory: exact bits of tiny images in
// every format, grey levels by luminance, scaling, thresholds for graphics
// and dithering for photographs.
#include <gtest/gtest.h>

#include <string>

#include "ImageStages.h"
#include "ImageTestSupport.h"

namespace {

using cardloom::ConvertToWbmp;
using cardloom::DecodeWbmp;
using cardloom::ImageFormat;
using cardloom::ImageStatus;
using cardloom::WbmpOptions;
using imagetest::FormatName;
using imagetest::Grey;
using imagetest::kBlack;
using imagetest::kWhite;
using imagetest::Picture;

const ImageFormat kFormats[] = {ImageFormat::Png, ImageFormat::Gif, ImageFormat::Jpeg, ImageFormat::Webp};

WbmpOptions Box(unsigned maxWidth, unsigned maxHeight = 0,
                cardloom::ImageRendering rendering = cardloom::ImageRendering::Auto) {
  WbmpOptions options;
  options.maxWidth = maxWidth;
  options.maxHeight = maxHeight;
  options.rendering = rendering;
  return options;
}

WbmpOptions Dithered(unsigned maxWidth = 0) {
  return Box(maxWidth, 0, cardloom::ImageRendering::Dither);
}

// Converts and reads the WBMP back, failing the test on any error.
cardloom::MonoBitmap Converted(const std::string& image, const WbmpOptions& options = Box(0)) {
  const cardloom::WbmpResult result = ConvertToWbmp(image, options);
  EXPECT_EQ(result.status, ImageStatus::Ok) << result.message;
  const auto bitmap = DecodeWbmp(result.wbmp);
  EXPECT_TRUE(bitmap);
  if (!bitmap) return {};
  EXPECT_EQ(bitmap->width, result.width);
  EXPECT_EQ(bitmap->height, result.height);
  return *bitmap;
}

TEST(Convert, TinyImagesGiveExactBitsInEveryFormat) {
  for (ImageFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    // JPEG cannot hold single-pixel detail, so its checkerboard has 8 x 8
    // squares, one to each of its blocks; the others have squares of one pixel.
    const int square = format == ImageFormat::Jpeg ? 8 : 1;
    const std::string black = imagetest::MakeImage(format, 3 * square, 2, [](int, int) { return kBlack; });
    const std::string white = imagetest::MakeImage(format, 3 * square, 2, [](int, int) { return kWhite; });
    const std::string checker = imagetest::MakeImage(format, 4 * square, 2 * square, [square](int x, int y) {
      return (x / square + y / square) % 2 ? kBlack : kWhite;
    });
    const cardloom::WbmpResult result = ConvertToWbmp(black, Box(0));
    ASSERT_EQ(result.status, ImageStatus::Ok) << result.message;
    EXPECT_EQ(result.format, format);
    if (square == 1) {
      // The whole file: type 0, fixed header 0, width 3, height 2, one byte a row.
      EXPECT_EQ(result.wbmp, std::string("\0\0\3\2\0\0", 6));
      EXPECT_EQ(ConvertToWbmp(white, Box(0)).wbmp, std::string("\0\0\3\2\xE0\xE0", 6));
      EXPECT_EQ(Picture(Converted(checker)), ".#.#\n#.#.\n");
    } else {
      EXPECT_EQ(Picture(Converted(black)), std::string(24, '#') + "\n" + std::string(24, '#') + "\n");
      EXPECT_EQ(Picture(Converted(white)), std::string(24, '.') + "\n" + std::string(24, '.') + "\n");
      const std::string band = std::string(8, '.') + std::string(8, '#');
      const std::string even = band + band + "\n",
                        odd = band.substr(8) + band.substr(0, 8) + band.substr(8) + band.substr(0, 8) + "\n";
      std::string expected;
      for (int y = 0; y < 16; ++y) expected += y < 8 ? even : odd;
      EXPECT_EQ(Picture(Converted(checker)), expected);
    }
  }
}

TEST(Convert, OnePixelOfEachColourByItsLuminance) {
  // Grey levels as a black-and-white photograph shows the colours: luminance
  // with sRGB's weights in linear light, on sRGB's scale; white from 128 up.
  const struct {
    const char* name;
    int colour;  // alpha, red, green, blue as libgd packs them
    bool white;
  } cases[] = {
      {"black", kBlack, false},
      {"white", kWhite, true},
      {"grey 120", Grey(120), false},
      {"grey 136", Grey(136), true},
      {"dark red (94)", 0xC00000, false},
      {"green (220)", 0x00FF00, true},
      {"blue (76)", 0x0000FF, false},
      {"yellow (247)", 0xFFFF00, true},
      {"cyan (230)", 0x00FFFF, true},
      // Red and blue each look darker than mid-grey; together they do not.
      {"magenta (145)", 0xFF00FF, true},
      {"clear black, laid on white", gdTrueColorAlpha(0, 0, 0, gdAlphaTransparent), true},
      {"black at two thirds cover (84 on white)", gdTrueColorAlpha(0, 0, 0, 42), false},
      {"black at one third cover (171 on white)", gdTrueColorAlpha(0, 0, 0, 85), true},
  };
  for (const auto& c : cases) {
    for (ImageFormat format : {ImageFormat::Png, ImageFormat::Webp}) {
      SCOPED_TRACE(std::string(c.name) + " in " + FormatName(format));
      const cardloom::MonoBitmap bitmap =
          Converted(imagetest::MakeImage(format, 1, 1, [&](int, int) { return c.colour; }));
      ASSERT_EQ(bitmap.width, 1u);
      EXPECT_EQ(bitmap.IsWhite(0, 0), c.white);
    }
  }
}

TEST(Convert, GifTransparentIndexIsLaidOnWhite) {
  imagetest::GdImage image(gdImageCreate(2, 1));
  const int red = gdImageColorAllocate(image.get(), 255, 0, 0);
  const int clear = gdImageColorAllocate(image.get(), 0, 0, 0);
  gdImageColorTransparent(image.get(), clear);
  gdImageSetPixel(image.get(), 0, 0, red);
  gdImageSetPixel(image.get(), 1, 0, clear);
  EXPECT_EQ(Picture(Converted(imagetest::Encode(image.get(), ImageFormat::Gif))), "#.\n");
}

TEST(Convert, ScalesToFitKeepingAspectRatioAndNeverEnlarges) {
  const struct {
    unsigned width, height, maxWidth, maxHeight, fitWidth, fitHeight;
  } cases[] = {
      {200, 100, 96, 0, 96, 48},         // halved to the screen's width
      {640, 480, 96, 0, 96, 72},         // a photo
      {97, 3, 96, 0, 96, 3},             // 2.97 rounds to 3
      {50, 20, 96, 0, 50, 20},           // smaller than the screen: as it is
      {100, 400, 96, 64, 16, 64},        // the screen's height decides
      {400, 300, 96, 65, 87, 65},        // height decides by a little: 86.7 rounds up
      {400, 300, 96, 72, 96, 72},        // both sides fit exactly
      {1000, 1, 96, 0, 96, 1},           // never thinner than one pixel
      {1, 1000, 96, 0, 1, 1000},         // no height limit
      {1, 1000, 96, 50, 1, 50},          // never narrower than one pixel
      {300, 300, 0, 0, 300, 300},        // no limits
      {300, 300, 1000, 1000, 300, 300},  // a larger box does not enlarge
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " into " +
                 std::to_string(c.maxWidth) + " x " + std::to_string(c.maxHeight));
    const std::string image =
        imagetest::MakeImage(ImageFormat::Png, c.width, c.height, [](int, int) { return kWhite; });
    const cardloom::WbmpResult result = ConvertToWbmp(image, Box(c.maxWidth, c.maxHeight));
    ASSERT_EQ(result.status, ImageStatus::Ok) << result.message;
    EXPECT_EQ(result.sourceWidth, c.width);
    EXPECT_EQ(result.sourceHeight, c.height);
    EXPECT_EQ(result.width, c.fitWidth);
    EXPECT_EQ(result.height, c.fitHeight);
    const auto bitmap = DecodeWbmp(result.wbmp);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width, c.fitWidth);
    EXPECT_EQ(bitmap->height, c.fitHeight);
  }
}

TEST(Convert, DownscaledLineArtStaysCrisp) {
  // Lines two pixels wide on even pixels: halved, they are one pixel wide and
  // every pixel is pure black or pure white, with no dithering dots.
  const auto frame = [](int scale) {
    return [scale](int x, int y) {
      const int px = x / scale, py = y / scale;
      const bool ink = px == 0 || py == 0 || px == 19 || py == 9 || px == 2 * py || (py == 4 && px > 10);
      return ink ? kBlack : kWhite;
    };
  };
  const cardloom::MonoBitmap small = Converted(imagetest::MakeImage(ImageFormat::Png, 20, 10, frame(1)));
  const cardloom::MonoBitmap halved =
      Converted(imagetest::MakeImage(ImageFormat::Png, 40, 20, frame(2)), Box(20));
  EXPECT_EQ(Picture(halved), Picture(small));
  EXPECT_EQ(Picture(small).find("#.#.#"), std::string::npos);
}

TEST(Convert, NearWhiteAndNearBlackNoiseLeavesNoStrayDots) {
  // Like a JPEG's white page with black text: levels 249-255 and 0-12 in a
  // pseudo-random pattern, which must come out as the clean two areas.
  unsigned seed = 12345;
  const auto noise = [&seed](int span) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>(seed >> 16) % span;
  };
  const cardloom::MonoBitmap bitmap = Converted(
      imagetest::MakeImage(ImageFormat::Png, 64, 32,
                           [&](int x, int) { return x < 32 ? Grey(255 - noise(7)) : Grey(noise(13)); }),
      Dithered());
  for (unsigned y = 0; y < bitmap.height; ++y) {
    for (unsigned x = 0; x < bitmap.width; ++x) ASSERT_EQ(bitmap.IsWhite(x, y), x < 32) << x << ", " << y;
  }
}

TEST(Convert, DitheredGreyKeepsItsLevel) {
  // The share of white pixels in a flat grey area is its grey level.
  for (int level : {40, 100, 128, 188, 230}) {
    SCOPED_TRACE("grey " + std::to_string(level));
    const cardloom::MonoBitmap bitmap =
        Converted(imagetest::MakeImage(ImageFormat::Png, 64, 64, [level](int, int) { return Grey(level); }),
                  Dithered());
    EXPECT_NEAR(imagetest::WhiteShare(bitmap), level / 255.0, 0.01);
  }
  // A ramp from black to white, dithered because it is no graphic: each band
  // of 32 columns has the mean level of its columns, and the bands get
  // lighter from left to right.
  const std::string rampImage =
      imagetest::MakeImage(ImageFormat::Png, 256, 32, [](int x, int) { return Grey(x); });
  EXPECT_EQ(ConvertToWbmp(rampImage, Box(256)).rendering, cardloom::ImageRendering::Dither);
  const cardloom::MonoBitmap ramp = Converted(rampImage, Box(256));
  double previous = -1;
  for (unsigned band = 0; band < 8; ++band) {
    std::size_t white = 0;
    for (unsigned x = band * 32; x < band * 32 + 32; ++x) {
      for (unsigned y = 0; y < 32; ++y) white += ramp.IsWhite(x, y);
    }
    const double share = white / 1024.0;
    EXPECT_NEAR(share, (band * 32 + 15.5) / 255.0, 0.03) << "band " << band;
    EXPECT_GT(share, previous) << "band " << band;
    previous = share;
  }
  // Scaling averages grey levels: a pattern of one-pixel dots halved keeps
  // its share of white.
  const cardloom::MonoBitmap halved =
      Converted(imagetest::MakeImage(ImageFormat::Png, 128, 64,
                                     [](int x, int y) { return (x + y) % 2 ? kWhite : kBlack; }),
                Dithered(64));
  ASSERT_EQ(halved.width, 64u);
  EXPECT_NEAR(imagetest::WhiteShare(halved), 0.5, 0.01);
}

TEST(Convert, GraphicsAreThresholdedAndStaySolid) {
  // A logo: a navy box and dark red bars (letters, say) on white, most of
  // its pixels in three levels. Box and bars come out solid black; dithered,
  // the box would be a fifth white dots and the bars broken.
  const auto logoInk = [](int x, int y) {
    if (x < 8) return 1;  // the box
    return x >= 10 && y >= 2 && y < 10 && (x % 4 == 0 || y == 5) ? 2 : 0;
  };
  const std::string logo = imagetest::MakeImage(ImageFormat::Png, 30, 12, [&](int x, int y) {
    const int colours[] = {kWhite, 0x1B2A80, 0xC00000};
    return colours[logoInk(x, y)];
  });
  std::string ink;
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 30; ++x) ink += logoInk(x, y) ? '#' : '.';
    ink += '\n';
  }
  EXPECT_EQ(ConvertToWbmp(logo, Box(96)).rendering, cardloom::ImageRendering::Threshold);
  EXPECT_EQ(Picture(Converted(logo, Box(96))), ink);
  EXPECT_EQ(ConvertToWbmp(logo, Dithered()).rendering, cardloom::ImageRendering::Dither);
  EXPECT_NE(Picture(Converted(logo, Dithered())), ink);

  // What stands out is inked whichever side of the middle it is on: light
  // grey letters on white come out black, white letters on mid-grey white
  // on black.
  const auto letters = [](int x, int y) { return y > 0 && y < 5 && x % 3 == 1; };
  std::string lettersInk;
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 12; ++x) lettersInk += letters(x, y) ? '#' : '.';
    lettersInk += '\n';
  }
  std::string inverse = lettersInk;
  for (char& c : inverse) c = c == '#' ? '.' : c == '.' ? '#' : c;
  const std::string lightOnWhite = imagetest::MakeImage(
      ImageFormat::Gif, 12, 6, [&](int x, int y) { return letters(x, y) ? Grey(200) : kWhite; });
  const std::string whiteOnGrey = imagetest::MakeImage(
      ImageFormat::Gif, 12, 6, [&](int x, int y) { return letters(x, y) ? kWhite : Grey(150); });
  EXPECT_EQ(Picture(Converted(lightOnWhite)), lettersInk);
  EXPECT_EQ(Picture(Converted(whiteOnGrey)), inverse);

  // Asked for, a threshold parts a photograph at the middle grey.
  const std::string ramp = imagetest::MakeImage(ImageFormat::Png, 256, 1, [](int x, int) { return Grey(x); });
  EXPECT_EQ(Picture(Converted(ramp, Box(0, 0, cardloom::ImageRendering::Threshold))),
            std::string(128, '#') + std::string(128, '.') + "\n");
}

TEST(Convert, DitherRunsSerpentine) {
  // The same three levels give different dots when scanned left to right (the
  // first row) and right to left (the second row, after a white one that
  // passes on no error): error diffusion follows the scan.
  using cardloom::images::GreyPlane;
  EXPECT_EQ(Picture(cardloom::images::DitherToMono(GreyPlane{3, 1, {0.4f, 0.4f, 0.2f}})), "#.#\n");
  EXPECT_EQ(Picture(cardloom::images::DitherToMono(GreyPlane{3, 2, {1, 1, 1, 0.4f, 0.4f, 0.2f}})),
            "...\n.##\n");
}

}  // namespace
