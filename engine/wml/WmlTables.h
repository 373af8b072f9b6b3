// The table rules of the main pass. The outermost table of every nesting
// stays a WML table with a computed columns attribute and regular rows;
// tables nested inside its cells are flattened into the cell's text, each
// nested cell introduced by the device's separators. The walk of XHtmlToWml
// hands each table, tr, td and th tag to these rules.
#pragma once

#include <cstdint>

namespace cardloom::detail {

class CXmlNode;
class CTransformWalk;
struct CWmlSettings;

// A colspan is worth 1 to this many columns.
constexpr int kMaxColspan = 64;
// Filler cells that make short rows as long as the widest one are limited,
// per outermost table, to this many per row and source cell of the table.
// Real tables never come near it; a table of one very wide row and many
// short ones would otherwise grow its output with rows times columns.
constexpr int64_t kFillersPerTableCell = 16;

// What the table rules carry from one node of a walk to the next.
class CTableRuleState {
 public:
  // The walk the rules run in (null outside one), handed to FilterSettling.
  CTransformWalk* walk = nullptr;
  // The row of an outermost table whose cells the walk is in. A row met
  // inside it (kept inside an element that a cell allows, such as b) is a
  // nested row: its cells already have their separators.
  CXmlNode* openRow = nullptr;
  // Filler cells the current outermost table may still append to short rows.
  int64_t fillBudget = 0;
};

// table: depth counting, columns of an outermost table, the table row.
void ApplyTableRule(CXmlNode* node, CTableRuleState& state);
// tr: separators, header cells and row normalisation of outermost rows.
void ApplyRowRule(CXmlNode* node, CTableRuleState& state);
// td and th: renamed to td, the td row at the start tag (except for the
// cells of the outermost row being walked, which ApplyRowRule reduced).
void ApplyCellRule(CXmlNode* node, const CTableRuleState& state);

// The columns of a table start tag: the largest sum, over its direct tr
// children, of the colspans of each row's direct td and th start tags.
int64_t CountTableColumns(const CXmlNode* table);
// A colspan attribute's worth in columns: its decimal value brought into
// 1 .. kMaxColspan (missing, zero, negative or garbage count as 1).
int ReadColspan(const char* colspan);
// Makes a row of an outermost table regular: each cell followed by
// colspan - 1 filler cells and reduced to the td row, then filler cells
// appended until the row is as wide as the columns of its parent table.
// Appended fillers are taken from `fillBudget` when one is given.
void NormaliseTableRow(CXmlNode* row, int64_t* fillBudget = nullptr);
// Puts the separators into every nested cell with content among `first`,
// its following siblings and all their content: the cell separator first,
// then, in the first cell of a row, the row separator. A break follows an
// empty-element table that has text before it.
void InsertCellSeparators(CXmlNode* first, const CWmlSettings& settings);

}  // namespace cardloom::detail
