#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TextUtil.h"

using namespace cardloom::detail;

namespace {

constexpr char kBreakList[] = "br\0wml\0card\0";

TEST(NameList, MatchesWholeNamesIgnoringCase) {
  struct Case {
    const char* name;
    int expected;
  } cases[] = {
      {"br", 1}, {"BR", 1}, {"Wml", 1}, {"card", 1}, {"b", 0}, {"brr", 0}, {"car", 0}, {"", 0}, {"wmlx", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsInNameList(c.name, kBreakList), c.expected) << c.name;
}

TEST(NameList, NullAndEmptyListsMatchNothing) {
  EXPECT_EQ(IsInNameList("br", nullptr), 0);
  EXPECT_EQ(IsInNameList(nullptr, kBreakList), 0);
  EXPECT_EQ(IsInNameList("", "\0"), 0);
}

TEST(Blank, OnlyBytesUpToSpaceAreBlank) {
  EXPECT_EQ(IsBlank(""), 1);
  EXPECT_EQ(IsBlank(" \t\r\n\x01"), 1);
  EXPECT_EQ(IsBlank("  x "), 0);
  EXPECT_EQ(IsBlank("\xA0"), 0);  // bytes from 0x80 up are text
  EXPECT_EQ(IsBlank("\xFF "), 0);
  EXPECT_EQ(IsBlank(nullptr), 1);
}

TEST(CollapseWhitespace, ControlBytesBecomeSpacesAndRunsShrink) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\r\n\t b", "a b"},
      {"\r\n", " "},
      {"   ", " "},
      {"  a  b  ", " a b "},
      {"", ""},
      {"abc", "abc"},
      {"a\x01\x1f"
       "b",
       "a b"},
      {"\xE9\xA0 x", "\xE9\xA0 x"},  // high bytes are not white space
  };
  for (const Case& c : cases) {
    std::string buffer = c.in;
    CollapseWhitespace(buffer.data());
    EXPECT_STREQ(buffer.c_str(), c.out) << '"' << c.in << '"';
  }
  CollapseWhitespace(nullptr);  // tolerated
}

// The counted form answers as the plain one, also where the blank runs sit
// at or across the sixteen-byte steps of its scan.
TEST(CollapseWhitespace, CountedFormAgreesWithThePlainOne) {
  std::vector<std::string> inputs = {"", " ", "a", "a ", " a", "a  b", "a\nb", "a \n", "\x7f\x80 \xff  x"};
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t at = 0; at < 40; ++at) {
    for (const char* blank : {" ", "  ", "\t", " \r\n ", "\x01"}) {
      std::string s = filler.substr(0, at) + blank + filler + blank;
      inputs.push_back(s);
      inputs.push_back(s + " ");
      inputs.push_back(s + "x");
    }
  }
  for (const std::string& in : inputs) {
    std::string plain = in, counted = in;
    CollapseWhitespace(plain.data());
    const size_t n = CollapseWhitespace(counted.data(), in.size());
    EXPECT_EQ(n, std::strlen(plain.c_str())) << '"' << in << '"';
    EXPECT_STREQ(counted.c_str(), plain.c_str()) << '"' << in << '"';
    // The form without a NUL, on a run that a "<" follows (as in the
    // tokenizer's input): the same bytes, nothing written from the
    // collapsed length on, the "<" untouched.
    std::string run = in + "<";
    const size_t m = CollapseBlankRuns(run.data(), in.size());
    EXPECT_EQ(m, n) << '"' << in << '"';
    EXPECT_EQ(run.substr(0, m), plain.c_str()) << '"' << in << '"';
    if (m == in.size())
      EXPECT_EQ(run, plain + "<") << '"' << in << '"';
    else
      EXPECT_EQ(run.substr(m), in.substr(m) + "<") << '"' << in << '"';
  }
  EXPECT_EQ(CollapseWhitespace(nullptr, 0), 0u);
}

