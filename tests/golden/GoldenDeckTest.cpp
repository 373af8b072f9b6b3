// Golden decks: every page of examples/ and of the sample corpus, converted
// for every device of examples/devices.cfg and every caller profile, must
// give exactly the deck stored under tests/golden/decks. A change of any
// output byte shows up here, and a change made on purpose is recorded by
// writing the files anew:
//
//   CARDLOOM_UPDATE_GOLDENS=1 build/bin/golden_test
//   (or tests/golden/regenerate, which builds and runs it)
//
// One file per page, xz-compressed: "<page>.xz" holds the decks of all
// combinations, each distinct deck once. Its text, before compression:
//
//   cardloom golden decks 1
//   <profile>/<device> <index>      one line per combination
//   (empty line)
//   <length>\n<bytes>               one per distinct deck, index 0 first
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "GoldenConvert.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[] = "cardloom golden decks 1";

const fs::path kSourceDir = CARDLOOM_SOURCE_DIR;
const fs::path kGoldenDir = kSourceDir / "tests/golden/decks";
const fs::path kCorpusDir = fs::path(CARDLOOM_SHARED_DIR) / "corpus";

bool Updating() {
  const char* flag = std::getenv("CARDLOOM_UPDATE_GOLDENS");
  return flag && *flag && std::string(flag) != "0";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a coder set up on `stream` over all of `input` and gives its output.
std::string RunCoder(lzma_stream& stream, const std::string& input, const char* failure) {
  std::string out;
  char block[1 << 16];
  stream.next_in = reinterpret_cast<const uint8_t*>(input.data());
  stream.avail_in = input.size();
  lzma_ret ret;
  do {
    stream.next_out = reinterpret_cast<uint8_t*>(block);
    stream.avail_out = sizeof block;
    ret = lzma_code(&stream, LZMA_FINISH);
    out.append(block, sizeof block - stream.avail_out);
  } while (ret == LZMA_OK);
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) throw std::runtime_error(failure);
  return out;
}

std::string Decompress(const std::string& packed) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) throw std::runtime_error("lzma decoder");
  return RunCoder(stream, packed, "damaged xz data");
}

std::string Compress(const std::string& text) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // A dictionary that holds a whole page's decks finds each deck's near
  // twins (other devices, other line breaks).
  if (lzma_easy_encoder(&stream, 9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC32) != LZMA_OK)
    throw std::runtime_error("lzma encoder");
  return RunCoder(stream, text, "xz compression failed");
}

// The decks of one page by combination ("editor/NOKIA7110").
using DeckSet = std::map<std::string, std::string>;

std::string Serialise(const DeckSet& decks) {
  std::vector<const std::string*> distinct;
  std::string index = std::string(kMagic) + "\n";
  for (const auto& [key, deck] : decks) {
    auto same =
        std::find_if(distinct.begin(), distinct.end(), [&](const std::string* d) { return *d == deck; });
    size_t at = static_cast<size_t>(same - distinct.begin());
    if (same == distinct.end()) distinct.push_back(&deck);
    index += key + " " + std::to_string(at) + "\n";
  }
  index += "\n";
  for (const std::string* deck : distinct) index += std::to_string(deck->size()) + "\n" + *deck;
  return index;
}

DeckSet Parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) throw std::runtime_error("not a golden deck file");
  std::vector<std::pair<std::string, size_t>> keys;
  while (std::getline(in, line) && !line.empty()) {
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) throw std::runtime_error("bad index line: " + line);
    keys.emplace_back(line.substr(0, space), std::stoul(line.substr(space + 1)));
  }
  std::vector<std::string> blobs;
  while (std::getline(in, line)) {
    std::string deck(std::stoul(line), '\0');
    if (!in.read(deck.data(), static_cast<std::streamsize>(deck.size())))
      throw std::runtime_error("truncated golden deck file");
    blobs.push_back(std::move(deck));
  }
  DeckSet decks;
  for (const auto& [key, at] : keys) {
    if (at >= blobs.size()) throw std::runtime_error("bad deck index for " + key);
    decks[key] = blobs[at];
  }
  return decks;
}

