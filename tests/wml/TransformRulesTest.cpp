// The element rules of the main pass, seen in the paragraph of the deck.
#include <gtest/gtest.h>

#include <string>

#include "WmlTestSupport.h"

using namespace cardloom::detail;

namespace {

using wmltest::Deck;
using wmltest::Paragraph;

struct RuleCase {
  const char* name;
  const char* html;
  const char* paragraph;
};

void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.name;
}

class ParagraphTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ParagraphTest, Converts) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(Paragraph(c.html), c.paragraph) << "source: " << c.html;
}

INSTANTIATE_TEST_SUITE_P(
    Text, ParagraphTest,
    ::testing::Values(RuleCase{"Escaped", "<body>Fish & Chips > 5</body>", "Fish &amp; Chips &gt; 5"},
                      RuleCase{"EntitiesLowered", "<body>&AMP; &COPY; &NBSP;</body>", "&amp; &#169; &nbsp;"},
                      RuleCase{"StrayLessThan", "<body>a < b</body>", "a &lt; b"},
                      RuleCase{"Collapsed", "<body>one\r\n\t two</body>", "one two"}));

INSTANTIATE_TEST_SUITE_P(
    Links, ParagraphTest,
    ::testing::Values(
        RuleCase{"AmpersandReplaced", "<a href=\"list.asp?a=1&b=2\">x</a>",
                 "<a href=\"list.asp?a=1;b=2\">x</a>"},
        RuleCase{"EntityKept", "<a href=\"x.asp?a=1&amp;b=2\">x</a>", "<a href=\"x.asp?a=1&amp;b=2\">x</a>"},
        RuleCase{"HrefSupplied", "<a>x</a>", "<a href=\"\">x</a>"},
        RuleCase{"ForeignAttributesGo", "<a href=\"x\" target=\"_top\" class=\"c\" onclick=\"f()\">x</a>",
                 "<a href=\"x\" class=\"c\">x</a>"},
        // The space before the image goes: nothing but tags follow it up to
        // the paragraph's end.
        RuleCase{"ContentFiltered", "<a href=\"x\"><b>bold</b> <img src=\"i.gif\"></a>",
                 "<a href=\"x\">bold<img src=\"i.gif\" alt=\"i.gif\"/></a>"},
        RuleCase{"EmptyNamedAnchorHidden", "a<a name=\"top\"/>b", "ab"}));

INSTANTIATE_TEST_SUITE_P(
    Headings, ParagraphTest,
    ::testing::Values(
        RuleCase{"AfterText", "<body>text<h2>Head</h2>more</body>", "text<br/><b>Head</b><br/>more"},
        RuleCase{"AtCardStart", "<body><h2>Head</h2>more</body>", "<b>Head</b><br/>more"},
        RuleCase{"AfterBreak", "<body>x<br><h1>H</h1></body>", "x<br/><b>H</b><br/>"},
        RuleCase{"BlankTextIsNoText", "<body> <h3>H</h3></body>", "<b>H</b><br/>"},
        RuleCase{"TextBeforeEnclosingBlock", "<body>x<div><h3>H</h3></div></body>", "x<br/><b>H</b><br/>"},
        RuleCase{"EveryLevel", "<body><h1>a</h1><h2>b</h2><h3>c</h3><h4>d</h4><h5>e</h5><h6>f</h6></body>",
                 "<b>a</b><br/><b>b</b><br/><b>c</b><br/><b>d</b><br/><b>e</b><br/><b>f</b><br/>"},
        RuleCase{"NotAHeading", "<body>x<h7>y</h7><h0>z</h0></body>", "xyz"},
        RuleCase{"InNestedBlocks",
                 "<body>a<div>b<div>c<h2>H</h2>d</div>e</div>f<div><div><h2>I</h2></div></div></body>",
                 "abc<br/><b>H</b><br/>def<br/><b>I</b><br/>"}));

