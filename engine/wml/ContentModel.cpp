// The WML content model table and its enforcement on the tree.
#include "ContentModel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ElementNames.h"
#include "TextUtil.h"
#include "XmlNode.h"

namespace cardloom::detail {

// Shared runs of names. Each literal piece ends in "\0"; the row literal's own
// terminating NUL supplies the empty name that closes the list.
#define CL_EMPHASIS "em\0strong\0b\0i\0u\0big\0small\0"
#define CL_INLINE CL_EMPHASIS "br\0img\0anchor\0a\0table\0"
#define CL_FLOW CL_INLINE "input\0select\0fieldset\0do\0"
#define AL_CORE "id\0class\0"
#define AL_LANG_CORE "lang\0" AL_CORE

// Byte 0 of a content list: "\1" text stays, "\0" text is removed. Written as a
// literal of its own so that a following name is never read as an octal digit.
#define TEXT_YES "\1"
#define TEXT_NO "\0"

// Every row, in one array, so that a row known by its address is found by
// its index (see PreparedTable); the names below refer into it.
const ContentModelRow kAllRows[] = {
    {TEXT_NO "head\0template\0card\0", AL_LANG_CORE},                                  // WmlDeckRow
    {TEXT_YES CL_FLOW "onevent\0timer\0do\0p\0head\0template\0card\0", AL_LANG_CORE},  // WmlMainRow
    // CardMainRow
    {TEXT_YES CL_FLOW "onevent\0timer\0do\0p\0card\0", "title\0newcontext\0ordered\0" AL_LANG_CORE},
    {TEXT_NO "onevent\0timer\0do\0p\0", "title\0newcontext\0ordered\0" AL_LANG_CORE},        // CardDeckRow
    {TEXT_NO "go\0prev\0noop\0refresh\0", "type\0label\0name\0optional\0" AL_LANG_CORE},     // DoRow
    {TEXT_NO "go\0prev\0noop\0refresh\0", "type\0" AL_CORE},                                 // OnEventRow
    {TEXT_NO "access\0meta\0", AL_CORE},                                                     // HeadRow
    {TEXT_NO "do\0onevent\0", "onenterforward\0onenterbackward\0ontimer\0" AL_CORE},         // TemplateRow
    {TEXT_NO, "domain\0path\0" AL_CORE},                                                     // AccessRow
    {TEXT_NO, "http-equiv\0name\0forua\0content\0scheme\0" AL_CORE},                         // MetaRow
    {TEXT_NO "postfield\0setvar\0", "href\0sendreferer\0method\0accept-charset\0" AL_CORE},  // GoRow
    {TEXT_NO "setvar\0", AL_CORE},                                                           // PrevRow
    {TEXT_NO "setvar\0", AL_CORE},                                                           // RefreshRow
    {TEXT_NO, AL_CORE},                                                                      // NoopRow
    {TEXT_NO, "name\0value\0" AL_CORE},                                                      // PostfieldRow
    {TEXT_NO, "name\0value\0" AL_CORE},                                                      // SetvarRow
    // SelectRow
    {TEXT_NO "optgroup\0option\0", "title\0name\0value\0iname\0ivalue\0multiple\0tabindex\0" AL_LANG_CORE},
    {TEXT_NO "optgroup\0option\0", "title\0" AL_LANG_CORE},         // OptgroupRow
    {TEXT_YES "onevent\0", "value\0title\0onpick\0" AL_LANG_CORE},  // OptionRow
    // InputRow
    {TEXT_YES, "name\0type\0value\0format\0emptyok\0size\0maxlength\0tabindex\0title\0" AL_LANG_CORE},
    {TEXT_YES CL_FLOW, "title\0" AL_LANG_CORE},                                            // FieldsetRow
    {TEXT_NO, "name\0value\0" AL_CORE},                                                    // TimerRow
    {TEXT_NO, "alt\0src\0localsrc\0vspace\0hspace\0align\0height\0width\0" AL_LANG_CORE},  // ImgRow
    {TEXT_YES "br\0img\0go\0prev\0refresh\0", "title\0" AL_LANG_CORE},                     // AnchorRow
    {TEXT_YES "br\0img\0", "href\0title\0" AL_LANG_CORE},                                  // ARow
    {TEXT_NO "tr\0", "title\0align\0columns\0" AL_LANG_CORE},                              // TableRow
    {TEXT_NO "td\0", AL_CORE},                                                             // TrRow
    {TEXT_YES CL_EMPHASIS "br\0img\0anchor\0a\0", AL_LANG_CORE},                           // TdRow
    {TEXT_YES CL_INLINE, AL_LANG_CORE},                                                    // EmphasisRow
    {TEXT_YES CL_FLOW, "align\0mode\0" AL_LANG_CORE},                                      // PRow
    {TEXT_NO, AL_LANG_CORE},                                                               // BrRow
    {TEXT_YES, nullptr},                                                                   // TitleRow
    {TEXT_YES, nullptr},                                                                   // TextareaRow
};

const ContentModelRow& kWmlDeckRow = kAllRows[0];
const ContentModelRow& kWmlMainRow = kAllRows[1];
const ContentModelRow& kCardMainRow = kAllRows[2];
const ContentModelRow& kCardDeckRow = kAllRows[3];
const ContentModelRow& kDoRow = kAllRows[4];
const ContentModelRow& kOnEventRow = kAllRows[5];
const ContentModelRow& kHeadRow = kAllRows[6];
const ContentModelRow& kTemplateRow = kAllRows[7];
const ContentModelRow& kAccessRow = kAllRows[8];
const ContentModelRow& kMetaRow = kAllRows[9];
const ContentModelRow& kGoRow = kAllRows[10];
const ContentModelRow& kPrevRow = kAllRows[11];
const ContentModelRow& kRefreshRow = kAllRows[12];
const ContentModelRow& kNoopRow = kAllRows[13];
const ContentModelRow& kPostfieldRow = kAllRows[14];
const ContentModelRow& kSetvarRow = kAllRows[15];
const ContentModelRow& kSelectRow = kAllRows[16];
const ContentModelRow& kOptgroupRow = kAllRows[17];
const ContentModelRow& kOptionRow = kAllRows[18];
const ContentModelRow& kInputRow = kAllRows[19];
const ContentModelRow& kFieldsetRow = kAllRows[20];
const ContentModelRow& kTimerRow = kAllRows[21];
const ContentModelRow& kImgRow = kAllRows[22];
const ContentModelRow& kAnchorRow = kAllRows[23];
const ContentModelRow& kARow = kAllRows[24];
const ContentModelRow& kTableRow = kAllRows[25];
const ContentModelRow& kTrRow = kAllRows[26];
const ContentModelRow& kTdRow = kAllRows[27];
const ContentModelRow& kEmphasisRow = kAllRows[28];
const ContentModelRow& kPRow = kAllRows[29];
const ContentModelRow& kBrRow = kAllRows[30];
const ContentModelRow& kTitleRow = kAllRows[31];
const ContentModelRow& kTextareaRow = kAllRows[32];

#undef CL_EMPHASIS
#undef CL_INLINE
#undef CL_FLOW
#undef AL_CORE
#undef AL_LANG_CORE
#undef TEXT_YES
#undef TEXT_NO

namespace {

struct NamedRow {
  const char* name;
  const ContentModelRow* row;
};

const NamedRow kRowsByName[] = {
    {"wml", &kWmlMainRow},
    {"card", &kCardMainRow},
    {"do", &kDoRow},
    {"onevent", &kOnEventRow},
    {"head", &kHeadRow},
    {"template", &kTemplateRow},
    {"access", &kAccessRow},
    {"meta", &kMetaRow},
    {"go", &kGoRow},
    {"prev", &kPrevRow},
    {"refresh", &kRefreshRow},
    {"noop", &kNoopRow},
    {"postfield", &kPostfieldRow},
    {"setvar", &kSetvarRow},
    {"select", &kSelectRow},
    {"optgroup", &kOptgroupRow},
    {"option", &kOptionRow},
    {"input", &kInputRow},
    {"fieldset", &kFieldsetRow},
    {"timer", &kTimerRow},
    {"img", &kImgRow},
    {"anchor", &kAnchorRow},
    {"a", &kARow},
    {"table", &kTableRow},
    {"tr", &kTrRow},
    {"td", &kTdRow},
    {"em", &kEmphasisRow},
    {"strong", &kEmphasisRow},
    {"b", &kEmphasisRow},
    {"i", &kEmphasisRow},
    {"u", &kEmphasisRow},
    {"big", &kEmphasisRow},
    {"small", &kEmphasisRow},
    {"p", &kPRow},
    {"br", &kBrRow},
    {"title", &kTitleRow},
    {"textarea", &kTextareaRow},
};

// The element set of a content list's names, or false when a name has no
// element number of its own (the set would then answer for other names too).
bool ChildMaskOf(const char* names, ElementMask* mask) {
  *mask = 0;
  if (!names) return false;
  for (const char* n = names; *n; n += std::strlen(n) + 1) {
    const ElementName e = ElementNameOf(n);
    if (e == ElementName::kOther || e == ElementName::kHeading) return false;
    *mask |= MaskOf(e);
  }
  return true;
}

// The attribute names the rows list, numbered for 64-bit sets. A name is
// looked up as its lower-cased bytes packed into two words, read in one
// pass that also finds its end, in a small open-addressed table: a few
// word comparisons instead of comparing or hashing the name byte by byte
// against each candidate. Names longer than sixteen bytes are never listed.
class CAttributeNumbers {
 public:
  static constexpr int kNone = -1;