// Where two decks part, with some text of each around it.
std::string FirstDifference(const std::string& want, const std::string& got) {
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const size_t from = at < 60 ? 0 : at - 60;
  std::ostringstream out;
  out << "sizes " << want.size() << " (golden) and " << got.size() << " (now); first difference at byte "
      << at << "\n  golden: ..." << want.substr(from, 120) << "\n  now:    ..." << got.substr(from, 120);
  return out.str();
}

struct Page {
  std::string set;  // "examples" or "corpus"
  fs::path path;
};

std::vector<Page> Pages(const fs::path& dir, const std::string& set) {
  std::vector<Page> pages;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".html" || ext == ".htm")) pages.push_back({set, entry.path()});
  }
  std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.path < b.path; });
  return pages;
}

// Test names: the page's file name with everything but letters and digits as "_".
std::string TestName(const Page& page) {
  std::string name = page.set + "_" + page.path.filename().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class GoldenDeckTest : public testing::TestWithParam<Page> {};

TEST_P(GoldenDeckTest, DecksAreByteIdentical) {
  const Page& page = GetParam();
  const fs::path golden = kGoldenDir / page.set / (page.path.filename().string() + ".xz");
  const DeckSet now =
      goldentest::ConvertAllCombinations(ReadFile(page.path), ReadFile(kSourceDir / "examples/devices.cfg"));
  if (Updating()) {
    fs::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << Compress(Serialise(now));
    return;
  }
  ASSERT_TRUE(fs::exists(golden)) << "no golden decks at " << golden
                                  << "; write them with CARDLOOM_UPDATE_GOLDENS=1";
  const DeckSet want = Parse(Decompress(ReadFile(golden)));
  std::vector<std::string> keys;
  for (const auto& entry : want) keys.push_back(entry.first);
  std::vector<std::string> nowKeys;
  for (const auto& entry : now) nowKeys.push_back(entry.first);
  ASSERT_EQ(keys, nowKeys) << "the combinations changed; write the goldens anew on purpose";
  for (const auto& [key, deck] : want) {
    const std::string& got = now.at(key);
    EXPECT_TRUE(deck == got) << page.path.filename() << " " << key << ": " << FirstDifference(deck, got);
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, GoldenDeckTest,
                         testing::ValuesIn(Pages(kSourceDir / "examples", "examples")),
                         [](const testing::TestParamInfo<Page>& param) { return TestName(param.param); });

// Instantiated with the sample pages when they are present; a build without
// them runs CorpusGoldens.Present, which skips and says why.
INSTANTIATE_TEST_SUITE_P(Corpus, GoldenDeckTest, testing::ValuesIn(Pages(kCorpusDir, "corpus")),
                         [](const testing::TestParamInfo<Page>& param) { return TestName(param.param); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GoldenDeckTest);

TEST(CorpusGoldens, EverySamplePageHasGoldensAndEveryGoldenAPage) {
  if (!fs::is_directory(kCorpusDir))
    GTEST_SKIP() << "no sample pages at " << kCorpusDir << ": corpus goldens not checked";
  if (Updating()) GTEST_SKIP() << "writing goldens";
  std::vector<std::string> pages, goldens;
  for (const Page& page : Pages(kCorpusDir, "corpus")) pages.push_back(page.path.filename().string() + ".xz");
  for (const auto& entry : fs::directory_iterator(kGoldenDir / "corpus"))
    goldens.push_back(entry.path().filename().string());
  std::sort(goldens.begin(), goldens.end());
  EXPECT_EQ(pages, goldens);
}

TEST(GoldenFormat, RoundTripsDistinctAndSharedDecks) {
  const DeckSet decks = {{"editor/A", "one\r\n"}, {"editor/B", "two"}, {"filter/A", "one\r\n"}, {"x/y", ""}};
  const std::string text = Serialise(decks);
  EXPECT_EQ(text.find("one\r\n"), text.rfind("one\r\n"));  // a deck shared by two combinations is kept once
  EXPECT_EQ(Parse(Decompress(Compress(text))), decks);
  EXPECT_THROW(Parse("something else\n"), std::runtime_error);
  EXPECT_THROW(Decompress("not xz"), std::runtime_error);
}

}  // namespace
