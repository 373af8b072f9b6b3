// The closing steps of XHtmlToWml: the deck skeleton (XML declaration,
// DOCTYPE, one wml element of cards, one p per card), the whitespace tidy
// at block boundaries, and the release of the working variables.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "ContentModel.h"
#include "ElementNames.h"
#include "SegmentedStack.h"
#include "TextUtil.h"
#include "WmlTransform.h"
#include "XmlNode.h"
#include "Xmldevice.h"

namespace cardloom::detail {

void AssembleDeck(CXmlNode* root);

namespace {

// Tags at which a space before or after a text is as good as written.
constexpr ElementMask kBlockBoundaries = MaskOf(ElementName::kWml, ElementName::kP, ElementName::kBr,
                                                ElementName::kTable, ElementName::kTr, ElementName::kTd);

// Whether the node's name is the literal, byte for byte: the lengths are
// known, so the bytes are compared without a call.
template <size_t N>
inline bool NameIs(const CXmlNode* n, const char (&literal)[N]) {
  const CTokenRecord* r = n->record;
  return r && r->name && r->GetNameLength() == N - 1 && std::memcmp(r->name, literal, N - 1) == 0;
}

inline bool TextContains(const CXmlNode* n, const char* needle) {
  const char* text = n->GetText();
  return text && std::strstr(text, needle) != nullptr;
}

// A filter of element names keyed on a name's length and first letter
// (letter case folded): one bit per known name of the set, derived from the
// element table when compiling. A name whose bit is clear is not in the set,
// so the walks below classify only the names that pass.
constexpr uint64_t NameBit(size_t length, char first) {
  const unsigned c = static_cast<unsigned char>(first) | 0x20u;
  return uint64_t{1} << ((length * 7 + c) & 63);
}

constexpr uint64_t NameFilterOf(ElementMask elements) {
  using element_names_detail::kKnownNames;
  uint64_t bits = 0;
  for (unsigned slot = 0; slot < 256; ++slot) {
    const uint64_t packed = kKnownNames.packed[slot];
    if (!packed || !InMask(elements, kKnownNames.name[slot])) continue;
    size_t length = 0;
    while (length < 8 && ((packed >> (8 * length)) & 0xFF)) ++length;
    bits |= NameBit(length, static_cast<char>(packed & 0xFF));
  }
  return bits;
}

// Whether the record's name may be one of the set's (a record without a
// name is not).
inline bool MayBeNamed(const CTokenRecord* r, uint64_t filter) {
  return r->name && (filter & NameBit(r->GetNameLength(), *r->name));
}

constexpr uint64_t kBoundaryNames = NameFilterOf(kBlockBoundaries);
// The start tags Decide may delete: the style elements and head.
constexpr uint64_t kDeletableStartNames = NameFilterOf(kStyleElements | MaskOf(ElementName::kHead));

inline bool IsBoundaryTag(const CXmlNode* n) {
  const CTokenRecord* r = n->record;
  return r && r->IsTag() && MayBeNamed(r, kBoundaryNames) && InMask(kBlockBoundaries, ElementNameOf(r->name));
}

// Puts a new element between `node` and all of its children, with the tree
// that inserting a node of `innerEnd` and then one of `inner` as first children and moving
// every later child into the inner element gives, but without moving the
// children: `node` keeps them and takes the record made from `inner`, while
// a new node takes its place and its record, holding `node` and a node made
// from `innerEnd`. Returns the new node, the element `node` was. Nothing but
// the caller refers to `node` at this point of the deck assembly.
CXmlNode* WrapContent(CXmlNode* node, CMarkupStamp& inner, CMarkupStamp& innerEnd) {
  CXmlNode* outer = inner.MakeNode();
  std::swap(outer->record, node->record);
  node->InsertAfter(outer);
  node->Unlink();
  outer->PrependChild(node);
  node->InsertAfter(innerEnd.MakeNode());
  return outer;
}

// Moves every sibling that follows `marker` into `target` as its last
// children, in order.
void MoveFollowersInto(CXmlNode* marker, CXmlNode* target) {
  while (CXmlNode* c = marker->nextSibling) {
    c->Unlink();
    target->AppendChild(c);
  }
}

// A map from nodes to values, open addressing with linear probing: one
// allocation per growth instead of one per entry. Null is never a key.
template <class Value>
class CNodeMap {
 public:
  bool Empty() const { return count_ == 0; }

