// The XHTML clean-up pass: lower-case names, void elements in empty form,
// every open element closed, stray end tags and blank style elements gone.
#include "XhtmlPrepare.h"

#include <vector>

#include "TextUtil.h"
#include "Xmldevice.h"

namespace {

// The root's working variables with a device selected, then reset.
void ResetRootVariables(CXmlNode* root) {
  CWorkingVariables* vars = root->GetVariables();
  if (!vars->registry) vars->registry = PinDeviceRegistry();
  if (!vars->device) vars->device = vars->registry->FindDeviceByUserAgent(nullptr);
  vars->Reset();
}

// Whether the start tag is already followed by its own end tag. The builder
// takes an empty-element tag of the same name to close an open start tag
// ("<p><p/>"); counted as closing here it would leave the start tag without
// an end tag in the written deck, so only a real end tag closes.
bool IsFollowedByEndTag(const CXmlNode* node) {
  if (!node->IsTag() || node->IsContentless()) return true;
  const CXmlNode* next = node->nextSibling;
  return next && next->IsEndTag() && node->IsClosedBy(next);
}

// Step 2 of the pass for one tag node.
void PrepareTag(CXmlNode* node) {
  CXmlObject* r = node->record;
  LowerCaseInPlace(r->name);
  // Each attribute block is "name NUL value NUL": lower-casing the block as a
  // string touches the name only.
  for (int32_t i = 0; i < r->attributeCount; ++i) LowerCaseInPlace(r->attributes[i]);
  // A void element is made empty before the closing test, so it never gets
  // an end tag of its own.
  if (r->IsEmptyElement() && !r->IsContentless()) node->ConvertToEmptyElement();
  if (!IsFollowedByEndTag(node)) node->InsertAfter(new CXmlNode(r->MakeEndTag()));
}

// Whether RemoveEmptyStyleTags deletes the node, and does so. An end tag goes
// when it closes nothing; also when it belongs to a void element, and when it
// directly follows an empty-element tag: such an end tag counts as closing the
// empty element, but kept behind it ("<br/></br>", "<p/></p>") it would
// leave the deck ill-formed.
bool RemoveIfEmptyOrStray(CXmlNode* node) {
  const CXmlObject* r = node->record;
  if (!r) return false;
  if (r->IsEndTag()) {
    const CXmlNode* before = node->prevSibling;
    if (node->IsStrayEndTag() || r->IsEmptyElement() ||
        (before && before->IsStartTag() && before->IsContentless())) {
      delete node;
      return true;
    }
    return false;
  }
  if (r->IsStyleTag() && node->IsBlankElement()) {
    CXmlNode* end = node->nextSibling;
    if (end && end->IsEndTagOf(node)) delete end;
    delete node;
    return true;
  }
  return false;
}

}  // namespace

void CXmlNode::ConvertToEmptyElement() {
  record->MakeEmpty();
  MoveChildrenAfter(this);
}

bool CXmlNode::IsBlankElement() const {
  if (!record || !record->IsStartTag() || record->IsContentless()) return false;
  for (const CXmlNode* child = firstChild; child; child = child->nextSibling) {
    // Tags and comments begin with "<" and are never blank.
    const char* t = child->record ? child->record->text : nullptr;
    if (!t || !IsBlank(t)) return false;
  }
  return true;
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
    if (node->record && node->record->IsTag()) PrepareTag(node);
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
