// The tag interior is split with fast paths that pass over characters that
// change nothing. This compares the result, on many generated tags, with a
// plain character-by-character reading of the same rules.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "MarkupTestUtil.h"
#include "TextUtil.h"
#include "TokenRecord.h"

using namespace cardloom::detail;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

signed char S(char c) {
  return static_cast<signed char>(c);
}

void Store(Pairs& out, const std::string& name, const std::string& value) {
  for (auto& p : out) {
    if (EqualsNoCase(p.first.c_str(), name.c_str())) {
      p = {name, value};
      return;
    }
  }
  out.emplace_back(name, value);
}

// The rules read one character at a time, as written.
std::pair<std::string, Pairs> ReferenceSplit(const std::string& t) {
  const long len = static_cast<long>(t.size());
  long start = -1;
  for (long k = 1; k < len; ++k)
    if (S(t[k]) > 0x2F) {
      start = k;
      break;
    }
  if (start < 0) return {"", {}};
  long end = -1;
  for (long k = start + 1; k < len; ++k) {
    char c = t[k];
    if (S(c) <= 0x20 || c == '>' || c == '/' || c == '-') {
      end = k;
      break;
    }
  }
  if (end < 0) return {"", {}};
  std::string name = t.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  Pairs attrs;
  long as = 0, ne = 0, vs = 0, ve = 0;
  bool complete = false, quote = false;
  for (long k = end; k <= len - 2; ++k) {
    bool again = false;
    char c = t[k];
    if (c == '"') quote = !quote;
    if (!quote) {
      if (!as) {
        if (S(c) > 0x20 && c != '/' && c != '-') as = k;
      } else if (!ne) {
        if (S(c) <= 0x20) {
          ne = k;
          while (S(t[k]) <= 0x20 && k < len - 2) ++k;
          if (t[k] == '=') {
            while (S(t[k + 1]) <= 0x20 && k < len - 2) ++k;
            vs = k + 1;
          } else {
            complete = true;
            again = true;
          }
        } else if (c == '=') {
          ne = k;
          while (S(t[k + 1]) <= 0x20 && k < len - 2) ++k;
          vs = k + 1;
        }
      } else if (!ve) {
        if (S(c) <= 0x20 || (c >= '!' && c <= '/' && c != '.')) {
          ve = c == '"' ? k + 1 : k;
          complete = true;
        }
      }
    }
    if (as && (k == len - 2 || complete)) {
      if (!ne) ne = k + 1;
      std::string value;
      if (vs) {
        if (!ve) ve = k + 1;
        if (t[vs] == '"') {
          ++vs;
          --ve;
        }
        if (ve > vs) value = t.substr(static_cast<size_t>(vs), static_cast<size_t>(ve - vs));
      }
      Store(attrs, t.substr(static_cast<size_t>(as), static_cast<size_t>(ne - as)), value);
      as = ne = vs = ve = 0;
      complete = false;
      if (again) --k;
    }
  }
  return {name, attrs};
}

// Splits `tag` into a record and compares it with the plain reading; false
// when the text is no tag (nothing to compare).
bool MatchesPlainReading(const std::string& tag) {
  CTokenRecord r;
  r.SetText(tag.data(), static_cast<unsigned>(tag.size()));
  if (!r.IsTag()) return false;
  auto expected = ReferenceSplit(tag);
  EXPECT_STREQ(r.GetName(), expected.first.c_str()) << tag;
  EXPECT_EQ(r.GetAttributeCount(), static_cast<int32_t>(expected.second.size())) << tag;
  if (r.GetAttributeCount() != static_cast<int32_t>(expected.second.size())) return true;
  for (int32_t a = 0; a < r.GetAttributeCount(); ++a) {
    EXPECT_EQ(r.GetAttributeName(a), expected.second[static_cast<size_t>(a)].first) << tag;
    EXPECT_EQ(r.GetAttributeValue(a), expected.second[static_cast<size_t>(a)].second) << tag;
  }
  // A copy, split again (or answered from the memo of the last split),
  // gives the same record.
  std::unique_ptr<CTokenRecord> copy(r.Duplicate());
  EXPECT_EQ(markup_test::Attrs(*copy), markup_test::Attrs(r)) << tag;
  return true;
}

TEST(TagSplitDifferential, GeneratedTagsMatchPlainReading) {
  const char alphabet[] = {' ', ' ',  '\t', '\n', '=', '=', '"', '"', '/', '-',    '.',    '!', '#',
                           '%', '\'', 'a',  'b',  'B', 'x', '1', '>', '<', '\xC3', '\x01', ':', '_'};
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<int> length(0, 40);
  int compared = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string tag = "<";
    int n = length(rng);
    for (int j = 0; j < n; ++j) tag += alphabet[pick(rng)];
    tag += '>';
    if (MatchesPlainReading(tag)) ++compared;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(compared, 100000);
}

// Long tags built from whole attributes: quoted values long enough for the
// block-wise quote search (an unclosed quote included), and counts around
// the point where the attributes move from the small list to the hash
// table, with names repeated in other letter cases.
TEST(TagSplitDifferential, LongTagsWithManyAttributesMatchPlainReading) {
  const char* const names[] = {"a", "B", "href", "HREF", "x1", "id", "Id", "n-m", "v.w", "c"};
  const char* const values[] = {"",
                                "=1",
                                "=\"\"",
                                "=\"short\"",
                                "=\"a value longer than sixteen bytes\"",
                                "=\"with \\n and = inside it, and more to pass a block\"",
                                "=bare/x",
                                "= \"spaced\"",
                                "=\"unclosed"};
  const char* const gaps[] = {" ", "  ", "\n\t", " / ", "-"};
  std::mt19937 rng(7);
  auto any = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string tag = "<t";
    const size_t count = 10 + any(14);  // 10 to 23 attributes
    for (size_t k = 0; k < count; ++k) {
      tag += gaps[any(std::size(gaps))];
      tag += names[any(std::size(names))];
      if (any(3)) tag += std::to_string(any(20));  // mostly distinct, some repeated
      tag += values[any(std::size(values))];
    }
    tag += any(2) ? ">" : "/>";
    if (MatchesPlainReading(tag)) ++compared;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(compared, 20000);
}

}  // namespace
