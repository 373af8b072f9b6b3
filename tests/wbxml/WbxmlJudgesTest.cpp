// The encoder against independent judges: libwbxml's decoder (wbxml2xml)
// must read back the deck that was encoded, and Kannel's WML compiler
// (wml_tester -b, what a WAP gateway runs) must produce sizes close to
// ours. The decks are the committed samples and, when the shared corpus is
// there, the decks the conversion makes of its pages today.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Charset.h"
#include "Wbxml.h"
#include "cardloom.h"

namespace fs = std::filesystem;

namespace {

const char kWmlTester[] = "/usr/lib/kannel/test/wml_tester";

struct Deck {
  std::string name;
  std::string text;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command (the arguments are paths this test made), gives its
// standard output and error together, and its exit status.
int Run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (output) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& name) {
  return Run("command -v " + name + " >/dev/null") == 0;
}

bool HaveKannel() {
  return access(kWmlTester, X_OK) == 0;
}

// A directory of its own under the system's temporary directory.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "wbxml-judges-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<Deck> SampleDecks() {
  std::vector<Deck> decks;
  for (const auto& entry : fs::directory_iterator(CARDLOOM_WBXML_DECKS)) {
    if (entry.path().extension() == ".wml")
      decks.push_back({entry.path().filename().string(), ReadFile(entry.path())});
  }
  std::sort(decks.begin(), decks.end(), [](const Deck& a, const Deck& b) { return a.name < b.name; });
  return decks;
}

// Kannel's verdict on a UTF-8 deck: its compiled size, or -1 when it
// rejects the deck or reports an error.
long KannelSize(const fs::path& deck) {
  std::string log;
  int status = Run(std::string(kWmlTester) + " -c UTF-8 '" + deck.string() + "'", &log);
  if (status != 0 || log.find("] ERROR: ") != std::string::npos ||
      log.find("] PANIC: ") != std::string::npos) {
    return -1;
  }
  fs::path compiled = deck;
  compiled += ".kannel";
  if (Run(std::string(kWmlTester) + " -b -c UTF-8 '" + deck.string() + "' > '" + compiled.string() + "'") !=
      0) {
    return -1;
  }
  return static_cast<long>(fs::file_size(compiled));
}

// Encodes `deck`, decodes the bytes with wbxml2xml and encodes the decoded
// deck again: the same bytes mean that the decoder read the same elements,
// attributes, text and variables. wbxml2xml writes a "$" character as it is
// and variables as "$(name:conversion)"; the former is doubled to read it
// back as WML.
void ExpectRoundTrip(const Deck& deck, const fs::path& scratch) {
  cardloom::WbxmlOptions options;
  options.charset = "utf-8";
  cardloom::WbxmlResult first = cardloom::EncodeWmlDeck(deck.text, options);
  ASSERT_TRUE(first) << deck.name << ": " << first.error;
  fs::path compiled = scratch / "round.wbxml";
  fs::path decoded = scratch / "round.xml";
  WriteFile(compiled, first.bytes);
  fs::remove(decoded);
  std::string log;
  ASSERT_EQ(Run("wbxml2xml -m 0 -k -o '" + decoded.string() + "' '" + compiled.string() + "'", &log), 0)
      << deck.name << ": " << log;
  static const std::regex plainDollar(R"(\$(?!\([A-Za-z_][A-Za-z0-9_]*:(escape|unesc|noesc)\)))");
  std::string xml = std::regex_replace(ReadFile(decoded), plainDollar, "$$$$");
  cardloom::WbxmlResult second = cardloom::EncodeWmlDeck(xml, options);
  ASSERT_TRUE(second) << deck.name << ": the decoded deck does not encode: " << second.error;
  EXPECT_EQ(second.bytes, first.bytes) << deck.name << " reads back as\n" << xml;
}

struct SizeComparison {
  size_t decks = 0;
  double ours = 0, kannel = 0, worst = 0;
  std::string worstDeck;

  void Add(const std::string& name, size_t size, long kannelSize) {
    ++decks;
    ours += static_cast<double>(size);
    kannel += static_cast<double>(kannelSize);
    double difference = (static_cast<double>(size) - kannelSize) / kannelSize;
    if (std::fabs(difference) > std::fabs(worst)) {
      worst = difference;
      worstDeck = name;
    }
  }
  double Total() const { return (ours - kannel) / kannel; }
  void Print(const char* what) const {
    std::cout << what << ": " << decks << " decks, " << ours << " bytes against Kannel's " << kannel << " ("
              << 100 * Total() << "%), furthest " << 100 * worst << "% (" << worstDeck << ")\n";
  }
};

