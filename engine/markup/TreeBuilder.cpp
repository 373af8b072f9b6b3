// The tree builder: places every token of a page in the document tree.
//
// Cost. The placement rules look up from the node placed last for the open
// start tag that an end tag closes, and tag replacement looks back over blank
// text for the previous node. Done literally, a page of many unclosed
// elements followed by many stray end tags, or of many blank texts between
// replaced tags, costs time quadratic in its size. A parse therefore keeps
// book of the path from the root down to the node placed last: placement
// always happens on that path (the node placed last is the deepest node of
// the tree's right edge), each placed node enters it once and leaves it once,
// and a per-name chain of the open start tags on it answers the end-tag
// question at once, with the same result as the walk.
#include "TreeBuilder.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "SegmentedStack.h"
#include "TextUtil.h"
#include "TokenRecord.h"
#include "TokenScanner.h"
#include "XmlNode.h"
#include "Xmldevice.h"

namespace cardloom::detail {

namespace {

// Tags that stay in the tree even inside a region hidden from the device.
constexpr char kAlwaysKeptTags[] = "html\0body\0wml\0card\0head\0title\0";

// Folds the ASCII capitals of eight bytes to lower case at once.
inline uint64_t FoldWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t low7 = w & (kOnes * 0x7f);
  const uint64_t atLeastA = low7 + kOnes * (0x80 - 'A');
  const uint64_t pastZ = low7 + kOnes * (0x80 - 'Z' - 1);
  const uint64_t upper = atLeastA & ~pastZ & ~w & (kOnes * 0x80);
  return w | (upper >> 2);
}

// A name as the path's index knows it: its length, a hash in which names
// equal ignoring case hash alike, and its last (up to) eight bytes folded to
// lower case, which for the usual short names (p, a, td) is the whole name.
// Every byte counts in the hash, so that distinct names rarely share one: a
// page may use any number of distinct names, and each look-up compares the
// names that share its hash.
struct NameKey {
  uint64_t tail;
  uint32_t hash;
  uint32_t length;
};

inline NameKey KeyOfName(const char* name, size_t length) {
  uint64_t h = length * 0x9E3779B97F4A7C15ull;
  size_t i = 0;
  for (; length - i > 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, name + i, 8);
    h = (h ^ FoldWord(w)) * 0xC2B2AE3D27D4EB4Full;
  }
  // Read byte by byte, no call; folded once as a word.
  uint64_t tail = 0;
  for (unsigned shift = 0; i < length; ++i, shift += 8)
    tail |= uint64_t{static_cast<unsigned char>(name[i])} << shift;
  tail = FoldWord(tail);
  h = (h ^ tail) * 0x9E3779B97F4A7C15ull;
  return NameKey{tail, static_cast<uint32_t>(h ^ (h >> 29)), static_cast<uint32_t>(length)};
}

// The distinct names of the open start tags a parse has met, each with a
// small number of its own (its id) and the path index of the newest open
// start tag of that name (or -1). Ids are dense and stay for the parse, so a
// path entry names its slot by id and leaving the path costs no look-up.
// The table is keyed on the names themselves (compared ignoring case), not
// on their hashes alone: the newest open tag of a name is then found at
// once, however many names share a hash.
class CNameIndex {
 public:
  // The id of the name, made when missing.
  int32_t IdOf(const char* name, const NameKey& key) {
    if ((names_.size() + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = key.hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id < 0) {
        slot = Slot{key.hash, Add(name, key)};
        return slot.id;
      }
      if (slot.hash == key.hash && Matches(slot.id, name, key)) return slot.id;
    }
  }

