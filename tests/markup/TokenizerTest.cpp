#include <gtest/gtest.h>

#include <dirent.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MarkupTestUtil.h"
#include "TokenRecord.h"
#include "Tokenizer.h"
#include "XmlNode.h"

using namespace cardloom::detail;

using markup_test::Attrs;
using markup_test::NameOf;

namespace {

// Records every token: its text, name and attributes as the tokenizer's
// record held them when the handler ran.
class Collector : public CTokenizer {
 public:
  std::vector<std::string> texts;
  std::vector<std::string> names;
  std::vector<std::string> attrs;
  std::vector<CTokenRecord*> records;

  void OnToken(CXmlNode*, CTokenRecord* token) override {
    texts.push_back(token->GetText());
    names.push_back(NameOf(*token));
    attrs.push_back(Attrs(*token));
    records.push_back(token);
  }
};

std::vector<std::string> Tokens(std::string input, std::string* after = nullptr) {
  Collector c;
  c.Parse(nullptr, input.data(), static_cast<unsigned>(input.size()));
  if (after) *after = input;
  return c.texts;
}

using V = std::vector<std::string>;

TEST(Tokenizer, TextAndTags) {
  struct Case {
    const char* input;
    V tokens;
  } cases[] = {
      {"", {}},
      {"abc", {"abc"}},
      {"x", {"x"}},
      {"<p>abc", {"<p>", "abc"}},
      {"<p>abc</p>", {"<p>", "abc", "</p>"}},
      {"<p", {}},
      {"abc<p", {"abc"}},
      {"a > b", {"a > b"}},
      {"<a<b>", {"<a", "<b>"}},
      {"ab<", {"ab<"}},
      {"<p>x<", {"<p>", "x<"}},
      {"<b>\n</b>", {"<b>", "\n", "</b>"}},
      {"<br/><br/>", {"<br/>", "<br/>"}},
      {"<!-- a -->b", {"<!-- a -->", "b"}},
      {"<!-- a > b -->", {"<!-- a >", " b -->"}},  // an HTML comment has no state of its own
      {"<p>'quoted'</p>", {"<p>", "'quoted'", "</p>"}},
      {"<a title=\"x>y\">z", {"<a title=\"x>y\">", "z"}},
      {"<a b=\"x\ny\">z", {}},  // the quote ends at the line end, a new one swallows the rest
      {"<a b=\"x\ny\">z\">w", {"<a b=\"x\ny\">z\">", "w"}},
      {"<>", {"<>"}},
      {"<<>>", {"<", "<>", ">"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.input), c.tokens) << c.input;
}

TEST(Tokenizer, SingleQuotedValuesReachTheHandlerDoubleQuoted) {
  struct Case {
    const char* input;
    V tokens;
  } cases[] = {
      {"<a href='x y'>", {"<a href=\"x y\">"}},
      {"<a title=\"it's\">", {"<a title=\"it's\">"}},
      {"<a alt='say \"hi\"'>", {"<a alt=\"say \"hi\"\">"}},
      {"it's <b>", {"it's ", "<b>"}},
      {"<!-- it's -->\n<p>", {"<!-- it\"s -->\n", "<p>"}},
      {"<a b='x\ny>", {"<a b=\"x\ny>"}},  // a line end closes the value unrewritten
      {"<a b='x' c='<y'<i>", {"<a b=\"x\" c=\"<y\"", "<i>"}},
      {"<% a='x' %>", {"<% a='x' %>"}},  // a server block is not a tag
  };
  for (const Case& c : cases) {
    std::string after;
    EXPECT_EQ(Tokens(c.input, &after), c.tokens) << c.input;
    EXPECT_EQ(after, c.input) << "the caller's text is only read";
  }
  Collector col;
  std::string text = "<a href='x y'>";
  col.Parse(nullptr, text.data(), static_cast<unsigned>(text.size()));
  ASSERT_EQ(col.attrs.size(), 1u);
  EXPECT_EQ(col.attrs[0], "href=\"x y\"");
}

TEST(Tokenizer, ServerBlocksAndScriptComments) {
  struct Case {
    const char* input;
    V tokens;
  } cases[] = {
      {"<% if a<b then %>", {"<% if a<b then %>"}},
      {"<% if a>b %>t", {"<% if a>b %>", "t"}},
      {"<% x = \"%>\" %>", {"<% x = \"%>\" %>"}},
      {"<% ' say \"hi %>", {"<% ' say \"hi %>"}},
      {"x<% REM say \"hi %>", {"x", "<% REM say \"hi %>"}},
      {"x<%   rem say \"hi %>", {"x"}},  // only a capital M ends the keyword
      {"x<%   ReM say \"hi %>y", {"x", "<%   ReM say \"hi %>", "y"}},
      {"<% REM say \"hi %>", {}},  // "%" at index 1 does not count
      {"<%\nREM \"x\n%>", {"<%\nREM \"x\n%>"}},
      {"<%\nx = 1 REM \"x %>", {}},  // REM after other text is no comment
      {"<% /* \"x */ %>", {"<% /* \"x */ %>"}},
      {"<% // \"x\n%>", {"<% // \"x\n%>"}},
      {"<% // \"x %>y", {"<% // \"x %>", "y"}},  // "%>" ends a script comment too
      {"<% '\n\"x %>", {}},                      // the ' comment ends at the line end
      {"<% x %><p>", {"<% x %>", "<p>"}},
      {"<% x", {}},
      {"<%= 'a' %>", {"<%= 'a' %>"}},  // quotes in scripts are not rewritten
      {"<a %>", {"<a %>"}},            // "%" after a name is no server block
  };
  for (const Case& c : cases) {
    std::string after;
    EXPECT_EQ(Tokens(c.input, &after), c.tokens) << c.input;
    if (std::strchr(c.input, '%')) {
      EXPECT_EQ(after, c.input) << "server text changed: " << c.input;
    }
  }
}

TEST(Tokenizer, RecordsCarryNamesAndAttributes) {
  Collector c;
  std::string text = "<A HREF=X>go</A><!-- DINCL DEVICE=\"A\" --><!-- plain -->";
  c.Parse(nullptr, text.data(), static_cast<unsigned>(text.size()));
  ASSERT_EQ(c.texts.size(), 5u);
  EXPECT_EQ(c.names, (V{"A", "(null)", "A", "DINCL", "(null)"}));
  EXPECT_EQ(c.attrs, (V{"HREF=\"X\"", "", "", "DEVICE=\"A\"", ""}));
  // One record serves every token.
  EXPECT_EQ(c.records.front(), c.records.back());
}

// A handler that keeps its tokens owns them: each is a record of its own and
// stays as it was cut while the parse goes on. A text that holds a NUL ends
// its token there, as SetText would.
class Keeper : public CTokenizer {
 public:
  std::vector<std::unique_ptr<CTokenRecord>> kept;
  bool keepEvenOnes = false;
  int seen = 0;
  void OnToken(CXmlNode*, CTokenRecord* token) override {
    if (!keepEvenOnes || seen++ % 2 == 0) {
      KeepToken();
      kept.emplace_back(token);
    }
  }
};

TEST(Tokenizer, KeptTokensAreRecordsOfTheirOwn) {
  for (bool evenOnly : {false, true}) {
    for (std::string text : {std::string("<A HREF=X>go</A><!-- DINCL DEVICE=\"A\" -->t<br/>"),
                             std::string("<p>a\0b</p>c\0<q>", 15)}) {
      std::string copy = text;
      Collector all;
      all.Parse(nullptr, copy.data(), static_cast<unsigned>(copy.size()));
      Keeper k;
      k.keepEvenOnes = evenOnly;
      k.Parse(nullptr, text.data(), static_cast<unsigned>(text.size()));
      std::vector<std::string> expected;
      for (size_t i = 0; i < all.texts.size(); ++i)
        if (!evenOnly || i % 2 == 0) expected.push_back(all.texts[i]);
      std::vector<std::string> got;
      for (const auto& r : k.kept) {
        got.push_back(r->GetText());
        EXPECT_EQ(r->GetTextLength(), std::strlen(r->GetText()));
      }
      EXPECT_EQ(got, expected);
      for (size_t i = 1; i < k.kept.size(); ++i) EXPECT_NE(k.kept[i - 1].get(), k.kept[i].get());
    }
  }
  std::string withNul("<p>a\0b</p>", 10);
  EXPECT_EQ(Tokens(withNul), (V{"<p>", "a", "</p>"}));
}

// A handler may run a parse of its own while the outer one is running.
class Nesting : public CTokenizer {
 public:
  std::vector<std::string>* out;
  int depth = 0;
  void OnToken(CXmlNode* root, CTokenRecord* token) override {
    out->push_back(std::string(depth, '>') + token->GetText());
    if (token->GetName() && std::strcmp(token->GetName(), "inc") == 0 && depth < 2) {
      Nesting inner;
      inner.out = out;
      inner.depth = depth + 1;
      std::string included = "<x a='1'>y<inc>";
      inner.Parse(root, included.data(), static_cast<unsigned>(included.size()));
    }
  }
};

TEST(Tokenizer, NestedParseFromHandler) {
  std::vector<std::string> out;
  Nesting outer;
  outer.out = &out;
  std::string text = "a<inc>b";
  outer.Parse(nullptr, text.data(), static_cast<unsigned>(text.size()));
  EXPECT_EQ(out, (V{"a", "<inc>",
                    ">"
                    "<x a=\"1\">",
                    ">y", "><inc>",
                    ">>"
                    "<x a=\"1\">",
                    ">>y", ">><inc>", "b"}));
}

// The tokens cover the text without gap or overlap, except a tag still open
// at its end, which is dropped.
// The tokens, joined, give the text up to at most an unfinished tag at its
// end (quotes aside: single-quoted values come double-quoted).
void ExpectTokensCoverText(const std::string& original) {
  std::string text = original;
  Collector c;
  c.Parse(nullptr, text.data(), static_cast<unsigned>(text.size()));
  std::string joined;
  for (const std::string& t : c.texts) joined += t;
  for (std::string* s : {&text, &joined})
    for (char& ch : *s)
      if (ch == '\'') ch = '"';
  ASSERT_LE(joined.size(), text.size());
  EXPECT_EQ(joined, text.substr(0, joined.size()));
  if (joined.size() < text.size()) {
    EXPECT_EQ(text[joined.size()], '<');
  }
}

TEST(Tokenizer, TokensCoverTheText) {
  for (const char* t : {"plain", "<a>b<c d='e'>f</c>", "x<% y %>z<", "<a b=\"\n\">c<d", "<<<>>>",
                        "<% ' \" %><p>'q'</p>", "a\r\nb<br>\r\n"})
    ExpectTokensCoverText(t);
}

TEST(Tokenizer, CorpusPagesAreCoveredByTheirTokens) {
  std::string dir = std::string(CARDLOOM_SHARED_DIR) + "/corpus";
  DIR* d = opendir(dir.c_str());
  if (!d) {
    GTEST_SKIP() << "no corpus at " << dir;
  }
  int pages = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 5 || name.find(".htm") == std::string::npos) continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    SCOPED_TRACE(name);
    ExpectTokensCoverText(ss.str());
    ++pages;
  }
  closedir(d);
  EXPECT_GT(pages, 0);
}

}  // namespace
