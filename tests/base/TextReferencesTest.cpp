/*
 * Tests the readers that scan text references at the start of a string: XML 1.0 character ranges,
 * numeric references, named references and WML variables. Each reader returns a length of 0 when
 * the text does not begin with a well-formed reference; otherwise it returns the bytes consumed
 * and the parsed parts. Several cases add trailing text to show that only the reference itself is
 * consumed.
 */
#include "TextReferences.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using cardloom::kNoCodePoint;
using cardloom::WmlConversion;

namespace {

// Allowed are tab, LF, CR, 0x20 to 0xD7FF, 0xE000 to 0xFFFD and 0x10000 to 0x10FFFF. kNoCodePoint
// is rejected too, so an out-of-range marker never passes as a character.
TEST(TextReferences, IsXmlCharFollowsXml10) {
  struct Case {
    char32_t c;
    bool allowed;
  } cases[] = {
      {0x0, false},          {0x8, false},    {0x9, true},     {0xA, true},      {0xB, false},
      {0xC, false},          {0xD, true},     {0x1F, false},   {0x20, true},     {0x7F, true},
      {0xD7FF, true},        {0xD800, false}, {0xDFFF, false}, {0xE000, true},   {0xFFFD, true},
      {0xFFFE, false},       {0xFFFF, false}, {0x10000, true}, {0x10FFFF, true}, {0x110000, false},
      {kNoCodePoint, false},
  };
  for (const Case& c : cases) EXPECT_EQ(cardloom::IsXmlChar(c.c), c.allowed) << std::hex << uint32_t{c.c};
}

// Any number of digits is accepted, leading zeros included, with "x" or "X" and hex digits in
// either case. A value above 0x10FFFF still consumes the whole reference but gives kNoCodePoint.
// For example, 4294967329 is 2^32+33, which a 32-bit accumulator would turn into 33, and
// 0x100000041 would become 0x41. A missing ";", no digits, a sign or a space gives a length of 0.
TEST(TextReferences, ReadsNumericReferences) {
  struct Case {
    const char* text;
    size_t length;
    char32_t codePoint;
  } cases[] = {
      {"&#233;", 6, 233},
      {"&#233;tail", 6, 233},
      {"&#x2014;", 8, 0x2014},
      {"&#X2014;", 8, 0x2014},
      {"&#xaBcD;", 8, 0xABCD},
      {"&#0000000233;", 13, 233},
      {"&#0;", 4, 0},
      {"&#x10FFFF;", 10, 0x10FFFF},
      {"&#x110000;", 10, kNoCodePoint},
      {"&#1114112;", 10, kNoCodePoint},
      // Values that a 32-bit accumulator would wrap round to a small number.
      {"&#4294967329;", 13, kNoCodePoint},
      {"&#x100000041;", 13, kNoCodePoint},
      {"&#99999999999999999999999999;", 29, kNoCodePoint},
      // Not references.
      {"&#;", 0, 0},
      {"&#x;", 0, 0},
      {"&#233", 0, 0},
      {"&#23a;", 0, 0},
      {"&#xZ;", 0, 0},
      {"&#-1;", 0, 0},
      {"&#+1;", 0, 0},
      {"&#1 ;", 0, 0},
      {"& #1;", 0, 0},
      {"&x233;", 0, 0},
      {"#233;", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    cardloom::NumericReference reference = cardloom::ReadNumericReference(c.text);
    EXPECT_EQ(reference.length, c.length) << c.text;
    // For text that is not a reference, the code point is not checked.
    if (c.length) {
      EXPECT_EQ(uint32_t{reference.codePoint}, uint32_t{c.codePoint}) << c.text;
    }
  }
}

// The cases accept ASCII letters and digits, including a leading digit, up to 32 characters. So 32
// a's give a length of 34 with "&" and ";", while 33 are rejected. Names are not checked against
// the entity table: "&EACUTE;" is read as written.
TEST(TextReferences, ReadsNamedReferences) {
  const std::string name32(32, 'a');
  const std::string name33(33, 'a');
  const std::string long32 = "&" + name32 + ";";
  const std::string long33 = "&" + name33 + ";";
  struct Case {
    std::string text;
    size_t length;
    std::string name;
  } cases[] = {
      {"&eacute;", 8, "eacute"},
      {"&EACUTE;rest", 8, "EACUTE"},
      {"&frac12;", 8, "frac12"},
      {"&1;", 3, "1"},
      {long32, 34, name32},
      {long33, 0, ""},
      {"&;", 0, ""},
      {"& b;", 0, ""},
      {"&e acute;", 0, ""},
      {"&e-acute;", 0, ""},
      {"&\xC3\xA9;", 0, ""},
      {"&amp", 0, ""},
      {"&#233;", 0, ""},
      {"amp;", 0, ""},
  };
  for (const Case& c : cases) {
    cardloom::NamedReference reference = cardloom::ReadNamedReference(c.text);
    EXPECT_EQ(reference.length, c.length) << c.text;
    EXPECT_EQ(reference.name, c.name) << c.text;
  }
}

// A "$" followed by a letter or underscore starts a variable, and the bare form ends at the first
// character that is not a letter, digit or underscore, so "$_x9!" has length 4. The parenthesised
// form needs ")" with no spaces and takes one optional conversion: escape, unesc or noesc, or
// their initial, in any case. Anything else rejects the whole form, as does text that does not
// start at "$".
TEST(TextReferences, ReadsWmlVariables) {
  struct Case {
    const char* text;
    size_t length;
    const char* name;
    WmlConversion conversion;
    bool parenthesised;
  } cases[] = {
      {"$(name)", 7, "name", WmlConversion::Default, true},
      {"$(name)tail", 7, "name", WmlConversion::Default, true},
      {"$(_a1)", 6, "_a1", WmlConversion::Default, true},
      {"$(x:escape)", 11, "x", WmlConversion::Escape, true},
      {"$(x:ESCAPE)", 11, "x", WmlConversion::Escape, true},
      {"$(x:e)", 6, "x", WmlConversion::Escape, true},
      {"$(x:E)", 6, "x", WmlConversion::Escape, true},
      {"$(x:unesc)", 10, "x", WmlConversion::Unescape, true},
      {"$(x:U)", 6, "x", WmlConversion::Unescape, true},
      {"$(x:NoEsc)", 10, "x", WmlConversion::NoEscape, true},
      {"$(x:n)", 6, "x", WmlConversion::NoEscape, true},
      {"$PATH", 5, "PATH", WmlConversion::Default, false},
      {"$_x9!", 4, "_x9", WmlConversion::Default, false},
      // Not variables: what a deck writer must double as "$$".
      {"$5", 0, "", WmlConversion::Default, false},
      {"$ ", 0, "", WmlConversion::Default, false},
      {"$\"", 0, "", WmlConversion::Default, false},
      {"$$", 0, "", WmlConversion::Default, false},
      {"$", 0, "", WmlConversion::Default, false},
      {"$(5)", 0, "", WmlConversion::Default, false},
      {"$()", 0, "", WmlConversion::Default, false},
      {"$(x", 0, "", WmlConversion::Default, false},
      {"$(x:e", 0, "", WmlConversion::Default, false},
      {"$( x)", 0, "", WmlConversion::Default, false},
      {"$(x )", 0, "", WmlConversion::Default, false},
      {"$(x:)", 0, "", WmlConversion::Default, false},
      {"$(x:bogus)", 0, "", WmlConversion::Default, false},
      {"$(x:escapes)", 0, "", WmlConversion::Default, false},
      {"$(x:escapee)", 0, "", WmlConversion::Default, false},
      {"$(a-b)", 0, "", WmlConversion::Default, false},
      {"$(x:e:n)", 0, "", WmlConversion::Default, false},
      {"$(\xC3\xA9)", 0, "", WmlConversion::Default, false},
      {"x$(a)", 0, "", WmlConversion::Default, false},
  };
  for (const Case& c : cases) {
    cardloom::WmlVariable variable = cardloom::ReadWmlVariable(c.text);
    EXPECT_EQ(variable.length, c.length) << c.text;
    // For rejected text, only the zero length is checked.
    if (!c.length) continue;
    EXPECT_EQ(variable.name, c.name) << c.text;
    EXPECT_EQ(variable.conversion, c.conversion) << c.text;
    EXPECT_EQ(variable.parenthesised, c.parenthesised) << c.text;
  }
}

}  // namespace
