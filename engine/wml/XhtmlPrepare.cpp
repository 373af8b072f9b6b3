// The XHTML clean-up pass: lower-case names, void elements in empty form,
// every open element closed, stray end tags and blank style elements gone.
#include "XhtmlPrepare.h"

#include <cstring>
#include <vector>

#include "TextUtil.h"
#include "XmlParser.h"
#include "Xmldevice.h"

namespace {

inline bool Is(const char* name, size_t length, const char* lowerName) {
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lowerName[i]) return false;
  }
  return true;
}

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

// Whether the start tag is already followed by its own end tag. The builder
// takes an empty-element tag of the same name to close an open start tag
// ("<p><p/>"); counted as closing here it would leave the start tag without
// an end tag in the written deck, so only a real end tag closes.
bool IsFollowedByEndTag(const CXmlNode* node) {
  const CXmlNode* next = node->nextSibling;
  return next && ClassifyToken(next->record) == TokenKind::kEndTag && SameName(node, next);
}

// Step 2 of the pass for one tag node of the given kind.
void PrepareTag(CXmlNode* node, TokenKind kind) {
  CXmlObject* r = node->record;
  LowerCaseInPlace(r->name);
  // Each attribute block is "name NUL value NUL": lower-casing the block as a
  // string touches the name only.
  for (int32_t i = 0; i < r->attributeCount; ++i) LowerCaseInPlace(r->attributes[i]);
  if (kind != TokenKind::kStartTag) return;  // contentless tags are closed
  // A void element is made empty before the closing test, so it never gets
  // an end tag of its own.
  if (IsVoidElementName(r->name)) {
    node->ConvertToEmptyElement();
    return;
  }
  if (!IsFollowedByEndTag(node)) node->InsertAfter(new CXmlNode(r->MakeEndTag()));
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

// Whether RemoveEmptyStyleTags deletes the node, and does so. An end tag goes
// when it closes nothing; also when it belongs to a void element, and when it
// directly follows an empty-element tag: such an end tag counts as closing the
// empty element, but kept behind it ("<br/></br>", "<p/></p>") it would
// leave the deck ill-formed.
bool RemoveIfEmptyOrStray(CXmlNode* node) {
  const CXmlObject* r = node->record;
  if (!r) return false;
  const TokenKind kind = ClassifyToken(r);
  if (kind == TokenKind::kEndTag) {
    // An end tag is not stray exactly when its previous sibling is a start
    // tag of its name (IsStrayEndTag); of those, only a start tag that can
    // have content keeps it.
    const CXmlNode* before = node->prevSibling;
    const bool keep = before && ClassifyToken(before->record) == TokenKind::kStartTag &&
                      SameName(before, node) && !IsVoidElementName(r->name);
    if (!keep) {
      delete node;
      return true;
    }
    return false;
  }
  if (kind == TokenKind::kStartTag && IsStyleElementName(r->name) && HoldsOnlyBlankText(node)) {
    CXmlNode* end = node->nextSibling;
    if (end && ClassifyToken(end->record) == TokenKind::kEndTag && SameName(node, end)) delete end;
    delete node;
    return true;
  }
  return false;
}

}  // namespace

bool IsVoidElementName(const char* name) {
  if (!name) return false;
  const size_t n = std::strlen(name);
  switch (n) {
    case 2: return Is(name, n, "hr") || Is(name, n, "br");
    case 3: return Is(name, n, "wbr") || Is(name, n, "img");
    case 4: return Is(name, n, "meta") || Is(name, n, "noop");
    case 5: return Is(name, n, "frame") || Is(name, n, "input") || Is(name, n, "timer");
    case 6: return Is(name, n, "access") || Is(name, n, "setvar");
    case 9: return Is(name, n, "postfield");
    default: return false;
  }
}

bool IsStyleElementName(const char* name) {
  if (!name) return false;
  const size_t n = std::strlen(name);
  switch (n) {
    case 1: {
      const char c = static_cast<char>(name[0] | 0x20);
      return c == 'b' || c == 'i' || c == 'u' || c == 's';
    }
    case 2: return Is(name, n, "em") || Is(name, n, "tt");
    case 3: return Is(name, n, "big") || Is(name, n, "sub") || Is(name, n, "sup");
    case 4: return Is(name, n, "font");
    case 5: return Is(name, n, "small");
    case 6: return Is(name, n, "strong") || Is(name, n, "center");
    case 7: return Is(name, n, "marquee");
    case 8: return Is(name, n, "blinking");
    default: return false;
  }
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
  if (isRoot) ResetRootVariables(this);

  // Pre-order over this node, its subtree and (as the pass is defined on a
  // node) its later siblings with their subtrees. A node's first child and
  // next sibling are read after the node itself was handled, so content moved
  // out of a void element and inserted end tags are visited in turn.
  CXmlNode* const stop = parent;
  CXmlNode* node = this;
  while (node) {
    const TokenKind kind = ClassifyToken(node->record);
    if (kind == TokenKind::kStartTag || kind == TokenKind::kContentlessStart ||
        kind == TokenKind::kEndTag)
      PrepareTag(node, kind);
    if (node->firstChild) {
      node = node->firstChild;
      continue;
    }
    while (node && node != stop && !node->nextSibling) node = node->parent;
    node = (node && node != stop) ? node->nextSibling : nullptr;
  }

  if (isRoot) {
    RemoveEmptyStyleTags();
    variables->Reset();
  }
}

void CXmlNode::RemoveEmptyStyleTags() {
  // Post-order without recursion. For each node: every child but the first
  // in sibling order, then the first child, then the node itself. `anchor` is
  // the last child of the walk that is still in place; the next child to
  // visit is always the anchor's next sibling, so a child deleted together
  // with its end tag never makes the walk skip or revisit anything.
  enum Stage : unsigned char { kBegin, kLater, kAfterLater, kFirst, kDecide };
  struct Frame {
    CXmlNode* node;
    CXmlNode* anchor;
    CXmlNode* visiting;
    Stage stage;
  };
  std::vector<Frame> stack;
  stack.push_back({this, nullptr, nullptr, kBegin});
  bool removed = false;  // what the frame finished last did to its node

  while (!stack.empty()) {
    Frame& f = stack.back();
    switch (f.stage) {
      case kBegin:
        if (!f.node->firstChild) {
          f.stage = kDecide;
          break;
        }
        f.anchor = f.node->firstChild;
        f.stage = kLater;
        break;
      case kLater: {
        CXmlNode* child = f.anchor->nextSibling;
        if (child) {
          f.visiting = child;
          f.stage = kAfterLater;
          stack.push_back({child, nullptr, nullptr, kBegin});
        } else {
          f.stage = kFirst;
          // Later children only ever delete themselves and what follows them,
          // so the first child is still there.
          stack.push_back({f.node->firstChild, nullptr, nullptr, kBegin});
        }
        break;
      }
      case kAfterLater:
        if (!removed) f.anchor = f.visiting;
        f.stage = kLater;
        break;
      case kFirst:
        f.stage = kDecide;
        break;
      case kDecide: {
        CXmlNode* node = f.node;
        stack.pop_back();
        removed = RemoveIfEmptyOrStray(node);
        break;
      }
    }
  }
}
