// Table rules of the main pass.
//
// At the start tag of an outermost table its columns are counted from the
// source rows. At the start tag of each of its rows, before any cell of the
// row is converted, every cell of the tables nested in the row's cells gets
// its separators; then each cell is reduced to the td row, which unwraps the
// nested table, tr and td tags and leaves their content, separators first,
// in the outer cell. Tables nested inside an element a cell keeps (such as
// b) stay tables of their own and are converted when the walk reaches them.
#include "WmlTables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ContentModel.h"
#include "ElementNames.h"
#include "TextUtil.h"
#include "WmlForms.h"
#include "WmlTransform.h"
#include "XmlNode.h"
#include "Xmldevice.h"

namespace cardloom::detail {

namespace {

inline bool NameIs(const CXmlNode* n, const char* literal) {
  const char* name = n->GetName();
  return name && std::strcmp(name, literal) == 0;
}

inline bool IsCellName(const char* name) {
  return name && (!std::strcmp(name, "td") || !std::strcmp(name, "th"));
}

// An empty-element tag: a start tag that is contentless, not a declaration
// or processing instruction.
inline bool IsEmptyElementTag(const CXmlNode* n) {
  if (!n->IsStartTag() || !n->IsContentless()) return false;
  const char* text = n->GetText();
  return text[1] != '!' && text[1] != '?';
}

CWorkingVariables* DocumentVariables(const CXmlNode* node) {
  if (node->root && node->root->variables) return node->root->variables;
  const CXmlNode* top = node;
  while (top->parent) top = top->parent;
  return top->variables;
}

// Columns, rows and cells of a table's direct rows, in one pass.
struct TableShape {
  int64_t columns = 0;
  int64_t rows = 0;
  int64_t cells = 0;
};

TableShape MeasureTable(const CXmlNode* table) {
  TableShape shape;
  for (const CXmlNode* row = table->firstChild; row; row = row->nextSibling) {
    if (!row->IsStartTag() || !NameIs(row, "tr")) continue;
    ++shape.rows;
    int64_t width = 0;
    for (const CXmlNode* cell = row->firstChild; cell; cell = cell->nextSibling) {
      if (!cell->IsStartTag() || !IsCellName(cell->GetName())) continue;
      ++shape.cells;
      width += ReadColspan(AttributeOf(cell->record, "colspan"));
    }
    shape.columns = std::max(shape.columns, width);
  }
  return shape;
}

inline CXmlNode* MakeFiller() {
  return new CXmlNode("<td/>");
}

// HasTextBefore for the empty-element tables of one InsertCellSeparators
// run, with every node a walk passed remembered together with its answer.
// The walks go back through the sibling lists of ancestors, which the run
// changes only where no later walk looks: separators go into a cell once
// its whole content has been handled, and a break after a table stops a
// walk just as the table itself would.
class CTextBeforeMemo {
 public:
  bool TextBefore(const CXmlNode* node) {
    const CXmlNode* c = node->prevSibling ? node->prevSibling : node->parent;
    passed_.clear();
    bool answer = false;
    while (c && c->parent) {
      auto known = answers_.find(c);
      if (known != answers_.end()) {
        answer = known->second;
        break;
      }
      passed_.push_back(c);
      if (c->IsTag()) {
        if (InMask(kTextBreakerElements, ElementNameOf(c->record->GetName(), c->record->GetNameLength())))
          break;
      } else if (!c->IsComment() && !IsBlank(c->GetText())) {
        answer = true;
        break;
      }
      c = c->prevSibling ? c->prevSibling : c->parent;
    }
    for (const CXmlNode* p : passed_) answers_.emplace(p, answer);
    return answer;
  }