  // The id of the name, or -1 when no open start tag of the parse had it.
  int32_t Find(const char* name, const NameKey& key) const {
    if (slots_.empty()) return -1;
    const size_t mask = slots_.size() - 1;
    for (size_t i = key.hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.id < 0) return -1;
      if (slot.hash == key.hash && Matches(slot.id, name, key)) return slot.id;
    }
  }

  // Path index of the newest open start tag of the name `id`, or -1.
  int32_t& Newest(int32_t id) { return names_[static_cast<size_t>(id)].newest; }

  void Clear() {
    slots_.clear();
    names_.clear();
    text_.clear();
  }

 private:
  struct Slot {
    uint32_t hash;
    int32_t id;  // -1: free
  };
  struct Name {
    NameKey key;
    uint32_t at;     // of its folded bytes before the tail in text_
    int32_t newest;  // path index, or -1
  };
  std::vector<Slot> slots_;
  std::vector<Name> names_;  // by id
  std::string text_;         // the folded bytes of long names, before their tails

  static size_t HeadLength(const NameKey& key) { return key.length > 8 ? (key.length - 1) / 8 * 8 : 0; }

  __attribute__((noinline)) int32_t Add(const char* name, const NameKey& key) {
    names_.push_back(Name{key, static_cast<uint32_t>(text_.size()), -1});
    for (size_t k = 0; k < HeadLength(key); ++k)
      text_.push_back(static_cast<char>(FoldAscii(static_cast<unsigned char>(name[k]))));
    return static_cast<int32_t>(names_.size() - 1);
  }

  bool Matches(int32_t id, const char* name, const NameKey& key) const {
    const Name& n = names_[static_cast<size_t>(id)];
    if (n.key.length != key.length || n.key.tail != key.tail) return false;
    const char* folded = text_.data() + n.at;
    for (size_t k = 0, head = HeadLength(key); k < head; ++k)
      if (static_cast<char>(FoldAscii(static_cast<unsigned char>(name[k]))) != folded[k]) return false;
    return true;
  }

  __attribute__((noinline)) void Grow() {
    std::vector<Slot> bigger(slots_.empty() ? 64 : slots_.size() * 2, Slot{0, -1});
    const size_t mask = bigger.size() - 1;
    for (size_t id = 0; id < names_.size(); ++id) {
      const uint32_t hash = names_[id].key.hash;
      size_t i = hash & mask;
      while (bigger[i].id >= 0) i = (i + 1) & mask;
      bigger[i] = Slot{hash, static_cast<int32_t>(id)};
    }
    slots_.swap(bigger);
  }
};

// The builder's path from the root down to the node placed last: sixteen
// bytes an entry (a page of unclosed elements puts one on it per element),
// in a segmented stack whose entries stay put (see SegmentedStack.h).
struct PathEntry {
  CXmlNode* node;
  int32_t name;   // id of the name of an open start tag; -1 for any other
                  // node, -2 for an open start tag not yet in the name index
  int32_t below;  // index of the next open start tag of that name, or -1
};

using CPathStack = CSegmentedStack<PathEntry>;

bool IsStartKind(TokenKind k) {
  return k == TokenKind::kStartTag || k == TokenKind::kContentlessStart;
}

// What the placement rules need to know about the node placed last. It is
// fixed when the node is placed: only a later placement can change it.
enum class LastState : unsigned char {
  kNotTag,            // text or comment
  kContentlessStart,  // "<br/>", declarations
  kOpenStart,         // a start tag not followed by what closes it
  kClosingEnd,        // an end tag that closes its previous sibling
  kStrayEnd,          // an end tag that does not
  kOther,             // a start tag that is closed (only after outside edits)
};

// The state of any node by the node tests themselves.
LastState StateByTests(const CXmlNode* node) {
  switch (ClassifyToken(node->record)) {
    case TokenKind::kStartTag:
      return node->IsClosed() ? LastState::kOther : LastState::kOpenStart;
    case TokenKind::kContentlessStart:
      return LastState::kContentlessStart;
    case TokenKind::kEndTag:
      return node->IsStrayEndTag() ? LastState::kStrayEnd : LastState::kClosingEnd;
    default:
      return LastState::kNotTag;
  }
}

}  // namespace

// Book-keeping of one document while a parse runs on it. Nested parses on the
// same root (tag replacement) share it; it lives as long as the outermost one.
class CBuildContext {
 public:
  CXmlNode* root;
  std::shared_ptr<const CDeviceRegistry> registry;  // the snapshot names are read from
  int nesting = 0;                                  // parses on this root running inside the outermost one

