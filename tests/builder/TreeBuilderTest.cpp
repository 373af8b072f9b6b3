// The tree builder: placement, tag replacement, regions, device selection,
// re-entry, and inputs that would be quadratic if placed naively.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BuilderTestUtil.h"
#include "TextUtil.h"
#include "TokenRecord.h"

using namespace cardloom::detail;

using buildertest::CountNodes;
using buildertest::Document;
using buildertest::Repeat;
using buildertest::Serialise;
using buildertest::Shape;

namespace {

std::string ShapeOf(const std::string& markup) {
  Document doc;
  doc.Parse(markup);
  return Shape(doc.root);
}

struct PlacementCase {
  const char* markup;
  const char* shape;
};

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, PlacesTokensByTheRules) {
  EXPECT_EQ(ShapeOf(GetParam().markup), GetParam().shape) << GetParam().markup;
}

INSTANTIATE_TEST_SUITE_P(
    CommonHtml, PlacementTest,
    ::testing::Values(
        PlacementCase{"<p>Hi</p>", "<p>[Hi]|</p>"},
        PlacementCase{"<html><body>x</body></html>", "<html>[<body>[x]|</body>]|</html>"},
        // Unclosed elements nest; the end tag closes the nearest open one of its name.
        PlacementCase{"<body><p>One<p>Two</body>", "<body>[<p>[One|<p>[Two]]]|</body>"},
        PlacementCase{"<div><p>a<b>b</div>c", "<div>[<p>[a|<b>[b]]]|</div>|c"},
        PlacementCase{"<b><b>x</b>y</b>", "<b>[<b>[x]|</b>|y]|</b>"},
        // A <br> without slash is an open start tag: what follows goes inside.
        PlacementCase{"<p>a<br>b</p>", "<p>[a|<br>[b]]|</p>"},
        PlacementCase{"<p>a<br/>b<img src=x />c</p>", "<p>[a|<br/>|b|<img src=x />|c]|</p>"},
        PlacementCase{"<br></br>", "<br>|</br>"},
        // End tags that close an element further up than the innermost open
        // one, then tags of names met before, opened again after the path
        // was cut back to them.
        PlacementCase{"<i><b>x</i>y<b>z</b></b>", "<i>[<b>[x]]|</i>|y|<b>[z]|</b>|</b>"},
        PlacementCase{"<div><p><span>x</div><p><b>y</p>z", "<div>[<p>[<span>[x]]]|</div>|<p>[<b>[y]]|</p>|z"},
        PlacementCase{"<a><b>1</a><c><d>2</c>3</b>", "<a>[<b>[1]]|</a>|<c>[<d>[2]]|</c>|3|</b>"},
        // Stray end tags.
        PlacementCase{"x</b>y", "x|</b>|y"}, PlacementCase{"<p>x</div>", "<p>[x|</div>]"},
        PlacementCase{"<p></b>x", "<p>[</b>|x]"}, PlacementCase{"<td>x</td></td>y", "<td>[x]|</td>|</td>|y"},
        // An empty-element tag of the open element's name is taken to close it.
        PlacementCase{"<p><p/>", "<p>|<p/>"}, PlacementCase{"<p><b>x</b><p/>", "<p>[<b>[x]|</b>]|<p/>"},
        // Names match ignoring case and keep their case.
        PlacementCase{"<TABLE><Tr><td>x</TD></tR></table>", "<TABLE>[<Tr>[<td>[x]|</TD>]|</tR>]|</table>"},
        // Names that share their first and last eight bytes, names around the
        // eight-byte mark, and names that differ only in a bit that is case
        // for letters and not for other bytes, are all told apart.
        PlacementCase{"<abcdefgh1ijklmnop><abcdefgh2ijklmnop>x</ABCDEFGH1ijklmnop>",
                      "<abcdefgh1ijklmnop>[<abcdefgh2ijklmnop>[x]]|</ABCDEFGH1ijklmnop>"},
        PlacementCase{"<abcdefgh><abcdefghi><Abcdefgha>x</abcdefgH>y</abcdefghI>",
                      "<abcdefgh>[<abcdefghi>[<Abcdefgha>[x]]]|</abcdefgH>|y|</abcdefghI>"},
        PlacementCase{"<x@><x`>y</x@>", "<x@>[<x`>[y]]|</x@>"},
        // White space between tags becomes one space; text runs collapse.
        PlacementCase{"<p> \r\n <b>x\t\ty</b>\t</p>", "<p>[ |<b>[x y]|</b>| ]|</p>"},
        // Comments, declarations and processing instructions.
        PlacementCase{"<p><!-- a  b -->x</p>", "<p>[<!-- a  b -->|x]|</p>"},
        PlacementCase{"<?xml version=\"1.0\"?><!DOCTYPE wml><wml>x</wml>",
                      "<?xml version=\"1.0\"?>|<!DOCTYPE wml>|<wml>[x]|</wml>"},
        // Tags without a name are dropped.
        PlacementCase{"a< >b<!>c</>d", "a|b|c|d"},
        // A tag left open at the end of the text is lost by the tokenizer.
        PlacementCase{"<p>x<b", "<p>[x]"}));