INSTANTIATE_TEST_SUITE_P(
    Fonts, ParagraphTest,
    ::testing::Values(RuleCase{"Size1", "<font size=\"1\">x</font>", "<small>x</small>"},
                      RuleCase{"Size2", "<font size=2 color=red>x</font>", "<small>x</small>"},
                      RuleCase{"Size3", "<font size=\"3\">x</font>", "x"},
                      RuleCase{"Size4", "<font size=\"4\">x</font>", "x"},
                      RuleCase{"Size5", "<font size=\"5\">x</font>", "<big>x</big>"},
                      RuleCase{"Size7", "<font size=\"7\" face=\"Arial\">x</font>", "<big>x</big>"},
                      RuleCase{"QuotedPlusOne", "<font size=\"+1\">x</font>", "<small>x</small>"},
                      RuleCase{"MinusOne", "<font size=\"-1\">x</font>", "x"},
                      // Unquoted, "+" ends the value: the size is empty and the font goes.
                      RuleCase{"UnquotedPlusOne", "<font size=+1>x</font>", "x"},
                      RuleCase{"Zero", "<font size=\"0\">x</font>", "x"},
                      RuleCase{"FaceOnly", "a <font face=\"Arial\" color=\"red\">x</font> b", "a x b"},
                      RuleCase{"Nested", "<font size=1><font color=red>x</font>y</font>",
                               "<small>xy</small>"}));

INSTANTIATE_TEST_SUITE_P(
    Elements, ParagraphTest,
    ::testing::Values(
        RuleCase{"BlocksUnwrapped", "<div>a</div><span>b</span><ul><li>c</li></ul><blockquote>d</blockquote>",
                 "abcd"},
        RuleCase{"ScriptGoes", "a<script>var x = 1 < 2;</script>b", "ab"},
        RuleCase{"NoscriptStays", "a<noscript>n</noscript>b", "anb"},
        RuleCase{"NowapGoes", "a<nowap>desktop only</nowap>b", "ab"},
        RuleCase{"FramesetGoes", "a<frameset><frame src=\"x\"></frameset>b", "ab"},
        RuleCase{"UnknownEmptyElement", "a<foo/>b<bar x=1/>c", "abc"},
        RuleCase{"RuleToBreak", "a<hr size=2 noshade>b", "a<br/>b"},
        RuleCase{"Emphasis", "<b class=\"x\" style=\"y\">a <i>b</i></b> <strong>c</strong> <tt>d</tt>",
                 "<b class=\"x\">a <i>b</i></b> <strong>c</strong> d"},
        RuleCase{"BreakAttributes", "a<br clear=\"all\" id=\"i\">b", "a<br id=\"i\"/>b"},
        RuleCase{"ImageAltFromSource", "<img src=\"images/logo.gif\">",
                 "<img src=\"images/logo.gif\" alt=\"logo.gif\"/>"},
        RuleCase{"ImageWithoutSource", "<img>", "<img src=\"\" alt=\"\"/>"},
        RuleCase{"ImageAlign", "<img src=\"a.gif\" align=\"LEFT\" border=\"0\" alt=\"A\">",
                 "<img src=\"a.gif\" align=\"bottom\" alt=\"A\"/>"},
        RuleCase{"ImageAlignKept", "<img src=\"a.gif\" alt=\"A\" align=\"Middle\">",
                 "<img src=\"a.gif\" alt=\"A\" align=\"middle\"/>"},
        RuleCase{"DoTypeSupplied", "<do><prev/></do>", "<do type=\"accept\">\r\n<prev/>\r\n</do>"},
        RuleCase{"DoTypeLowered", "<do type=\"Options\" label=\"Menu\" optional=\"\"><noop/></do>",
                 "<do type=\"options\" label=\"Menu\" optional=\"true\">\r\n<noop/>\r\n</do>"},
        RuleCase{
            "GoAttributes",
            "<anchor>Next<go href=\"n?a=1&b=2\" method=\"POST\" sendreferer=\"\" target=\"x\"/></anchor>",
            "<anchor>Next\r\n<go href=\"n?a=1;b=2\" method=\"post\" sendreferer=\"true\"/>\r\n</anchor>"},
        RuleCase{"GoDefaults", "<anchor>x<go method=\"PUT\" sendreferer=\"yes\"/></anchor>",
                 "<anchor>x\r\n<go method=\"get\" sendreferer=\"false\" href=\"\"/>\r\n</anchor>"}));

