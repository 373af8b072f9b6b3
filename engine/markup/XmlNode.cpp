#include "XmlNode.h"

#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "BlockPool.h"
#include "TextUtil.h"
#include "Xmldevice.h"

static_assert(sizeof(CXmlNode) <= cardloom_pool::kFixedBlock, "a node must fit a fixed block");

namespace {

// The stack of an iterative walk, with its capacity kept per thread from one
// walk to the next: a deep tree's walks would otherwise grow a stack of its
// depth afresh every time, and the heap hands such memory back to the system
// in between, to be faulted in again. A walk started inside another one (on
// the same thread) gets a stack of its own.
class CWalkStack {
 public:
  CWalkStack() = default;
  ~CWalkStack() {
    if (!items_.capacity()) return;  // never used
    items_.clear();
    if (items_.capacity() > Spare().capacity()) items_.swap(Spare());
  }
  CWalkStack(const CWalkStack&) = delete;
  CWalkStack& operator=(const CWalkStack&) = delete;

  void Push(const CXmlNode* n) {
    if (!items_.capacity()) items_.swap(Spare());  // the first push takes the kept capacity
    items_.push_back(n);
  }
  const CXmlNode* Top() const { return items_.back(); }
  void Pop() { items_.pop_back(); }
  bool Empty() const { return items_.empty(); }

 private:
  static std::vector<const CXmlNode*>& Spare() {
    static thread_local std::vector<const CXmlNode*> spare;
    return spare;
  }
  std::vector<const CXmlNode*> items_;
};

}  // namespace

// --- Working variables ------------------------------------------------------------

CWorkingVariables::CWorkingVariables() {
  Reset();
  regions = new CPrePocessControl;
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
    : root(this), record(CXmlObject::Create(markup, markup ? static_cast<unsigned>(std::strlen(markup)) : 0)) {}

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
template <bool kLeaveArenaNodes>
void CXmlNode::FreeSubtree() {
  CXmlNode* n = firstChild;
  firstChild = nullptr;
  lastChild_ = nullptr;
  const uint32_t arena = kLeaveArenaNodes ? cardloom_pool::OpenArenaTag() : 0;
  CWalkStack waiting;
  while (n) {
    CXmlNode* const next = n->nextSibling;
    CXmlNode* const child = n->firstChild;
    if (kLeaveArenaNodes && cardloom_pool::FixedCarriesArenaTag(n, arena)) {
      if (CXmlObject* r = n->record) {
        if (cardloom_pool::CarriesArenaTag(r, arena)) {
          if (r->OwnsOutsideBlocks()) r->~CXmlObject();
        }
        else delete r;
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
      if (next) waiting.Push(next);
      n = child;
    } else if (next) {
      n = next;
    } else if (!waiting.Empty()) {
      n = const_cast<CXmlNode*>(waiting.Top());
      waiting.Pop();
    } else {
      n = nullptr;
    }
  }
}

void CXmlNode::DeleteSubtree() { FreeSubtree<false>(); }

void CXmlNode::ReleaseSubtree() { FreeSubtree<true>(); }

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
inline CXmlObject::TagFacts FactsOf(const CXmlNode* n) {
  return n && n->record ? n->record->GetTagFacts() : CXmlObject::TagFacts{};
}

// IsClosedBy once this node is known to be a start tag.
inline bool StartClosedBy(const CXmlNode* start, const CXmlNode* other) {
  return other && FactsOf(other).contentless && EqualsNoCase(start->GetName(), other->GetName());
}

// IsClosed with this node's facts known.
inline bool ClosedWith(const CXmlNode* n, const CXmlObject::TagFacts& f) {
  // A tag that is not contentless is a start tag: an end tag is contentless.
  if (!f.tag || f.contentless) return true;
  return StartClosedBy(n, n->nextSibling);
}

}  // namespace

bool CXmlNode::IsClosedBy(const CXmlNode* other) const {
  return FactsOf(this).start && StartClosedBy(this, other);
}

bool CXmlNode::IsClosed() const { return ClosedWith(this, FactsOf(this)); }

bool CXmlNode::IsEndTagOf(const CXmlNode* start) const {
  if (!start) return false;
  const CXmlObject::TagFacts startFacts = FactsOf(start);
  if (!startFacts.start || !FactsOf(this).contentless) return false;
  if (ClosedWith(start, startFacts) && start->nextSibling != this) return false;
  return EqualsNoCase(GetName(), start->GetName());
}

bool CXmlNode::IsStrayEndTag() const { return IsEndTag() && !IsEndTagOf(prevSibling); }

// --- Linking ------------------------------------------------------------------------------------

void CXmlNode::Unlink() { UnlinkInline(); }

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
  if (firstChild) firstChild->prevSibling = node;
  else lastChild_ = node;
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
  if (prevSibling) prevSibling->InsertAfter(node);
  else if (parent) parent->PrependChild(node);
}