  CAttributeNumbers() {
    for (unsigned c = 0; c < 256; ++c)
      fold_[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }

  // Numbers every name of the list not numbered yet; false when the sets
  // would need more than 64 numbers.
  bool Add(const char* names) {
    for (const char* n = names; n && *n; n += std::strlen(n) + 1) {
      if (Find(n) != kNone) continue;
      Key k;
      if (!Pack(n, &k) || count_ == 64) return false;
      unsigned slot = SlotOf(k);
      while (slots_[slot].number != kNone) slot = (slot + 1) % kSlots;
      slots_[slot] = Entry{k, count_++};
    }
    return true;
  }

  // The set of a name list's names, all of them numbered by Add.
  uint64_t MaskOf(const char* names) const {
    uint64_t mask = 0;
    for (const char* n = names; n && *n; n += std::strlen(n) + 1) mask |= uint64_t{1} << Find(n);
    return mask;
  }

  // The number of a name, letter case ignored, or kNone.
  int Find(const char* name) const {
    Key k;
    if (!Pack(name, &k)) return kNone;
    for (unsigned slot = SlotOf(k);; slot = (slot + 1) % kSlots) {
      const Entry& e = slots_[slot];
      if (e.number == kNone) return kNone;
      if (e.key.low == k.low && e.key.high == k.high) return e.number;
    }
  }

 private:
  static constexpr unsigned kMaxLength = 16;
  static constexpr unsigned kSlots = 256;  // at most 64 names: short probe runs
  struct Key {
    uint64_t low = 0, high = 0;  // the length needs no place: names hold no NUL
  };
  struct Entry {
    Key key;
    int number = kNone;
  };
  static unsigned SlotOf(const Key& k) {
    return static_cast<unsigned>(((k.low ^ (k.high * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull) >> 56);
  }
  // Folds the name's bytes into the key up to its NUL; false when it is
  // empty or longer than kMaxLength.
  bool Pack(const char* name, Key* k) const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    uint64_t low = 0, high = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (!p[i]) {
        k->low = low;
        k->high = 0;
        return i > 0;
      }
      low |= static_cast<uint64_t>(fold_[p[i]]) << (8 * i);
    }
    for (unsigned i = 0; i < 8; ++i) {
      if (!p[8 + i]) {
        k->low = low;
        k->high = high;
        return true;
      }
      high |= static_cast<uint64_t>(fold_[p[8 + i]]) << (8 * i);
    }
    if (p[kMaxLength]) return false;
    k->low = low;
    k->high = high;
    return true;
  }

  unsigned char fold_[256];
  Entry slots_[kSlots];
  int count_ = 0;
};

// Every row with its two lists prepared, built once: the children as an
// element set (each child's name is classified once and tested by one bit),
// the attributes as a name set. A row outside the table (made by a caller)
// takes the plain list path.
struct PreparedRow {
  explicit PreparedRow(const ContentModelRow& r)
      : row(&r),
        keepText(r.content && r.content[0] != 0),
        children(r.content ? r.content + 1 : nullptr),
        attributes(r.attributes) {
    childMaskUsable = ChildMaskOf(r.content ? r.content + 1 : nullptr, &childMask);
  }
  const ContentModelRow* row;
  bool keepText;
  bool childMaskUsable = false;
  ElementMask childMask = 0;
  uint64_t attributeMask = 0;  // by CAttributeNumbers, when the table's numbers are usable
  CNameSet children;
  CNameSet attributes;
};

class CPreparedTable {
 public:
  CPreparedTable() {
    rows_.reserve(std::size(kAllRows));
    for (const ContentModelRow& r : kAllRows) rows_.emplace_back(r);
    attributeMasksUsable_ = true;
    for (const PreparedRow& p : rows_)
      attributeMasksUsable_ = attributeMasksUsable_ && numbers_.Add(p.row->attributes);
    if (attributeMasksUsable_)
      for (PreparedRow& p : rows_) p.attributeMask = numbers_.MaskOf(p.row->attributes);
    for (const NamedRow& entry : kRowsByName) {
      names_.append(entry.name);
      names_.push_back('\0');
    }
    byName_ = std::make_unique<CNameSet>(names_.c_str());
  }