// A page of many short blocks: every level's end lifts what the levels
// inside it lifted before; the content keeps its order.
TEST(TransformTest, DeeplyNestedBlocksKeepTheirContentInOrder) {
  std::string html = "<body>";
  std::string expected;
  const int depth = 2000;
  for (int i = 0; i < depth; ++i) html += (i % 2 ? "<span>" : "<div>") + std::to_string(i) + " ";
  for (int i = depth - 1; i >= 0; --i) html += i % 2 ? "</span>" : "</div>";
  for (int i = 0; i < depth; ++i) expected += std::to_string(i) + " ";
  expected.pop_back();  // the tidy drops the space before the paragraph's end
  html += "</body>";
  EXPECT_EQ(Paragraph(html), expected);
}

// An element unwrapped from its parent, then its siblings: the filter goes
// on past the content it moved up.
INSTANTIATE_TEST_SUITE_P(
    Nesting, ParagraphTest,
    ::testing::Values(RuleCase{"ParagraphsSideBySide", "<p>0 <p>1 </p><p>2 </p>3</p>", "0 1 2 3"},
                      RuleCase{"LinksSideBySide", "<a href=x>a<a href=y>b</a><a href=z>c</a></a>",
                               "<a href=\"x\">abc</a>"},
                      RuleCase{"LinksTwoDeep", "<a href=x>a<a href=y>b<a href=w>c</a></a><a href=z>d</a></a>",
                               "<a href=\"x\">abcd</a>"}));

// Elements nested level after level, with text at every level: each
// level's filter unwraps the level inside it, so the whole page's content
// moves up through every level and must come out once, in order.
struct NestedCase {
  const char* name;
  const char* prefix;     // markup before the first level
  const char* levels[2];  // the start tags of even and odd levels
  const char* ends[2];    // their end tags, each followed by "e<level> "; null: left open
  // The paragraph: `before`, the levels' numbers from `from` on, the texts
  // after the end tags down to level `to`, and `after`.
  const char* before;
  int from;
  int to;
  const char* after;
};

void PrintTo(const NestedCase& c, std::ostream* os) {
  *os << c.name;
}

class NestedContentTest : public ::testing::TestWithParam<NestedCase> {};