TEST(WbxmlJudges, SampleDecksRoundTripThroughLibwbxml) {
  if (!HaveProgram("wbxml2xml")) GTEST_SKIP() << "wbxml2xml (libwbxml2-utils) is not installed";
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::vector<Deck> decks = SampleDecks();
  ASSERT_GE(decks.size(), 8u);
  for (const Deck& deck : decks) ExpectRoundTrip(deck, scratch.path());
}

TEST(WbxmlJudges, SampleDeckSizesAgreeWithKannel) {
  if (!HaveKannel()) GTEST_SKIP() << kWmlTester << " (kannel-extras) is not installed";
  ScratchDirectory scratch;
  SizeComparison sizes;
  for (const Deck& deck : SampleDecks()) {
    fs::path file = scratch.path() / deck.name;
    WriteFile(file, deck.text);
    long kannel = KannelSize(file);
    ASSERT_GT(kannel, 0) << deck.name << " is not a deck Kannel compiles cleanly";
    cardloom::WbxmlOptions options;
    options.charset = "utf-8";
    options.sizeOnly = true;
    cardloom::WbxmlResult ours = cardloom::EncodeWmlDeck(deck.text, options);
    ASSERT_TRUE(ours) << deck.name << ": " << ours.error;
    EXPECT_NEAR(static_cast<double>(ours.size), kannel, 0.08 * kannel) << deck.name;
    sizes.Add(deck.name, ours.size, kannel);
  }
  sizes.Print("sample decks");
  EXPECT_LT(std::fabs(sizes.Total()), 0.04);
}

// The decks the conversion makes of the corpus today, those of 64 KB or
// less (Kannel's compiler takes seconds on larger ones) that are UTF-8 and
// that Kannel compiles without an error.
TEST(WbxmlJudges, CorpusDecksRoundTripAndAgreeWithKannel) {
  fs::path corpus = fs::path(CARDLOOM_SHARED_DIR) / "corpus";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus << "; corpus decks not judged";
  bool decoder = HaveProgram("wbxml2xml"), kannel = HaveKannel();
  if (!decoder && !kannel) GTEST_SKIP() << "neither wbxml2xml nor " << kWmlTester << " is installed";
  if (!decoder) std::cout << "wbxml2xml is not installed: no round trips\n";
  if (!kannel) std::cout << kWmlTester << " is not installed: no size comparison\n";
  ScratchDirectory scratch;
  SizeComparison sizes;
  size_t pages = 0, judged = 0;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    std::string extension = entry.path().extension().string();
    if (extension == ".html" || extension == ".htm") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& page : files) {
    ++pages;
    Deck deck{page.filename().string(), cardloom::Convert(ReadFile(page), "", cardloom::Profile::Filter)};
    if (deck.text.size() > 64 * 1024 || !cardloom::IsValidUtf8(deck.text)) continue;
    fs::path file = scratch.path() / "corpus.wml";
    WriteFile(file, deck.text);
    long kannelSize = kannel ? KannelSize(file) : 0;
    if (kannelSize < 0) continue;
    ++judged;
    cardloom::WbxmlOptions options;
    options.charset = "utf-8";
    cardloom::WbxmlResult ours = cardloom::EncodeWmlDeck(deck.text, options);
    ASSERT_TRUE(ours) << deck.name << ": Kannel compiles it, the encoder does not: " << ours.error;
    if (decoder) ExpectRoundTrip(deck, scratch.path());
    if (kannel) {
      EXPECT_NEAR(static_cast<double>(ours.size), kannelSize, 0.10 * kannelSize) << deck.name;
      sizes.Add(deck.name, ours.size, kannelSize);
    }
  }
  std::cout << judged << " of " << pages << " corpus pages gave a deck to judge\n";
  ASSERT_GT(judged, 10u);
  if (kannel) {
    sizes.Print("corpus decks");
    EXPECT_LT(std::fabs(sizes.Total()), 0.04);
  }
}

}  // namespace
