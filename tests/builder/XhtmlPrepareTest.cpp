// The XHTML clean-up pass.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BuilderTestUtil.h"
#include "TokenRecord.h"
#include "TreeBuilder.h"
#include "XhtmlPrepare.h"

using namespace cardloom::detail;

using buildertest::CountNodes;
using buildertest::Document;
using buildertest::Repeat;
using buildertest::Serialise;
using buildertest::Shape;

namespace {

// Parses the markup into a fresh Document, runs the whole clean-up pass on its root and returns
// the serialised tree, so each case compares markup in against markup out.
std::string Cleaned(const std::string& markup) {
  Document doc;
  doc.Parse(markup);
  doc.root.PrepareXhtml();
  return Serialise(doc.root);
}

// One table row: the raw markup and the exact text the cleaned tree must serialise to, both as
// plain C strings so the rows can be written inline.
struct CleanCase {
  const char* markup;
  const char* expected;
};

class CleanUpTest : public ::testing::TestWithParam<CleanCase> {};

// Streaming the input markup into the failure message shows which row failed, since the parameter
// list gives rows no names.
TEST_P(CleanUpTest, GivesWellFormedLowerCaseXhtml) {
  EXPECT_EQ(Cleaned(GetParam().markup), GetParam().expected) << GetParam().markup;
}

// Read "<p>one<p>two" as an example of the closing rule: the second p is nested in the first and
// both end tags come at the very end, because open elements close where their enclosing content
// ends, not at the next sibling's start tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanUpTest,
    ::testing::Values(
        // Names lower-cased, attribute values untouched.
        CleanCase{"<P ALIGN=Center>x</P>", "<p align=\"Center\">x</p>"},
        // Void elements become empty; what was nested in them follows.
        CleanCase{"<br>", "<br/>"}, CleanCase{"<IMG SRC=\"A.gif\">", "<img src=\"A.gif\"/>"},
        CleanCase{"<p>a<br>b<hr>c</p>", "<p>a<br/>b<hr/>c</p>"},
        // Open elements are closed where their content ends.
        CleanCase{"<p>one<p>two", "<p>one<p>two</p></p>"},
        CleanCase{"<body><p>a<b>b</body>", "<body><p>a<b>b</b></p></body>"},
        // Blank style elements go, inside out; visible bytes keep them.
        CleanCase{"a<b></b>b<b> </b>c<u>\r\n</u>d", "abcd"}, CleanCase{"<b><i> </i></b>", ""},
        CleanCase{"<b>&nbsp;</b><i>\xE9</i>", "<b>&nbsp;</b><i>\xE9</i>"},
        CleanCase{"<b><!-- c --></b><font><img src=x></font>",
                  "<b><!-- c --></b><font><img src=\"x\"/></font>"},
        CleanCase{"<b> </b><i></i><p><u> </u></p>", "<p></p>"},
        CleanCase{"<span> </span><div></div>", "<span> </span><div></div>"},
        // Stray end tags go.
        CleanCase{"a</i>b</br>c", "abc"}, CleanCase{"<b>x</b></b>", "<b>x</b>"},
        // End tags of void elements go even right after their element.
        CleanCase{"a<br></br>b", "a<br/>b"},
        CleanCase{"<img src=x></img><input name=n></INPUT><hr></hr>",
                  "<img src=\"x\"/><input name=\"n\"/><hr/>"},
        // An empty-element tag closes nothing here, and no end tag follows one.
        CleanCase{"<p><p/>x", "<p></p><p/>x"}, CleanCase{"<b><b/></b>", "<b/>"},
        CleanCase{"<p/></p>x</P>", "<p/>x"},
        // Declarations get no end tag and are written unchanged.
        CleanCase{"<?xml version=\"1.0\"?><!DOCTYPE wml PUBLIC \"a\"  \"b\"><P>x</P>",
                  "<?xml version=\"1.0\"?>\r\n<!DOCTYPE wml PUBLIC \"a\"  \"b\">\r\n<p>x</p>"}));

// In the Shape string a node's children sit in brackets and siblings are split by '|', so the text
// nodes here appear beside each br inside p, not nested in it.
TEST(CleanUp, ContentOfVoidElementsBecomesSiblings) {
  Document doc;
  doc.Parse("<p>a<br>b<br>c</p>");
  doc.root.PrepareXhtml();
  EXPECT_EQ(Shape(doc.root), "<p>[a|<br/>|b|<br/>|c]|</p>");
}

