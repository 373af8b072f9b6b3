// The WML 1.1 content model as data: for every WML element, which children
// and which attributes it may keep.
//
// A ContentList is a byte string: byte 0 is the text flag (1: text stays and
// unlisted child elements are unwrapped, their content moving up; 0: text is
// removed and unlisted child elements go with all their content), then the
// allowed child element names, each ended by a NUL, closed by an empty name.
// An AttributeList is a name list: names ended by NUL, closed by an empty
// name. Names match ignoring letter case.
//
// CXmlNode::ApplyContentModel(content, attributes) enforces a row on a node
// and CXmlNode::RetainChildren(content) filters the children alone; both are
// declared with CXmlNode and defined in ContentModel.cpp:
//  - ApplyContentModel on a start tag (an empty-element tag included) works
//    on that node; on an end tag it clears the end tag's own attributes and
//    works on its previous sibling, the matching start tag. It runs
//    RetainChildren, then RetainAttributes with the attribute list (a null
//    attribute list leaves the attributes alone), and gives back the start
//    tag it worked on.
//  - RetainChildren keeps comments always, text by the flag, listed tags
//    untouched; an unlisted tag is unwrapped (flag 1: its children move to
//    follow its next sibling, its end tag, where the same walk reaches them)
//    or removed with its content (flag 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cardloom::detail {

using ContentList = const char*;
using AttributeList = const char*;

// One row of the table: what an element may contain and carry.
struct ContentModelRow {
  ContentList content;
  AttributeList attributes;  // null: the attributes are left alone
};

// Rows with two uses are split by the moment they are applied.
extern const ContentModelRow& kWmlDeckRow;   // wml, at deck assembly
extern const ContentModelRow& kWmlMainRow;   // wml (html), at its end tag in the main pass
extern const ContentModelRow& kCardMainRow;  // card (body), at its end tag in the main pass
extern const ContentModelRow& kCardDeckRow;  // card, at deck assembly

extern const ContentModelRow& kDoRow;
extern const ContentModelRow& kOnEventRow;
extern const ContentModelRow& kHeadRow;
extern const ContentModelRow& kTemplateRow;
extern const ContentModelRow& kAccessRow;
extern const ContentModelRow& kMetaRow;
extern const ContentModelRow& kGoRow;
extern const ContentModelRow& kPrevRow;
extern const ContentModelRow& kRefreshRow;
extern const ContentModelRow& kNoopRow;
extern const ContentModelRow& kPostfieldRow;
extern const ContentModelRow& kSetvarRow;
extern const ContentModelRow& kSelectRow;
extern const ContentModelRow& kOptgroupRow;
extern const ContentModelRow& kOptionRow;
extern const ContentModelRow& kInputRow;
extern const ContentModelRow& kFieldsetRow;
extern const ContentModelRow& kTimerRow;
extern const ContentModelRow& kImgRow;
extern const ContentModelRow& kAnchorRow;
extern const ContentModelRow& kARow;
extern const ContentModelRow& kTableRow;
extern const ContentModelRow& kTrRow;
extern const ContentModelRow& kTdRow;
extern const ContentModelRow& kEmphasisRow;  // em, strong, b, i, u, big, small
extern const ContentModelRow& kPRow;
extern const ContentModelRow& kBrRow;
extern const ContentModelRow& kTitleRow;     // children only (attributes null)
extern const ContentModelRow& kTextareaRow;  // children only (attributes null)

// The row named after an element (letter case ignored), or null when the
// table has none. wml and card give their main-pass rows; em, strong, b, i,
// u, big and small give the emphasis row.
const ContentModelRow* FindContentModelRow(const char* elementName);

// Whether RetainAttributes with the row's list keeps an attribute of that
// name (letter case ignored); every name stays with a row that leaves the
// attributes alone.
bool RowKeepsAttribute(const ContentModelRow& row, const char* attrName);

class CXmlNode;

// node->ApplyContentModel with the row's two lists.
CXmlNode* ApplyContentModelRow(CXmlNode* node, const ContentModelRow& row);