TEST_P(NestedContentTest, ComesOutOnceInOrder) {
  const NestedCase& c = GetParam();
  const int depth = 3000;
  std::string html = std::string("<body>") + c.prefix;
  for (int i = 0; i < depth; ++i) html += c.levels[i % 2] + std::to_string(i) + " ";
  if (c.ends[0])
    for (int i = depth - 1; i >= 0; --i) html += c.ends[i % 2] + ("e" + std::to_string(i)) + " ";
  html += "</body>";
  std::string expected = c.before;
  for (int i = c.from; i < depth; ++i) expected += std::to_string(i) + (i + 1 < depth ? " " : "");
  if (c.ends[0])
    for (int i = depth - 1; i >= c.to; --i) expected += " e" + std::to_string(i);
  expected += c.after;
  EXPECT_EQ(Paragraph(html), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Transform, NestedContentTest,
    ::testing::Values(
        NestedCase{"Paragraphs", "", {"<p>", "<p>"}, {}, "", 0, 0, ""},
        NestedCase{"Links", "", {"<a href=x>", "<a href=x>"}, {}, "<a href=\"x\">", 0, 0, "</a>"},
        NestedCase{"ParagraphsAndBlocks", "", {"<p>", "<div>"}, {}, "", 0, 0, ""},
        NestedCase{
            "EmphasisAndLinks", "", {"<em>", "<a href=x>"}, {}, "<em>0 <a href=\"x\">", 1, 0, "</a></em>"},
        NestedCase{"AnchorsAndSpans", "", {"<anchor>", "<span>"}, {}, "<anchor>", 0, 0, "</anchor>"},
        NestedCase{"OptionsAndItalics",
                   "<select name=s>",
                   {"<option>", "<i>"},
                   {},
                   "<select name=\"s\">\r\n<option>",
                   0,
                   0,
                   "</option>\r\n</select>"},
        NestedCase{"ClosedParagraphs", "", {"<p>", "<p>"}, {"</p>", "</p>"}, "", 0, 0, ""},
        NestedCase{"ClosedLinks",
                   "",
                   {"<a href=x>", "<a href=x>"},
                   {"</a>", "</a>"},
                   "<a href=\"x\">",
                   0,
                   1,
                   " </a>e0"}),
    [](const ::testing::TestParamInfo<NestedCase>& param) { return std::string(param.param.name); });

// Two rows nested in turn where each forbids an element the other keeps
// (a break in an anchor, which an option removes): each level's list holds
// nodes the next row must walk, and the content of all the levels inside
// it, which it must not lose or reorder.
TEST(TransformTest, ListsUnwrappedInPartsComeOutOnceInOrder) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* levels[2];  // each followed by the level's number
    const char* kept[2];    // what a level keeps of its start, from level 1 on
    const char* ends[2];    // each followed by "e<level> "; null: the levels are left open
    // The paragraph: `before`, the levels, the end texts from the innermost
    // down to level 2, and `after`.
    const char* before;
    const char* after;
  } cases[] = {
      {"AnchorsAndOptions", "", {"<anchor>x<br>", "<option>"}, {"x", ""}, {}, "<anchor>x<br/>", "</anchor>"},
      {"LinksWithImagesAndOptions",
       "",
       {"<a href=x>x<img src=i alt=a>", "<option>"},
       {"x", ""},
       {},
       "<a href=\"x\">x<img src=\"i\" alt=\"a\"/>",
       "</a>"},
      {"OptionsAndAnchors",
       "<select name=s>",
       {"<option>", "<anchor>x<br>"},
       {"", "x"},
       {},
       "<select name=\"s\">\r\n<option>",
       "</option>\r\n</select>"},
      // The break sits in emphasis that the anchor unwraps: the option finds
      // it one stretch further in.
      {"OptionsAnchorsAndEmphasis",
       "<select name=s>",
       {"<option>", "<anchor>h<em>x<br>"},
       {"", "hx"},
       {},
       "<select name=\"s\">\r\n<option>",
       "</option>\r\n</select>"},
      // Rows and cells outside a table, each row's text dropped.
      {"RowsCellsAndAnchors", "<anchor>", {"<tr>x<td>", "<anchor>"}, {"", ""}, {}, "<anchor>", "</anchor>"},
      {"ClosedAnchorsAndOptions",
       "",
       {"<anchor>x<br>", "<option>"},
       {"x", ""},
       {"</anchor>", "</option>"},
       "<anchor>x<br/>",
       " e1 </anchor>e0"},
      // A break after each option's end: the anchor's list holds what the
      // option below it left between two breaks.
      {"BreaksAroundOptions",
       "",
       {"<anchor>x<br>", "<option>"},
       {"x", ""},
       {"</anchor>", "</option><br>"},
       "<anchor>x<br/>",
       "<br/>e1 </anchor>e0"},
  };
  const int depth = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html = std::string("<body>") + c.prefix;
    std::string expected = c.before;
    for (int i = 0; i < depth; ++i) {
      html += c.levels[i % 2] + std::to_string(i) + " ";
      expected += (i ? std::string(" ") + c.kept[i % 2] : std::string()) + std::to_string(i);
    }
    if (c.ends[0]) {
      for (int i = depth - 1; i >= 0; --i) html += c.ends[i % 2] + ("e" + std::to_string(i)) + " ";
      for (int i = depth - 1; i >= 2; --i) expected += " e" + std::to_string(i);
    }
    html += "</body>";
    EXPECT_EQ(Paragraph(html), expected + c.after);
  }
}