// Each unclosed td nests inside the one before and gets its own end tag, and the p after the table
// is closed inside body, so every start tag has a matching end tag.
TEST(CleanUp, EveryStartTagIsFollowedByItsEndTag) {
  Document doc;
  doc.Parse("<html><body><table><tr><td>1<td>2</table><p>x");
  doc.root.PrepareXhtml();
  EXPECT_EQ(Shape(doc.root),
            "<html>[<body>[<table>[<tr>[<td>[1|<td>[2]|</td>]|</td>]|</tr>]|</table>|"
            "<p>[x]|</p>]|</body>]|</html>");
}

// Fills the root's working variables with non-zero counts and a title, then checks that the pass
// keeps the same object, zeroes the three counters, clears the title and leaves the device pointer
// alone.
TEST(CleanUp, RootVariablesAreResetWithTheDeviceKept) {
  Document doc;
  doc.Parse("<p>x</p>");
  CWorkingVariables* vars = doc.root.variables;
  ASSERT_NE(vars, nullptr);
  vars->cardCount = 3;
  vars->formCount = 2;
  vars->tableDepth = 1;
  vars->SetTitle("T");
  const CDevice* device = vars->device;
  doc.root.PrepareXhtml();
  EXPECT_EQ(doc.root.variables, vars);
  EXPECT_EQ(vars->cardCount, 0);
  EXPECT_EQ(vars->formCount, 0);
  EXPECT_EQ(vars->tableDepth, 0);
  EXPECT_EQ(vars->title, nullptr);
  EXPECT_EQ(vars->device, device);
}

// A root that was never parsed has no variables; the pass must create them with a registry, take
// that registry's default device and add no children.
TEST(CleanUp, CreatesVariablesWithTheDefaultDevice) {
  CXmlNode root;
  root.PrepareXhtml();
  ASSERT_NE(root.variables, nullptr);
  ASSERT_NE(root.variables->registry, nullptr);
  EXPECT_EQ(root.variables->device, root.variables->registry->defaultDevice);
  EXPECT_EQ(root.firstChild, nullptr);
}

// The parser nests x and b inside the unclosed img; the direct call must leave img with no content
// and move those nodes after it, in the same order, inside p.
TEST(ConvertToEmptyElement, MakesEmptyAndMovesChildrenOut) {
  Document doc;
  doc.Parse("<p><img src=a>x<b>y</b></p>");
  CXmlNode* img = doc.root.firstChild->firstChild;
  img->ConvertToEmptyElement();
  EXPECT_TRUE(img->IsContentless());
  EXPECT_EQ(Shape(doc.root), "<p>[<img src=a/>|x|<b>[y]|</b>]|</p>");
}

// Only a start tag holding nothing, or just spaces or tabs, counts as blank; byte 0xA0, a comment,
// a child element, an empty-element tag, an end tag, text and a comment node all do not.
TEST(IsBlankElement, OnlyStartTagsHoldingBlankText) {
  struct Case {
    const char* markup;
    bool blank;
  };
  for (const Case& c :
       {Case{"<b></b>", true}, Case{"<b> </b>", true}, Case{"<font>\t</font>", true}, Case{"<b>x</b>", false},
        Case{"<b>\xA0</b>", false}, Case{"<b><!---->", false}, Case{"<b><br/></b>", false},
        Case{"<b/>", false}, Case{"</b>", false}, Case{"text", false}, Case{"<!-- c -->", false}}) {
    Document doc;
    doc.Parse(c.markup);
    EXPECT_EQ(doc.root.firstChild->IsBlankElement(), c.blank) << c.markup;
  }
}

TEST(RemoveEmptyStyleTags, VisitsEveryChildOnceWhileDeleting) {
  // Deleting a blank element takes its end tag along; the walk must go on
  // with what followed, and a stray end tag left behind is judged afterwards.
  Document doc;
  // Trace: empty b goes with its end tag, stray </i> goes, u with one space goes with its first
  // </u>, the second </u> is stray and goes, x stays, and empty i goes.
  doc.Parse("<div><b></b></i><u> </u></u>x<i></i></div>");
  // Called alone, without the rest of the pass, so the result shows only what this step removes;
  // div is not a style element and stays.
  doc.root.RemoveEmptyStyleTags();
  EXPECT_EQ(Shape(doc.root), "<div>[x]|</div>");
}

TEST(RemoveEmptyStyleTags, FirstChildIsJudgedLast) {
  // The end tags are judged before the first child: the first closes b and
  // stays, the second is stray and goes; then b goes with its end tag.
  Document doc;
  doc.Parse("<b></b></b>");
  doc.root.RemoveEmptyStyleTags();
  // An empty Shape means the root is left with no child at all.
  EXPECT_EQ(Shape(doc.root), "");
}