  CBuildContext(CXmlNode* documentRoot, std::shared_ptr<const CDeviceRegistry> snapshot)
      : root(documentRoot), registry(std::move(snapshot)) {}

  // The root's working variables, made complete (a registry snapshot, a
  // device, a region control) before the first token is placed. Nothing
  // else changes them while the parse runs, so this is done once.
  CWorkingVariables* Variables() {
    if (variables_) return variables_;
    if (!root->variables) root->variables = new CWorkingVariables;
    CWorkingVariables* vars = root->variables;
    if (!vars->registry) vars->registry = registry;
    if (!vars->device) vars->device = vars->registry->FindDeviceByUserAgent(nullptr);
    if (!vars->regions) vars->regions = new CRegionControl;
    variables_ = vars;
    return vars;
  }

  // Brings the path up to date for `last`, the node placed last. Each token
  // calls it once, before the questions below.
  void Sync(CXmlNode* last) {
    if (!pathKnown_ || pathEnd_ != last) Rebuild(last);
  }

  // The open start tag on the path that the end tag of `record` closes, or
  // null. Each name's open start tags are chained, newest first.
  //
  // Most end tags close the innermost open element. Every ancestor of the
  // node placed last is an open start tag when the builder alone has placed
  // the nodes, so that element is the path's last entry or the one below it,
  // and its name is compared at once. Only when it does not match are the
  // names of the entries pushed since the last such miss hashed into the
  // index (each entry at most once), and the index is asked.
  __attribute__((always_inline)) CXmlNode* FindOpenStart(const CTokenRecord* record) {
    const char* name = record->GetName();
    if (!name) return nullptr;
    const size_t size = path_.size();
    if (size > 0) {
      const PathEntry* innermost = &path_.back();
      if (innermost->name == kNotOpen && size > 1) innermost = &path_[size - 2];
      if (innermost->name != kNotOpen && EqualsNoCase(innermost->node->GetName(), name))
        return innermost->node;
    }
    return FindOpenStartIndexed(name, record->GetNameLength());
  }

  // FindOpenStart by the name index, for an end tag that does not close the
  // innermost open element.
  __attribute__((noinline)) CXmlNode* FindOpenStartIndexed(const char* name, size_t length) {
    IndexPending();
    const int32_t id = newestOpen_.Find(name, KeyOfName(name, length));
    if (id < 0) return nullptr;
    for (int32_t index = newestOpen_.Newest(id); index >= 0;) {
      const PathEntry& e = path_[static_cast<size_t>(index)];
      // A tag renamed since it was placed (only by outside edits) is passed.
      if (EqualsNoCase(e.node->GetName(), name)) return e.node;
      index = e.below;
    }
    return nullptr;
  }

  // The state of the node placed last.
  LastState LastPlacedState() const { return lastState_; }

  // Records that `node`, of kind `kind` and in state `state`, was placed
  // after the node placed last (the path is in step with that one).
  __attribute__((always_inline)) void Placed(CXmlNode* node, TokenKind kind, LastState state) {
    CXmlNode* parent = node->parent;
    while (!path_.empty() && path_.back().node != parent) Pop();
    if (path_.empty() && parent && parent != root) {
      Rebuild(node);  // placed off the right edge: only after outside edits
      return;
    }
    Push(node, kind == TokenKind::kStartTag && state == LastState::kOpenStart);
    pathEnd_ = node;
    lastState_ = state;
  }

  // Whether content at this point stays in for the device. The answer
  // changes only at a region marker, and every marker of the parse passes
  // through RegionsChanged, so it is worked out once per marker.
  bool Visible(CWorkingVariables* vars) {
    if (visibility_ < 0) visibility_ = vars->regions->IsVisible(vars->device, *vars->registry) ? 1 : 0;
    return visibility_ != 0;
  }
  void RegionsChanged() { visibility_ = -1; }

