// Many threads converting at once, as the host's workers do: every result
// must equal the one a single thread gets, the decoders' messages included.
// CI runs it under ThreadSanitizer (label tsan).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ImageTestSupport.h"

namespace {

TEST(ConcurrentConvert, ThreadsGetTheResultsOfOneThread) {
  using cardloom::ImageFormat;
  const auto pixel = [](int x, int y) { return gdTrueColor(x * 4, y * 4, (x ^ y) * 4); };
  std::vector<std::string> inputs;
  for (ImageFormat format : {ImageFormat::Png, ImageFormat::Gif, ImageFormat::Jpeg, ImageFormat::Webp}) {
    const std::string image = imagetest::MakeImage(format, 60, 40, pixel);
    inputs.push_back(image);
    inputs.push_back(image.substr(0, image.size() / 2));  // truncated
  }
  // Data the decoders themselves refuse, so that their messages are caught
  // on several threads at once.
  std::string png = inputs[0];
  for (std::size_t i = png.find("IDAT") + 10; i < png.size() - 20; ++i) png[i] = '\x55';
  inputs.push_back(png);
  std::string jpeg = inputs[4];
  const std::size_t dht = jpeg.find("\xFF\xC4");
  for (std::size_t i = dht + 5; i < dht + 21; ++i) jpeg[i] = '\x7F';
  inputs.push_back(jpeg);

  std::vector<cardloom::WbmpResult> expected;
  for (const std::string& input : inputs) expected.push_back(cardloom::ConvertToWbmp(input));
  ASSERT_TRUE(expected[0].ok());
  ASSERT_EQ(expected[8].status, cardloom::ImageStatus::Corrupt);
  ASSERT_FALSE(expected[8].message.empty());

  constexpr int kThreads = 4, kRounds = 10;
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          const std::size_t which = (i + t) % inputs.size();
          const cardloom::WbmpResult result = cardloom::ConvertToWbmp(inputs[which]);
          if (result.wbmp != expected[which].wbmp || result.status != expected[which].status ||
              result.message != expected[which].message) {
            mismatches[t].push_back("input " + std::to_string(which) + ": " + result.message);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& found : mismatches) EXPECT_TRUE(found.empty()) << found.front();
}

}  // namespace