// --- Large inputs ------------------------------------------------------------------

constexpr size_t kMany = 100000;

// Each <b> nests in the one before and all are empty, while every </i> is stray, so both kinds go
// and the root ends with no child.
TEST(CleanUpLarge, UnclosedStyleElementsWithStrayEndTagsVanish) {
  Document doc;
  doc.Parse(Repeat("<b>", kMany) + Repeat("</i>", kMany));
  doc.root.PrepareXhtml();
  EXPECT_EQ(doc.root.firstChild, nullptr);
}

// The upper-case name is lower-cased and the kMany nested p elements are closed in reverse order
// after the single text node.
TEST(CleanUpLarge, DeepUnclosedElementsAreClosed) {
  Document doc;
  doc.Parse(Repeat("<P>", kMany) + "x");
  doc.root.PrepareXhtml();
  EXPECT_EQ(Serialise(doc.root), Repeat("<p>", kMany) + "x" + Repeat("</p>", kMany));
}

// Every br is a sibling of its text, so the count is 2 * kMany nodes (200000) and no node lies
// deeper than 1.
TEST(CleanUpLarge, ChainOfVoidElements) {
  Document doc;
  doc.Parse(Repeat("<br>a", kMany));
  doc.root.PrepareXhtml();
  auto [count, depth] = CountNodes(doc.root);
  EXPECT_EQ(count, 2 * kMany);
  EXPECT_EQ(depth, 1u);
}

// Each repetition adds a blank b and a stray </i>; all are removed from one long sibling list and
// only x is left in p.
TEST(CleanUpLarge, LongSiblingListOfBlankStyleElements) {
  Document doc;
  doc.Parse("<p>" + Repeat("<b> </b></i>", kMany) + "x</p>");
  doc.root.PrepareXhtml();
  EXPECT_EQ(Serialise(doc.root), "<p>x</p>");
}

}  // namespace

namespace {

// The names mix upper case, near misses such as "bb", "brr", "postfields" and "fonts", and an
// empty string; each is wrapped as "<name>" in a token record, and the free name checks must
// answer as the record does.
TEST(NameChecks, AgreeWithTheRecordTests) {
  const char* names[] = {"frame",    "HR",         "br",        "wbr",    "Img",  "input", "timer",  "access",
                         "META",     "noop",       "postfield", "setvar", "big",  "small", "STRONG", "em",
                         "b",        "I",          "u",         "s",      "sub",  "sup",   "tt",     "center",
                         "blinking", "font",       "Marquee",   "p",      "a",    "bb",    "brr",    "h1",
                         "table",    "postfields", "",          "x",      "fonts"};
  for (const char* name : names) {
    CTokenRecord record;
    std::string tag = std::string("<") + name + ">";
    record.SetText(tag.c_str(), static_cast<unsigned>(tag.size()));
    EXPECT_EQ(IsVoidElementName(name), record.IsEmptyElement()) << name;
    EXPECT_EQ(IsStyleElementName(name), record.IsStyleTag()) << name;
  }
  // A null name is neither a void nor a style element name.
  EXPECT_FALSE(IsVoidElementName(nullptr));
  EXPECT_FALSE(IsStyleElementName(nullptr));
}

// The expected kind comes from the record's own tests in a fixed priority: comment first, then a
// tag that is not a start tag is an end tag, then a start tag split by IsContentless, and anything
// else is text.
TEST(ClassifyToken, AgreesWithTheRecordTests) {
  const char* texts[] = {"<p>",   "</p>",       "<br/>",     "<br />", "<!DOCTYPE x>", "<?xml?>", "<!---->",
                         "<!-->", "<!-- c -->", "<!-- c ->", "<>",     "< >",          "<a",      "a>",
                         "text",  "<% x %>",    "</>",       "<p/ >",  "<!--x-->y>",   "-->"};
  for (const char* text : texts) {
    CTokenRecord record;
    record.SetText(text, static_cast<unsigned>(std::strlen(text)));
    TokenKind expected = TokenKind::kText;
    if (record.IsComment())
      expected = TokenKind::kComment;
    else if (record.IsTag() && !record.IsStartTag())
      expected = TokenKind::kEndTag;
    else if (record.IsStartTag())
      expected = record.IsContentless() ? TokenKind::kContentlessStart : TokenKind::kStartTag;
    EXPECT_EQ(ClassifyToken(&record), expected) << text;
  }
  // With no record at all the kind is kNone, not kText.
  EXPECT_EQ(ClassifyToken(nullptr), TokenKind::kNone);
}

}  // namespace
