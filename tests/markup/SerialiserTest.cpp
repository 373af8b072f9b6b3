/*
 * Tests for the two serialiser passes over CXmlNode trees. GetTextSize64 and GetTextSize give an
 * upper bound on the output, and WriteText writes the text, putting CRLF breaks around tags named
 * in a NUL-separated break list. Trees are built with Add, or by CTokenizer subclasses whose
 * OnToken places a duplicate of each token. Serialise, from the shared helpers, runs the size pass
 * first and then writes into a larger buffer. When the writer passes the bound, Serialise returns
 * a "<<size bound" marker, which several tests search for.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "MarkupTestUtil.h"
#include "Tokenizer.h"
#include "XmlNode.h"

using namespace cardloom::detail;

using markup_test::Add;
using markup_test::Serialise;

namespace {

// Each name in a break list ends with a NUL, and the literal's own NUL closes the list with an
// empty name.
constexpr char kDeckBreaks[] = "wml\0card\0p\0";
constexpr char kWithBr[] = "br\0wml\0card\0p\0";
// This list holds no names, so the only breaks written are those that need no list, as for the
// declarations further down.
constexpr char kNone[] = "\0";

// An empty root writes nothing and bounds 0. A single top-level text counts only its length: 5 for
// "Hello".
TEST(Serialiser, EmptyTreeAndSingleText) {
  CXmlNode root;
  int64_t size = -1;
  EXPECT_EQ(Serialise(&root, kWithBr, &size), "");
  EXPECT_EQ(size, 0);
  EXPECT_EQ(root.GetTextSize(kWithBr), 0);
  Add(&root, "Hello");
  EXPECT_EQ(Serialise(&root, kWithBr, &size), "Hello");
  EXPECT_EQ(size, 5);
}

// Every case builds the same tree, with "</p>" as a top-level sibling of "<p>". The "BR" case
// shows that names match without regard to case, and a null list acts like kNone.
TEST(Serialiser, LineBreaksAroundListedTags) {
  struct Case {
    const char* breaks;
    const char* expected;
  } cases[] = {
      {kWithBr, "<p>\r\nx\r\n<br/>\r\ny</p>\r\n"},  // top-level tags: no leading break
      {"p\0", "<p>\r\nx<br/>y</p>\r\n"},           {kNone, "<p>x<br/>y</p>"}, {nullptr, "<p>x<br/>y</p>"},
      {"BR\0", "<p>x\r\n<br/>\r\ny</p>"},
  };
  for (const Case& c : cases) {
    CXmlNode root;
    CXmlNode* p = Add(&root, "<p>");
    Add(p, "x");
    Add(p, "<br/>");
    Add(p, "y");
    Add(&root, "</p>");
    EXPECT_EQ(Serialise(&root, c.breaks), c.expected);
  }
}

// "a\n" followed by "<br/>" gives "a\n<br/>\r\n", so no blank line appears.
TEST(Serialiser, NoLeadingBreakAtTopLevelOrAfterLineFeed) {
  CXmlNode root;
  Add(&root, "text");
  Add(&root, "<br/>");  // top level: only a trailing break
  CXmlNode* p = Add(&root, "<p>");
  Add(p, "<br/>");  // the output already ends in a line feed
  Add(p, "<br/>");
  Add(p, "a\n");
  Add(p, "<br/>");
  EXPECT_EQ(Serialise(&root, kWithBr), "text<br/>\r\n<p>\r\n<br/>\r\n<br/>\r\na\n<br/>\r\n");
}

// Breaks follow the listed wml, card and p tags, and the declaration and doctype also break. Text
// and inline tags inside p stay on one line.
TEST(Serialiser, TypicalDeck) {
  CXmlNode root;
  Add(&root, "<?xml version=\"1.0\"?>");
  Add(&root,
      "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"  \"http://www.wapforum.org/DTD/wml_1.1.xml\">");
  CXmlNode* wml = Add(&root, "<wml>");
  CXmlNode* card = Add(wml, "<card id=\"card1\" title=\"T\">");
  CXmlNode* p = Add(card, "<p>");
  Add(p, "Hi ");
  Add(Add(p, "<b>"), "there");
  Add(p, "</b>");
  Add(p, " & <a href='x'>");
  Add(Add(p, "<a href=\"x.wml\">"), "go");
  Add(p, "</a>");
  Add(card, "</p>");
  Add(wml, "</card>");
  Add(&root, "</wml>");
  int64_t size = 0;
  std::string out = Serialise(&root, kDeckBreaks, &size);
  EXPECT_EQ(out,
            "<?xml version=\"1.0\"?>\r\n"
            "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"  "
            "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
            "<wml>\r\n"
            "<card id=\"card1\" title=\"T\">\r\n"
            "<p>\r\n"
            "Hi <b>there</b> & <a href='x'><a href=\"x.wml\">go</a>\r\n"
            "</p>\r\n"
            "</card>\r\n"
            "</wml>\r\n");
  // The bound is allowed to exceed the written length, so only the upper side is checked.
  EXPECT_GE(size, static_cast<int64_t>(out.size()));
}

// With no list, "<!x y>" and "<?pi?>" still get a break on each side, while the comment and
// "<br/>" get none.
TEST(Serialiser, DeclarationsAndInstructionsAlwaysBreak) {
  CXmlNode root;
  CXmlNode* p = Add(&root, "<p>");
  Add(p, "x");
  Add(p, "<!x y>");
  Add(p, "<?pi?>");
  Add(p, "<!-- note -->");  // comments never get breaks
  Add(p, "<br/>");
  EXPECT_EQ(Serialise(&root, kNone), "<p>x\r\n<!x y>\r\n<?pi?>\r\n<!-- note --><br/>");
}

// A start or end tag with an empty name writes nothing, but its children are still written:
// "a<b>b</b>" comes out with no font tags around it.
TEST(Serialiser, EmptyNameMakesTagTransparent) {
  CXmlNode root;
  CXmlNode* font = Add(&root, "<font size=2>");
  Add(font, "a");
  Add(Add(font, "<b>"), "b");
  Add(font, "</b>");
  CXmlNode* fontEnd = Add(&root, "</font>");
  CXmlNode* doctype = Add(&root, "<!DOCTYPE x>");
  font->record->SetName("");
  fontEnd->record->SetName("");
  doctype->record->SetName("");  // a declaration is written even with an empty name
  EXPECT_EQ(Serialise(&root, kNone), "a<b>b</b><!DOCTYPE x>\r\n");
}

// Values are rewritten in double quotes and a bare attribute gets an empty value. The "&" and "<"
// in the text pass through as they are.
TEST(Serialiser, AttributesAreRequotedAndTextIsNotEscaped) {
  CXmlNode root;
  std::string html = "<A HREF='x' target=_top>a & b < c</A><input checked>";
  struct Append : CTokenizer {
    void OnToken(CXmlNode* r, CTokenRecord* token) override {
      r->AppendChild(new CXmlNode(token->Duplicate()));
    }
  } parser;
  parser.Parse(&root, html.data(), static_cast<unsigned>(html.size()));
  EXPECT_EQ(Serialise(&root, kNone), "<A HREF=\"x\" target=\"_top\">a & b < c</A><input checked=\"\">");
}

// A text that came to look like a tag has no name: it is written as it
// stands, and the size pass counts it so.
TEST(Serialiser, NamelessTagShapedTextIsWrittenVerbatim) {
  CXmlNode root;
  CXmlNode* title = Add(&root, "<title>");
  CXmlNode* text = Add(title, " <a title=\"x> ");
  // The end index is exclusive. On the 14-byte text this drops the outer blanks and leaves 12
  // bytes shaped like a tag, and the checks below confirm that it reads as a tag but has no name.
  text->record->ShrinkText(1, text->record->GetTextLength() - 1);
  ASSERT_STREQ(text->GetText(), "<a title=\"x>");
  ASSERT_TRUE(text->IsTag());
  ASSERT_EQ(text->GetName(), nullptr);
  int64_t size = 0;
  EXPECT_EQ(Serialise(&root, "title\0a\0", &size), "<title>\r\n<a title=\"x>");
  // 9 is "<title>" at top level (7 + 2). 12 + 4 is the 12-byte text under it, which the size pass
  // counts like a nested tag.
  EXPECT_EQ(size, 9 + 12 + 4);
}

TEST(Serialiser, SizePassFormula) {
  // p at top level: 3 + 2; br under p: 5 + 4; text: 1.
  CXmlNode root;
  CXmlNode* p = Add(&root, "<p>");
  Add(p, "<br/>");
  Add(p, "x");
  // 5 + (5 + 4) + 1 = 15.
  EXPECT_EQ(root.GetTextSize(kNone), 15);
  EXPECT_EQ(root.GetTextSize(kWithBr), 15);  // the list does not change the bound
  EXPECT_EQ(p->GetTextSize(kNone), 15);      // p's parent is still the root
  CXmlNode* anchor = Add(p, "<a href=\"x\">");
  // "<a href=\"x\">" is 12 bytes and sits under p, so on its own it counts as a nested tag.
  EXPECT_EQ(anchor->GetTextSize(kNone), 12 + 4);
}

// WriteText returns the pointer it was given, and it leaves the bytes before that pointer
// untouched.
TEST(Serialiser, SubtreeWrittenInTheMiddleOfABuffer) {
  CXmlNode root;
  CXmlNode* wml = Add(&root, "<wml>");
  CXmlNode* card = Add(wml, "<card>");
  Add(card, "t");
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  char* out = card->WriteText(buffer + 10, kDeckBreaks);
  EXPECT_EQ(out, buffer + 10);
  // Nothing was written before the card, so it gets no leading break.
  EXPECT_STREQ(out, "<card>\r\nt");
  EXPECT_EQ(buffer[9], 'x');
}

TEST(Serialiser, SizeBoundHoldsForEveryBreakList) {
  CXmlNode root;
  std::string html =
      "<?xml version='1.0'?><!DOCTYPE wml><wml><card id=a><p>x<br>y<br/><table><tr><td>1</td></tr></table>"
      "<select name=s><option value=1>o</option></select><input name=i/><!-- c --><% code %>"
      "<anchor><go href='h'><postfield name=n value=v/></go></anchor></p></card></wml>";
  struct Append : CTokenizer {
    CXmlNode* last = nullptr;
    void OnToken(CXmlNode* r, CTokenRecord* token) override {
      // Nest start tags, so that most tags are not at the top level.
      CXmlNode* n = new CXmlNode(token->Duplicate());
      // After a start tag that is not contentless, the next token becomes its child; after any
      // other node, the next token becomes a sibling. End tags therefore never close a level, and
      // most tags end up deep below the top.
      CXmlNode* at = last ? last : r;
      if (at != r && at->IsStartTag() && !at->IsContentless())
        at->AppendChild(n);
      else if (at != r)
        at->AppendSibling(n);
      else
        r->AppendChild(n);
      last = n;
    }
  } parser;
  parser.Parse(&root, html.data(), static_cast<unsigned>(html.size()));
  const char* lists[] = {
      kNone, kWithBr, "br\0wml\0card\0table\0tr\0td\0select\0p\0input\0postfield\0go\0do\0",
      "wml\0card\0table\0tr\0select\0p\0input\0postfield\0go\0do\0", "anchor\0go\0option\0"};
  for (const char* list : lists) {
    int64_t size = 0;
    std::string out = Serialise(&root, list, &size);
    EXPECT_EQ(out.find("<<size bound"), std::string::npos) << out;
    // A leading break must never follow a line feed that has already been written.
    EXPECT_EQ(out.find("\n\r\n"), std::string::npos) << "blank line in " << out;
  }
}

// Every corpus page, cut into tokens that are appended flat under the root,
// serialises within the bound of the size pass.
TEST(Serialiser, CorpusPagesWithinBound) {
  std::string dir = std::string(CARDLOOM_SHARED_DIR) + "/corpus";
  DIR* d = opendir(dir.c_str());
  // The test is skipped when the corpus directory cannot be opened.
  if (!d) {
    GTEST_SKIP() << "no corpus at " << dir;
  }
  struct Append : CTokenizer {
    void OnToken(CXmlNode* r, CTokenRecord* token) override {
      r->AppendChild(new CXmlNode(token->Duplicate()));
    }
  };
  int pages = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Any name containing ".htm" is read, so ".html" files are read as well.
    if (name.find(".htm") == std::string::npos) continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    CXmlNode root;
    Append parser;
    parser.Parse(&root, text.data(), static_cast<unsigned>(text.size()));
    SCOPED_TRACE(name);
    for (const char* list : {kNone, kWithBr}) {
      std::string out = Serialise(&root, list);
      EXPECT_EQ(out.find("<<size bound"), std::string::npos);
      EXPECT_FALSE(out.empty());
    }
    ++pages;
  }
  closedir(d);
  // A corpus directory that contains no pages fails the test instead of passing it.
  EXPECT_GT(pages, 0);
}

}  // namespace
