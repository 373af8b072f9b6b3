// The XHTML clean-up pass: lower-case names, void elements in empty form,
// every open element closed, stray end tags and blank style elements gone.
#include "XhtmlPrepare.h"

#include <cstring>
#include <vector>

#include "ElementNames.h"
#include "SegmentedStack.h"
#include "TextUtil.h"
#include "TreeBuilder.h"
#include "Xmldevice.h"

namespace cardloom::detail {

namespace {

// The root's working variables with a device selected, then reset.
void ResetRootVariables(CXmlNode* root) {
  CWorkingVariables* vars = root->GetVariables();
  if (!vars->registry) vars->registry = PinDeviceRegistry();
  if (!vars->device) vars->device = vars->registry->FindDeviceByUserAgent(nullptr);
  vars->Reset();
}

inline bool SameName(const CXmlNode* a, const CXmlNode* b) {
  return EqualsNoCase(a->record->name, b->record->name);
}

// How an end tag's name compares with that of the start tag before it,
// whose name is in lower case already: the same bytes (so the end tag's is
// in lower case too), the same but for the letter case, or different.
enum class EndName : unsigned char { kOther, kSame, kOtherCase };

// Whether the `n` bytes at `a` and `b` are the same. Names are a few bytes
// long: compared in place, without a call.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

inline EndName CompareEndName(const CTokenRecord& start, const CTokenRecord& end) {
  if (!start.name || !end.name) return EndName::kOther;
  const size_t n = start.GetNameLength();
  if (end.GetNameLength() != n) return EndName::kOther;
  if (SameBytes(start.name, end.name, n)) return EndName::kSame;
  return EqualsNoCase(start.name, end.name) ? EndName::kOtherCase : EndName::kOther;
}

// The end tag right after the start tag `node`, as CompareEndName has it;
// kOther when the next node is no end tag. The builder takes an
// empty-element tag of the same name to close an open start tag
// ("<p><p/>"); counted as closing here it would leave the start tag without
// an end tag in the written deck, so only a real end tag closes.
inline EndName EndTagAfter(const CXmlNode* node) {
  const CXmlNode* next = node->nextSibling;
  if (!next || ClassifyToken(next->record) != TokenKind::kEndTag) return EndName::kOther;
  return CompareEndName(*node->record, *next->record);
}

// Lower-cases the attribute names. Each attribute block is "name NUL value
// NUL": lower-casing the block as a string touches the name only. Names are
// short and most tags carry a few: the bytes are folded in place, without a
// call per name.
inline void LowerCaseAttributeNames(CTokenRecord* r) {
  for (int32_t i = 0; i < r->attributeCount; ++i)
    for (char* p = r->attributes[i]; *p; ++p)
      if (static_cast<unsigned char>(*p - 'A') < 26u) *p = static_cast<char>(*p + ('a' - 'A'));
}

// The clean-up of one tag node of the given kind and element, all but the
// closing of a start tag (CloseStartTag): names in lower case, and a void
// element emptied. Gives the node's kind afterwards (a void element's start
// tag turns contentless, and contentless tags are closed already).
inline TokenKind CleanUpTag(CXmlNode* node, TokenKind kind, ElementClass element) {
  CTokenRecord* r = node->record;
  // A name the classification read whole and found in lower case needs no
  // lower-casing pass.
  if (!element.lowerCase || !element.readWhole) LowerCaseInPlace(r->name);
  LowerCaseAttributeNames(r);
  // A void element is made empty before the closing test, so it never gets
  // an end tag of its own.
  if (kind == TokenKind::kStartTag && InMask(kVoidElements, element.name)) {
    node->ConvertToEmptyElement();
    return TokenKind::kContentlessStart;
  }
  return kind;
}

// The rest of the clean-up of a start tag that keeps its kind: gives it an end
// tag right after it unless one follows already, and tells how the name of
// that end tag compares with its own.
inline EndName CloseStartTag(CXmlNode* node) {
  EndName end = EndTagAfter(node);
  if (end == EndName::kOther) {
    node->InsertAfter(new CXmlNode(node->record->MakeEndTag()));
    end = CompareEndName(*node->record, *node->nextSibling->record);
  }
  return end;
}

// The whole clean-up of one tag node.
inline TokenKind PrepareTag(CXmlNode* node, TokenKind kind, ElementClass element) {
  kind = CleanUpTag(node, kind, element);
  if (kind == TokenKind::kStartTag) CloseStartTag(node);
  return kind;
}

// A start tag holding nothing but blank text (IsBlankElement, kind known).
bool HoldsOnlyBlankText(const CXmlNode* node) {
  for (const CXmlNode* child = node->firstChild; child; child = child->nextSibling) {
    // Tags and comments begin with "<" and are never blank.
    const char* t = child->record ? child->record->text : nullptr;
    if (!t || !IsBlank(t)) return false;
  }
  return true;
}

// Whether RemoveEmptyStyleTags deletes the node, and does so, for a node of
// the given kind and element. An end tag goes when it closes nothing; also
// when it belongs to a void element, and when it directly follows an
// empty-element tag: such an end tag counts as closing the empty element,
// but kept behind it ("<br/></br>", "<p/></p>") it would leave the deck
// ill-formed.
inline bool RemoveIfEmptyOrStray(CXmlNode* node, TokenKind kind, ElementName element) {
  if (kind == TokenKind::kEndTag) {
    // An end tag is not stray exactly when its previous sibling is a start
    // tag of its name (IsStrayEndTag); of those, only a start tag that can
    // have content keeps it.
    const CXmlNode* before = node->prevSibling;
    const bool keep = !InMask(kVoidElements, element) && before &&
                      ClassifyToken(before->record) == TokenKind::kStartTag && SameName(before, node);
    if (!keep) {
      delete node;
      return true;
    }
    return false;
  }
  if (kind == TokenKind::kStartTag && InMask(kStyleElements, element) && HoldsOnlyBlankText(node)) {
    CXmlNode* end = node->nextSibling;
    if (end && ClassifyToken(end->record) == TokenKind::kEndTag && SameName(node, end)) delete end;
    delete node;
    return true;
  }
  return false;
}

bool RemoveIfEmptyOrStray(CXmlNode* node) {
  const CTokenRecord* r = node->record;
  if (!r) return false;
  return RemoveIfEmptyOrStray(node, ClassifyToken(r), ElementNameOf(r->name));
}

inline bool IsTagKind(TokenKind kind) {
  return kind == TokenKind::kStartTag || kind == TokenKind::kContentlessStart || kind == TokenKind::kEndTag;
}

// The whole pass below the root in one walk: each node is cleaned up when
// the walk enters it (pre-order, as PrepareXhtml on a node cleans up) and
// decided on when it leaves it (post-order, children before parents, as
// RemoveEmptyStyleTags decides), so a node is classified once for both. The
// clean-up of a node reads only the node and its next sibling, which no
// decision has touched yet; a decision reads the node's previous sibling and
// children, all cleaned up and decided by then, and the next sibling only as
// the end tag of a style element. Deciding siblings in document order removes the
// same nodes as RemoveEmptyStyleTags' order (later children first, then the
// first): the only decision a sibling's removal can change is whether an end
// tag follows its start tag, and an end tag that loses its start tag is
// stray in either order.
//
// A start tag with content is closed (CloseStartTag) when the walk leaves
// it, just before it is decided, rather than when it enters it: its content
// adds, moves and deletes nodes inside the element only, so the start
// tag's next sibling is the same at either moment. On a tree larger than the
// caches the difference counts: the end tag lies in memory right behind the
// content, where the walk's read-ahead has brought it by the time the walk
// leaves the content, while on entering it would be waited for twice (node,
// then record) for every element whose content fills more than a few KiB.
//
// A start tag that stays learns, when it is closed, that its own end tag
// follows it, and nothing its content does moves that end tag away: so the
// node the walk meets right after deciding such a start tag is that end tag,
// already known to stay, of the start tag's element, and in lower case
// unless only the letter case set the names apart. It is cleaned up and
// decided without being classified again.
void PrepareAndRemove(CXmlNode* root) {
  struct Open {
    CXmlNode* node;
    TokenKind kind;
    ElementName element;
  };
  CSegmentedStack<Open> open;          // the nodes whose children the walk is in
  const CXmlNode* knownEnd = nullptr;  // the end tag the walk meets next, known to stay
  bool knownEndInLowerCase = false;
  CXmlNode* node = root->firstChild;
  while (node) {
    CTokenRecord* const r = node->record;
    node->ReadAhead();  // the first walk over the tree after the parse
    const bool known = node == knownEnd && !node->firstChild;
    knownEnd = nullptr;
    TokenKind kind;
    ElementClass element;
    EndName endName = EndName::kOther;
    if (known) {
      kind = TokenKind::kEndTag;
      if (!knownEndInLowerCase) LowerCaseInPlace(r->name);
      LowerCaseAttributeNames(r);
    } else {
      kind = ClassifyToken(r);
      if (IsTagKind(kind)) {
        element = ClassifyElementName(r->name);
        kind = CleanUpTag(node, kind, element);
      }
      if (node->firstChild) {
        open.push_back({node, kind, element.name});
        node = node->firstChild;
        continue;
      }
      if (kind == TokenKind::kStartTag) endName = CloseStartTag(node);
    }
    // A leaf is decided where it is met; then each parent whose last child
    // this was. The next node is read after the decision, which may have
    // deleted the node and its end tag.
    bool decided = known;  // a known end tag stays
    for (;;) {
      CXmlNode* before = node->prevSibling;
      CXmlNode* parent = node->parent;
      const bool removed = !decided && IsTagKind(kind) && RemoveIfEmptyOrStray(node, kind, element.name);
      decided = false;
      CXmlNode* next = !removed ? node->nextSibling : before ? before->nextSibling : parent->firstChild;
      if (!removed && kind == TokenKind::kStartTag && endName != EndName::kOther) {
        knownEnd = next;
        knownEndInLowerCase = endName == EndName::kSame;
      }
      if (next) {
        node = next;
        break;
      }
      if (open.empty()) return;
      node = open.back().node;
      kind = open.back().kind;
      element.name = open.back().element;
      open.pop_back();
      endName = kind == TokenKind::kStartTag ? CloseStartTag(node) : EndName::kOther;
    }
  }
}

}  // namespace

bool IsVoidElementName(const char* name) {
  return InMask(kVoidElements, ElementNameOf(name));
}

bool IsStyleElementName(const char* name) {
  return InMask(kStyleElements, ElementNameOf(name));
}

void CXmlNode::ConvertToEmptyElement() {
  record->MakeEmpty();
  MoveChildrenAfter(this);
}

bool CXmlNode::IsBlankElement() const {
  return ClassifyToken(record) == TokenKind::kStartTag && HoldsOnlyBlankText(this);
}

void CXmlNode::PrepareXhtml() {
  const bool isRoot = !record && !parent;
  if (isRoot) {
    ResetRootVariables(this);
    PrepareAndRemove(this);
    variables->Reset();
    return;
  }

  // Pre-order over this node, its subtree and (as the pass is defined on a
  // node) its later siblings with their subtrees. A node's first child and
  // next sibling are read after the node itself was handled, so content moved
  // out of a void element and inserted end tags are visited in turn.
  CXmlNode* const stop = parent;
  CXmlNode* node = this;
  while (node) {
    const TokenKind kind = ClassifyToken(node->record);
    if (IsTagKind(kind)) PrepareTag(node, kind, ClassifyElementName(node->record->name));
    if (node->firstChild) {
      node = node->firstChild;
      continue;
    }
    while (node && node != stop && !node->nextSibling) node = node->parent;
    node = (node && node != stop) ? node->nextSibling : nullptr;
  }
}

void CXmlNode::RemoveEmptyStyleTags() {
  // Post-order without recursion. For each node: every child but the first
  // in sibling order, then the first child, then the node itself. `anchor` is
  // the last later child of the walk that is still in place; the next child
  // to visit is always the anchor's next sibling, so a child deleted together
  // with its end tag never makes the walk skip or revisit anything. Only
  // nodes with children take a frame: a leaf is decided where it is met.
  if (!firstChild) {
    RemoveIfEmptyOrStray(this);
    return;
  }
  enum Stage : unsigned char { kLater, kFirst };
  struct Frame {
    CXmlNode* node;
    CXmlNode* anchor;
    Stage stage;
  };
  CSegmentedStack<Frame> stack;
  stack.push_back({this, firstChild, kLater});

  while (!stack.empty()) {
    Frame& f = stack.back();
    CXmlNode* child = nullptr;
    if (f.stage == kLater) {
      child = f.anchor->nextSibling;
      if (!child) {
        f.stage = kFirst;
        // Later children only ever delete themselves and what follows them,
        // so the first child is still there.
        child = f.node->firstChild;
      }
    }
    if (!child) {
      // The first child is done: the node itself.
      CXmlNode* node = f.node;
      stack.pop_back();
      const bool removed = RemoveIfEmptyOrStray(node);
      if (!stack.empty() && stack.back().stage == kLater && !removed) stack.back().anchor = node;
      continue;
    }
    if (child->firstChild) {
      stack.push_back({child, child->firstChild, kLater});
      continue;
    }
    const bool removed = RemoveIfEmptyOrStray(child);
    if (f.stage == kLater) {
      if (!removed) f.anchor = child;
    } else {
      // The first child is decided: the node itself.
      CXmlNode* node = f.node;
      stack.pop_back();
      const bool nodeRemoved = RemoveIfEmptyOrStray(node);
      if (!stack.empty() && stack.back().stage == kLater && !nodeRemoved) stack.back().anchor = node;
    }
  }
}

}  // namespace cardloom::detail
