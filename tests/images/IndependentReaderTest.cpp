// The WBMPs the converter writes, read by another program: ImageMagick's
// convert turns them into plain PBM, whose pixels must be the converter's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ImageStages.h"
#include "ImageTestSupport.h"

namespace {

bool HaveImageMagick() {
  return std::system("command -v convert >/dev/null 2>&1") == 0;
}

class ImageMagickReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed (Debian: imagemagick)";
    char pattern[] = "/tmp/cardloom-images-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The picture ImageMagick reads from a WBMP, in the form of
  // imagetest::Picture(), or an empty string with the reason in error.
  std::string ReadBack(const std::string& wbmp, std::string& error) {
    const std::string path = dir_ + "/image.wbmp";
    std::ofstream(path, std::ios::binary) << wbmp;
    FILE* pipe = popen(("convert '" + path + "' -compress none pbm:- 2>&1").c_str(), "r");
    if (!pipe) return error = "cannot run convert", "";
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    if (pclose(pipe) != 0) return error = "convert failed: " + output, "";
    // Plain PBM: "P1", width, height, then one digit a pixel, 1 for black.
    std::istringstream in(output);
    std::string magic;
    unsigned width = 0, height = 0;
    in >> magic >> width >> height;
    if (magic != "P1") return error = "not a plain PBM: " + output.substr(0, 80), "";
    std::string picture;
    for (unsigned y = 0; y < height; ++y) {
      for (unsigned x = 0; x < width; ++x) {
        char digit = 0;
        in >> digit;
        picture += digit == '1' ? '#' : '.';
      }
      picture += '\n';
    }
    return picture;
  }

  std::string dir_;
};

TEST_F(ImageMagickReader, ReadsConvertedImagesAsWritten) {
  // A photo-like picture scaled to a 96-pixel screen (rows of 12 bytes),
  // a small one whose rows end in padding bits, and the placeholder.
  const std::string photo = imagetest::MakeImage(cardloom::ImageFormat::Jpeg, 320, 200, [](int x, int y) {
    const int dx = x - 160, dy = y - 100;
    return (dx * dx + dy * dy) < 80 * 80 ? gdTrueColor(200, 120, 40) : gdTrueColor(x * 255 / 320, 90, y);
  });
  const std::string pattern = imagetest::MakeImage(cardloom::ImageFormat::Gif, 13, 5, [](int x, int y) {
    return (x * y) % 3 ? imagetest::kWhite : imagetest::kBlack;
  });
  const struct {
    const char* name;
    std::string wbmp;
  } cases[] = {
      {"photo", cardloom::ConvertToWbmp(photo).wbmp},
      {"13 x 5 pattern", cardloom::ConvertToWbmp(pattern).wbmp},
      {"placeholder", cardloom::ConvertToWbmp("<svg/>").wbmp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ours = cardloom::DecodeWbmp(c.wbmp);
    ASSERT_TRUE(ours);
    std::string error;
    const std::string theirs = ReadBack(c.wbmp, error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(theirs, imagetest::Picture(*ours));
  }
  EXPECT_EQ(cardloom::DecodeWbmp(cases[0].wbmp)->width, 96u);
  EXPECT_EQ(cardloom::DecodeWbmp(cases[0].wbmp)->height, 60u);
}

}  // namespace
