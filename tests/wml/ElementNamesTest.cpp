// The element-name classifier: the form that reads a name of known length a
// word at a time must answer exactly as the form that reads up to the NUL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ElementNames.h"

using namespace cardloom::detail;

namespace {

struct NameCase {
  const char* name;
  ElementName expected;
  bool lowerCase;
  bool readWhole;
};

class ElementNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ElementNameTest, BothFormsAgree) {
  const NameCase& c = GetParam();
  const ElementClass byNul = ClassifyElementName(c.name);
  const ElementClass byLength = ClassifyElementName(c.name, std::strlen(c.name));
  EXPECT_EQ(byNul.name, c.expected);
  EXPECT_EQ(byNul.lowerCase, c.lowerCase);
  EXPECT_EQ(byNul.readWhole, c.readWhole);
  EXPECT_EQ(byLength.name, byNul.name);
  EXPECT_EQ(byLength.lowerCase, byNul.lowerCase);
  EXPECT_EQ(byLength.readWhole, byNul.readWhole);
}

using E = ElementName;
INSTANTIATE_TEST_SUITE_P(
    Names, ElementNameTest,
    ::testing::Values(
        NameCase{"", E::kOther, true, true}, NameCase{"a", E::kA, true, true},
        NameCase{"A", E::kA, false, true}, NameCase{"h3", E::kHeading, true, true},
        NameCase{"H6", E::kHeading, false, true}, NameCase{"h7", E::kOther, true, true},
        NameCase{"img", E::kImg, true, true}, NameCase{"body", E::kBody, true, true},
        NameCase{"tAbLe", E::kTable, false, true}, NameCase{"strong", E::kStrong, true, true},
        NameCase{"onevent", E::kOnevent, true, true}, NameCase{"TEXTAREA", E::kTextarea, false, true},
        NameCase{"postfield", E::kPostfield, true, true}, NameCase{"postfielD", E::kPostfield, false, true},
        NameCase{"postfields", E::kOther, true, false}, NameCase{"blockquote", E::kOther, true, false},
        NameCase{"blockquotE", E::kOther, false, false}, NameCase{"blockquoteX", E::kOther, true, false},
        // Bytes next to the letters must not fold onto them: "@" and "[" sit
        // beside "A" and "Z", 0x11 would turn into "1" if folded by 0x20,
        // and bytes with the top bit set are never letters.
        NameCase{"@", E::kOther, true, true}, NameCase{"[", E::kOther, true, true},
        NameCase{"h\x11", E::kOther, true, true}, NameCase{"\xc1", E::kOther, true, true},
        NameCase{"t\xc4", E::kOther, true, true},
        NameCase{"\xe2\x80\x8b"
                 "b",
                 E::kOther, true, true},
        NameCase{"sp\xc1n", E::kOther, true, true}, NameCase{"x-y_z:w", E::kOther, true, true}));

// Every known name, in every length from one to ten bytes, with one letter
// made upper case in each position.
TEST(ElementNameTest, EveryKnownNameInEveryCaseAgrees) {
  const char* known[] = {"a",        "b",        "br",        "td",     "img",    "wml",     "font",
                         "card",     "table",    "small",     "strong", "select", "onevent", "marquee",
                         "template", "optgroup", "postfield", "h1",     "wbr",    "xmp",     "abcdefghij"};
  for (const char* k : known) {
    const std::string base(k);
    for (size_t i = 0; i <= base.size(); ++i) {
      std::string s = base;
      if (i < s.size() && s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
      const ElementClass byNul = ClassifyElementName(s.c_str());
      const ElementClass byLength = ClassifyElementName(s.data(), s.size());
      EXPECT_EQ(byLength.name, byNul.name) << s;
      EXPECT_EQ(byLength.lowerCase, byNul.lowerCase) << s;
      EXPECT_EQ(byLength.readWhole, byNul.readWhole) << s;
    }
  }
  EXPECT_EQ(ClassifyElementName(nullptr, 3).name, E::kOther);
}

}  // namespace

namespace {

// Upper-case letters are counted in every position of a text, across and
// after its eight-byte words, each once however many share a word, and the
// bytes around "A" to "Z" ("@", "[", and the same with the top bit set) are
// not taken for letters.
TEST(UpperCaseLetterTest, CountedInEveryPositionAndOnlyForLetters) {
  for (size_t length = 1; length <= 19; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (char letter : {'A', 'M', 'Z'}) {
        std::string text(length, 'a');
        text[at] = letter;
        EXPECT_EQ(CountUpperCaseLetters(text.data(), text.size()), 1u) << length << " " << at;
        EXPECT_EQ(CountUpperCaseLetters(text.data(), at), 0u) << length << " " << at;
      }
    }
  }
  const std::string many = "ABcdefGHIjklmnoPQRstuVWXYZ";
  EXPECT_EQ(CountUpperCaseLetters(many.data(), many.size()), 13u);
  const std::string neighbours = "@[`{\xc0\xc1\xda\xdb azaz09-_";
  EXPECT_EQ(CountUpperCaseLetters(neighbours.data(), neighbours.size()), 0u);
  EXPECT_EQ(CountUpperCaseLetters("", 0), 0u);
}

}  // namespace