// A text holding a NUL: each record ends at the first NUL among its bytes,
// and text runs are collapsed all the same, before and after it.
TEST(TreeBuilder, TextWithNulIsCutAtItAndCollapsed) {
  const char raw[] = "a  \n b<p>c\0 d  e</p>\t f\n\n<br/>";
  Document doc;
  doc.Parse(std::string(raw, sizeof raw - 1));
  EXPECT_EQ(Shape(doc.root), "a b|<p>[c]|</p>| f |<br/>");
}

TEST(TreeBuilder, EmptyTextLeavesRootUntouched) {
  CXmlNode root;
  char empty[1] = {0};
  ParseMarkup(&root, empty, 0);
  EXPECT_EQ(root.firstChild, nullptr);
  EXPECT_EQ(root.variables, nullptr);
}

TEST(TreeBuilder, FirstTokenCreatesVariablesWithDefaultDevice) {
  Document doc;
  doc.Parse("x");
  ASSERT_NE(doc.root.variables, nullptr);
  ASSERT_NE(doc.root.variables->registry, nullptr);
  EXPECT_EQ(doc.root.variables->device, doc.root.variables->registry->defaultDevice);
  EXPECT_NE(doc.root.variables->regions, nullptr);
  EXPECT_EQ(doc.root.variables->lastAdded, doc.root.firstChild);
}

TEST(TreeBuilder, PlacedNodesBelongToTheRoot) {
  Document doc;
  doc.Parse("<p>a<b>c</b></p>");
  int visited = 0;
  for (CXmlNode* n = doc.root.firstChild; n; n = n->firstChild ? n->firstChild : n->nextSibling) {
    EXPECT_EQ(n->root, &doc.root);
    ++visited;
  }
  EXPECT_GT(visited, 2);
}

TEST(TreeBuilder, LaterParseContinuesFromLastAdded) {
  Document doc;
  doc.Parse("<p>a");
  doc.Parse("b</p>c");
  EXPECT_EQ(Shape(doc.root), "<p>[a|b]|</p>|c");
}

TEST(TreeBuilder, ContinuesAfterTheTreeWasEditedBetweenParses) {
  // The builder keeps book of where it placed last; a tree changed between
  // two parses must still be placed by the rules.
  Document doc;
  doc.Parse("<div><p>a");
  CXmlNode* p = doc.root.firstChild->firstChild;
  p->AppendChild(new CXmlNode("<i>"));
  doc.root.variables->lastAdded = p->LastChild();
  doc.Parse("x</p>y");
  EXPECT_EQ(Shape(doc.root), "<div>[<p>[a|<i>[x]]|</p>|y]");
}

TEST(TreeBuilder, AddParsedObjectWorksWithoutParseMarkup) {
  CXmlNode root;
  for (const char* token : {"<p>", "a", "</p>"}) {
    auto* record = new CTokenRecord;
    record->SetText(token, static_cast<unsigned>(std::strlen(token)));
    root.AddParsedObject(record);
  }
  EXPECT_EQ(Shape(root), "<p>[a]|</p>");
}

// --- Device selection ---------------------------------------------------------