  Value* Find(const CXmlNode* key) {
    if (count_ == 0) return nullptr;
    for (size_t i = Slot(key);; i = (i + 1) & mask_) {
      if (keys_[i] == key) return &values_[i];
      if (!keys_[i]) return nullptr;
    }
  }

  void Set(const CXmlNode* key, Value value) {
    if ((count_ + 1) * 2 > keys_.size()) Grow();
    for (size_t i = Slot(key);; i = (i + 1) & mask_) {
      if (keys_[i] == key) {
        values_[i] = value;
        return;
      }
      if (!keys_[i]) {
        keys_[i] = key;
        values_[i] = value;
        ++count_;
        return;
      }
    }
  }

  void Clear() {
    keys_.clear();
    values_.clear();
    count_ = 0;
    mask_ = 0;
    shift_ = 64;
  }

 private:
  std::vector<const CXmlNode*> keys_;
  std::vector<Value> values_;
  size_t count_ = 0;
  size_t mask_ = 0;
  int shift_ = 64;

  // Fibonacci hashing: the top bits of the product.
  size_t Slot(const CXmlNode* key) const {
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> shift_);
  }

  void Grow() {
    std::vector<const CXmlNode*> oldKeys = std::move(keys_);
    std::vector<Value> oldValues = std::move(values_);
    size_t size = oldKeys.empty() ? 64 : oldKeys.size() * 2;
    keys_.assign(size, nullptr);
    values_.assign(size, Value());
    mask_ = size - 1;
    shift_ = 64;
    for (size_t n = size; n > 1; n >>= 1) --shift_;
    count_ = 0;
    for (size_t i = 0; i < oldKeys.size(); ++i)
      if (oldKeys[i]) Set(oldKeys[i], oldValues[i]);
  }
};

// CXmlNode::PreviousNode and NextNode with their common steps inline: the
// boundary walks take one per node they look past. The rarer steps (into a
// previous sibling's last child, out of a list) stay calls.
inline CXmlNode* StepBack(const CXmlNode* n) {
  const CXmlNode* before = n->prevSibling;
  if (!before) return n->parent;
  if (!before->firstChild) return const_cast<CXmlNode*>(before);
  return n->PreviousNode();
}

inline CXmlNode* StepAhead(const CXmlNode* n) {
  if (n->firstChild) return n->firstChild;
  if (n->nextSibling) return n->nextSibling;
  return n->NextNode();
}

// What the boundary walks make of one node: 1 a space is there, 0 it is
// not, -1 look further.
int LookBack(const CXmlNode* n) {
  const CTokenRecord* r = n->record;
  if (!r || !r->text || r->GetTextLength() == 0) return -1;
  const char last = r->text[r->GetTextLength() - 1];
  if (last == ' ') return 1;
  if (last == '>') return IsBoundaryTag(n) ? 1 : -1;
  return 0;
}

int LookAhead(const CXmlNode* n) {
  const char* text = n->GetText();
  if (!text || !*text) return -1;
  if (text[0] == ' ') return 1;
  if (text[0] == '<') return IsBoundaryTag(n) ? 1 : -1;
  return 0;
}

// The tidy walk. The boundary tests of a text look past nodes that decide
// nothing (tags off the boundary list, comments, emptied texts) to the next
// node that does. On pages with long runs of such nodes (a gallery of images
// separated by spaces) every space would walk back over the whole run, so
// the runs already walked are remembered: a node that decides nothing never
// starts deciding (the tidy only removes spaces and deletes nodes, it never
// adds), and deleting a node from such a run leaves the walk through the
// rest of the run unchanged. Every eighth node of a long walk is noted with
// where the walk ended. The one deletion that reroutes a walk (the
// last child of a list whose previous sibling has children) forgets all
// remembered runs. Short walks do not touch the memo at all.
class CTidy {
 public:
  explicit CTidy(bool dropComments) : dropComments_(dropComments) {}
  void Run(CXmlNode* start);

 private:
  static constexpr int kDirectSteps = 8;

  bool dropComments_;
  CNodeMap<CXmlNode*> back_;  // node that decides nothing -> where its walk ends
  CNodeMap<CXmlNode*> ahead_;
  CNodeMap<unsigned char> deleted_;  // nodes freed while memos exist
  std::vector<const CXmlNode*> path_;