void CXmlNode::InsertAfter(CXmlNode* node) {
  if (node == this) return;
  node->UnlinkInline();
  node->parent = parent;
  node->prevSibling = this;
  node->nextSibling = nextSibling;
  if (nextSibling) nextSibling->prevSibling = node;
  else if (parent && parent->lastChild_ == this) parent->lastChild_ = node;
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
  if (!firstChild) return;
  if (!target || target->parent == this) {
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
  if (after) after->prevSibling = last;
  else if (newParent && newParent->lastChild_ == target) newParent->lastChild_ = last;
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

// --- Serialiser -----------------------------------------------------------------------------------------

namespace {

// Visits `start` and then its subtree in document order, telling the visitor
// whether each node's parent is the document root (a node without a record).
// Iterative: the ancestors whose child lists are being walked sit on a stack.
template <class Visitor>
void WalkSubtree(const CXmlNode* start, Visitor&& visit) {
  visit(start, !start->parent || !start->parent->record);
  const CXmlNode* cur = start->firstChild;
  if (!cur) return;
  CWalkStack ancestors;
  ancestors.Push(start);
  for (;;) {
    visit(cur, ancestors.Top()->record == nullptr);
    if (cur->firstChild) {
      ancestors.Push(cur);
      cur = cur->firstChild;
      continue;
    }
    while (!cur->nextSibling) {
      cur = ancestors.Top();
      ancestors.Pop();
      if (ancestors.Empty()) return;
    }
    cur = cur->nextSibling;
  }
}

inline bool IsDeclarationOrInstruction(const char* text) {
  return text && text[0] && (text[1] == '!' || text[1] == '?');
}

// Whether the write pass writes the record itself: everything but a tag
// whose name was set to the empty string (such a tag is transparent).
inline bool IsWritten(const CXmlObject& r) {
  return !r.name || r.name[0] || IsDeclarationOrInstruction(r.text);
}

}  // namespace

int64_t CXmlNode::GetTextSize64(const char* lineBreakList) const {
  int64_t size = 0;
  WalkSubtree(this, [&size](const CXmlNode* n, bool parentIsRoot) {
    const CXmlObject* r = n->record;
    if (!r || !IsWritten(*r)) return;
    size_t len = r->GetTextLength();
    size += r->GetTextSize(len);
    if (r->IsTag()) size += parentIsRoot ? 2 : 4;
  });
  return size;
}

int32_t CXmlNode::GetTextSize(const char* lineBreakList) const {
  int64_t size = GetTextSize64(lineBreakList);
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

namespace {

// The line-break list as the write pass asks it, prepared once per write:
// the name set, and in front of it a 64-bit filter keyed on a name's length
// and first letter, which turns most names away (a, b, anchor, option...)
// without hashing them. The record knows its name's length, so the filter
// reads one byte of the name.
class CLineBreaks {
 public:
  explicit CLineBreaks(const char* list) : names_(list) {
    if (!list) return;
    for (const char* n = list; *n; n += std::strlen(n) + 1) filter_ |= Bit(std::strlen(n), *n);
  }
  bool Contains(const CXmlObject& r) const {
    const char* name = r.name;
    return name && (filter_ & Bit(r.GetNameLength(), *name)) && names_.Contains(name);
  }

 private:
  static uint64_t Bit(size_t length, char first) {
    const unsigned c = static_cast<unsigned char>(first) | 0x20u;  // letter case folded
    return uint64_t{1} << ((length * 7 + c) & 63);
  }
  CNameSet names_;
  uint64_t filter_ = 0;
};

// A buffer the caller sized for the whole text (GetTextSize64 bounds it),
// so the write pass asks it for no room.
class CSizedOutput {
 public:
  static constexpr bool kAsksForRoom = false;
  explicit CSizedOutput(char* at) : at_(at) {}
  char* Room(size_t) const { return at_; }
  void Wrote(char* end) { at_ = end; }

 private:
  char* at_;
};

// The deck as it is written in one walk: a list of chunks, each one twice
// the size of the one before up to a cap, or as large as a record that
// needs more. Measuring the deck first would cost a second walk over the
// whole tree, which takes longer than copying the written bytes once into
// the string, allocated at its exact size.
//
// The deck is written while the whole tree is held, and that is when a
// conversion's memory peaks: the chunks and the string must not be held in
// full together. So the chunks are mapped from the system, not taken from
// the heap, and each one goes back to the system as soon as it is copied,
// while the string's pages are touched only as the copy reaches them: at
// any moment the deck is held about once, plus one chunk.
class CChunkedOutput {
 public:
  static constexpr bool kAsksForRoom = true;
  CChunkedOutput() = default;
  ~CChunkedOutput() {
    for (Chunk& c : chunks_) Unmap(c);
  }
  CChunkedOutput(const CChunkedOutput&) = delete;
  CChunkedOutput& operator=(const CChunkedOutput&) = delete;

  // At least `n` bytes to write at the returned position.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) Grow(n);
    return at_;
  }
  void Wrote(char* end) { at_ = end; }

  // The text written so far becomes the whole content of `out`.
  void MoveTo(std::string& out) {
    CloseChunk();
    size_t size = 0;
    for (const Chunk& c : chunks_) size += c.used;
    std::string text;
    text.reserve(size);
    for (Chunk& c : chunks_) {
      text.append(c.bytes, c.used);
      Unmap(c);
    }
    chunks_.clear();
    at_ = end_ = nullptr;
    out.swap(text);
  }

 private:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kFirstChunk = 4 * kPage;
  static constexpr size_t kLargestChunk = 32 * kPage;

  struct Chunk {
    char* bytes;
    size_t size;
    size_t used;
  };
  std::vector<Chunk> chunks_;  // the last one is being written
  char* at_ = nullptr;
  char* end_ = nullptr;
  size_t nextSize_ = kFirstChunk;

  static void Unmap(Chunk& c) {
    if (c.bytes) munmap(c.bytes, c.size);
    c.bytes = nullptr;
  }
  void CloseChunk() {
    if (!chunks_.empty()) chunks_.back().used = static_cast<size_t>(at_ - chunks_.back().bytes);
  }
  void Grow(size_t n) {
    CloseChunk();
    const size_t size = n > nextSize_ ? (n + kPage - 1) / kPage * kPage : nextSize_;
    if (nextSize_ < kLargestChunk) nextSize_ *= 2;
    chunks_.reserve(chunks_.size() + 1);
    void* bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) throw std::bad_alloc();
    chunks_.push_back({static_cast<char*>(bytes), size, 0});
    at_ = static_cast<char*>(bytes);
    end_ = at_ + size;
  }
};

// Writes one record at `p` (and a NUL after it); returns the position of the NUL.
inline char* WriteRecord(char* p, const CXmlObject& r, size_t len, bool before, bool after) {
  if (before) {
    *p++ = '\r';
    *p++ = '\n';
  }
  p = r.WriteToEnd(p, len);
  if (after) {
    *p++ = '\r';
    *p++ = '\n';
    *p = 0;
  }
  return p;
}

// The write pass. A tag named in the line-break list (and a declaration or
// processing instruction) stands on a line of its own: a line end goes
// before it unless the text so far ends one (or nothing was written, or its
// parent is the root), and one after it. Each record is written whole into
// the room the output gives it: its exact size for a tag rebuilt with
// attributes, a bound for the others (a rebuilt tag without attributes may
// carry a name longer than its text's), two line ends and the NUL.
template <class Output>
void SerialiseSubtree(const CXmlNode* start, const CLineBreaks& lineBreaks, Output& out) {
  char last = '\n';  // the last byte written; nothing written counts as a line end
  // Inlined into the walk: it runs once per node of the deck.
  WalkSubtree(start, [&out, &lineBreaks, &last](const CXmlNode* n, bool parentIsRoot) __attribute__((always_inline)) {
    const CXmlObject* r = n->record;
    if (!r || !IsWritten(*r)) return;
    const size_t len = r->GetTextLength();
    const bool tag = r->IsTag();
    const bool ownLine = tag && (IsDeclarationOrInstruction(r->text) || lineBreaks.Contains(*r));
    size_t room = 0;
    if constexpr (Output::kAsksForRoom) {
      room = len;
      if (tag) room = r->attributeCount ? static_cast<size_t>(r->GetTextSize(len)) : len + r->GetNameLength() + 3;
      room += 5;
    }
    char* const from = out.Room(room);
    char* const end = WriteRecord(from, *r, len, ownLine && !parentIsRoot && last != '\n', ownLine);
    out.Wrote(end);
    if (end > from) last = end[-1];
  });
}

}  // namespace

char* CXmlNode::WriteText(char* out, const char* lineBreakList) const {
  *out = 0;
  CSizedOutput sized(out);
  SerialiseSubtree(this, CLineBreaks(lineBreakList), sized);
  return out;
}

void CXmlNode::WriteText(std::string& out, const char* lineBreakList) const {
  CChunkedOutput chunks;
  SerialiseSubtree(this, CLineBreaks(lineBreakList), chunks);
  chunks.MoveTo(out);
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
