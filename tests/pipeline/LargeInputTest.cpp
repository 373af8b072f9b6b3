// Inputs of every size and depth convert to a whole deck. No timing is
// asserted: these pages only have to finish, which they would not if any
// walk recursed on depth or any step cost the square of the input.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Pipeline.h"
#include "Xmldevice.h"
#include "cardloom.h"

using namespace cardloom::detail;

namespace {

using cardloom::Profile;

// The deck's element structure is balanced: every start tag is closed in
// order, empty-element tags and comments stand alone. Quoted attribute
// values may hold ">".
::testing::AssertionResult IsBalancedDeck(const std::string& deck) {
  if (deck.rfind("<?xml", 0) != 0) return ::testing::AssertionFailure() << "no XML declaration first";
  size_t doctype = deck.find("\r\n<!DOCTYPE wml");
  if (doctype == std::string::npos) return ::testing::AssertionFailure() << "no WML DOCTYPE second";
  std::vector<std::string> open;
  size_t i = deck.find('\n', doctype + 2);
  while ((i = deck.find('<', i)) != std::string::npos) {
    if (deck.compare(i, 4, "<!--") == 0) {
      size_t end = deck.find("-->", i);
      if (end == std::string::npos) return ::testing::AssertionFailure() << "open comment at " << i;
      i = end + 3;
      continue;
    }
    size_t j = i + 1;
    bool quoted = false;
    while (j < deck.size() && (quoted || deck[j] != '>')) {
      if (deck[j] == '"') quoted = !quoted;
      ++j;
    }
    if (j >= deck.size()) return ::testing::AssertionFailure() << "open tag at " << i;
    std::string tag = deck.substr(i + 1, j - i - 1);
    i = j + 1;
    if (tag.empty()) return ::testing::AssertionFailure() << "empty tag";
    if (tag[0] == '/') {
      std::string name = tag.substr(1);
      if (open.empty() || open.back() != name)
        return ::testing::AssertionFailure()
               << "</" << name << "> closes " << (open.empty() ? "nothing" : open.back());
      open.pop_back();
    } else if (tag.back() != '/') {
      open.push_back(tag.substr(0, tag.find(' ')));
    }
  }
  if (!open.empty()) return ::testing::AssertionFailure() << "<" << open.back() << "> left open";
  if (deck.size() < 8 || deck.compare(deck.size() - 8, 8, "</wml>\r\n") != 0)
    return ::testing::AssertionFailure() << "does not end with </wml>";
  return ::testing::AssertionSuccess();
}

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  std::string dir = std::string(CARDLOOM_SHARED_DIR) + "/corpus";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && (name.find(".htm") != std::string::npos)) files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  return files;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LargeInputTest, SamplePagesGiveBalancedDecks) {
  std::vector<std::string> files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no sample pages in " << CARDLOOM_SHARED_DIR;
  for (const std::string& file : files) {
    std::string page = ReadFile(file);
    EXPECT_TRUE(IsBalancedDeck(cardloom::Convert(page, "", Profile::Filter))) << file;
  }
}

TEST(LargeInputTest, TenMegabytePage) {
  std::string page;
  for (const std::string& file : CorpusFiles()) page += ReadFile(file);
  // Paragraphs left open, each swallowed by the break before the next: a
  // paragraph nested in a paragraph, level after level.
  page += Repeat("<p>Some <b>text</b> &amp; <a href=\"x?a=1&b=2\">a link</a><br>", 150000);
  while (page.size() < 10u * 1024 * 1024) page += page.substr(0, 10u * 1024 * 1024 - page.size());
  std::string deck = cardloom::Convert(page, "", Profile::Filter);
  EXPECT_TRUE(IsBalancedDeck(deck));
}

struct DeepCase {
  const char* name;
  const char* open;
  const char* close;  // empty: left open
};

void PrintTo(const DeepCase& c, std::ostream* os) {
  *os << c.name;
}

class DeepInputTest : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepInputTest, HundredThousandLevels) {
  const DeepCase& c = GetParam();
  const int depth = 100000;
  std::string page = "<html><body>" + Repeat(c.open, depth) + "x" + Repeat(c.close, depth) + "</body></html>";
  std::string deck = cardloom::Convert(page, "", Profile::Filter);
  EXPECT_TRUE(IsBalancedDeck(deck));
  EXPECT_NE(deck.find('x'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeepInputTest,
    ::testing::Values(
        DeepCase{"Div", "<div>", "</div>"}, DeepCase{"DivLeftOpen", "<div>", ""},
        DeepCase{"Bold", "<b>", "</b>"}, DeepCase{"BoldItalicOpen", "<b><i>", ""},
        DeepCase{"Paragraph", "<p>", ""}, DeepCase{"Font", "<font size=1>", "</font>"},
        DeepCase{"Heading", "y<div><h2>", "</h2></div>"}, DeepCase{"List", "<ul><li>", "</li></ul>"},
        DeepCase{"Table", "<table><tr><td>", "</td></tr></table>"},
        DeepCase{"NamedAnchor", "<a name=\"n\">", "</a>"}, DeepCase{"Center", "<center>", "</center>"},
        DeepCase{"Mixed", "<div> <span>t", "</span> </div>"},
        DeepCase{"Form", "<form action=a><input name=n>", "</form>"},
        // Text at every level, which moves up through all the
        // levels above it.
        DeepCase{"ParagraphWithText", "<p>t ", ""},
        DeepCase{"EmphasisAndLinkWithText", "<em>t<a href=x>u", ""},
        DeepCase{"CenterAndFormWithText", "<center>t<form action=a>u", ""},
        // Rows that each forbid something the other keeps.
        DeepCase{"AnchorBreakAndOption", "<anchor>t<br>u<option>v", ""},
        DeepCase{"AnchorBreakAndOptionClosed", "<anchor>t<br>u<option>v", "</option><br>w</anchor>w"},
        DeepCase{"OptionAnchorAndEmphasis", "<option>t<anchor>u<em>v<br>", ""},
        DeepCase{"RowCellAndAnchor", "<tr>t<td>u<anchor>v", ""}),
    [](const ::testing::TestParamInfo<DeepCase>& param) { return std::string(param.param.name); });

TEST(LargeInputTest, LongRunsOfSiblings) {
  // Long lists where each space or heading could look back over the whole run.
  const std::string pages[] = {
      "<p>a" + Repeat(" <img src=a.gif>", 200000) + " </p>",
      "<body>" + Repeat("<div><h1>a</h1></div>", 100000) + "</body>",
      "<p>a" + Repeat("<span></span> ", 200000) + "</p>",
      "<html><body>" + Repeat("<a name=x>t</a>", 100000) + "</body></html>",
      Repeat("<a name=x>t</a>", 100000),
      "<p>" + Repeat("x <!-- c --> ", 200000) + "</p>",
  };
  for (const std::string& page : pages)
    EXPECT_TRUE(IsBalancedDeck(cardloom::Convert(page, "", Profile::Filter)));
}

}  // namespace