const char kPhoneConfig[] =
    "DEVICE_GROUP=SMALLSCREEN\n"
    "TAG_REPLACE=b=<strong>|</strong>, font=|, hr=<br/>, br=<br/>, h1=<big>|</big>, "
    "big=<b>|</b>, center=<p>|</p>\n"
    "DEVICE=PHONEA ; USERAGENT=PhoneA* ; GROUP=SMALLSCREEN\n"
    "DEVICE=PHONEB ; USERAGENT=PhoneB*\n"
    "DEVICE=LOOP ; USERAGENT=Loop*\n"
    "TAG_REPLACE=b=<b>|</b>, i=<u>|</u>, u=<i>|</i>\n";

std::shared_ptr<const CDeviceRegistry> PhoneRegistry() {
  static const std::shared_ptr<const CDeviceRegistry> registry = MakeDeviceRegistry(kPhoneConfig);
  return registry;
}

TEST(SelectDevice, PicksTheMatchingDeviceOrTheDefault) {
  struct Case {
    const char* userAgent;
    const char* deviceName;  // null: the default device
  };
  for (const Case& c : {Case{"PhoneA/1.0", "PHONEA"}, Case{"phoneb 2", "PHONEB"}, Case{"Other/1.0", nullptr},
                        Case{"", nullptr}, Case{nullptr, nullptr}}) {
    Document doc(PhoneRegistry(), c.userAgent);
    const CDevice* device = doc.root.variables->device;
    ASSERT_NE(device, nullptr);
    if (c.deviceName)
      EXPECT_STREQ(device->GetName(), c.deviceName);
    else
      EXPECT_EQ(device, PhoneRegistry()->defaultDevice);
  }
}

TEST(SelectDevice, CreatesVariablesAndPinsOneSnapshot) {
  CXmlNode root;
  root.SelectDevice("Nothing/1.0");
  ASSERT_NE(root.variables, nullptr);
  const CDeviceRegistry* pinned = root.variables->registry.get();
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(root.variables->device, pinned->defaultDevice);
  root.SelectDevice(nullptr);
  EXPECT_EQ(root.variables->registry.get(), pinned);
}

TEST(SelectDevice, ReplacesAnEarlierChoice) {
  Document doc(PhoneRegistry(), "PhoneA");
  doc.root.SelectDevice("PhoneB");
  EXPECT_STREQ(doc.root.variables->device->GetName(), "PHONEB");
  doc.root.SelectDevice("");
  EXPECT_EQ(doc.root.variables->device, PhoneRegistry()->defaultDevice);
}

// --- Tag replacement ----------------------------------------------------------

struct ReplacementCase {
  const char* markup;
  const char* shape;
};

class TagReplacementTest : public ::testing::TestWithParam<ReplacementCase> {};

TEST_P(TagReplacementTest, ReplacesForPhoneA) {
  Document doc(PhoneRegistry(), "PhoneA");
  doc.Parse(GetParam().markup);
  EXPECT_EQ(Shape(doc.root), GetParam().shape) << GetParam().markup;
}

INSTANTIATE_TEST_SUITE_P(Replacements, TagReplacementTest,
                         ::testing::Values(
                             // Start and end tags replaced, placed as if the source had said so.
                             ReplacementCase{"<p>a<b>x</b>c</p>", "<p>[a|<strong>[x]|</strong>|c]|</p>"},
                             ReplacementCase{"<B class=k>x</B>", "<strong>[x]|</strong>"},
                             // Empty replacements remove the tags and keep the content.
                             ReplacementCase{"<p><font color=red>x</font></p>", "<p>[x]|</p>"},
                             // No end replacement: the end tag goes.
                             ReplacementCase{"a<hr>b</hr>c", "a|<br/>|b|c"},
                             // A chain h1 -> big -> b -> strong applies in full.
                             ReplacementCase{"<h1>T</h1>", "<strong>[T]|</strong>"},
                             // The replacement may itself be a start tag that stays open.
                             ReplacementCase{"<center>x</center>y", "<p>[x]|</p>|y"},
                             // A break right after a break is not doubled, blank text between or not.
                             ReplacementCase{"a<br><br>b", "a|<br/>|b"},
                             ReplacementCase{"a<br> \n <br>b", "a|<br/>| |b"},
                             ReplacementCase{"a<br/><hr>b", "a|<br/>|b"},
                             ReplacementCase{"<p><BR/></p><br>", "<p>[<br/>]|</p>|<br/>"},
                             ReplacementCase{"<p><br/> <br>", "<p>[<br/>| ]"},
                             ReplacementCase{"a<br>x<br>b", "a|<br/>|x|<br/>|b"}));

