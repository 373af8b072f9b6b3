// The WML content model: the table's data and its enforcement on a node.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BuilderTestUtil.h"
#include "ContentModel.h"
#include "TextUtil.h"
#include "XhtmlPrepare.h"

using namespace cardloom::detail;

using buildertest::Document;
using buildertest::Repeat;
using buildertest::Serialise;
using buildertest::Shape;

namespace {

// The names of a name list joined by single spaces.
std::string Names(const char* list) {
  // The list holds names each ended by a NUL, closed by one empty name, so "td\0a\0\0" gives "td
  // a"; stepping by strlen+1 moves past each name and its NUL, and the loop stops at the empty
  // name.
  std::string out;
  for (const char* p = list; *p; p += std::strlen(p) + 1) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// The first node in document order whose name is `name` (exact bytes).
CXmlNode* FindFirst(CXmlNode& root, const char* name) {
  // Walks the tree in pre-order: it goes down to the first child when there is one, otherwise
  // climbs until some node has a next sibling.
  CXmlNode* n = root.firstChild;
  while (n) {
    if (n->GetName() && std::strcmp(n->GetName(), name) == 0) return n;
    if (n->firstChild) {
      n = n->firstChild;
      continue;
    }
    while (n && n != &root && !n->nextSibling) n = n->parent;
    // If the climb reaches the root, every node has been visited, so the search ends with null.
    n = (n && n != &root) ? n->nextSibling : nullptr;
  }
  return nullptr;
}

// Expected contents of one row: content[0] must equal textFlag. A null children list means the
// row's child list is checked against longLists instead. A null attributes list means the row's
// attribute list must itself be null.
struct RowData {
  const ContentModelRow* row;
  int textFlag;
  const char* children;
  const char* attributes;  // null: attributes untouched
};

// A row's content holds its flag byte first, then its child names from byte 1 on, in the
// NUL-separated format that Names reads.
TEST(ContentModelTable, EveryRowHoldsItsListsInTheByteFormat) {
  const std::string emph = "em strong b i u big small";
  const std::string flow = emph + " br img anchor a table input select fieldset do";
  const RowData rows[] = {
      {&kWmlDeckRow, 0, "head template card", "lang id class"},
      {&kWmlMainRow, 1, nullptr, "lang id class"},
      {&kCardMainRow, 1, nullptr, "title newcontext ordered lang id class"},
      {&kCardDeckRow, 0, "onevent timer do p", "title newcontext ordered lang id class"},
      {&kDoRow, 0, "go prev noop refresh", "type label name optional lang id class"},
      {&kOnEventRow, 0, "go prev noop refresh", "type id class"},
      {&kHeadRow, 0, "access meta", "id class"},
      {&kTemplateRow, 0, "do onevent", "onenterforward onenterbackward ontimer id class"},
      {&kAccessRow, 0, "", "domain path id class"},
      {&kMetaRow, 0, "", "http-equiv name forua content scheme id class"},
      {&kGoRow, 0, "postfield setvar", "href sendreferer method accept-charset id class"},
      {&kPrevRow, 0, "setvar", "id class"},
      {&kRefreshRow, 0, "setvar", "id class"},
      {&kNoopRow, 0, "", "id class"},
      {&kPostfieldRow, 0, "", "name value id class"},
      {&kSetvarRow, 0, "", "name value id class"},
      {&kSelectRow, 0, "optgroup option", "title name value iname ivalue multiple tabindex lang id class"},
      {&kOptgroupRow, 0, "optgroup option", "title lang id class"},
      {&kOptionRow, 1, "onevent", "value title onpick lang id class"},
      {&kInputRow, 1, "", "name type value format emptyok size maxlength tabindex title lang id class"},
      {&kFieldsetRow, 1, nullptr, "title lang id class"},
      {&kTimerRow, 0, "", "name value id class"},
      {&kImgRow, 0, "", "alt src localsrc vspace hspace align height width lang id class"},
      {&kAnchorRow, 1, "br img go prev refresh", "title lang id class"},
      {&kARow, 1, "br img", "href title lang id class"},
      {&kTableRow, 0, "tr", "title align columns lang id class"},
      {&kTrRow, 0, "td", "id class"},
      {&kTdRow, 1, nullptr, "lang id class"},
      {&kEmphasisRow, 1, nullptr, "lang id class"},
      {&kPRow, 1, nullptr, "align mode lang id class"},
      {&kBrRow, 0, "", "lang id class"},
      {&kTitleRow, 1, "", nullptr},
      {&kTextareaRow, 1, "", nullptr},
  };
  // The long child lists, spelled out once here.
  const std::string longLists[][2] = {
      {"wmlMain", flow + " onevent timer do p head template card"},
      {"cardMain", flow + " onevent timer do p card"},
      {"fieldset", flow},
      {"td", emph + " br img anchor a"},
      {"emphasis", emph + " br img anchor a table"},
      {"p", flow},
  };
  // Must stay in the same order as longLists, because the loop at the end pairs the two arrays by
  // index.
  const ContentModelRow* longRows[] = {&kWmlMainRow, &kCardMainRow, &kFieldsetRow,
                                       &kTdRow,      &kEmphasisRow, &kPRow};

  for (const RowData& r : rows) {
    ASSERT_NE(r.row->content, nullptr);
    EXPECT_EQ(r.row->content[0], r.textFlag);
    if (r.children) {
      EXPECT_EQ(Names(r.row->content + 1), r.children);
    }
    if (r.attributes) {
      EXPECT_EQ(Names(r.row->attributes), r.attributes);
    } else {
      EXPECT_EQ(r.row->attributes, nullptr);
    }
  }
  for (size_t i = 0; i < std::size(longRows); ++i)
    EXPECT_EQ(Names(longRows[i]->content + 1), longLists[i][1]) << longLists[i][0];
}

// Lookup ignores case ("STRONG", "Go"). Several names share one row: every emphasis tag maps to
// kEmphasisRow. "wml" and "card" give their Main rows, not their Deck rows. Unknown names and null
// give null.
TEST(ContentModelTable, RowsAreFoundByElementName) {
  EXPECT_EQ(FindContentModelRow("wml"), &kWmlMainRow);
  EXPECT_EQ(FindContentModelRow("card"), &kCardMainRow);
  EXPECT_EQ(FindContentModelRow("STRONG"), &kEmphasisRow);
  EXPECT_EQ(FindContentModelRow("small"), &kEmphasisRow);
  EXPECT_EQ(FindContentModelRow("Go"), &kGoRow);
  EXPECT_EQ(FindContentModelRow("textarea"), &kTextareaRow);
  EXPECT_EQ(FindContentModelRow("html"), nullptr);
  EXPECT_EQ(FindContentModelRow("font"), nullptr);
  EXPECT_EQ(FindContentModelRow(nullptr), nullptr);
}

// One case runs the markup through the clean-up pass, finds the first element of that name,
// applies the row and compares the whole serialised document.
struct ApplyCase {
  const char* markup;   // cleaned up before the row is applied
  const char* element;  // the first element of this name gets the row
  const ContentModelRow* row;
  bool atEndTag;         // apply through the element's end tag
  const char* expected;  // the whole document afterwards
};

class ApplyContentModelTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyContentModelTest, FiltersChildrenAndAttributes) {
  const ApplyCase& c = GetParam();
  Document doc;
  doc.Parse(c.markup);
  // The clean-up pass runs before the row is applied; without it, attribute names keep their case,
  // as AttributeCaseIgnoredAndPrefixedNamesRemoved shows.
  doc.root.PrepareXhtml();
  CXmlNode* start = FindFirst(doc.root, c.element);
  ASSERT_NE(start, nullptr);
  // After clean-up an element's content sits below its start tag and its end tag is the start's
  // next sibling, so atEndTag targets that sibling. Applying through either tag must return the
  // start tag.
  CXmlNode* target = c.atEndTag ? start->nextSibling : start;
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(ApplyContentModelRow(target, *c.row), start);
  EXPECT_EQ(Serialise(doc.root), c.expected) << c.markup;
}

// In the third case the inner p is not in the p row's flow list, so it is unwrapped along with
// span, and "a b c d" join into "<p>abcd</p>".
INSTANTIATE_TEST_SUITE_P(
    Rows, ApplyContentModelTest,
    ::testing::Values(
        // Flag 1: unlisted elements are unwrapped, their text stays.
        ApplyCase{"<td><font color=red>x</font></td>", "td", &kTdRow, true, "<td>x</td>"},
        ApplyCase{"<a href=u>t<br><img src=i><b>bold <i>it</i></b></a>", "a", &kARow, true,
                  "<a href=\"u\">t<br/><img src=\"i\"/>bold it</a>"},
        ApplyCase{"<p>a<p>b<span>c</span></p>d</p>", "p", &kPRow, true, "<p>abcd</p>"},
        // Flag 0: text and unlisted elements go with all their content.
        ApplyCase{"<tr>text<th>h<b>x</b></th><td>d</td></tr>", "tr", &kTrRow, true, "<tr><td>d</td></tr>"},
        ApplyCase{"<select name=s>x<option>a</option><b>y</b><optgroup></optgroup></select>", "select",
                  &kSelectRow, false, "<select name=\"s\"><option>a</option><optgroup></optgroup></select>"},
        // Listed elements stay as they are, their content unchecked.
        ApplyCase{"<do type=accept><go href=x><b>y</b></go><p>z</p></do>", "do", &kDoRow, true,
                  "<do type=\"accept\"><go href=\"x\"><b>y</b></go></do>"},
        // Comments stay whatever the flag.
        ApplyCase{"<tr><!-- c --><td>d</td></tr>", "tr", &kTrRow, false, "<tr><!-- c --><td>d</td></tr>"},
        ApplyCase{"<td><span><!-- c --></span></td>", "td", &kTdRow, false, "<td><!-- c --></td>"},
        // Attributes: only the listed ones, any case, in their order.
        ApplyCase{"<td CLASS=c style=s ID=i align=left>x</td>", "td", &kTdRow, true,
                  "<td class=\"c\" id=\"i\">x</td>"},
        ApplyCase{"<br clear=all id=b>", "br", &kBrRow, false, "<br id=\"b\"/>"},
        // Children-only rows leave the attributes alone.
        ApplyCase{"<title class=c>A <b>B</b></title>", "title", &kTitleRow, false,
                  "<title class=\"c\">A B</title>"},
        ApplyCase{"<textarea name=t rows=2>a<b>b</b></textarea>", "textarea", &kTextareaRow, false,
                  "<textarea name=\"t\" rows=\"2\">ab</textarea>"}));

// LANG and Class survive because attribute names are matched without regard to case, and their
// order is kept. xml:lang goes because its name carries a prefix.
TEST(ApplyContentModel, AttributeCaseIgnoredAndPrefixedNamesRemoved) {
  Document doc;
  doc.Parse("<td LANG=en xml:lang=en Class=c>x</td>");  // not cleaned: names keep case
  CXmlNode* td = doc.root.firstChild;
  ApplyContentModelRow(td, kTdRow);
  EXPECT_EQ(Serialise(doc.root), "<td LANG=\"en\" Class=\"c\">x</td>");
}

// Applying the row at the end tag strips the end tag's own attribute, so the count goes from 1 to
// 0. It filters the start tag by the row, and align, which the p row lists, stays there.
TEST(ApplyContentModel, EndTagLosesItsOwnAttributes) {
  Document doc;
  doc.Parse("<p align=left>x</p class=k>");
  CXmlNode* start = doc.root.firstChild;
  CXmlNode* end = start->nextSibling;
  ASSERT_EQ(end->record->GetAttributeCount(), 1);
  EXPECT_EQ(end->ApplyContentModel(kPRow.content, kPRow.attributes), start);
  EXPECT_EQ(end->record->GetAttributeCount(), 0);
  EXPECT_STREQ(start->record->GetAttribute("align"), "left");
}

// An empty-element tag has no separate end, so it returns itself. Only src is listed for img, so
// style is dropped.
TEST(ApplyContentModel, EmptyElementTagIsItsOwnStart) {
  Document doc;
  doc.Parse("<img src=a style=b/>");
  CXmlNode* img = doc.root.firstChild;
  EXPECT_EQ(img->ApplyContentModel(kImgRow.content, kImgRow.attributes), img);
  EXPECT_EQ(Serialise(doc.root), "<img src=\"a\"/>");
}

// With no start tag to find, the end tag is returned, loses x, and the text after it is left as it
// was.
TEST(ApplyContentModel, EndTagWithoutStartFiltersNothingElse) {
  Document doc;
  doc.Parse("</p x=1>y");
  CXmlNode* end = doc.root.firstChild;
  EXPECT_EQ(end->ApplyContentModel(kPRow.content, kPRow.attributes), end);
  EXPECT_EQ(Serialise(doc.root), "</p>y");
}

// Emptying the names of the span and of its end tag leaves neither in any list. With the p row
// (flag 1) the span is unwrapped and "b" stays. With the tr row (flag 0) the span and its text go,
// and so do "a" and "c", leaving an empty p.
TEST(RetainChildren, HiddenElementsAreUnwrappedOrDropped) {
  // A tag hidden by the empty name is in no list.
  for (int flag : {1, 0}) {
    Document doc;
    doc.Parse("<p>a<span>b</span>c</p>");
    doc.root.PrepareXhtml();
    CXmlNode* p = doc.root.firstChild;
    CXmlNode* span = p->firstChild->nextSibling;
    span->record->SetName("");
    // After clean-up the span's next sibling is its end tag.
    span->nextSibling->record->SetName("");
    p->RetainChildren(flag ? kPRow.content : kTrRow.content);
    EXPECT_EQ(Serialise(doc.root), flag ? "<p>abc</p>" : "<p></p>");
  }
}

// Without clean-up the span has no end tag; its children b and <i> are lifted into p. <i> is in
// p's list, so it stays with its child c.
TEST(RetainChildren, UnwrapsAnOpenElementWithoutEndTag) {
  // Before the clean-up pass an element may have no end tag to move behind.
  Document doc;
  doc.Parse("<p>a<span>b<i>c");
  CXmlNode* p = doc.root.firstChild;
  p->RetainChildren(kPRow.content);
  EXPECT_EQ(Shape(doc.root), "<p>[a|b|<i>[c]]");
}

// A hundred thousand nested spans, none listed for td, must all be unwrapped until only x remains
// under td.
TEST(RetainChildren, DeepUnwrapCompletes) {
  constexpr size_t kDepth = 100000;
  Document doc;
  doc.Parse("<td>" + Repeat("<span>", kDepth) + "x" + Repeat("</span>", kDepth) + "</td>");
  doc.root.PrepareXhtml();
  doc.root.firstChild->RetainChildren(kTdRow.content);
  EXPECT_EQ(Serialise(doc.root), "<td>x</td>");
}

// Under the tr row's flag 0 an unlisted span goes with all its content, so the listed td nested
// deep inside is removed too.
TEST(RetainChildren, DeepRemovalCompletes) {
  constexpr size_t kDepth = 100000;
  Document doc;
  doc.Parse("<tr>" + Repeat("<span>", kDepth) + "<td>x</td></tr>");
  doc.root.PrepareXhtml();
  doc.root.firstChild->RetainChildren(kTrRow.content);
  EXPECT_EQ(Serialise(doc.root), "<tr></tr>");
}

}  // namespace
