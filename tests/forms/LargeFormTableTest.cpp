// Pages far larger and deeper than real ones: thousands of fields, buttons
// and rows, tables nested ten thousand deep in every way a cell can hold a
// table. Each must convert without crashing and give a complete deck whose
// shape can be counted; no timing is asserted.
#include <gtest/gtest.h>

#include <string>

#include "FormsTestSupport.h"
#include "WmlTables.h"

using namespace cardloom::detail;

namespace {

using formstest::Convert;
using formstest::CountOf;

constexpr int kDeep = 10000;
constexpr int kMany = 5000;

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

void ExpectCompleteDeck(const std::string& deck) {
  const std::string end = "</card>\r\n</wml>\r\n";
  ASSERT_GE(deck.size(), end.size());
  EXPECT_EQ(deck.substr(deck.size() - end.size()), end);
  EXPECT_EQ(CountOf(deck, "<card "), 1u);
}

// Every field of a large form is posted once by its one button.
TEST(LargeForms, ThousandsOfFieldsOneButton) {
  std::string page = "<form action=\"x\">";
  for (int i = 0; i < kMany; ++i) page += "<input name=\"f" + std::to_string(i) + "\">";
  page += "<input type=\"submit\"></form>";
  const std::string deck = Convert(page);
  ExpectCompleteDeck(deck);
  EXPECT_EQ(CountOf(deck, "<postfield "), size_t{kMany});
  EXPECT_NE(deck.find("<postfield name=\"f4999\" value=\"$(f4999)\"/>"), std::string::npos);
}

// Thousands of forms each with a field and a button: the prefixes count up.
TEST(LargeForms, ThousandsOfForms) {
  const std::string deck =
      Convert(Repeat("<form action=\"x\"><input name=\"q\"><input type=\"submit\"></form>", kMany));
  ExpectCompleteDeck(deck);
  EXPECT_EQ(CountOf(deck, "<anchor "), size_t{kMany});
  EXPECT_EQ(CountOf(deck, "<postfield "), size_t{kMany});
  EXPECT_NE(deck.find("<postfield name=\"q\" value=\"$(f4999_q)\"/>"), std::string::npos);
}

// Thousands of buttons in one form, each posting the form's two fields.
TEST(LargeForms, ThousandsOfButtonsInOneForm) {
  const std::string deck =
      Convert("<form action=\"x\"><input name=\"a\"><input type=\"hidden\" name=\"h\" value=\"1\">" +
              Repeat("<input type=\"submit\"> ", kMany) + "</form>");
  ExpectCompleteDeck(deck);
  EXPECT_EQ(CountOf(deck, "<anchor "), size_t{kMany});
  EXPECT_EQ(CountOf(deck, "<postfield name=\"a\" value=\"$(a)\"/>"), size_t{kMany});
  EXPECT_EQ(CountOf(deck, "<postfield name=\"h\" value=\"$(h)\"/>"), size_t{kMany});
}

// Buttons deep inside nested elements, with and without a form around them.
TEST(LargeForms, ButtonsDeepInsideNesting) {
  const std::string buttons = Repeat("<input type=\"submit\">", kMany);
  const std::string outside = Convert(Repeat("<b>", kDeep) + "x" + buttons);
  ExpectCompleteDeck(outside);
  EXPECT_EQ(CountOf(outside, "<anchor"), 0u);

  const std::string inside =
      Convert("<form action=\"in\">" + Repeat("<i>", kDeep) + "x" + buttons + "</form>");
  ExpectCompleteDeck(inside);
  EXPECT_EQ(CountOf(inside, "<go href=\"in\""), size_t{kMany});
}

// Labels, titles and postfields far beyond 511 bytes are written whole.
TEST(LargeForms, LongTextsAreNotCut) {
  const std::string value(3000, 'v');
  const std::string name(1000, 'N');
  const std::string deck = Convert("<form action=\"x\"><input name=\"" + name +
                                   "\"><input type=\"submit\" name=\"s\" value=\"" + value + "\"></form>");
  ExpectCompleteDeck(deck);
  const std::string lower(1000, 'n');
  EXPECT_NE(deck.find("<anchor title=\"" + value + "\">" + value + "\r\n"), std::string::npos);
  EXPECT_NE(deck.find("<postfield name=\"s\" value=\"" + value + "\"/>"), std::string::npos);
  EXPECT_NE(deck.find("<postfield name=\"" + lower + "\" value=\"$(" + lower + ")\"/>"), std::string::npos);
}

TEST(LargeTables, ThousandsOfRows) {
  const std::string deck = Convert("<table><tr><td>a</td><td>b</td><td>c</td></tr>" +
                                   Repeat("<tr><td>x</td></tr>", kMany) + "</table>");
  ExpectCompleteDeck(deck);
  EXPECT_EQ(CountOf(deck, "<tr>"), size_t{kMany} + 1);
  EXPECT_EQ(CountOf(deck, "<td/>"), size_t{kMany} * 2);
  EXPECT_NE(deck.find("<table columns=\"3\">"), std::string::npos);
}

// Tables nested directly in cells: everything flattens into the outer cell,
// one break per nested cell.
TEST(LargeTables, NestedTenThousandDeepInCells) {
  const std::string closed = Repeat("<table><tr><td>x", kDeep) + Repeat("</td></tr></table>", kDeep);
  const std::string unclosed = Repeat("<table><tr><td>x", kDeep);
  for (const std::string& page : {closed, unclosed}) {
    const std::string deck = Convert(page);
    ExpectCompleteDeck(deck);
    EXPECT_EQ(CountOf(deck, "<table "), 1u);
    EXPECT_EQ(CountOf(deck, "<td>"), 1u);
    EXPECT_EQ(CountOf(deck, "<br/>x"), size_t{kDeep} - 1);
  }
}

// Tables nested in b in cells stay tables, one inside the other.
TEST(LargeTables, NestedTenThousandDeepInsideBold) {
  const std::string deck = Convert(Repeat("<table><tr><td><b>x", kDeep));
  ExpectCompleteDeck(deck);
  EXPECT_EQ(CountOf(deck, "<table columns=\"1\">"), 1u);
  EXPECT_EQ(CountOf(deck, "<table>"), size_t{kDeep} - 1);
  EXPECT_EQ(CountOf(deck, "</table>"), size_t{kDeep});
}

// Rows nested in b in cells: each nested cell gets exactly one break. (Kept
// shallower than the others: were each nested row to separate its own cells
// again, the breaks would grow with the square of the depth.)
TEST(LargeTables, RowsNestedDeepInsideBold) {
  constexpr int kRowDepth = 1000;
  const std::string deck = Convert("<table><tr><td>" + Repeat("<b><tr><td>y", kRowDepth));
  ExpectCompleteDeck(deck);
  EXPECT_EQ(CountOf(deck, "<br/>"), size_t{kRowDepth});
  EXPECT_EQ(CountOf(deck, "<tr>"), 1u);
}

// Empty-element tables in a nested cell, each after text deep inside
// nesting: each gets its break.
TEST(LargeTables, ManyEmptyTablesInNestedCells) {
  const std::string deck =
      Convert("<table><tr><td><table><tr><td>" + Repeat("<b>", kDeep) + Repeat("<i>t<table/></i>", kMany) +
              "</td></tr></table></td></tr></table>");
  ExpectCompleteDeck(deck);
  EXPECT_EQ(CountOf(deck, "t\r\n<table/>\r\n<br/>"), size_t{kMany});
}

// One very wide row and many empty ones: short rows are filled only up to
// a budget proportional to the table's rows and cells.
TEST(LargeTables, WideRowAndManyShortRowsStayBounded) {
  const int wide = 20;
  const int rows = 300;
  const std::string deck = Convert("<table><tr>" + Repeat("<td colspan=\"64\">w</td>", wide) + "</tr>" +
                                   Repeat("<tr><td>s</td></tr>", rows) + "</table>");
  ExpectCompleteDeck(deck);
  EXPECT_NE(deck.find("<table columns=\"" + std::to_string(wide * 64) + "\">"), std::string::npos);
  const size_t fillers = CountOf(deck, "<td/>");
  const size_t expansion = size_t{wide} * 63;
  const size_t budget = size_t{kFillersPerTableCell} * size_t(rows + 1 + wide + rows);
  ASSERT_LT(budget, size_t{rows} * (wide * 64 - 1));  // the budget is what limits here
  EXPECT_EQ(fillers, expansion + budget);
}

}  // namespace
