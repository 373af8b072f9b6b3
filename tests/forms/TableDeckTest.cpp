// Tables as whole decks: small pages through the filter's conversion for the
// default device, compared byte for byte with the deck they must give.
#include <gtest/gtest.h>

#include <string>

#include "FormsTestSupport.h"

using namespace cardloom::detail;

namespace {

using formstest::Convert;
using formstest::CountOf;
using formstest::Deck;

struct DeckCase {
  const char* name;
  const char* page;
  const char* body;  // the card's p content, lines ended by "\n"
};

class TableDeck : public testing::TestWithParam<DeckCase> {};

TEST_P(TableDeck, GivesTheExpectedDeck) {
  const DeckCase& c = GetParam();
  EXPECT_EQ(Convert(c.page), Deck(c.body));
}

const DeckCase kTableCases[] = {
    // Columns are the widest row; shorter rows are filled with empty cells.
    {"RowsOfTwoThreeAndOneCells",
     "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td><td>e</td></tr><tr><td>f</td></tr></table>",
     "<table columns=\"3\">\n"
     "<tr>\n<td>a</td><td>b</td><td/>\n</tr>\n"
     "<tr>\n<td>c</td><td>d</td><td>e</td>\n</tr>\n"
     "<tr>\n<td>f</td><td/><td/>\n</tr>\n"
     "</table>\n"},
    // colspan 3 is the cell and two empty cells; 0, 1 and garbage count one column.
    {"ColspanThreeZeroOneAndGarbage",
     "<table><tr><td colspan=\"3\">x</td></tr>"
     "<tr><td colspan=\"0\">a</td><td colspan=\"1\">b</td><td colspan=\"wide\">c</td></tr></table>",
     "<table columns=\"3\">\n"
     "<tr>\n<td>x</td><td/><td/>\n</tr>\n"
     "<tr>\n<td>a</td><td>b</td><td>c</td>\n</tr>\n"
     "</table>\n"},
    // Header cells become data cells; attributes WML has no place for go.
    {"HeaderRow",
     "<table border=\"1\" width=\"100%\"><tr align=\"left\"><th class=\"h\" "
     "width=\"10\">Name</th><th>Age</th></tr>"
     "<tr><td>Ann</td><td>7</td></tr></table>",
     "<table columns=\"2\">\n"
     "<tr>\n<td class=\"h\">Name</td><td>Age</td>\n</tr>\n"
     "<tr>\n<td>Ann</td><td>7</td>\n</tr>\n"
     "</table>\n"},
    // A nested table is flattened into its cell, each nested cell after a break.
    {"NestedTableFlattened",
     "<table><tr><td>Outer<table><tr><td>A</td><td>B</td></tr><tr><td>C</td></tr></table></td><td>x</td></"
     "tr></table>",
     "<table columns=\"2\">\n"
     "<tr>\n<td>Outer<br/>A<br/>B<br/>C</td><td>x</td>\n</tr>\n"
     "</table>\n"},
    // Nested header cells get their break as data cells do; an empty nested
    // cell gets none; font and p inside the outer cell are unwrapped.
    {"NestedHeaderCellsEmptyCellsAndUnwrappedBlocks",
     "<table><tr><td><table><tr><th>H</th><td></td><td><font size=\"1\">F</font></td></tr></table>"
     "<p>para</p></td></tr></table>",
     "<table columns=\"1\">\n"
     "<tr>\n<td><br/>H<br/>Fpara</td>\n</tr>\n"
     "</table>\n"},
    // Rows inside thead and tbody survive, but the table counts no columns,
    // so they are not filled up; colspan still expands.
    {"RowGroups",
     "<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>a</td><td "
     "colspan=\"2\">b</td></tr></tbody></table>",
     "<table columns=\"0\">\n"
     "<tr>\n<td>h</td>\n</tr>\n"
     "<tr>\n<td>a</td><td>b</td><td/>\n</tr>\n"
     "</table>\n"},
    // Two tables side by side are both outermost.
    {"TwoTablesSideBySide", "<table><tr><td>1</td></tr></table> <table><tr><td>2</td><td>3</td></tr></table>",
     "<table columns=\"1\">\n"
     "<tr>\n<td>1</td>\n</tr>\n"
     "</table>\n"
     "<table columns=\"2\">\n"
     "<tr>\n<td>2</td><td>3</td>\n</tr>\n"
     "</table>\n"},
    // A table inside b is still an outermost table.
    {"TableInsideBold", "<b>Bold <table><tr><td>1</td><td>2</td></tr></table></b>",
     "<b>Bold\n"
     "<table columns=\"2\">\n"
     "<tr>\n<td>1</td><td>2</td>\n</tr>\n"
     "</table>\n"
     "</b>\n"},
    // An empty-element table before a real table changes nothing about it.
    {"EmptyTableBeforeATable", "x<table/><table><tr><td>1</td></tr></table>",
     "x\n"
     "<table/>\n"
     "<table columns=\"1\">\n"
     "<tr>\n<td>1</td>\n</tr>\n"
     "</table>\n"},
    // In a nested cell an empty-element table after text is followed by a
    // break, one without text before it is not; both tags go.
    {"EmptyTablesInANestedCell",
     "<table><tr><td><table><tr><td><table/>x<table/>y</td></tr></table></td></tr></table>",
     "<table columns=\"1\">\n"
     "<tr>\n<td><br/>x<br/>y</td>\n</tr>\n"
     "</table>\n"},
    // Text and unknown elements directly in a table or row go.
    {"TextAndCaptionInTable", "<table>text<caption>c</caption><tr> <td>1</td> x </tr></table>",
     "<table columns=\"1\">\n"
     "<tr>\n<td>1</td>\n</tr>\n"
     "</table>\n"},
    // A table nested inside b in a cell is not flattened: it stays a table of
    // depth 2, without columns, while its cells still get their separators.
    {"TableInBoldInsideACell", "<table><tr><td><b>b<table><tr><td>in</td></tr></table></b></td></tr></table>",
     "<table columns=\"1\">\n"
     "<tr>\n<td><b>b\n"
     "<table>\n"
     "<tr>\n<td><br/>in</td>\n</tr>\n"
     "</table>\n"
     "</b></td>\n</tr>\n"
     "</table>\n"},
    // A row kept inside b in a cell is a nested row: its cell gets one break,
    // and the row and cell tags are unwrapped when b ends.
    {"RowInBoldInsideACell", "<table><tr><td><b>x<tr><td>y</td></tr></b></td></tr></table>",
     "<table columns=\"1\">\n"
     "<tr>\n<td><b>x<br/>y</b></td>\n</tr>\n"
     "</table>\n"},
};

INSTANTIATE_TEST_SUITE_P(Tables, TableDeck, testing::ValuesIn(kTableCases),
                         [](const testing::TestParamInfo<DeckCase>& test) {
                           return std::string(test.param.name);
                         });

// colspan 200 counts as 64: the table has 64 columns, the wide row 63
// filler cells and the short row 63 as well.
TEST(TableDeckColspan, TwoHundredCountsAsSixtyFour) {
  const std::string deck = Convert("<table><tr><td colspan=\"200\">x</td></tr><tr><td>y</td></tr></table>");
  std::string fillers;
  for (int i = 0; i < 63; ++i) fillers += "<td/>";
  EXPECT_EQ(deck, Deck("<table columns=\"64\">\n"
                       "<tr>\n<td>x</td>" +
                       fillers +
                       "\n</tr>\n"
                       "<tr>\n<td>y</td>" +
                       fillers +
                       "\n</tr>\n"
                       "</table>\n"));
  EXPECT_EQ(CountOf(deck, "<td/>"), 126u);
}

// Deep nesting flattens completely: every cell of every nested level
// becomes one break and its text inside the one outer cell.
TEST(TableDeckNesting, ThreeLevelsFlattenIntoTheOuterCell) {
  const std::string deck = Convert(
      "<table><tr><td>0<table><tr><td>1<table><tr><td>2</td><th>2b</th></tr></table></td></tr></table></td></"
      "tr></table>");
  EXPECT_EQ(deck, Deck("<table columns=\"1\">\n"
                       "<tr>\n<td>0<br/>1<br/>2<br/>2b</td>\n</tr>\n"
                       "</table>\n"));
}

}  // namespace