// Lists of children that a row's filter left, each known by the node that
// holds it, with what they hold: texts or not, and which elements (as a set
// of ElementName bits); the rest are comments. A list is also known by the
// stretches in it that were moved up whole from lists settled before, each
// known the same way, stretches within it included. A row that would unwrap
// some nodes of a list then walks those alone, and jumps over every stretch
// it lets through unchanged. A stretch stays as it was for as long as a list
// known to hold it is known: a filter changes no stretch it jumps over, and
// the list whose stretches it walks into is the one it unwraps and deletes.
// The owner keeps the table true: it forgets a list as soon as anything may
// have changed it (Clear forgets them all). Nodes are compared by address: a
// node deleted is forgotten (NoteDeleting), and a table that may still name
// a deleted node (MayNameDeleted) must be cleared before a new node is made.
class CSettledLists {
 public:
  struct Content {
    uint64_t elements = 0;
    bool text = false;
  };
  // A run of nodes side by side, from `first` to `last`, with what it holds
  // and the stretches within it (by number, see StretchAt and SubOf).
  struct Stretch {
    const CXmlNode* first = nullptr;
    const CXmlNode* last = nullptr;
    Content content;
    uint32_t subsBegin = 0;
    uint32_t subsCount = 0;
  };
  static constexpr uint32_t kNone = UINT32_MAX;

  // The number of the stretch that is the whole list of `node`, or kNone
  // when the table does not know it.
  uint32_t Find(const CXmlNode* node) const;
  const Stretch& StretchAt(uint32_t number) const { return stretches_[number]; }
  // The number of the stretch within `s` at `index` (below s.subsCount), in
  // the order of the list.
  uint32_t SubOf(const Stretch& s, uint32_t index) const { return subs_[s.subsBegin + index]; }

  // A filter notes the stretches it jumps over, in the order of the list,
  // from the subsBegin it read from NextSub; then the list it left, whose
  // `subsCount` counts them.
  uint32_t NextSub() const { return static_cast<uint32_t>(subs_.size()); }
  void AddSub(uint32_t number) { subs_.push_back(number); }
  void Note(const CXmlNode* node, const Stretch& whole);
  // Forgets the list of `node`, which is about to be deleted with its
  // subtree.
  void NoteDeleting(const CXmlNode* node);
  // Whether a node deleted since the last Clear may still be named.
  bool MayNameDeleted() const { return deletedSubtree_; }
  // Forgets every list, in constant time.
  void Clear() {
    deletedSubtree_ = false;
    if (++epoch_ == 0) {  // wrapped: stale slots could look current again
      slots_.assign(slots_.size(), Slot{});
      epoch_ = 1;
    }
    used_ = 0;
    stretches_.clear();
    subs_.clear();
  }
  // Called before a filter: starts afresh when the stretches noted since
  // the last start fill more memory than the table is worth.
  void Bound() {
    if (stretches_.size() > kMaxStretches || subs_.size() > kMaxStretches) Clear();
  }
  // The stretches a filter has ahead of it, the nearest last: kept here so
  // that filters reuse one buffer. Empty between filters.
  std::vector<uint32_t>& PendingJumps() { return jumps_; }

 private:
  struct Slot {
    const CXmlNode* node = nullptr;
    uint32_t stretch = 0;  // the number of its whole list
    uint32_t epoch = 0;    // the slot is empty unless this is the table's
    bool known = false;    // false: forgotten, the slot stays taken
  };
  static constexpr size_t kMaxLists = 1024;                 // known at once, before the table starts afresh
  static constexpr size_t kMaxStretches = size_t{1} << 20;  // noted, before it starts afresh

  size_t SlotOf(const CXmlNode* node) const;
  size_t IndexFor(const CXmlNode* node) const;
  // Names stretch `stretch` as the list of `node`, in its slot or a free one.
  void Place(const CXmlNode* node, uint32_t stretch);
  bool Grow();

  std::vector<Slot> slots_;  // open addressing, a power of two long
  uint32_t epoch_ = 1;
  size_t used_ = 0;  // slots taken in this epoch, forgotten ones included
  bool deletedSubtree_ = false;
  std::vector<Stretch> stretches_;  // every stretch noted since the table started afresh
  std::vector<uint32_t> subs_;      // the stretches within them, run after run
  std::vector<uint32_t> jumps_;
};

// ApplyContentModelRow for a walk that unwraps elements nested in their
// kind, such as a paragraph in a paragraph, where each level's content would
// otherwise move up, and be filtered again, once per level above it.
//
// An unwrapped child whose list `settled` knows to hold nothing this row
// removes or unwraps is not filtered again, nor any settled stretch within a
// list that does not pass as a whole. And when `mayExchange` holds, `node`
// is the end tag of its previous sibling's element and the list of an
// unwrapped child that the table knows is the longer, the child's node takes
// the place of the start tag, with its record, in place of the list moving:
// the start tag given back is then another node, and the node that was there
// is deleted, so the caller may hold no other pointer to it. The lists this
// call moves or deletes are forgotten, and the list it leaves is noted when
// `node` is an end tag.
CXmlNode* ApplyContentModelRow(CXmlNode* node, const ContentModelRow& row, CSettledLists& settled,
                               bool mayExchange);

}  // namespace cardloom::detail