  const PreparedRow* Find(const ContentModelRow* row) const {
    // A row of the table is an element of kAllRows (compared as addresses,
    // so a row made elsewhere is never taken for one).
    const auto at = reinterpret_cast<uintptr_t>(row), first = reinterpret_cast<uintptr_t>(&kAllRows[0]);
    const size_t index = (at - first) / sizeof(ContentModelRow);
    if (at < first || index >= rows_.size() || &kAllRows[index] != row) return nullptr;
    return &rows_[index];
  }

  // RetainAttributes with the row's attribute list. Each attribute name is
  // numbered once: a record whose attributes all stay is left as it is, one
  // whose attributes all go is cleared, and only a mixed one is filtered by
  // the name set.
  void RetainAttributes(CTokenRecord* record, const PreparedRow& p) const {
    const int32_t count = record->attributeCount;
    if (count == 0) return;
    if (!attributeMasksUsable_) {
      record->RetainAttributes(p.attributes);
      return;
    }
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
      const int number = numbers_.Find(record->attributes[i]);
      if (number != CAttributeNumbers::kNone && ((p.attributeMask >> number) & 1u)) ++kept;
    }
    if (kept == count) return;
    if (kept == 0)
      record->ClearAttributes();
    else
      record->RetainAttributes(p.attributes);
  }