  // Whether `device` has tag replacements. Its settings do not change while
  // the parse runs, so the answer is looked up once per device.
  bool HasTagReplacements(CDevice* device) {
    if (device != replacementsOf_) {
      replacementsOf_ = device;
      hasReplacements_ = device && device->GetSettings()->tagReplacements[0];
    }
    return hasReplacements_;
  }

  // The nearest node at or before `from` (stepping back with PreviousNode)
  // whose text is not blank, or null. The answer for a node never changes
  // while the parse runs (nothing before the right edge moves), so the last
  // answer is kept and ends any later walk that reaches its starting node.
  CXmlNode* NearestNonBlank(CXmlNode* from) {
    CXmlNode* n = from;
    while (n) {
      if (n == blankFrom_) {
        n = blankAnswer_;
        break;
      }
      const char* t = n->GetText();
      if (!t || !IsBlank(t)) break;
      n = n->PreviousNode();
    }
    blankFrom_ = from;
    blankAnswer_ = n;
    return n;
  }

 private:
  // The name field of a path entry that is no open start tag, and of one
  // whose name is not in the index yet.
  static constexpr int32_t kNotOpen = -1;
  static constexpr int32_t kNotIndexed = -2;

  CPathStack path_;     // from the root's child down to pathEnd_
  size_t indexed_ = 0;  // the entries below this index are in newestOpen_
  CXmlNode* pathEnd_ = nullptr;
  LastState lastState_ = LastState::kNotTag;  // of pathEnd_
  bool pathKnown_ = false;
  CNameIndex newestOpen_;  // name -> newest open entry
  CXmlNode* blankFrom_ = nullptr;
  CXmlNode* blankAnswer_ = nullptr;
  CDevice* replacementsOf_ = nullptr;
  bool hasReplacements_ = false;
  int8_t visibility_ = -1;  // Visible's answer: 1, 0, or -1 when not known
  CWorkingVariables* variables_ = nullptr;

  void Rebuild(CXmlNode* last) {
    path_.clear();
    newestOpen_.Clear();
    indexed_ = 0;
    std::vector<CXmlNode*> chain;
    for (CXmlNode* n = last; n && n != root; n = n->parent) chain.push_back(n);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      CXmlNode* n = *it;
      Push(n, ClassifyToken(n->record) == TokenKind::kStartTag && !n->IsClosed());
    }
    pathEnd_ = last;
    lastState_ = last ? StateByTests(last) : LastState::kNotTag;
    pathKnown_ = true;
  }

  // A node on the path gets no next sibling while it stays there, so an
  // open start tag stays open until it leaves the path. Its name enters the
  // index only when a look-up needs it (IndexPending).
  __attribute__((always_inline)) void Push(CXmlNode* node, bool open) {
    path_.push_back(PathEntry{node, open && node->GetName() ? kNotIndexed : kNotOpen, -1});
  }

  __attribute__((always_inline)) void Pop() {
    const PathEntry& e = path_.back();
    if (e.name >= 0) newestOpen_.Newest(e.name) = e.below;
    path_.pop_back();
    if (indexed_ > path_.size()) indexed_ = path_.size();
  }

  // Chains the open start tags pushed since the last look-up into the index,
  // oldest first, so that each name's chain runs newest first.
  void IndexPending() {
    const size_t size = path_.size();
    for (size_t i = indexed_; i < size; ++i) {
      PathEntry& e = path_[i];
      if (e.name != kNotIndexed) continue;
      const char* name = e.node->GetName();
      if (!name) {  // its name removed since (only by outside edits)
        e.name = kNotOpen;
        continue;
      }
      e.name = newestOpen_.IdOf(name, KeyOfName(name, e.node->record->GetNameLength()));
      int32_t& newest = newestOpen_.Newest(e.name);
      e.below = newest;
      newest = static_cast<int32_t>(i);
    }
    indexed_ = size;
  }
};

