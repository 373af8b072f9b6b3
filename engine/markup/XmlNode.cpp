#include "XmlNode.h"

#include <cstring>
#include <new>

#include "BlockPool.h"
#include "SegmentedStack.h"
#include "TextUtil.h"
#include "Xmldevice.h"

namespace cardloom::detail {

static_assert(sizeof(CXmlNode) <= pool::kFixedBlock, "a node must fit a fixed block");

// --- Working variables ------------------------------------------------------------

CWorkingVariables::CWorkingVariables() {
  Reset();
  regions = new CRegionControl;
}

CWorkingVariables::~CWorkingVariables() {
  delete regions;
  delete[] title;
}

void CWorkingVariables::Reset() {
  cardCount = 0;
  formCount = 0;
  tableDepth = 0;
  delete[] title;
  title = nullptr;
}

void CWorkingVariables::SetTitle(const char* text) {
  char* copy = nullptr;
  if (text) {
    size_t n = std::strlen(text);
    copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
  }
  delete[] title;
  title = copy;
}

// --- Construction and destruction ------------------------------------------------------

CXmlNode::CXmlNode() : root(this) {}

CXmlNode::CXmlNode(const char* markup)
    : root(this),
      record(CTokenRecord::Create(markup, markup ? static_cast<unsigned>(std::strlen(markup)) : 0)) {}

// Leaves its list before freeing its children: an unlinked node may still
// name, as its parent, a node that has since moved into its own subtree.
CXmlNode::~CXmlNode() {
  if (parent) {
    if (parent->firstChild == this) parent->firstChild = nextSibling;
    parent->NoteRemoved(this);
  }
  if (prevSibling) prevSibling->nextSibling = nextSibling;
  if (nextSibling) nextSibling->prevSibling = prevSibling;
  if (firstChild) DeleteSubtree();  // most nodes freed one by one are leaves
  delete record;
  delete variables;
}

// Frees every descendant without recursing on depth, touching each node
// once: a node is freed before its children, which come next, while the
// siblings after it wait on a stack. The stack holds at most one entry per
// level, so it grows with the depth of the tree, never with the length of a
// sibling list. Each node is unlinked before it is freed, so that its
// destructor has nothing to relink (its parent may already be gone). With
// kLeaveArenaNodes, a node of the open arena only loses its record, and a
// record of that arena is only destroyed (it may hold blocks outside the
// arena): its own block, like the node's, goes back with the arena.
//
// Under an arena that owns whole trees, a subtree of its nodes is not
// visited at all: the arena's closing releases every block of it. The
// blocks are then not reused by the rest of the conversion, but the large
// subtrees a conversion deletes (most of a page whose content no card
// keeps) go late in its run, when little is made any more, and visiting
// them would read the whole tree from memory once more.
template <bool kLeaveArenaNodes>
void CXmlNode::FreeSubtree() {
  CXmlNode* n = firstChild;
  firstChild = nullptr;
  lastChild_ = nullptr;
  if (!n) return;
  if (const uint32_t whole = pool::OpenWholeTreeArenaTag(); whole && pool::FixedCarriesArenaTag(n, whole))
    return;
  const uint32_t arena = kLeaveArenaNodes ? pool::OpenArenaTag() : 0;
  CSegmentedStack<const CXmlNode*> waiting;
  while (n) {
    CXmlNode* const next = n->nextSibling;
    CXmlNode* const child = n->firstChild;
    if (kLeaveArenaNodes && pool::FixedCarriesArenaTag(n, arena)) {
      if (CTokenRecord* r = n->record) {
        if (r->CarriesArenaTag(arena)) {
          if (r->OwnsOutsideBlocks()) r->~CTokenRecord();
        } else
          delete r;
      }
      delete n->variables;
    } else {
      n->parent = nullptr;
      n->prevSibling = nullptr;
      n->nextSibling = nullptr;
      n->firstChild = nullptr;
      n->lastChild_ = nullptr;
      delete n;
    }
    if (child) {
      if (next) waiting.push_back(next);
      n = child;
    } else if (next) {
      n = next;
    } else if (!waiting.empty()) {
      n = const_cast<CXmlNode*>(waiting.back());
      waiting.pop_back();
    } else {
      n = nullptr;
    }
  }
}

void CXmlNode::DeleteSubtree() {
  FreeSubtree<false>();
}

void CXmlNode::ReleaseSubtree() {
  FreeSubtree<true>();
}

// --- Last-child cache --------------------------------------------------------------------

// Both are on the paths of every relinking operation: inline there.
inline CXmlNode* CXmlNode::CachedLastChild() const {
  CXmlNode* c = lastChild_;
  if (c && c->parent == this && !c->nextSibling && firstChild) return c;
  return nullptr;
}

inline void CXmlNode::NoteRemoved(CXmlNode* child) {
  if (lastChild_ != child) return;
  CXmlNode* prev = child->prevSibling;
  lastChild_ = (prev && prev->parent == this) ? prev : nullptr;
}

CXmlNode* CXmlNode::LastChild() const {
  if (!firstChild) return nullptr;
  if (CXmlNode* c = CachedLastChild()) return c;
  CXmlNode* c = firstChild;
  while (c->nextSibling) c = c->nextSibling;
  const_cast<CXmlNode*>(this)->lastChild_ = c;
  return c;
}

// --- Shape tests ----------------------------------------------------------------------------

namespace {

// The record tests of a node, null record included, from one measurement.
inline CTokenRecord::TagFacts FactsOf(const CXmlNode* n) {
  return n && n->record ? n->record->GetTagFacts() : CTokenRecord::TagFacts{};
}

// IsClosedBy once this node is known to be a start tag.
inline bool StartClosedBy(const CXmlNode* start, const CXmlNode* other) {
  return other && FactsOf(other).contentless && EqualsNoCase(start->GetName(), other->GetName());
}

// IsClosed with this node's facts known.
inline bool ClosedWith(const CXmlNode* n, const CTokenRecord::TagFacts& f) {
  // A tag that is not contentless is a start tag: an end tag is contentless.
  if (!f.tag || f.contentless) return true;
  return StartClosedBy(n, n->nextSibling);
}

}  // namespace

bool CXmlNode::IsClosedBy(const CXmlNode* other) const {
  return FactsOf(this).start && StartClosedBy(this, other);
}

bool CXmlNode::IsClosed() const {
  return ClosedWith(this, FactsOf(this));
}

bool CXmlNode::IsEndTagOf(const CXmlNode* start) const {
  if (!start) return false;
  const CTokenRecord::TagFacts startFacts = FactsOf(start);
  if (!startFacts.start || !FactsOf(this).contentless) return false;
  if (ClosedWith(start, startFacts) && start->nextSibling != this) return false;
  return EqualsNoCase(GetName(), start->GetName());
}

bool CXmlNode::IsStrayEndTag() const {
  return IsEndTag() && !IsEndTagOf(prevSibling);
}

// --- Linking ------------------------------------------------------------------------------------

void CXmlNode::Unlink() {
  UnlinkInline();
}

// The body of Unlink, inline in the linking operations that start with it.
inline void CXmlNode::UnlinkInline() {
  if (!parent) return;
  if (parent->firstChild == this) parent->firstChild = nextSibling;
  parent->NoteRemoved(this);
  if (prevSibling) prevSibling->nextSibling = nextSibling;
  if (nextSibling) nextSibling->prevSibling = prevSibling;
  prevSibling = nullptr;
  nextSibling = nullptr;
}

void CXmlNode::PrependChild(CXmlNode* node) {
  node->prevSibling = nullptr;
  node->nextSibling = firstChild;
  if (firstChild)
    firstChild->prevSibling = node;
  else
    lastChild_ = node;
  firstChild = node;
  node->parent = this;
  node->root = root;
}

void CXmlNode::AppendChild(CXmlNode* node) {
  if (firstChild == node) {
    // Moving the first child to the end: append it after the list that
    // follows it (appending a node to its own list position would loop).
    if (node->nextSibling) node->nextSibling->AppendSibling(node);
  } else if (firstChild) {
    firstChild->AppendSibling(node);
  } else {
    node->Unlink();
    firstChild = node;
    node->parent = this;
    lastChild_ = node;
  }
  node->root = root;
}

void CXmlNode::InsertBefore(CXmlNode* node) {
  if (prevSibling)
    prevSibling->InsertAfter(node);
  else if (parent)
    parent->PrependChild(node);
}

void CXmlNode::InsertAfter(CXmlNode* node) {
  if (node == this) return;
  node->UnlinkInline();
  node->parent = parent;
  node->prevSibling = this;
  node->nextSibling = nextSibling;
  if (nextSibling)
    nextSibling->prevSibling = node;
  else if (parent && parent->lastChild_ == this)
    parent->lastChild_ = node;
  nextSibling = node;
  node->root = root;
}

// The end of this node's sibling list is found by walking from this node,
// except that the parent's cached last child answers at once when this node
// is known to be in the parent's list (the cached node itself, or the first
// child), and that a node without a next sibling is that end itself. A walk
// that starts at the first child refreshes the cache.
void CXmlNode::AppendSibling(CXmlNode* node) {
  if (node == this) return;
  node->UnlinkInline();
  CXmlNode* last = nullptr;
  bool known = false;
  if (!nextSibling) {
    // This node ends its list (the tree builder's case): so does the new one.
    // Whether that list is the parent's own (an unlinked node still names
    // its old parent) the cache or the first child tells.
    last = this;
    known = parent && (parent->lastChild_ == this || parent->firstChild == this);
  } else if (parent) {
    CXmlNode* cached = parent->CachedLastChild();
    if (cached && (cached == this || parent->firstChild == this)) {
      last = cached;
      known = true;
    } else {
      known = parent->firstChild == this;
    }
  }
  if (!last) {
    last = this;
    while (last->nextSibling) last = last->nextSibling;
  }
  last->nextSibling = node;
  node->prevSibling = last;
  node->nextSibling = nullptr;
  node->parent = parent;
  node->root = root;
  if (known) parent->lastChild_ = node;
}

void CXmlNode::MoveChildrenAfter(CXmlNode* target) {
  Trace("Move Children After\r\n");
  // Without a target there is nowhere to put the children: they stay.
  if (!firstChild || !target) return;
  if (target->parent == this) {
    // Among the children themselves: moved one at a time.
    while (CXmlNode* child = firstChild) {
      target->InsertAfter(child);
      target = child;
    }
    return;
  }
  // The children keep their order, so the whole list is spliced in after
  // the target at once; only the parent and root of each child change. This
  // node keeps no children, so its last-child cache is simply dropped.
  CXmlNode* const first = firstChild;
  CXmlNode* const newParent = target->parent;
  CXmlNode* const newRoot = target->root;
  CXmlNode* last = first;
  for (CXmlNode* c = first; c; c = c->nextSibling) {
    c->parent = newParent;
    c->root = newRoot;
    last = c;
  }
  firstChild = nullptr;
  lastChild_ = nullptr;

  CXmlNode* const after = target->nextSibling;
  first->prevSibling = target;
  last->nextSibling = after;
  target->nextSibling = first;
  if (after)
    after->prevSibling = last;
  else if (newParent && newParent->lastChild_ == target)
    newParent->lastChild_ = last;
}

// --- Navigation -------------------------------------------------------------------------------------

CXmlNode* CXmlNode::NextNode() const {
  if (firstChild) return firstChild;
  if (nextSibling) return nextSibling;
  return parent ? parent->nextSibling : nullptr;
}

CXmlNode* CXmlNode::PreviousNode() const {
  if (!prevSibling) return parent;
  if (!prevSibling->firstChild) return prevSibling;
  return prevSibling->LastChild();
}

CXmlNode* CXmlNode::FirstNonBlankChild() const {
  for (CXmlNode* c = firstChild; c; c = c->nextSibling)
    if (!IsBlank(c->GetText())) return c;
  return nullptr;
}

CXmlNode* CXmlNode::LastNonBlankChild() const {
  for (CXmlNode* c = LastChild(); c; c = c->prevSibling)
    if (!IsBlank(c->GetText())) return c;
  return nullptr;
}

// --- Working variables of the root ----------------------------------------------------------------

CWorkingVariables* CXmlNode::GetVariables() {
  if (!variables) variables = new CWorkingVariables;
  if (!variables->registry) variables->registry = PinDeviceRegistry();
  if (!variables->device) {
    const CDeviceRegistry& reg = *variables->registry;
    variables->device = reg.defaultDevice ? reg.defaultDevice : reg.builtinDefault.get();
  }
  return variables;
}

}  // namespace cardloom::detail