  // Whether the row's attribute list names `attrName` (letter case ignored).
  bool Keeps(const PreparedRow& p, const char* attrName) const {
    if (!p.row->attributes) return true;
    if (!attributeMasksUsable_) return IsInNameList(attrName, p.row->attributes);
    const int number = numbers_.Find(attrName);
    return number != CAttributeNumbers::kNone && ((p.attributeMask >> number) & 1u);
  }

  const ContentModelRow* RowNamed(const char* elementName) const {
    int i = byName_->IndexOf(elementName);
    return i < 0 ? nullptr : kRowsByName[i].row;
  }

 private:
  std::vector<PreparedRow> rows_;  // in the order of kAllRows
  CAttributeNumbers numbers_;      // the attribute names of all rows
  bool attributeMasksUsable_ = false;
  std::string names_;  // the row names as a name list, for byName_
  std::unique_ptr<CNameSet> byName_;
};

const CPreparedTable& PreparedTable() {
  static const CPreparedTable table;
  return table;
}

}  // namespace

const ContentModelRow* FindContentModelRow(const char* elementName) {
  if (!elementName) return nullptr;
  return PreparedTable().RowNamed(elementName);
}

bool RowKeepsAttribute(const ContentModelRow& row, const char* attrName) {
  if (!attrName) return false;
  if (const PreparedRow* p = PreparedTable().Find(&row)) return PreparedTable().Keeps(*p, attrName);
  return !row.attributes || IsInNameList(attrName, row.attributes);
}

// --- Settled lists ----------------------------------------------------------------------------------

inline size_t CSettledLists::SlotOf(const CXmlNode* node) const {
  // Nodes are blocks of 64 bytes: the bits above those spread the addresses.
  const uint64_t key = reinterpret_cast<uintptr_t>(node) >> 6;
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
}

inline size_t CSettledLists::IndexFor(const CXmlNode* node) const {
  // Linear probing up to the slot that names `node`, or the empty slot where
  // it would go.
  size_t i = SlotOf(node);
  while (slots_[i].epoch == epoch_ && slots_[i].node != node) i = (i + 1) & (slots_.size() - 1);
  return i;
}

uint32_t CSettledLists::Find(const CXmlNode* node) const {
  if (used_ == 0) return kNone;
  const Slot& s = slots_[IndexFor(node)];
  return s.epoch == epoch_ && s.known ? s.stretch : kNone;
}

void CSettledLists::Note(const CXmlNode* node, const Stretch& whole) {
  Stretch s = whole;
  // A table that starts afresh holds none of the stretches within.
  if ((used_ + 1) * 2 > slots_.size() && Grow()) s.subsCount = 0;
  const uint32_t number = static_cast<uint32_t>(stretches_.size());
  stretches_.push_back(s);
  Place(node, number);
}

void CSettledLists::Place(const CXmlNode* node, uint32_t stretch) {
  Slot& slot = slots_[IndexFor(node)];
  if (slot.epoch != epoch_) ++used_;
  slot = Slot{node, stretch, epoch_, true};
}

void CSettledLists::NoteDeleting(const CXmlNode* node) {
  if (used_ != 0) {
    // The slot stays taken, so that the probes for other nodes still pass it.
    Slot& s = slots_[IndexFor(node)];
    if (s.epoch == epoch_) s.known = false;
  }
  // The nodes below it are not looked for.
  if (node->firstChild) deletedSubtree_ = true;
}

// Makes room for one more list; gives whether the table started afresh.
bool CSettledLists::Grow() {
  size_t known = 0;
  for (const Slot& s : slots_) known += s.epoch == epoch_ && s.known;
  // A page of many elements side by side notes a list for each, and few of
  // them are ever unwrapped: past a bound the table starts afresh, which
  // keeps it small (and in the caches) at the price of walking some lists
  // once more. The nesting that made the table worth keeping needs only a
  // few lists at a time.
  if (known >= kMaxLists) {
    Clear();
    return true;
  }
  // Forgotten slots go; the table doubles only when the lists still known
  // fill a quarter of it.
  std::vector<Slot> old(std::max<size_t>(64, known * 4 > slots_.size() ? slots_.size() * 2 : slots_.size()));
  old.swap(slots_);
  const uint32_t epoch = epoch_;
  epoch_ = 1;
  used_ = 0;
  for (const Slot& s : old)
    if (s.epoch == epoch && s.known) Place(s.node, s.stretch);
  return false;
}

namespace {

// What a filter of a row knows of the lists its children hold, and what the
// list it leaves holds.
struct SettledScope {
  CSettledLists* lists;
  const PreparedRow* row;
  const CXmlNode* endTag;  // the end tag the row is applied at, or null
  bool mayExchange;
  CSettledLists::Stretch kept;  // the list left, so far
  bool lost = false;            // what the list left holds is not known