namespace {

// The book-keeping of the parse running on a document, which the document's
// variables name while it runs; null when none runs.
CBuildContext* FindContext(const CXmlNode* root) {
  return root->variables ? root->variables->runningParse : nullptr;
}

// Makes a context the running parse of its document while it lives.
class CActiveContext {
 public:
  explicit CActiveContext(CBuildContext& context) : vars_(context.Variables()) {
    previous_ = vars_->runningParse;
    vars_->runningParse = &context;
  }
  ~CActiveContext() { vars_->runningParse = previous_; }
  CActiveContext(const CActiveContext&) = delete;
  CActiveContext& operator=(const CActiveContext&) = delete;

 private:
  CWorkingVariables* vars_;
  CBuildContext* previous_;
};

class CNesting {
 public:
  explicit CNesting(CBuildContext& context) : context_(context) { ++context_.nesting; }
  ~CNesting() { --context_.nesting; }
  CNesting(const CNesting&) = delete;
  CNesting& operator=(const CNesting&) = delete;

 private:
  CBuildContext& context_;
};

std::shared_ptr<const CDeviceRegistry> SnapshotOf(const CXmlNode* root) {
  if (root->variables && root->variables->registry) return root->variables->registry;
  return PinDeviceRegistry();
}

// Inline in the parse loop, which calls it for every token; the calls from
// AddParsedObject outside a parse are rare. `collapsed`: the token is a text
// whose white space the tokenizer collapsed.
__attribute__((always_inline)) inline void PlaceToken(CBuildContext& context, CXmlNode* r,
                                                      CTokenRecord* token, bool collapsed);

// The tokenizer's loop with each token cut into its record and placed at
// once: the builder keeps every token, so it needs neither the spare record
// nor the handler call of CTokenizer::Parse, and it has the tokenizer
// collapse text runs while it reads them.
void RunParser(CBuildContext& context, const char* text, unsigned length, bool noNul) {
  // Every record of the document reads the marker names of its snapshot.
  const CDeviceRegistry* registry = context.registry.get();
  // Inline at each of the loop's emissions: a call per token would save and
  // restore the placement's registers every time.
  tokens::CTokenBytes bytes;
  tokens::CutTokens(
      text, length, noNul,
      [&](unsigned from, unsigned to, tokens::Cut cut, unsigned irregular) __attribute__((always_inline)) {
        bytes.Take(text, from, to, cut, irregular);
        CTokenRecord* token = noNul ? CTokenRecord::CreateExact(bytes.bytes, bytes.length, *registry)
                                    : CTokenRecord::Create(bytes.bytes, bytes.length, *registry);
        PlaceToken(context, context.root, token, cut == tokens::Cut::kCollapsed);
      });
}

// Exact text comparison ignoring case, of a NUL-terminated text against a
// counted one.
bool EqualsNoCaseCounted(const char* text, const char* other, size_t length) {
  return strnlen(text, length + 1) == length && EqualBytesNoCase(text, other, length);
}

}  // namespace

CTreeBuilder::~CTreeBuilder() = default;

void CTreeBuilder::OnToken(CXmlNode* root, CTokenRecord* token) {
  // Every token goes into the tree (or is freed there): the record the
  // tokenizer built is taken over as it is.
  KeepToken();
  // A comment's derived parts depend on the marker names it was split with:
  // those of the registry the tokenizer cut with. Should they differ from
  // the document's, it is split again with the document's names.
  CBuildContext* context = FindContext(root);
  if (token->IsComment()) {
    if (context && context->registry.get() != CutRegistry())
      token->SetText(token->GetText(), static_cast<unsigned>(token->GetTextLength()), *context->registry);
  }
  if (context)
    PlaceToken(*context, root, token, false);
  else
    root->AddParsedObject(token);
}

namespace {

// `noNul`: the text holds no NUL byte (a record's text ends at one).
void ParseText(CXmlNode* root, const char* text, unsigned length, bool noNul) {
  if (CBuildContext* running = FindContext(root)) {
    CNesting nested(*running);
    RunParser(*running, text, length, noNul);
    return;
  }
  CBuildContext context(root, SnapshotOf(root));
  CActiveContext active(context);
  RunParser(context, text, length, noNul);
}

}  // namespace

void ParseMarkup(CXmlNode* root, const char* text, unsigned length) {
  if (!root || !text || length == 0) return;
  // Most texts hold no NUL, which one search settles for all their tokens.
  ParseText(root, text, length, std::memchr(text, 0, length) == nullptr);
}

