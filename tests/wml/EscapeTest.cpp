// The text helpers of the transform: escaping, decimal reading, alt texts.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "WmlTestSupport.h"
#include "WmlTransform.h"

using namespace cardloom::detail;

namespace {

struct EscapeCase {
  const char* text;
  const char* triggers;
  const char* ampersand;
  const char* expected;  // null: nothing to escape, no new text
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << '"' << c.text << "\" with \"" << c.triggers << '"';
}

class EscapeMarkupTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeMarkupTextTest, EscapesAsWmlNeeds) {
  const EscapeCase& c = GetParam();
  std::unique_ptr<char[]> out = EscapeMarkupText(c.text, c.triggers, c.ampersand);
  if (!c.expected) {
    EXPECT_EQ(out, nullptr) << "for " << c.text;
  } else {
    ASSERT_NE(out, nullptr) << "for " << c.text;
    EXPECT_STREQ(out.get(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EscapeMarkupTextTest,
                         ::testing::Values(
                             // Text nodes: "&<>" with "&amp;".
                             EscapeCase{"plain words", "&<>", "&amp;", nullptr},
                             EscapeCase{"", "&<>", "&amp;", nullptr},
                             EscapeCase{"Fish & Chips > 5", "&<>", "&amp;", "Fish &amp; Chips &gt; 5"},
                             EscapeCase{"&AMP;", "&<>", "&amp;", "&amp;"},
                             EscapeCase{"&COPY; 2001", "&<>", "&amp;", "&#169; 2001"},
                             EscapeCase{"&Eacute;t&eacute;", "&<>", "&amp;", "&eacute;t&eacute;"},
                             EscapeCase{"a&b;c", "&<>", "&amp;", "a&b;c"},
                             // A ";" within the next seven bytes makes an entity, spaces or not.
                             EscapeCase{"a & b; c", "&<>", "&amp;", "a & b; c"},
                             EscapeCase{"&123456;", "&<>", "&amp;", "&123456;"},
                             EscapeCase{"&1234567;", "&<>", "&amp;", "&amp;1234567;"},
                             EscapeCase{"&toolongname;", "&<>", "&amp;", "&amp;toolongname;"},
                             EscapeCase{"AT&", "&<>", "&amp;", "AT&amp;"},
                             EscapeCase{"AT&T;", "&<>", "&amp;", "AT&t;"},
                             EscapeCase{"if a<b>c", "&<>", "&amp;", "if a&lt;b&gt;c"},
                             EscapeCase{"&nbsp;<", "&<>", "&amp;", "&nbsp;&lt;"},
                             // Links: "&" with the device's replacement; "<" and ">" only go
                             // along when an "&" started the escaping.
                             EscapeCase{"list.asp?a=1&b=2", "&", ";", "list.asp?a=1;b=2"},
                             EscapeCase{"x.asp?a=1&amp;b=2", "&", ";", "x.asp?a=1&amp;b=2"},
                             EscapeCase{"p.asp?a=<1>", "&", ";", nullptr},
                             EscapeCase{"p.asp?a=<1>&b", "&", ";", "p.asp?a=&lt;1&gt;;b"},
                             EscapeCase{"a?x=1&y=2&z=3", "&", "&amp;", "a?x=1&amp;y=2&amp;z=3"}));

TEST(ReadDecimalTest, ReadsLikeTheRulesSay) {
  struct {
    const char* text;
    long expected;
  } cases[] = {{"1", 1},  {"  12px", 12}, {"+1", 1}, {"-1", -1}, {"\t5", 5},
               {"x1", 0}, {"", 0},        {"+", 0},  {"007", 7}, {"3.9", 3}};
  for (const auto& c : cases) EXPECT_EQ(ReadDecimal(c.text), c.expected) << "for \"" << c.text << "\"";
  EXPECT_EQ(ReadDecimal(nullptr), 0);
  EXPECT_EQ(ReadDecimal("99999999999999999999999999"), LONG_MAX);
  EXPECT_EQ(ReadDecimal("-99999999999999999999999999"), -LONG_MAX);
}

TEST(AltFromSourceTest, TakesTheFileName) {
  struct {
    const char* src;
    const char* expected;
  } cases[] = {{"images/logo.gif", "logo.gif"}, {"logo.gif", "logo.gif"}, {"C:\\pics\\a.gif", "a.gif"},
               {"a/b\\c.gif", "c.gif"},  // after the last "/", then after the last "\"
               {"a\\b/c.gif", "c.gif"},         {"http://host/dir/", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_STREQ(AltFromSource(c.src).get(), c.expected) << "for " << c.src;
  EXPECT_STREQ(AltFromSource(nullptr).get(), "");
}

TEST(AltFromSourceTest, LooksAtTheFirst511BytesOnly) {
  // The last "/" beyond the first 511 bytes is not seen.
  std::string src(600, 'a');
  src += "/x.gif";
  EXPECT_EQ(std::string(AltFromSource(src.c_str()).get()), std::string(511, 'a'));
  std::string shorter = "dir/" + std::string(600, 'b');
  EXPECT_EQ(std::string(AltFromSource(shorter.c_str()).get()), std::string(507, 'b'));
}

}  // namespace

// The walk skips texts holding none of "&", "<" and ">", and texts whose
// entities the escaping leaves as they are, without rewriting them; texts
// of every length from one byte up, with the bytes at every position (or
// nowhere), show that the skips never miss one: a lone "&" or ">" is
// rewritten, and so is an entity written in capitals or "&copy;" in any
// case, while an entity in lower case stays, as does an "&copy;" that an
// "&" before it takes into its own entity.
TEST(TextEscapeTest, EveryPositionOfEveryShortLengthIsSeen) {
  struct Byte {
    const char* source;
    const char* deck;
  } bytes[] = {{"&", "&amp;"},       {">", "&gt;"},    {"&AMP;", "&amp;"},    {"&copy;", "&#169;"},
               {"&Copy;", "&#169;"}, {"&lt;", "&lt;"}, {"&&copy;", "&&copy;"}};
  for (size_t length = 1; length <= 40; ++length) {
    const std::string plain(length, 'x');
    EXPECT_EQ(wmltest::Paragraph(plain), plain);
    for (const Byte& b : bytes) {
      for (size_t at = 0; at < length; ++at) {
        const std::string source = plain.substr(0, at) + b.source + plain.substr(at + 1);
        const std::string deck = plain.substr(0, at) + b.deck + plain.substr(at + 1);
        EXPECT_EQ(wmltest::Paragraph(source), deck)
            << "length " << length << ", byte " << b.source << " at " << at;
      }
    }
  }
}
