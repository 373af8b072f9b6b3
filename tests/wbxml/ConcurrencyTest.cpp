// Encoding decks, detecting charsets and transcoding from many threads at
// once give what one thread gives: the filter and the host do all three
// per request. Built under ThreadSanitizer by CI (the _tsan_test suffix and
// the tsan label), which reports any state the calls share.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Charset.h"
#include "HtmlEntities.h"
#include "Wbxml.h"

namespace {

struct Work {
  std::string deck;
  std::string page;
};

// What one call of each function gives for `work`, as one string.
std::string Results(const Work& work) {
  cardloom::WbxmlOptions options;
  options.charset = "windows-1252";
  std::string out = cardloom::EncodeWmlDeck(work.deck, options).bytes;
  cardloom::CharsetDetection detection = cardloom::DetectCharset(work.page);
  out += cardloom::EncodingName(detection.encoding);
  cardloom::AppendAsUtf8(work.page, detection.encoding, out);
  std::string utf8;
  cardloom::AppendAsUtf8(work.page, cardloom::Encoding::Windows1252, utf8);
  cardloom::AppendFromUtf8(utf8, cardloom::Encoding::Iso8859_2, out);
  out += std::to_string(cardloom::ResolveHtmlEntity("EACUTE").characters.first);
  return out;
}

TEST(WbxmlConcurrency, ManyThreadsGiveWhatOneGives) {
  std::vector<Work> work;
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    work.push_back({"<wml><card title=\"Caf\xE9 " + n + "\"><p>Price &#8364;" + n + " &#x2603; $(v" + n +
                        ") repeated words repeated words</p></card></wml>",
                    (i % 2 ? "<meta charset=koi8-r>" : "") + std::string("caf\xE9 \x93quoted\x94 ") + n});
  }
  std::vector<std::string> expected;
  for (const Work& w : work) expected.push_back(Results(w));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(work.size(), 0);
  for (size_t t = 0; t < work.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        size_t i = (t + round) % work.size();
        if (Results(work[i]) != expected[i]) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < work.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