 private:
  std::unordered_map<const CXmlNode*, bool> answers_;
  std::vector<const CXmlNode*> passed_;
};

}  // namespace

// --- Helpers ----------------------------------------------------------------------------------------

int ReadColspan(const char* colspan) {
  long n = ReadDecimal(colspan);
  if (n < 2) return 1;
  return n >= kMaxColspan ? kMaxColspan : static_cast<int>(n);
}

int64_t CountTableColumns(const CXmlNode* table) {
  return MeasureTable(table).columns;
}

void NormaliseTableRow(CXmlNode* row, int64_t* fillBudget) {
  CXmlNode* table = row->parent;
  if (!table) return;
  // Only the columns this pass computed count: a row group or other
  // wrapper between table and row carries none, or one from the source.
  int64_t columns = 0;
  if (NameIs(table, "table") && table->IsStartTag())
    columns = ReadDecimal(table->record->GetAttribute("columns"));

  int64_t count = 0;
  CXmlNode* c = row->firstChild;
  while (c) {
    CXmlNode* next = c->nextSibling;
    if (c->IsStartTag() && IsCellName(c->GetName())) {
      const int span = ReadColspan(AttributeOf(c->record, "colspan"));
      CXmlNode* last = c;
      // next->IsEndTagOf(c), for the start tag's own next sibling: a
      // contentless tag of its name.
      const CTokenRecord* n = next ? next->record : nullptr;
      if (!c->IsContentless() && n && n->IsContentless() && EqualsNoCase(n->GetName(), c->GetName()))
        last = next;
      next = last->nextSibling;  // resume past the fillers inserted here
      for (int i = 1; i < span; ++i) {
        CXmlNode* filler = MakeFiller();
        last->InsertAfter(filler);
        last = filler;
      }
      count += span;
      ApplyContentModelRow(c, kTdRow);
    }
    c = next;
  }
  for (; count < columns; ++count) {
    if (fillBudget) {
      if (*fillBudget <= 0) break;
      --*fillBudget;
    }
    row->AppendChild(MakeFiller());
  }
}

// Post-order over `first`, its following siblings and their subtrees: the
// content of a node, then the node, without recursion. Which of two siblings
// is handled first makes no difference, since a node's step only adds first
// children to itself or a break behind itself (which a later text check
// reads as it would the table before it).
void InsertCellSeparators(CXmlNode* first, const CWmlSettings& settings) {
  if (!first) return;
  // The separators are prepared (which tokenizes them) at the first nested
  // cell that takes them: most content of a row holds no nested cell.
  std::optional<CInsertedMarkup> cellSeparator;
  std::optional<CInsertedMarkup> rowSeparator;
  CTextBeforeMemo memo;

  auto handle = [&](CXmlNode* n) {
    // Header cells are nested cells as much as data cells are.
    const char* name = n->GetName();
    if (n->firstChild && n->IsStartTag() && !n->IsContentless() &&
        (EqualsNoCase(name, "td") || EqualsNoCase(name, "th"))) {
      if (!cellSeparator) {
        cellSeparator.emplace(settings.cellSeparator);
        rowSeparator.emplace(settings.rowSeparator);
      }
      if (!rowSeparator->IsEmpty() && n->parent && n->parent->firstChild == n &&
          EqualsNoCase(n->parent->GetName(), "tr"))
        n->PrependChild(rowSeparator->MakeNode());
      if (!cellSeparator->IsEmpty()) n->PrependChild(cellSeparator->MakeNode());
    } else if (IsEmptyElementTag(n) && EqualsNoCase(name, "table") && memo.TextBefore(n)) {
      n->InsertAfter(new CXmlNode("<br/>"));
    }
  };

  const CXmlNode* top = first->parent;
  CXmlNode* n = first;
  for (;;) {
    while (n->firstChild) n = n->firstChild;
    for (;;) {
      CXmlNode* next = n->nextSibling;  // read first: a break put after n is not visited
      CXmlNode* up = n->parent;
      n->ReadAhead();  // the first read of a cell's content in this pass
      handle(n);
      if (next) {
        n = next;
        break;
      }
      n = up;
      if (!n || n == top) return;
    }
  }
}

// --- Rules ------------------------------------------------------------------------------------------

void ApplyTableRule(CXmlNode* node, CTableRuleState& state) {
  CTokenRecord* rec = node->record;
  CWorkingVariables* vars = DocumentVariables(node);
  if (rec->IsEndTag()) {
    if (vars) {
      --vars->tableDepth;
      if (vars->tableDepth <= 0) state.openRow = nullptr;
    }
    FilterSettling(state.walk, node, kTableRow);
  } else if (rec->IsContentless()) {
    FilterSettling(state.walk, node, kTableRow);
  } else if (rec->IsStartTag() && vars && ++vars->tableDepth == 1) {
    const TableShape shape = MeasureTable(node);
    char columns[24];
    std::snprintf(columns, sizeof columns, "%lld", static_cast<long long>(shape.columns));
    rec->SetAttribute("columns", columns);
    state.openRow = nullptr;
    state.fillBudget = kFillersPerTableCell * (shape.rows + shape.cells);
  }
}

void ApplyRowRule(CXmlNode* node, CTableRuleState& state) {
  CTokenRecord* rec = node->record;
  if (rec->IsContentless()) {
    if (rec->IsEndTag() && state.openRow && node->prevSibling == state.openRow) {
      // The outermost row ends. Its start tag reduced it to the tr row and
      // the rules run inside its cells since left its own children alone:
      // of the row's work only the end tag's attributes remain.
      state.openRow = nullptr;
      if (rec->attributeCount) rec->ClearAttributes();
      return;
    }
    FilterSettling(state.walk, node, kTrRow);
    return;
  }
  if (!rec->IsStartTag()) return;
  const CWorkingVariables* vars = DocumentVariables(node);
  if (!vars || vars->tableDepth != 1 || state.openRow) return;
  state.openRow = node;

  const CWmlSettings* settings = DocumentSettings(node);
  for (CXmlNode* child = node->firstChild; child; child = child->nextSibling)
    if (child->firstChild) InsertCellSeparators(child->firstChild, *settings);
  for (CXmlNode* child = node->firstChild; child; child = child->nextSibling)
    if (child->IsTag() && NameIs(child, "th")) child->record->SetName("td");
  ApplyContentModelRow(node, kTrRow);
  NormaliseTableRow(node, &state.fillBudget);
}

void ApplyCellRule(CXmlNode* node, const CTableRuleState& state) {
  CTokenRecord* rec = node->record;
  if (!NameIs(node, "td")) rec->SetName("td");
  if (rec->IsContentless()) {
    rec->ClearAttributes();
  } else if (rec->IsStartTag() && (!state.openRow || node->parent != state.openRow)) {
    // A cell of the outermost row being walked was reduced to the td row
    // at the row's start tag, and the rules run since (on the content of
    // the cells before it) change no other cell: the row would find
    // nothing left to do.
    ApplyContentModelRow(node, kTdRow);
  }
}

}  // namespace cardloom::detail