// Headings each in a block of their own: the break before a heading comes
// from the text before its block, however many blocks lie between.
TEST(TransformTest, HeadingsInBlocksLookPastEarlierBlocks) {
  std::string html = "<body>intro";
  std::string expected = "intro";
  for (int i = 0; i < 50; ++i) {
    html += "<div><span><h3>H" + std::to_string(i) + "</h3></span></div>";
    expected += (i == 0 ? "<br/><b>H" : "<b>H") + std::to_string(i) + "</b><br/>";
  }
  html += "</body>";
  EXPECT_EQ(Paragraph(html), expected);
}

TEST(TransformTest, HeadingAfterAnEmptyBlockStillSeesTheTextBeforeIt) {
  // Many blocks that hold nothing visible lie between the text and the heading.
  std::string html = "<body>intro";
  for (int i = 0; i < 100; ++i) html += "<div><span></span></div>";
  html += "<h2>H</h2></body>";
  EXPECT_EQ(Paragraph(html), "intro<br/><b>H</b><br/>");
}

TEST(TransformTest, HeadingSeesThroughCommentsButNotParagraphs) {
  EXPECT_EQ(Paragraph("<body>x<!-- note --><h2>H</h2></body>"), "x<br/><b>H</b><br/>");
  // The paragraph before the heading stops the search, so no break before.
  EXPECT_EQ(Paragraph("<body><p>x</p><h2>H</h2></body>"), "x<b>H</b><br/>");
}

}  // namespace

// What a named anchor leaves where it stood: nothing is written there, but
// the element around it is no longer empty. A heading (written as b, which
// no row filters) that held only the anchor stays as an empty b; a style
// element filtered by its own row loses the leftover and, blank, goes. The
// anchors' cards follow in order, wherever the anchors stood (in a block,
// nested in another anchor, in a cell, in a b inside a heading, which both
// go blank) and whether the anchors stood at the top level or not.
TEST(TransformTest, NamedAnchorsLeaveTheirPlaceEmptyButNotBlank) {
  struct Case {
    const char* html;
    const char* paragraph;
    const char* cards;  // the ids of the anchors' cards, in deck order
  } cases[] = {
      {"<html><body><h2><a name=\"s1\">One</a></h2><p>x</p><h2><a name=\"s2\"></a>Two</h2></body></html>",
       "<b></b><br/>x<b>Two</b><br/>", "s1 s2"},
      {"<html><body><b><a name=\"s1\">One</a></b> after <i><a name=\"s2\">Two</a></i><em>e<a name=\"s3\">"
       "Three</a></em></body></html>",
       "after <em>e</em>", "s1 s2 s3"},
      {"<html><body><div><a name=\"a1\">A1</a><a name=\"a2\">A2</a></div><a name=\"a3\" id=\"x\">A3<a "
       "name=\"a4\">A4</a></a><strong><a name=\"a5\"></a></strong></body></html>",
       "", "a1 a2 a3 a5 a4"},
      {"<html><body><table><tr><td><a name=\"c1\">cell</a></td></tr></table><h3><b><a name=\"hb\">HB</a></b>"
       "</h3></body></html>",
       "<table columns=\"1\">\r\n<tr>\r\n<td></td>\r\n</tr>\r\n</table>\r\n<br/>", "c1 hb"},
      {"<html><body>text</body></html><a name=\"t1\">T1</a><a name=\"t2\">T2</a>", "text", "t1 t2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Paragraph(c.html), c.paragraph) << "source: " << c.html;
    const std::string deck = Deck(c.html);
    std::string ids;
    for (size_t at = deck.find("<card id=\"", deck.find("</card>")); at != std::string::npos;
         at = deck.find("<card id=\"", at + 1)) {
      const size_t begin = at + 10;
      ids += (ids.empty() ? "" : " ") + deck.substr(begin, deck.find('"', begin) - begin);
      // Every card is closed before the next one opens.
      EXPECT_LT(deck.find("</card>", begin), deck.find("<card", begin)) << deck;
    }
    EXPECT_EQ(ids, c.cards) << "source: " << c.html << "\n" << deck;
  }
}