  // Whether Unwrap may exchange `parent`: it must be the start tag of the
  // end tag's own element.
  bool MayExchange(const CXmlNode* parent) const {
    return mayExchange && endTag && parent->IsStartTag() && !parent->IsContentless() &&
           EqualsNoCase(parent->GetName(), endTag->GetName());
  }

  // Whether a stretch that holds `c` passes this row unchanged.
  bool Fits(const CSettledLists::Content& c) const {
    return (c.elements & ~row->childMask) == 0 && (!c.text || row->keepText);
  }

  // A node the walk keeps where it stands. (The list's first node is read
  // once the walk is done.)
  void Keep(const CXmlNode* node, uint64_t elements, bool text) {
    kept.last = node;
    kept.content.elements |= elements;
    kept.content.text |= text;
  }

  // The walk jumps over stretch `number`, which holds `s`.
  void Jumped(uint32_t number, const CSettledLists::Stretch& s) {
    Keep(s.last, s.content.elements, s.content.text);
    lists->AddSub(number);
  }
};

CXmlNode* RetainChildrenInMask(CXmlNode* parent, bool keepText, ElementMask allowed, SettledScope* scope);

// ApplyContentModelRow, with the table of settled lists when there is one.
CXmlNode* ApplyRow(CXmlNode* node, const ContentModelRow& row, CSettledLists* settled, bool mayExchange) {
  const CPreparedTable& table = PreparedTable();
  const PreparedRow* p = table.Find(&row);
  CXmlNode* start = node;
  if (!p || !row.content || !p->childMaskUsable) {
    start = p && row.content
                ? node->ApplyContentModel(p->keepText, p->children, row.attributes ? &p->attributes : nullptr)
                : node->ApplyContentModel(row.content, row.attributes);
    // These filters delete without telling the table.
    if (settled) settled->Clear();
    return start;
  }
  // ApplyContentModel with the children tested against the row's element set.
  if (CTokenRecord* r = node->record; r && r->IsEndTag()) {
    // End tags seldom carry attributes: most need no call to clear them.
    if (r->attributeCount) r->ClearAttributes();
    if (node->prevSibling) start = node->prevSibling;
  }
  if (settled) {
    settled->Bound();
    SettledScope scope{settled, p, start != node ? node : nullptr, mayExchange, {}};
    scope.kept.subsBegin = settled->NextSub();
    start = RetainChildrenInMask(start, p->keepText, p->childMask, &scope);
    scope.kept.first = start->firstChild;
    scope.kept.subsCount = settled->NextSub() - scope.kept.subsBegin;
    // Only a tag filtered at its end tag is noted: the walk is past its
    // content, while the content of a tag filtered where the walk stands is
    // still to be walked. Texts are never noted, so the filter deletes them
    // without a word to the table.
    if (scope.lost)
      settled->Clear();  // a list the filter exchanged may be known by its former content
    else if (scope.endTag && start->IsTag())
      settled->Note(start, scope.kept);
  } else {
    start = RetainChildrenInMask(start, p->keepText, p->childMask, nullptr);
  }
  if (row.attributes && start->record) table.RetainAttributes(start->record, *p);
  return start;
}

}  // namespace

CXmlNode* ApplyContentModelRow(CXmlNode* node, const ContentModelRow& row) {
  return ApplyRow(node, row, nullptr, false);
}

CXmlNode* ApplyContentModelRow(CXmlNode* node, const ContentModelRow& row, CSettledLists& settled,
                               bool mayExchange) {
  return ApplyRow(node, row, &settled, mayExchange);
}

CXmlNode* CXmlNode::ApplyContentModel(const char* contentList, const char* attributeList) {
  CXmlNode* start = this;
  if (record && record->IsEndTag()) {
    record->ClearAttributes();
    // In a cleaned tree the previous sibling of an end tag is its start tag.
    // Without one there is nothing to filter but the end tag itself.
    if (prevSibling) start = prevSibling;
  }
  if (contentList) start->RetainChildren(contentList);
  if (attributeList && start->record) start->record->RetainAttributes(attributeList);
  return start;
}

CXmlNode* CXmlNode::ApplyContentModel(bool keepText, const CNameSet& children, const CNameSet* attributes) {
  CXmlNode* start = this;
  if (record && record->IsEndTag()) {
    record->ClearAttributes();
    if (prevSibling) start = prevSibling;
  }
  start->RetainChildren(keepText, children);
  if (attributes && start->record) start->record->RetainAttributes(*attributes);
  return start;
}

namespace {

// Moves the content of `child` right after `end` (after `child` itself when
// there is no end), and deletes `child`.
void UnwrapInPlace(CXmlNode* child, CXmlNode* end, SettledScope& scope) {
  child->MoveChildrenAfter(end ? end : child);
  scope.lists->NoteDeleting(child);
  delete child;
}

// Unwraps `child`, a child of `parent` followed by `end` (its end tag, or
// null), and deletes it, as the filter below does: its content ends up
// among the children of `parent`, right after `end` (after `child` itself
// when there is no end tag). Gives back the node that holds those children
// afterwards.
//
// When the scope lets `parent` be exchanged and the content is the longer
// list, the other children move into `child` instead, and `child` takes the
// place and the record of `parent`, which is deleted: a list that moves up
// level after level is then not moved node by node at every level.
CXmlNode* Unwrap(CXmlNode* parent, CXmlNode* child, CXmlNode* end, SettledScope& scope) {
  if (parent->parent && scope.MayExchange(parent)) {
    // Count both lists in step until the shorter one ends.
    const CXmlNode* mine = child->firstChild;
    const CXmlNode* theirs = parent->firstChild;
    while (mine && theirs) {
      mine = mine->nextSibling;
      theirs = theirs->nextSibling;
    }
    if (mine) {
      CXmlNode* const first = child->firstChild;
      // The children before `child`, then its end tag, go before its content.
      for (CXmlNode* x; (x = parent->firstChild) != child;) {
        x->Unlink();
        first->InsertBefore(x);
      }
      child->Unlink();
      if (end) {
        end->Unlink();
        first->InsertBefore(end);
      }
      // The children after the end tag go after it.
      while (CXmlNode* y = parent->firstChild) {
        y->Unlink();
        child->AppendChild(y);
      }
      parent->InsertAfter(child);
      std::swap(parent->record, child->record);
      scope.lists->NoteDeleting(parent);
      delete parent;
      return child;
    }
  }
  UnwrapInPlace(child, end, scope);
  return parent;
}

// Walks the children of `parent` once, keeping comments always, text by
// `keepText` and the tags `allowed` accepts (it gives the tag's ElementName
// bit, or any other bit for a name it knows no number for, or 0); other tags
// are unwrapped (text kept) or removed with their content. Gives back the
// node that holds the children afterwards: `parent`, unless Unwrap exchanged
// it.
//
// With a `scope`, an unwrapped child's list that the table knows is walked
// only where it must be: the walk jumps over every stretch of it that passes
// unchanged, the whole list first (see CSettledLists), and the scope learns
// what the list left holds.
template <typename Allowed>
CXmlNode* RetainChildrenWhere(CXmlNode* parent, bool keepText, Allowed allowed,
                              SettledScope* scope = nullptr) {
  // Known stretches moved up ahead of the walk, the nearest last. Where the
  // walk reaches the first node of one, it jumps to the node after its last
  // when the stretch passes; else the stretches within it take its place.
  std::vector<uint32_t>* jumps = scope ? &scope->lists->PendingJumps() : nullptr;
  const size_t outerJumps = jumps ? jumps->size() : 0;
  // The nearest stretch ahead gives way to the stretches within it.
  const auto expandNearest = [scope, jumps] {
    const CSettledLists::Stretch& s = scope->lists->StretchAt(jumps->back());
    jumps->pop_back();
    for (uint32_t k = s.subsCount; k-- > 0;) jumps->push_back(scope->lists->SubOf(s, k));
  };
  CXmlNode* child = parent->firstChild;
  while (child) {
    if (jumps && jumps->size() > outerJumps) {
      const CSettledLists::Stretch* passed = nullptr;
      while (jumps->size() > outerJumps) {
        const uint32_t number = jumps->back();
        const CSettledLists::Stretch& s = scope->lists->StretchAt(number);
        if (child != s.first) break;
        if (!scope->Fits(s.content)) {
          expandNearest();
          continue;
        }
        jumps->pop_back();
        scope->Jumped(number, s);
        passed = &s;
        break;
      }
      if (passed) {
        child = passed->last->nextSibling;
        continue;
      }
    }
    CXmlNode* next = child->nextSibling;
    const CTokenRecord* r = child->record;
    const CTokenRecord::Shape shape = r ? r->GetShape() : CTokenRecord::Shape::kComment;
    if (shape == CTokenRecord::Shape::kComment) {
      // Comments stay with every row.
      if (scope) scope->Keep(child, 0, false);
    } else if (shape == CTokenRecord::Shape::kText) {
      if (keepText) {
        if (scope) scope->Keep(child, 0, true);
      } else {
        delete child;
      }
    } else if (const ElementMask bit = allowed(r)) {
      // An allowed element stays as it is; its own content is its row's business.
      if (scope) scope->Keep(child, bit, false);
    } else if (keepText) {
      // Unwrap: the content moves behind the element's end tag (its next
      // sibling), where this walk reaches it in turn. A tag without a next
      // sibling lets its content follow itself instead.
      CXmlNode* const first = child->firstChild;
      if (!first) {
        if (scope) scope->lists->NoteDeleting(child);
        delete child;
      } else if (!scope) {
        child->MoveChildrenAfter(next ? next : child);
        next = child->nextSibling;
        delete child;
      } else {
        // Content moved in right after the first node of a stretch ahead
        // would be jumped over unwalked: the stretch is walked instead, as
        // far as it begins there. (A stretch begins right after this tag
        // only when the tag has lost its end tag.)
        while (next && jumps->size() > outerJumps && next == scope->lists->StretchAt(jumps->back()).first)
          expandNearest();
        const uint32_t known = !next || !next->firstChild ? scope->lists->Find(child) : CSettledLists::kNone;
        if (known != CSettledLists::kNone) {
          jumps->push_back(known);
          parent = Unwrap(parent, child, next, *scope);
        } else {
          UnwrapInPlace(child, next, *scope);
        }
        if (!next) next = first;
      }
    } else {
      if (scope) scope->lists->NoteDeleting(child);
      delete child;
    }
    child = next;
  }
  if (jumps && jumps->size() > outerJumps) {
    // Every stretch lies ahead of the walk until it is jumped over, so none
    // is left at the end; should one be, the list is not known.
    scope->lost = true;
    jumps->resize(outerJumps);
  }
  return parent;
}

CXmlNode* RetainChildrenInMask(CXmlNode* parent, bool keepText, ElementMask allowed, SettledScope* scope) {
  return RetainChildrenWhere(
      parent, keepText,
      [allowed](const CTokenRecord* r) {
        return allowed & MaskOf(ElementNameOf(r->GetName(), r->GetNameLength()));
      },
      scope);
}

}  // namespace

void CXmlNode::RetainChildren(const char* contentList) {
  if (!contentList) return;
  const char* names = contentList + 1;
  RetainChildrenWhere(this, contentList[0] != 0, [names](const CTokenRecord* r) {
    return ElementMask{IsInNameList(r->GetName(), names)};
  });
}

void CXmlNode::RetainChildren(bool keepText, const CNameSet& children) {
  RetainChildrenWhere(this, keepText, [&children](const CTokenRecord* r) {
    return ElementMask{children.Contains(r->GetName())};
  });
}

}  // namespace cardloom::detail