void ParseMarkupWithoutNul(CXmlNode* root, const char* text, unsigned length) {
  if (!root || !text || length == 0) return;
  ParseText(root, text, length, true);
}

void CXmlNode::SelectDevice(const char* userAgent) {
  if (!variables) variables = new CWorkingVariables;
  // A conversion pins one snapshot; a second selection looks in the same one.
  if (!variables->registry) variables->registry = PinDeviceRegistry();
  variables->device = variables->registry->FindDeviceByUserAgent(userAgent);
}

void CXmlNode::AddParsedObject(CTokenRecord* token) {
  if (CBuildContext* context = FindContext(this)) {
    PlaceToken(*context, this, token, false);
    return;
  }
  // Called outside ParseMarkup: book-keeping for this one token.
  CBuildContext own(this, SnapshotOf(this));
  CActiveContext active(own);
  PlaceToken(own, this, token, false);
}

namespace {

// The body of AddParsedObject, with the document's book-keeping at hand.
inline void PlaceToken(CBuildContext& context, CXmlNode* r, CTokenRecord* token, bool collapsed) {
  CXmlNode* node = new CXmlNode(token);
  node->root = r;
  const TokenKind kind = ClassifyToken(token);
  const bool isTag =
      kind == TokenKind::kStartTag || kind == TokenKind::kContentlessStart || kind == TokenKind::kEndTag;

  CWorkingVariables* vars = context.Variables();
  const CDeviceRegistry& registry = *vars->registry;

  // Region markers steer the region control and never enter the tree.
  if (kind == TokenKind::kComment &&
      token->GetRegionMarkerKind(registry) != CTokenRecord::RegionMarkerKind::kNone) {
    vars->regions->ProcessMarker(token->GetName(), token->IsRegionEndMarker(registry),
                                 token->GetAttribute("DEVICE"), registry);
    context.RegionsChanged();
    delete node;
    return;
  }

  CXmlNode* last = vars->lastAdded;
  if (!context.Visible(vars)) {
    // Hidden content: only the document skeleton and the title text stay.
    bool keep;
    if (isTag)
      keep = IsInNameList(token->GetName(), kAlwaysKeptTags);
    else
      keep = last && IsStartKind(ClassifyToken(last->record)) && EqualsNoCase(last->GetName(), "title");
    if (!keep) {
      delete node;
      return;
    }
  } else if (isTag && context.HasTagReplacements(vars->device)) {
    node->ApplyTagReplacement(vars->device, last);
    last = vars->lastAdded;  // the replacement markup was placed meanwhile
  }

  if (isTag) {
    if (!token->name || !token->name[0]) {
      delete node;
      return;
    }
  } else if (kind == TokenKind::kText) {
    if (!collapsed) token->CollapseTextWhitespace();
    if (token->GetTextLength() == 0) {
      delete node;
      return;
    }
  }

  // Placement. `state` tells what `last` is; `placed` what the node becomes.
  LastState placed;
  if (kind == TokenKind::kStartTag)
    placed = LastState::kOpenStart;
  else if (kind == TokenKind::kContentlessStart)
    placed = LastState::kContentlessStart;
  else
    placed = LastState::kNotTag;

  // The common placements link the new node at the end of a list directly;
  // the general operations serve the rest.
  const CXmlNode* closes = nullptr;  // the start tag an end tag was placed to close
  context.Sync(last);
  if (!last) {
    r->AppendChild(node);
  } else if (kind == TokenKind::kEndTag) {
    // The nearest unclosed start tag of the same name at or above `last`.
    if (CXmlNode* start = context.FindOpenStart(token)) {
      start->AppendNewSibling(node);
      closes = start;
    } else if (context.LastPlacedState() == LastState::kOpenStart) {
      last->AppendNewChild(node);  // a stray end tag inside an open element
    } else {
      last->InsertAfter(node);
    }
  } else {
    const LastState state = context.LastPlacedState();
    // Only an empty-element tag (contentless, not an end tag) can be taken
    // for the end tag of an open element here.
    const bool mayClose = kind == TokenKind::kContentlessStart;
    if (state == LastState::kNotTag || state == LastState::kContentlessStart ||
        state == LastState::kStrayEnd) {
      last->AppendNewSibling(node);
    } else if (state == LastState::kOpenStart) {
      if (mayClose && node->IsEndTagOf(last))
        last->AppendNewSibling(node);
      else
        last->AppendNewChild(node);
    } else {
      // `last` is an end tag that closes its previous sibling.
      CXmlNode* up = last->parent;
      if (mayClose && up && node->IsEndTagOf(up))
        up->AppendSibling(node);
      else
        last->AppendNewSibling(node);
    }
  }

  if (kind == TokenKind::kEndTag) {
    // An end tag closes its previous sibling when that is a start tag of its
    // name; this also holds where the walk found nothing open ("<p/></p>").
    const CXmlNode* before = node->prevSibling;
    const bool closing = before && (before == closes || (IsStartKind(ClassifyToken(before->record)) &&
                                                         EqualsNoCase(before->GetName(), token->GetName())));
    placed = closing ? LastState::kClosingEnd : LastState::kStrayEnd;
  } else if (node->nextSibling) {
    placed = StateByTests(node);  // placed inside a list, only after outside edits
  }

  context.Placed(node, kind, placed);
  vars->lastAdded = node;
}

}  // namespace