TEST(TagReplacement, UnlistedDeviceKeepsTags) {
  Document doc(PhoneRegistry(), "PhoneB");
  doc.Parse("<b>x</b><font>y</font>");
  EXPECT_EQ(Shape(doc.root), "<b>[x]|</b>|<font>[y]|</font>");
}

TEST(TagReplacement, SelfNamingReplacementStopsAtTheNestingLimit) {
  // b=<b>|</b> and the cycle i -> u -> i would nest parses without end; at
  // the limit the tag is placed as parsed.
  Document doc(PhoneRegistry(), "Loop");
  doc.Parse("<b>x</b><i>y</i>");
  EXPECT_EQ(Shape(doc.root), "<b>[x]|</b>|<i>[y]|</i>");
}

TEST(TagReplacement, ApplyTagReplacementReportsAndHidesTheTag) {
  Document doc(PhoneRegistry(), "PhoneA");
  CXmlNode* deviceLess = new CXmlNode("<b>");
  EXPECT_EQ(deviceLess->ApplyTagReplacement(nullptr, nullptr), 0);
  EXPECT_STREQ(deviceLess->GetName(), "b");
  delete deviceLess;

  CXmlNode* tag = new CXmlNode("<font size=2>");
  tag->root = &doc.root;
  EXPECT_EQ(tag->ApplyTagReplacement(doc.root.variables->device, nullptr), 1);
  EXPECT_STREQ(tag->GetName(), "");
  delete tag;

  CXmlNode* other = new CXmlNode("<p>");
  other->root = &doc.root;
  EXPECT_EQ(other->ApplyTagReplacement(doc.root.variables->device, nullptr), 0);
  EXPECT_STREQ(other->GetName(), "p");
  delete other;
}

// A handler that parses extra markup into the same root before each text,
// from inside the running parse.
class InterleavingParser : public CTokenizer {
 public:
  void OnToken(CXmlNode* root, CTokenRecord* token) override {
    if (!token->IsTag() && !token->IsComment()) {
      char extra[] = "<i>";
      ParseMarkup(root, extra, 3);
    }
    root->AddParsedObject(token->Duplicate());
  }
};

TEST(TreeBuilder, ReentrantParseSharesThePlacement) {
  CXmlNode root;
  char text[] = "<p>a</p>";
  InterleavingParser parser;
  parser.Parse(&root, text, static_cast<unsigned>(std::strlen(text)));
  EXPECT_EQ(Shape(root), "<p>[<i>[a]]|</p>");
}

// --- Regions --------------------------------------------------------------------

TEST(Regions, HiddenRegionKeepsTitleAndSkeletonOnly) {
  const char page[] =
      "<html><head><!-- DEXCL DEVICE=\"SMALLSCREEN\" --><title>Menu</title></head>"
      "<body><p>x</p><!--/DEXCL--><p>y</p></body></html>";
  Document hidden(PhoneRegistry(), "PhoneA");
  hidden.Parse(page);
  EXPECT_EQ(Shape(hidden.root),
            "<html>[<head>[<title>[Menu]|</title>]|</head>|<body>[<p>[y]|</p>]|</body>]|</html>");

  Document shown(PhoneRegistry(), "PhoneB");
  shown.Parse(page);
  EXPECT_EQ(Shape(shown.root),
            "<html>[<head>[<title>[Menu]|</title>]|</head>|<body>[<p>[x]|</p>|<p>[y]|</p>]|"
            "</body>]|</html>");
}

TEST(Regions, MarkersNeverEnterTheTree) {
  for (const char* ua : {"PhoneA", "PhoneB", ""}) {
    Document doc(PhoneRegistry(), ua);
    doc.Parse("<!-- DINCL DEVICE=\"X\" -->a<!--/DINCL--><!-- DINCLUDE -->b<!-- note -->");
    EXPECT_EQ(Shape(doc.root), "a|b|<!-- note -->") << ua;
  }
}