// The form that reads the bytes before a short text answers as the plain
// one for every text of up to six bytes over blanks of each kind and other
// bytes, and for random texts around the length where it hands over to the
// counted form. The bytes before the text (blanks, which must not leak into
// the result) are never written; each text sits in a block of its exact
// size, so a sanitized build catches a read past its NUL.
TEST(CollapseWhitespace, ReadBehindFormAgreesWithThePlainOne) {
  const char alphabet[] = {'a', ' ', '\n', '\x01', '\xA0'};
  std::vector<std::string> inputs;
  for (size_t length = 0; length <= 6; ++length) {
    size_t combinations = 1;
    for (size_t i = 0; i < length; ++i) combinations *= sizeof alphabet;
    for (size_t code = 0; code < combinations; ++code) {
      std::string s;
      for (size_t c = code, i = 0; i < length; ++i, c /= sizeof alphabet) s += alphabet[c % sizeof alphabet];
      inputs.push_back(s);
    }
  }
  uint32_t seed = 12345;
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    const size_t length = 10 + static_cast<size_t>(i % 12);  // 10 to 21 bytes
    for (size_t k = 0; k < length; ++k) {
      seed = seed * 1103515245u + 12345u;
      s += alphabet[(seed >> 16) % sizeof alphabet];
    }
    inputs.push_back(s);
  }
  const std::string before(kCollapseReadBehind, ' ');
  for (const std::string& in : inputs) {
    std::string plain = in;
    CollapseWhitespace(plain.data());
    std::unique_ptr<char[]> block(new char[before.size() + in.size() + 1]);
    std::memcpy(block.get(), before.data(), before.size());
    std::memcpy(block.get() + before.size(), in.c_str(), in.size() + 1);
    char* text = block.get() + before.size();
    const size_t n = CollapseWhitespaceReadBehind(text, in.size());
    EXPECT_EQ(n, std::strlen(plain.c_str())) << '"' << in << '"';
    EXPECT_STREQ(text, plain.c_str()) << '"' << in << '"';
    EXPECT_EQ(std::string(block.get(), before.size()), before) << '"' << in << '"';
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(CaseHelpers, FoldAsciiOnly) {
  EXPECT_TRUE(EqualsNoCase("Href", "hREF"));
  EXPECT_FALSE(EqualsNoCase("href", "hre"));
  EXPECT_FALSE(EqualsNoCase("\xC9", "\xE9"));  // no folding outside ASCII
  EXPECT_FALSE(EqualsNoCase(nullptr, "x"));
  std::string text = "AbC-\xC9z";
  LowerCaseInPlace(text.data());
  EXPECT_EQ(text, "abc-\xC9z");
}

}  // namespace

namespace {

// Plain reading of a name list, for comparison.
int ReferenceInList(const std::string& name, const std::string& list) {
  size_t at = 0;
  while (at < list.size() && list[at]) {
    size_t end = list.find('\0', at);
    if (EqualsNoCase(name.c_str(), list.substr(at, end - at).c_str())) return 1;
    at = end + 1;
  }
  return 0;
}

// Lists placed at every alignment, with entries that straddle the 16-byte
// steps of the search, prefixes both ways, case differences and long lists.
TEST(NameList, EveryPlacementAndLength) {
  std::vector<std::string> entries = {"big",
                                      "small",
                                      "strong",
                                      "em",
                                      "b",
                                      "i",
                                      "u",
                                      "s",
                                      "sub",
                                      "sup",
                                      "tt",
                                      "center",
                                      "font",
                                      "marquee",
                                      "blinking",
                                      "postfield",
                                      "x1234567890123456789",
                                      "Td",
                                      "TABLE"};
  std::vector<std::string> names = {"b",
                                    "B",
                                    "bi",
                                    "big",
                                    "bigg",
                                    "blinking",
                                    "BLINKING",
                                    "td",
                                    "table",
                                    "t",
                                    "x1234567890123456789",
                                    "x123456789012345678",
                                    "p",
                                    "",
                                    "marquee",
                                    "postfiel",
                                    "em",
                                    "e",
                                    "\xC9",
                                    "s"};
  for (size_t count = 0; count <= entries.size(); ++count) {
    std::string list;
    for (size_t i = 0; i < count; ++i) list += entries[i] + '\0';
    list += '\0';
    for (size_t shift = 0; shift < 32; ++shift) {
      std::vector<char> buffer(shift + list.size() + 32, 'Z');
      std::memcpy(buffer.data() + shift, list.data(), list.size());
      for (const std::string& n : names)
        ASSERT_EQ(IsInNameList(n.c_str(), buffer.data() + shift), ReferenceInList(n, list))
            << n << " count " << count << " shift " << shift;
    }
  }
}

}  // namespace