bool CXmlNode::ApplyTagReplacement(CDevice* device, CXmlNode* previous) {
  if (!device || !record || !record->name) return false;
  const char* list = device->GetSettings()->tagReplacements;
  if (!list[0]) return false;
  CBuildContext* context = FindContext(root);
  if (context && context->nesting >= kMaxReplacementDepth) return false;

  const size_t listLength = strnlen(list, kTagReplacementsSize);
  const size_t nameLength = std::strlen(record->name);
  // The key ",name=" cannot occur in a shorter list.
  if (nameLength + 2 > listLength) return false;

  char key[kTagReplacementsSize + 1];
  key[0] = ',';
  for (size_t i = 0; i < nameLength; ++i)
    key[i + 1] = static_cast<char>(FoldAscii(static_cast<unsigned char>(record->name[i])));
  key[nameLength + 1] = '=';
  const size_t keyLength = nameLength + 2;

  const char* listEnd = list + listLength;
  const char* match = static_cast<const char*>(memmem(list, listLength, key, keyLength));
  if (!match) return false;

  // The entry's value runs from after the key to the next comma.
  const char* value = match + keyLength;
  const char* valueEnd = static_cast<const char*>(std::memchr(value, ',', listEnd - value));
  if (!valueEnd) valueEnd = listEnd;
  const char* bar = static_cast<const char*>(std::memchr(value, '|', valueEnd - value));
  const char* replacement;
  size_t replacementLength;
  if (record->IsStartTag()) {
    replacement = value;
    replacementLength = (bar ? bar : valueEnd) - value;
  } else {
    replacement = bar ? bar + 1 : valueEnd;
    replacementLength = bar ? valueEnd - (bar + 1) : 0;
  }

  if (replacementLength > 0) {
    bool doubledBreak = false;
    if (EqualsNoCaseCounted("<br>", replacement, replacementLength) ||
        EqualsNoCaseCounted("<br/>", replacement, replacementLength)) {
      // A break right after a break (blank text between them aside) is not
      // inserted again.
      CXmlNode* before = context ? context->NearestNonBlank(previous) : previous;
      if (!context) {
        while (before) {
          const char* t = before->GetText();
          if (!t || !IsBlank(t)) break;
          before = before->PreviousNode();
        }
      }
      doubledBreak = before && before->IsTag() && before->GetText() &&
                     EqualsNoCaseCounted(before->GetText(), replacement, replacementLength);
    }
    if (!doubledBreak) ParseMarkup(root, replacement, static_cast<unsigned>(replacementLength));
  }

  record->SetName("");
  return true;
}

}  // namespace cardloom::detail
