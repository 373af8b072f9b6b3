/*
 * Tests the HTML named-character table: exact lookup through FindHtmlEntity, case-folding
 * resolution with WML names through ResolveHtmlEntity, the set of WML entity names, and the
 * table's size and byte order. One and Two build the expected EntityCharacters, with the third
 * value set to 1 or 2 to match the characters given. The last test compares the table against the
 * entity list of a local python3 and skips when that is unavailable.
 */
#include "HtmlEntities.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

using cardloom::EntityCharacters;
using cardloom::FindHtmlEntity;
using cardloom::ResolveHtmlEntity;

namespace {

EntityCharacters One(char32_t c) {
  return {c, 0, 1};
}
EntityCharacters Two(char32_t a, char32_t b) {
  return {a, b, 2};
}

// Lookup takes the bare name, with no "&" or ";", and matches case exactly, so "Gt" and "gt" are
// separate entries. Prefixes, extensions, wrong case and non-ASCII names all miss and return a
// default EntityCharacters.
TEST(HtmlEntities, FindsNamesExactlyAsWritten) {
  struct Case {
    const char* name;
    EntityCharacters expected;
  } cases[] = {
      {"eacute", One(233)},
      {"Eacute", One(201)},
      {"mdash", One(0x2014)},
      {"Gt", One(0x226B)},
      {"gt", One('>')},
      {"AMP", One('&')},
      {"nbsp", One(0xA0)},
      {"AElig", One(0xC6)},                              // the first name in byte order
      {"zwnj", One(0x200C)},                             // the last
      {"CounterClockwiseContourIntegral", One(0x2233)},  // the longest
      {"nvlt", Two('<', 0x20D2)},
      {"fjlig", Two('f', 'j')},
      {"NotEqualTilde", Two(0x2242, 0x338)},
      {"Afr", One(0x1D504)},  // beyond the basic plane
      // Misses: wrong case, the ";" included, not a name at all.
      {"EACUTE", {}},
      {"eacute;", {}},
      {"&eacute", {}},
      {"", {}},
      {"e", {}},
      {"zz", {}},
      {"1st", {}},
      {"\xC3\xA9", {}},
      {"CounterClockwiseContourIntegralX", {}},
      {"eacut", {}},
      {"eacutee", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindHtmlEntity(c.name), c.expected) << c.name;
  }
}

// The name is tried as written first and lower-cased second, so "Gt" keeps its own entry while
// "GT" falls back to "gt". wmlName depends on the resolved character rather than the spelling, so
// "NonBreakingSpace" still gives "nbsp", while two-character results get none.
TEST(HtmlEntities, ResolvesAsWrittenThenLowerCasedAndKeepsWmlNames) {
  struct Case {
    const char* name;
    EntityCharacters expected;
    const char* wmlName;
  } cases[] = {
      {"eacute", One(233), ""},
      {"Eacute", One(201), ""},
      {"EACUTE", One(233), ""},  // only through the lower-cased form
      {"MDASH", One(0x2014), ""},
      {"Gt", One(0x226B), ""},  // as written first: not ">"
      {"GT", One('>'), "gt"},
      {"AMP", One('&'), "amp"},
      {"Amp", One('&'), "amp"},
      {"lt", One('<'), "lt"},
      {"QUOT", One('"'), "quot"},
      {"apos", One('\''), "apos"},
      {"NBSP", One(0xA0), "nbsp"},
      {"NonBreakingSpace", One(0xA0), "nbsp"},
      {"shy", One(0xAD), "shy"},
      {"nvlt", Two('<', 0x20D2), ""},  // two characters: no WML name
      {"nosuch", {}, ""},
      {"NOSUCH", {}, ""},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    cardloom::EntityResolution resolution = ResolveHtmlEntity(c.name);
    EXPECT_EQ(resolution.characters, c.expected) << c.name;
    EXPECT_EQ(resolution.wmlName, c.wmlName) << c.name;
  }
}

TEST(HtmlEntities, WmlEntityNameCoversExactlyWmlsSevenCharacters) {
  int named = 0;
  // Only code points below 0x3000 are scanned, so the count of seven is proven for that range
  // alone.
  for (char32_t c = 0; c < 0x3000; ++c) named += !cardloom::WmlEntityName(c).empty();
  EXPECT_EQ(named, 7);
  EXPECT_EQ(cardloom::WmlEntityName(0xAD), "shy");
}

// Every record is found by its own name, so the per-letter ranges and the
// binary search agree with the order the generator wrote.
TEST(HtmlEntities, EveryNameIsFoundAndTheTableIsInByteOrder) {
  // The count is pinned, so any change to the table must update this number. An index equal to the
  // count gives an empty name.
  ASSERT_EQ(cardloom::HtmlEntityCount(), 2125u);
  for (size_t i = 0; i < cardloom::HtmlEntityCount(); ++i) {
    std::string_view name = cardloom::HtmlEntityName(i);
    if (i > 0) {
      EXPECT_LT(cardloom::HtmlEntityName(i - 1), name);
    }
    EXPECT_EQ(FindHtmlEntity(name), cardloom::HtmlEntityCharacters(i)) << name;
  }
  EXPECT_EQ(cardloom::HtmlEntityName(cardloom::HtmlEntityCount()), "");
}

// The committed table against the list it was generated from.
TEST(HtmlEntities, TableMatchesPythonsHtml5List) {
  const char* command =
      "python3 -c 'import html.entities as h\n"
      "for k, v in sorted(h.html5.items()):\n"
      "    if k.endswith(\";\"): print(k[:-1], *[ord(c) for c in v])' 2>/dev/null";
  // stderr is discarded, so a missing python3 or module just leaves the listing empty and the test
  // skips. pclose runs when pipe leaves scope.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
  std::string listing;
  if (pipe) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) listing.append(buffer, n);
  }
  if (listing.empty()) GTEST_SKIP() << "python3 with html.entities is not available; table not cross-checked";
  std::istringstream lines(listing);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    unsigned long first = 0, second = 0;
    // Each line holds a name followed by one or two decimal code points; when a second number
    // reads successfully, the expectation becomes two characters.
    fields >> name >> first;
    EntityCharacters expected = One(static_cast<char32_t>(first));
    if (fields >> second) expected = Two(static_cast<char32_t>(first), static_cast<char32_t>(second));
    EXPECT_EQ(FindHtmlEntity(name), expected) << name;
    ++count;
  }
  // Matching the line count to the table size means the table cannot hold names that the list
  // lacks.
  EXPECT_EQ(count, cardloom::HtmlEntityCount());
}

}  // namespace