  bool SpaceBefore(const CXmlNode* node);
  bool SpaceAfter(const CXmlNode* node);
  void TrimText(CXmlNode* node);
  bool Decide(CXmlNode* node);
  void Delete(CXmlNode* node, CXmlNode* alsoNext);
  void NoteDeleted(const CXmlNode* top);
};

bool CTidy::SpaceBefore(const CXmlNode* node) {
  CXmlNode* c = StepBack(node);
  int steps = 0;
  bool answer = true;
  path_.clear();
  while (c && c->parent) {
    int v = LookBack(c);
    if (v >= 0) {
      answer = v == 1;
      break;
    }
    if (++steps > kDirectSteps) {
      if ((steps & 7) == 0) path_.push_back(c);
      CXmlNode** target = back_.Find(c);
      if (target && !deleted_.Find(*target)) {
        c = *target;
        continue;
      }
    }
    c = StepBack(c);
  }
  for (const CXmlNode* p : path_) back_.Set(p, c);
  return answer;
}

bool CTidy::SpaceAfter(const CXmlNode* node) {
  CXmlNode* c = StepAhead(node);
  int steps = 0;
  bool answer = true;
  path_.clear();
  while (c) {
    int v = LookAhead(c);
    if (v >= 0) {
      answer = v == 1;
      break;
    }
    if (++steps > kDirectSteps) {
      if ((steps & 7) == 0) path_.push_back(c);
      CXmlNode** target = ahead_.Find(c);
      if (target && !deleted_.Find(*target)) {
        c = *target;
        continue;
      }
    }
    c = StepAhead(c);
  }
  for (const CXmlNode* p : path_) ahead_.Set(p, c);
  return answer;
}

// Whether TrimText has anything to look at in the record of a plain text:
// a text that starts or ends with a space. Tags and comments never do (they
// begin with "<" and end with ">"), so the walk asks this of texts only.
inline bool MayTrimText(const CTokenRecord* r) {
  const size_t len = r->GetTextLength();
  return len && (r->text[0] == ' ' || r->text[len - 1] == ' ');
}

inline bool MayTrim(const CXmlNode* node) {
  const CTokenRecord* r = node->record;
  return r && !(r->GetFacts() & (CTokenRecord::kFactTag | CTokenRecord::kFactComment)) && MayTrimText(r);
}

// For a node whose record MayTrimText accepts.
inline void CTidy::TrimText(CXmlNode* node) {
  if (!node->parent) return;
  const char* text = node->record->text;
  const size_t full = node->record->GetTextLength();
  size_t begin = 0, len = full;
  if (text[0] == ' ' && SpaceBefore(node)) {
    begin = 1;
    --len;
  }
  if (len > 0 && text[full - 1] == ' ' && SpaceAfter(node)) --len;
  if (len != full) node->record->ShrinkText(begin, begin + len);
}

void CTidy::NoteDeleted(const CXmlNode* top) {
  if (back_.Empty() && ahead_.Empty()) return;
  std::vector<const CXmlNode*> pending{top};
  while (!pending.empty()) {
    const CXmlNode* n = pending.back();
    pending.pop_back();
    deleted_.Set(n, 1);
    for (const CXmlNode* c = n->firstChild; c; c = c->nextSibling) pending.push_back(c);
  }
}

// Deletes `node` and, when given, the sibling right after it (first). A
// deletion that ends a child list whose previous sibling has children
// changes where walks through that spot lead; the memos are dropped then.
void CTidy::Delete(CXmlNode* node, CXmlNode* alsoNext) {
  CXmlNode* last = alsoNext ? alsoNext : node;
  CXmlNode* before = node->prevSibling;
  if (!last->nextSibling && ((before && before->firstChild) || last->firstChild)) {
    back_.Clear();
    ahead_.Clear();
    deleted_.Clear();
  }
  if (alsoNext) {
    NoteDeleted(alsoNext);
    delete alsoNext;
  }
  NoteDeleted(node);
  delete node;
}

// Whether Decide has anything to look at: a comment when comments are
// dropped, an end tag, or a start tag that may hold content. Texts and
// empty-element tags are turned away inline by the walk, and so is an end
// tag whose previous sibling is a start tag of the same name byte for byte:
// most end tags are, and such an end tag stays (Decide compares the names
// with letter case ignored).
// `facts` are the record's, known to hold kFactTag.
inline bool MayDecideTag(const CXmlNode* node, const CTokenRecord* r, uint8_t facts) {
  if (!(facts & CTokenRecord::kFactEndTag)) return !(facts & CTokenRecord::kFactContentless);
  const CXmlNode* before = node->prevSibling;
  const CTokenRecord* b = before ? before->record : nullptr;
  if (!b || !b->IsStartTag() || !b->name || !r->name) return true;
  const size_t n = r->GetNameLength();
  if (b->GetNameLength() != n) return true;
  for (size_t i = 0; i < n; ++i)
    if (b->name[i] != r->name[i]) return true;
  return false;
}

inline bool MayDecide(const CXmlNode* node, bool dropComments) {
  const CTokenRecord* r = node->record;
  if (!r) return false;
  const uint8_t facts = r->GetFacts();
  if (!(facts & CTokenRecord::kFactTag)) return dropComments && (facts & CTokenRecord::kFactComment);
  return MayDecideTag(node, r, facts);
}

// Deletes a stray end tag, a comment when comments are dropped, and a blank
// style or head element with its end tag, for a node MayDecide accepts. The
// node's facts are measured once and its name classified once for all of
// these tests.
inline bool CTidy::Decide(CXmlNode* node) {
  if (!node->parent) return false;
  const CTokenRecord* r = node->record;
  const CTokenRecord::TagFacts facts = r->GetTagFacts();
  if (!facts.tag) {
    Delete(node, nullptr);  // a comment, comments being dropped
    return true;
  }
  if (!facts.start) {
    // IsStrayEndTag: an end tag is its previous sibling's when that is a
    // start tag (contentless or not) of its name.
    const CXmlNode* before = node->prevSibling;
    const CTokenRecord* b = before ? before->record : nullptr;
    if (!b || !b->GetTagFacts().start || b->GetNameLength() != r->GetNameLength() ||
        !EqualsNoCase(r->GetName(), b->GetName())) {
      Delete(node, nullptr);
      return true;
    }
    return false;
  }
  // A style tag (letter case ignored) or a start tag named exactly "head".
  if (!MayBeNamed(r, kDeletableStartNames)) return false;
  const ElementClass c = ClassifyElementName(r->GetName());
  const bool candidate = InMask(kStyleElements, c.name) || (c.name == ElementName::kHead && c.lowerCase);
  if (candidate && node->IsBlankElement()) {
    Delete(node, node->nextSibling);
    return true;
  }
  return false;
}

// Trims the node's text, tidies every child but the first in order, then
// the first child, then decides on the node itself. A child deleted on the
// way does not make the walk skip the child after it. Iterative: the nodes
// in progress live on a heap stack; only a node with children takes a
// frame, a leaf is trimmed and decided where it is met. The first child is
// still in place when its turn comes: a later child only ever deletes
// itself, its subtree and its own next sibling.
void CTidy::Run(CXmlNode* start) {
  struct Frame {
    CXmlNode* node;
    CXmlNode* anchor;  // the last later child so far still in place
    bool firstDone;    // the later children are done, the first is on
  };
  if (MayTrim(start)) TrimText(start);
  if (!start->firstChild) {
    if (MayDecide(start, dropComments_)) Decide(start);
    return;
  }
  CSegmentedStack<Frame> stack;
  stack.push_back({start, start->firstChild, false});
  while (!stack.empty()) {
    Frame& f = stack.back();
    CXmlNode* child = nullptr;
    if (!f.firstDone) {
      child = f.anchor->nextSibling;
      if (!child) {
        f.firstDone = true;
        child = f.node->firstChild;
      }
    }
    bool deleted;
    CXmlNode* done;
    if (!child) {
      // The first child is done: the node itself.
      done = f.node;
      stack.pop_back();
      deleted = MayDecide(done, dropComments_) && Decide(done);
    } else {
      // One look at the record's facts sends a text to the trim and markup
      // to the decision; a leaf is done with both here.
      const CTokenRecord* r = child->record;
      const uint8_t facts = r ? r->GetFacts() : 0;
      const bool markup = (facts & (CTokenRecord::kFactTag | CTokenRecord::kFactComment)) != 0;
      if (r && !markup && MayTrimText(r)) TrimText(child);
      if (child->firstChild) {
        stack.push_back({child, child->firstChild, false});
        continue;
      }
      done = child;
      deleted = markup &&
                ((facts & CTokenRecord::kFactTag) ? MayDecideTag(child, r, facts) : dropComments_) &&
                Decide(child);
    }
    if (!deleted && !stack.empty() && !stack.back().firstDone) stack.back().anchor = done;
  }
}

}  // namespace

