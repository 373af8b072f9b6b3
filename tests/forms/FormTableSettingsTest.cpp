// The device settings the form and table rules read: separators of nested
// cells, the submit label format and the breaks around forms. Decks are
// written without line breaks; only the card's content is compared.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "FormsTestSupport.h"

using namespace cardloom::detail;

namespace {

using formstest::CardText;
using formstest::ConvertWithSettings;

void Copy(char (&field)[64], const char* text) {
  std::strncpy(field, text, sizeof field - 1);
  field[sizeof field - 1] = '\0';
}

constexpr char kNestedPage[] =
    "<table><tr><td>X<table><tr><td>A</td><td>B</td></tr><tr><td>C</td></tr></table></td></tr></table>";

struct SeparatorCase {
  const char* name;
  const char* rowSeparator;
  const char* cellSeparator;
  const char* cell;  // the outer cell's content
};

class Separators : public testing::TestWithParam<SeparatorCase> {};

TEST_P(Separators, IntroduceEveryNestedCell) {
  const SeparatorCase& c = GetParam();
  const std::string deck = ConvertWithSettings(kNestedPage, [&c](CWmlSettings& s) {
    Copy(s.rowSeparator, c.rowSeparator);
    Copy(s.cellSeparator, c.cellSeparator);
  });
  EXPECT_EQ(CardText(deck), std::string("<table columns=\"1\"><tr><td>") + c.cell + "</td></tr></table>");
}

const SeparatorCase kSeparatorCases[] = {
    // Text separators: the cell separator first, then the row separator in
    // the first cell of each nested row.
    {"TextSeparators", "-", " | ", "X | -A | B | -C"},
    // A tag as row separator, no cell separator.
    {"TagRowSeparatorOnly", "<br/>", "", "X<br/>AB<br/>C"},
    // A separator that is more than one tag stays text, escaped.
    {"MarkupThatIsNotOneTag", "", "<b>*</b>",
     "X&lt;b&gt;*&lt;/b&gt;A&lt;b&gt;*&lt;/b&gt;B&lt;b&gt;*&lt;/b&gt;C"},
};

INSTANTIATE_TEST_SUITE_P(Tables, Separators, testing::ValuesIn(kSeparatorCases),
                         [](const testing::TestParamInfo<SeparatorCase>& test) {
                           return std::string(test.param.name);
                         });

struct LabelCase {
  const char* name;
  const char* format;
  const char* anchor;  // the anchor up to its go
};

class SubmitLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(SubmitLabel, FollowsTheFormat) {
  const LabelCase& c = GetParam();
  const std::string deck =
      ConvertWithSettings("<form action=\"a\"><input type=\"submit\" value=\"Go\"></form>",
                          [&c](CWmlSettings& s) { Copy(s.submitLabelFormat, c.format); });
  EXPECT_EQ(CardText(deck),
            std::string("<br/>") + c.anchor + "<go href=\"a\" method=\"get\"></go></anchor><br/>");
}

const LabelCase kLabelCases[] = {
    {"Brackets", "[%s]", "<anchor title=\"Go\">[Go]"},
    {"PercentSigns", "%s 100%% %d", "<anchor title=\"Go\">Go 100% %d"},
    {"OnlyTheFirstConversionTakesTheTitle", "%s/%s", "<anchor title=\"Go\">Go/%s"},
    {"MarkupThatIsNotOneTag", "<b>%s</b>", "<anchor title=\"Go\">&lt;b&gt;Go&lt;/b&gt;"},
    // One tag is put in as a tag, here an image that the anchor may hold.
    {"OneTag", "<img src=\"go.gif\" alt=\"%s\"/>", "<anchor title=\"Go\"><img src=\"go.gif\" alt=\"Go\"/>"},
    {"NoTitle", "Send", "<anchor title=\"Go\">Send"},
};

INSTANTIATE_TEST_SUITE_P(Forms, SubmitLabel, testing::ValuesIn(kLabelCases),
                         [](const testing::TestParamInfo<LabelCase>& test) {
                           return std::string(test.param.name);
                         });

struct BreakCase {
  const char* name;
  int before;
  int after;
  const char* content;
};

class FormBreaks : public testing::TestWithParam<BreakCase> {};

TEST_P(FormBreaks, FrameTheFormContentAsSet) {
  const BreakCase& c = GetParam();
  const std::string deck =
      ConvertWithSettings("<p>a<form action=\"x\">in</form>b</p>", [&c](CWmlSettings& s) {
        s.breakBeforeForm = c.before;
        s.breakAfterForm = c.after;
      });
  EXPECT_EQ(CardText(deck), c.content);
}

const BreakCase kBreakCases[] = {
    {"Both", 1, 1, "a<br/>in<br/>b"},
    {"BeforeOnly", 1, 0, "a<br/>inb"},
    {"AfterOnly", 0, 1, "ain<br/>b"},
    {"Neither", 0, 0, "ainb"},
};

INSTANTIATE_TEST_SUITE_P(Forms, FormBreaks, testing::ValuesIn(kBreakCases),
                         [](const testing::TestParamInfo<BreakCase>& test) {
                           return std::string(test.param.name);
                         });

// The go task of a submit anchor escapes "&" in the form's action with the
// device's replacement, as any go does.
TEST(SubmitTask, ActionTakesTheAmpersandReplacement) {
  const std::string deck =
      ConvertWithSettings("<form action=\"f.asp?a=1&b=2\"><input type=\"submit\" value=\"Go\"></form>",
                          [](CWmlSettings& s) { Copy(s.ampersandReplacement, "&amp;"); });
  EXPECT_EQ(CardText(deck),
            "<br/><anchor title=\"Go\">Go<go href=\"f.asp?a=1&amp;b=2\" method=\"get\"></go></anchor><br/>");
}

}  // namespace