TEST(Regions, HiddenTagsAreNotReplacedAndUnmarkedContentCanBeHidden) {
  auto registry = MakeDeviceRegistry(
      "DEFAULT_EXCLUDE=false\n"
      "DEVICE=PHONEA ; USERAGENT=PhoneA*\nTAG_REPLACE=title=<b>|</b>, p=<i>|</i>\n");
  Document doc(registry, "PhoneA");
  doc.Parse("<html><body><p>x</p><title>T<!--c--></title><!-- DINCL DEVICE=PHONEA --><p>y</p></body>");
  EXPECT_EQ(Shape(doc.root), "<html>[<body>[<title>[T]|</title>|<i>[y]|</i>]|</body>]");
}

TEST(Regions, DefaultDeviceLosesExcludedContent) {
  Document doc(PhoneRegistry(), nullptr);
  doc.Parse("a<!-- DEXCL DEVICE=\"NOBODY\" -->b<!--/DEXCL-->c");
  // The built-in default device has no name and is concerned by every list.
  EXPECT_EQ(Shape(doc.root), "a|c");
}

// --- Large and hostile inputs -----------------------------------------------------------

constexpr size_t kMany = 100000;

TEST(LargeInput, UnclosedElementsThenStrayEndTags) {
  Document doc;
  doc.Parse(Repeat("<b>", kMany) + Repeat("</i>", kMany));
  auto [count, depth] = CountNodes(doc.root);
  EXPECT_EQ(count, 2 * kMany);
  // The stray end tags all land inside the innermost b, one after another.
  EXPECT_EQ(depth, kMany + 1);
}

TEST(LargeInput, DeepNestingClosedInOrder) {
  Document doc;
  const std::string page = Repeat("<p>", kMany) + "x" + Repeat("</P>", kMany);
  doc.Parse(page);
  auto [count, depth] = CountNodes(doc.root);
  EXPECT_EQ(count, 2 * kMany + 1);
  EXPECT_EQ(depth, kMany + 1);
  EXPECT_EQ(Serialise(doc.root), page);
}

TEST(LargeInput, ManyStrayEndTagsAndManyDistinctNames) {
  std::string page;
  for (size_t i = 0; i < kMany; ++i) page += "<e" + std::to_string(i) + ">";
  page += Repeat("</x>", kMany);
  for (size_t i = kMany; i-- > 0;) page += "</e" + std::to_string(i) + ">";
  Document doc;
  doc.Parse(page);
  EXPECT_EQ(CountNodes(doc.root).first, 3 * kMany);
  EXPECT_EQ(Serialise(doc.root), page);
}

TEST(LargeInput, ManyOpenNamesAlikeAtBothEndsThenStrayEndTags) {
  // Long names that differ only in their middle, all left open, then end
  // tags of one more such name: each end tag must be found stray at once,
  // not by comparing it with every open name.
  std::string page;
  for (size_t i = 0; i < kMany; ++i) page += "<abcdefgh" + std::to_string(1000000 + i) + "ijklmnop>";
  page += Repeat("</abcdefghXXXXXXXijklmnop>", kMany);
  Document doc;
  doc.Parse(page);
  auto [count, depth] = CountNodes(doc.root);
  EXPECT_EQ(count, 2 * kMany);
  EXPECT_EQ(depth, kMany + 1);
  EXPECT_EQ(Serialise(doc.root), page);
}

TEST(LargeInput, BlankRunsBeforeReplacedBreaks) {
  // Every <br> looks back over all the blank text since the last break placed.
  Document doc(PhoneRegistry(), "PhoneA");
  doc.Parse("<br>" + Repeat(" <font>", kMany) + Repeat("<br> ", kMany));
  auto [count, depth] = CountNodes(doc.root);
  EXPECT_EQ(count, 1 + 2 * kMany);
  EXPECT_EQ(depth, 1u);
}

TEST(LargeInput, ManyRegionMarkers) {
  Document doc(PhoneRegistry(), "PhoneA");
  doc.Parse(Repeat("<!-- DEXCL DEVICE=PHONEA -->x", kMany) + Repeat("<!--/DEXCL-->", kMany) + "<title>y");
  EXPECT_EQ(Shape(doc.root), "<title>[y]");
}

}  // namespace