// --- Members of CXmlNode --------------------------------------------------------------

bool CXmlNode::SpaceAlreadyBefore() const {
  const CXmlNode* c = PreviousNode();
  while (c && c->parent) {
    int v = LookBack(c);
    if (v >= 0) return v == 1;
    c = c->PreviousNode();
  }
  return true;
}

bool CXmlNode::SpaceAlreadyAfter() const {
  const CXmlNode* c = NextNode();
  while (c) {
    int v = LookAhead(c);
    if (v >= 0) return v == 1;
    c = c->NextNode();
  }
  return true;
}

void CXmlNode::FinalTidy() {
  CTidy tidy(GetDeviceSettings()->dropComments != 0);
  tidy.Run(this);
}

// --- Deck assembly --------------------------------------------------------------------

void AssembleDeck(CXmlNode* root) {
  CWorkingVariables* vars = root->GetVariables();
  const CWmlSettings* settings = root->GetDeviceSettings();

  // 1. The XML declaration comes first.
  if (!root->firstChild || !TextContains(root->firstChild, "<?xml "))
    root->PrependChild(new CXmlNode(settings->xmlDeclaration));
  CXmlNode* first = root->firstChild;

  // 2 and 3. The DOCTYPE comes second.
  while (first->nextSibling && IsBlank(first->nextSibling->GetText())) delete first->nextSibling;
  if (!first->nextSibling || !TextContains(first->nextSibling, "<!DOCTYPE wml"))
    first->InsertAfter(new CXmlNode(settings->docType));
  CXmlNode* second = first->nextSibling;

  // 4 and 5. One wml element follows; nothing else stays at the top level.
  while (second->nextSibling && IsBlank(second->nextSibling->GetText())) delete second->nextSibling;
  CXmlNode* wml = nullptr;
  int index = 0;
  for (CXmlNode* c = root->firstChild; c; c = c->nextSibling, ++index) {
    if (c->IsTag() && NameIs(c, "wml")) {
      wml = c;
      break;
    }
  }
  if (wml) {
    if (index >= 2)
      while (second->nextSibling && second->nextSibling != wml) delete second->nextSibling;
    if (CXmlNode* end = wml->nextSibling)
      while (end->nextSibling) delete end->nextSibling;
  } else {
    wml = new CXmlNode("<wml>");
    second->InsertAfter(wml);
    CXmlNode* end = new CXmlNode("</wml>");
    wml->InsertAfter(end);
    MoveFollowersInto(end, wml);
  }

  // 6. At least one card.
  bool hasCard = false;
  for (CXmlNode* c = wml->firstChild; c; c = c->nextSibling) {
    if (c->IsTag() && NameIs(c, "card")) {
      hasCard = true;
      break;
    }
  }
  if (!hasCard) {
    CXmlNode* card = wml;
    CMarkupStamp cardStart("<card id=\"card1\" title=\"\">", nullptr);
    CMarkupStamp cardEnd("</card>", nullptr);
    wml = WrapContent(wml, cardStart, cardEnd);
    if (vars->title) card->record->SetAttribute("title", vars->title);
  }

  // 7. Every card holds exactly one p.
  CMarkupStamp pStart("<p>", vars->registry.get());
  CMarkupStamp pEnd("</p>", vars->registry.get());
  for (CXmlNode* card = wml->firstChild; card; card = card->nextSibling) {
    if (!card->IsStartTag() || !NameIs(card, "card")) continue;
    CXmlNode* firstReal = card->FirstNonBlankChild();
    if (firstReal && firstReal->IsStartTag() && NameIs(firstReal, "p") &&
        card->LastNonBlankChild() == firstReal->nextSibling) {
      ApplyContentModelRow(card, kCardDeckRow);
      continue;
    }
    CXmlNode* p = card;
    card = WrapContent(card, pStart, pEnd);
    ApplyContentModelRow(p, kPRow);
    ApplyContentModelRow(card, kCardDeckRow);
  }

  // 8 to 10.
  ApplyContentModelRow(wml, kWmlDeckRow);
  root->FinalTidy();
  delete root->variables;
  root->variables = nullptr;
}

}  // namespace cardloom::detail
