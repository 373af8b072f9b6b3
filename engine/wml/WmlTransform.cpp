// XHtmlToWml: the main conversion pass. One walk over the tree applies one
// rule per node, chosen by the element name; the deck assembly and the tidy
// (DeckAssembly.cpp) follow in the same call.
//
// The walk visits a node, then its first child, then its next sibling, and
// reads both links only after the node's rule has run, so nodes a rule
// inserts after the current one are reached in turn. It keeps the ancestors
// whose child lists it is walking on a heap stack instead of recursing, so
// neither depth nor sibling count can exhaust the machine stack.
#include "WmlTransform.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ContentModel.h"
#include "ElementNames.h"
#include "SegmentedStack.h"
#include "TextUtil.h"
#include "TokenRecord.h"
#include "WmlForms.h"
#include "WmlTables.h"
#include "XmlNode.h"
#include "Xmldevice.h"

namespace cardloom::detail {

void AssembleDeck(CXmlNode* root);  // DeckAssembly.cpp

namespace {

constexpr char kAlignP[] = "left\0right\0center\0";
constexpr char kModeP[] = "wrap\0nowrap\0";
constexpr char kAlignImg[] = "top\0middle\0bottom\0";
constexpr char kMethods[] = "get\0post\0";

inline bool NameIs(const char* name, const char* literal) {
  return name && std::strcmp(name, literal) == 0;
}

inline CXmlNode* MakeNode(const char* markup) {
  return new CXmlNode(markup);
}

// The walk of HasTextBefore from `c` itself on: false at a table, p or br
// tag, true at a text that is not blank, false at the root.
bool TextBeforeFrom(const CXmlNode* c) {
  while (c && c->parent) {
    if (c->IsTag()) {
      if (InMask(kTextBreakerElements, ElementNameOf(c->record->GetName(), c->record->GetNameLength())))
        return false;
    } else if (!c->IsComment() && !IsBlank(c->GetText())) {
      return true;
    }
    c = c->prevSibling ? c->prevSibling : c->parent;
  }
  return false;
}

// The start tag a row was applied to, or the node itself when it is one.
inline CXmlNode* StartOf(CXmlNode* node) {
  return node->IsEndTag() ? node->prevSibling : node;
}

std::unique_ptr<char[]> Escape(const char* text, const char* triggers, const char* ampersandText,
                               bool onlyIfChanged, size_t* length);  // below
bool AmpersandChanges(const char* p);                                // below

// The top bit of every byte of `x` that is "&", "<" or ">", tested as
// bytes that become zero when the word is compared with each (the lowest
// such byte is always exact, and a byte is only ever marked wrongly above
// a true one, so "any byte" is answered right).
inline uint64_t EscapedBytesIn(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return zeroBytes(x ^ (kOnes * '&')) | zeroBytes(x ^ (kOnes * '<')) | zeroBytes(x ^ (kOnes * '>'));
}

// Whether any of the `length` bytes at `text` is "&", "<" or ">". Sixteen
// bytes are tested at a time (the last block overlapping the one before);
// a shorter text in two overlapping words, or four-byte halves, or (below
// four bytes) byte by byte.
inline bool HasEscapedByte(const char* text, size_t length) {
#if defined(__SSE2__)
  if (length >= 16) {
    const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
    auto block = [&](const char* p) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)), _mm_cmpeq_epi8(v, gt));
      return _mm_movemask_epi8(hit) != 0;
    };
    size_t i = 0;
    for (; i + 16 <= length; i += 16)
      if (block(text + i)) return true;
    return i < length && block(text + length - 16);
  }
#endif
  if (length >= 8) {
    uint64_t first, last;
    std::memcpy(&first, text, 8);
    std::memcpy(&last, text + length - 8, 8);
    return EscapedBytesIn(first) != 0 || EscapedBytesIn(last) != 0;
  }
  if (length >= 4) {
    uint32_t first, last;
    std::memcpy(&first, text, 4);
    std::memcpy(&last, text + length - 4, 4);
    return EscapedBytesIn(first | (static_cast<uint64_t>(last) << 32)) != 0;
  }
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '&' || c == '<' || c == '>') return true;
  }
  return false;
}

// Whether the escaping of a text could change its `length` bytes: false
// only when it certainly leaves them as they are. Every "<" or ">" answers
// true, and so does every "&" whose own entity (or lack of one) the escaping
// rewrites; an "&" inside an earlier entity is judged as if it opened one,
// which can only answer true where the escaping changes nothing, never the
// reverse. Sixteen bytes are tested at a time.
bool EscapingMayChange(const char* text, size_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
  for (; i + 16 <= length; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)))) return true;
    for (unsigned amps = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, amp))); amps;
         amps &= amps - 1)
      if (AmpersandChanges(text + i + static_cast<unsigned>(__builtin_ctz(amps)))) return true;
  }
#endif
  for (; i < length; ++i) {
    const char c = text[i];
    if (c == '<' || c == '>' || (c == '&' && AmpersandChanges(text + i))) return true;
  }
  return false;
}

// The rule for a text: the escaping. Most texts hold none of the bytes it
// rewrites, and most of the others hold only entities it leaves as they
// are; both keep their records untouched. (Comments are left alone.)
void ConvertText(CTokenRecord* rec) {
  if (!rec->text || rec->IsComment() || !HasEscapedByte(rec->text, rec->GetTextLength())) return;
  if (!EscapingMayChange(rec->text, rec->GetTextLength())) return;
  size_t length = 0;
  std::unique_ptr<char[]> escaped = Escape(rec->text, "&<>", "&amp;", true, &length);
  if (escaped) rec->SetText(escaped.get(), static_cast<unsigned>(length));
}

void SetAttributeIfMissing(CXmlNode* node, const char* name, const char* value) {
  if (node && node->record && !node->record->GetAttribute(name)) node->record->SetAttribute(name, value);
}

// Gives a link or task the empty href when it has none, and escapes "&" in
// its href with the device's replacement.
void CompleteHref(CXmlNode* start, const CWmlSettings* settings) {
  if (!start || !start->record) return;
  const char* href = AttributeOf(start->record, "href");
  if (!href) {
    start->record->SetAttribute("href", "");
    return;
  }
  if (!std::strchr(href, '&')) return;
  std::unique_ptr<char[]> escaped = EscapeMarkupText(href, "&", settings->ampersandReplacement);
  if (escaped) start->record->SetAttribute("href", escaped.get());
}

// Removes leading and then trailing bytes of 0x20 and below from the record's
// text, in place (the text only shrinks, so the record's buffer keeps serving it).
void TrimInPlace(CTokenRecord* record) {
  const char* text = record->text;
  if (!text) return;
  size_t len = record->GetTextLength();
  size_t begin = 0;
  while (begin < len && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  size_t end = len;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  record->ShrinkText(begin, end);
}

enum class Rule {
  Wml,
  Title,
  Card,
  Do,
  SameRow,
  Meta,
  Go,
  Form,
  Input,
  Select,
  Option,
  Textarea,
  Img,
  A,
  Table,
  Tr,
  Td,
  Emphasis,
  P,
  Heading,
  Hr,
  Center,
  Font,
  Drop,
  Generic
};

// The rule for an element name; names are lower case after the clean-up
// pass and are compared exactly, so a name with an upper-case letter takes
// the generic rule.
[[gnu::always_inline]] inline Rule RuleFor(ElementClass c, const ContentModelRow** row) {
  *row = nullptr;
  if (!c.lowerCase) return Rule::Generic;
  using E = ElementName;
  switch (c.name) {
    case E::kA:
      return Rule::A;
    case E::kP:
      return Rule::P;
    case E::kB:
    case E::kI:
    case E::kU:
    case E::kEm:
    case E::kBr:
    case E::kBig:
    case E::kSmall:
    case E::kStrong:
      *row = &kEmphasisRow;
      return Rule::Emphasis;
    case E::kHeading:
      return Rule::Heading;
    case E::kDo:
      return Rule::Do;
    case E::kGo:
      return Rule::Go;
    case E::kTr:
      return Rule::Tr;
    case E::kTd:
    case E::kTh:
      return Rule::Td;
    case E::kHr:
      return Rule::Hr;
    case E::kWml:
    case E::kHtml:
      return Rule::Wml;
    case E::kImg:
      return Rule::Img;
    case E::kBody:
    case E::kCard:
      return Rule::Card;
    case E::kHead:
      *row = &kHeadRow;
      return Rule::SameRow;
    case E::kMeta:
      return Rule::Meta;
    case E::kPrev:
      *row = &kPrevRow;
      return Rule::SameRow;
    case E::kNoop:
      *row = &kNoopRow;
      return Rule::SameRow;
    case E::kForm:
      return Rule::Form;
    case E::kFont:
      return Rule::Font;
    case E::kTitle:
      return Rule::Title;
    case E::kInput:
      return Rule::Input;
    case E::kTimer:
      *row = &kTimerRow;
      return Rule::SameRow;
    case E::kTable:
      return Rule::Table;
    case E::kNowap:
    case E::kScript:
    case E::kFrameset:
      return Rule::Drop;
    case E::kAccess:
      *row = &kAccessRow;
      return Rule::SameRow;
    case E::kSetvar:
      *row = &kSetvarRow;
      return Rule::SameRow;
    case E::kSelect:
      return Rule::Select;
    case E::kOption:
    case E::kOptgroup:
      return Rule::Option;
    case E::kAnchor:
      *row = &kAnchorRow;
      return Rule::SameRow;
    case E::kCenter:
      return Rule::Center;
    case E::kOnevent:
      *row = &kOnEventRow;
      return Rule::SameRow;
    case E::kRefresh:
      *row = &kRefreshRow;
      return Rule::SameRow;
    case E::kTemplate:
      *row = &kTemplateRow;
      return Rule::SameRow;
    case E::kTextarea:
      return Rule::Textarea;
    case E::kFieldset:
      *row = &kFieldsetRow;
      return Rule::SameRow;
    case E::kPostfield:
      *row = &kPostfieldRow;
      return Rule::SameRow;
    default:
      return Rule::Generic;
  }
}

[[gnu::noinline]] void ApplyDoEnd(CTransformWalk* walk, CXmlNode* node);
[[gnu::noinline]] void ApplyImgEnd(CTransformWalk* walk, CXmlNode* node);

// One run of the main pass over a document.
class CWmlWalk final : public CTransformWalk {
 public:
  explicit CWmlWalk(CXmlNode* root)
      : root_(root),
        vars_(root->GetVariables()),
        settings_(root->GetDeviceSettings()),
        break_("<br/>", vars_->registry.get()),
        cardEnd_("</card>", vars_->registry.get()),
        anchorStart_("<a>", vars_->registry.get()) {
    forms_.walk = this;
    tables_.walk = this;
  }

  void Run();
  CXmlNode* FilterSettling(CXmlNode* node, const ContentModelRow& row);
  // start->MoveChildrenAfter(start) for a child of the node whose content
  // the walk is in; see the definition.
  // Out of line, as RuleFor is inline: the rule switch keeps a small frame.
  [[gnu::noinline]] void LiftChildren(CXmlNode* start);

 private:
  enum class WmlState { Unknown, None, Found };

  CXmlNode* root_;
  CWorkingVariables* vars_;
  const CWmlSettings* settings_;
  CMarkupStamp break_;        // the breaks around headings
  CMarkupStamp cardEnd_;      // the end tags of cards made from named anchors
  CMarkupStamp anchorStart_;  // what stays, hidden, of those anchors' start tags
  std::string cardTag_;       // scratch for the start tags of those cards
  // What the walk remembers about the level of one ancestor whose children
  // it is walking. Kept apart from the ancestors themselves, in 16 bytes, as
  // a page of deeply nested elements holds one per level: two arrays that
  // grow in turn hold less at once than one of their sum.
  struct Level {
    // The answer of a text-before walk from memoEntry (inclusive) at this
    // level; see TextBeforeHeading.
    const CXmlNode* memoEntry = nullptr;
    bool memoAnswer = false;
    // Whether LiftChildren may exchange this node with a lifted child: -1
    // not asked yet, else the answer for its rule (generic or form), which
    // no rule run inside it changes (an exchange moves the record along).
    int8_t mayExchange = -1;

    void Remember(const CXmlNode* entry, bool answer) {
      memoEntry = entry;
      memoAnswer = answer;
    }
  };
  static_assert(sizeof(Level) == 16);
  CSegmentedStack<CXmlNode*> stack_;  // ancestors whose children are being walked; [0] is the root
  CSegmentedStack<Level> levels_;     // one per stack entry
  CFormRuleState forms_;              // what the form rules carry along the walk
  CTableRuleState tables_;            // what the table rules carry along the walk
  CXmlNode* current_ = nullptr;
  // The lists the filters of the steps since the last clearing left (see
  // FilterSettling), and whether this step leaves them as they are.
  CSettledLists settled_;
  bool keepSettled_ = false;

  // The first top-level wml start tag, kept up to date as the walk changes
  // the top level, so named anchors need not search the top level each time.
  WmlState wmlState_ = WmlState::Unknown;
  CXmlNode* wml_ = nullptr;
  bool wmlVisited_ = false;  // at or before the walk's position at the top level

  void ApplyRule(CXmlNode* node);
  void ApplyCardRule(CXmlNode* node);
  void ApplyTitleRule(CXmlNode* node);
  void ApplyNamedAnchor(CXmlNode* node);
  CXmlNode* MakeAnchorCard(const CTokenRecord* anchor);
  void ApplyHeadingRule(CXmlNode* node);
  void ApplyFontRule(CXmlNode* node);
  void ApplyUnknownEnd(CXmlNode* node);

  bool TextBeforeHeading(CXmlNode* endTag);

  static bool IsWmlStart(const CXmlNode* n) {
    return n->parent && n->IsStartTag() && !n->IsContentless() && NameIs(n->GetName(), "wml");
  }
  CXmlNode* FirstTopLevelWml();
  void RescanTopLevel();
  void NoteTopLevelChange(CXmlNode* node, CXmlNode* before, CXmlNode* after, bool scanAfter);
  void ConsiderTopLevel(CXmlNode* q, bool visited);
};

void CWmlWalk::Run() {
  Trace("XHtmlToWml\r\n");
  stack_.clear();
  levels_.clear();
  CXmlNode* cur = root_;
  for (;;) {
    cur->ReadAhead();
    if (cur != root_ && cur->record && !cur->record->IsTag()) {
      ConvertText(cur->record);
    } else if (cur != root_ && cur->record) {
      current_ = cur;
      keepSettled_ = false;
      if (stack_.size() == 1 && wmlState_ != WmlState::Unknown) {
        CXmlNode* before = cur->prevSibling;
        CXmlNode* after = cur->nextSibling;
        // A textarea deletes its end tag, so the old next sibling is no
        // landmark afterwards; the textarea rule adds nothing there.
        bool scanAfter = !NameIs(cur->GetName(), "textarea");
        ApplyRule(cur);
        NoteTopLevelChange(cur, before, after, scanAfter);
      } else {
        ApplyRule(cur);
      }
      if (!keepSettled_) settled_.Clear();
    }
    if (cur->firstChild) {
      stack_.push_back(cur);
      levels_.emplace_back();
      cur = cur->firstChild;
      continue;
    }
    for (;;) {
      if (cur == root_) return;
      if (cur->nextSibling) {
        cur = cur->nextSibling;
        break;
      }
      if (stack_.empty()) return;
      cur = stack_.back();
      stack_.pop_back();
      levels_.pop_back();
    }
  }
}

// The rule for a tag.
void CWmlWalk::ApplyRule(CXmlNode* node) {
  CTokenRecord* rec = node->record;
  // One measurement of the text tells tag, start, end and contentless apart
  // for the tests below; a plain text is told by its first byte alone.
  const CTokenRecord::TagFacts facts = rec->GetTagFacts();
  const bool isEnd = !facts.start;

  // An end tag's rule may rename, hide or empty its start tag. A heading
  // walk that climbed out of that element remembered the start tag as its
  // way into this level; the memory would be stale now.
  if (isEnd && !levels_.empty() && levels_.back().memoEntry == node->prevSibling)
    levels_.back().Remember(nullptr, false);

  const ContentModelRow* row = nullptr;
  Rule rule = RuleFor(ClassifyElementName(rec->GetName(), rec->GetNameLength()), &row);
  const bool contentless = facts.contentless;
  // The lists settled are those of tags whose end tags the walk has passed.
  // The rules that set keepSettled_ change no list of children but those of
  // this tag, of its start tag and of their parent, whose end tags are still
  // ahead or at this step, and they make no node unless no deleted node may
  // be named (see CSettledLists): every list settled before stays as it
  // was. The walk forgets all of them after any other rule.
  switch (rule) {
    case Rule::Wml:
      keepSettled_ = true;
      rec->SetName("wml");
      if (contentless) FilterSettling(node, kWmlMainRow);
      break;
    case Rule::Title:
      ApplyTitleRule(node);
      break;
    case Rule::Card:
      keepSettled_ = true;
      ApplyCardRule(node);
      break;
    case Rule::Do:
      keepSettled_ = true;
      if (contentless) ApplyDoEnd(this, node);
      break;
    case Rule::SameRow:
    case Rule::Emphasis:
      keepSettled_ = true;
      if (contentless) FilterSettling(node, *row);
      break;
    case Rule::Meta:
      keepSettled_ = true;
      if (contentless) {
        CXmlNode* start = FilterSettling(node, kMetaRow);
        if (start && start->record && !AttributeOf(start->record, "content")) HideTag(start);
      }
      break;
    case Rule::Go:
      keepSettled_ = true;
      if (contentless) {
        CXmlNode* start = FilterSettling(node, kGoRow);
        if (!start || !start->record) break;
        start->record->EnforceAttributeValue("method", kMethods, "get", false);
        start->record->NormaliseBooleanAttribute("sendreferer", "false");
        CompleteHref(start, settings_);
      }
      break;
    case Rule::Form: {
      // A form's end lifts its content as the generic rule does, and may
      // put breaks around it: new nodes, which could take the place of a
      // deleted node the table still names.
      const CWmlSettings* settings = DocumentSettings(node);
      keepSettled_ = !settled_.MayNameDeleted() || (!settings->breakBeforeForm && !settings->breakAfterForm);
      ApplyFormRule(node, forms_);
      break;
    }
    case Rule::Input:
      ApplyInputRule(node, forms_);
      break;
    case Rule::Select:
      keepSettled_ = true;
      ApplySelectRule(node, this);
      break;
    case Rule::Option:
      keepSettled_ = true;
      ApplyOptionRule(node, this);
      break;
    case Rule::Textarea:
      ApplyTextareaRule(node);
      break;
    case Rule::Img:
      keepSettled_ = true;
      if (contentless) ApplyImgEnd(this, node);
      break;
    case Rule::A: {
      const char* name = AttributeOf(rec, "name");
      bool named = name && *name;
      if (named && !contentless) {
        ApplyNamedAnchor(node);
        break;
      }
      keepSettled_ = true;
      if (named && !isEnd) {
        HideTag(node);
      } else if (contentless) {
        CXmlNode* start = FilterSettling(node, kARow);
        CompleteHref(start, settings_);
      }
      break;
    }
    case Rule::Table:
      // Their end tags only filter. The start tag of a table measures it,
      // and that of an outermost row fills its cells with new nodes.
      keepSettled_ = contentless;
      ApplyTableRule(node, tables_);
      break;
    case Rule::Tr:
      keepSettled_ = contentless;
      ApplyRowRule(node, tables_);
      break;
    case Rule::Td:
      // A cell's filter runs at its start tag, on content still ahead.
      keepSettled_ = true;
      ApplyCellRule(node, tables_);
      break;
    case Rule::P:
      keepSettled_ = true;
      if (contentless) {
        CXmlNode* start = FilterSettling(node, kPRow);
        if (!start || !start->record || !start->record->attributeCount) break;
        start->record->EnforceAttributeValue("align", kAlignP, "left", false);
        start->record->EnforceAttributeValue("mode", kModeP, "wrap", false);
      }
      break;
    case Rule::Heading:
      // The breaks around a heading are new nodes (see the form rule).
      keepSettled_ = !isEnd || !settled_.MayNameDeleted();
      if (isEnd) ApplyHeadingRule(node);
      break;
    case Rule::Hr:
      keepSettled_ = true;
      rec->SetName("br");
      rec->ClearAttributes();
      break;
    case Rule::Center:
      keepSettled_ = true;
      rec->SetName("p");
      if (contentless) {
        CXmlNode* start = FilterSettling(node, kPRow);
        if (start && start->record) start->record->SetAttribute("align", "center");
      }
      break;
    case Rule::Font:
      if (facts.start) ApplyFontRule(node);
      break;
    case Rule::Drop:
      HideTag(node);
      while (CXmlNode* child = node->firstChild) delete child;
      break;
    case Rule::Generic:
      keepSettled_ = true;
      // ApplyGenericRule with the facts known: an empty-element tag is hidden.
      // Lifting the content changes the lists of the start tag and of the
      // parent only, which are not settled: the children lifted keep theirs.
      if (isEnd) {
        ApplyUnknownEnd(node);
      } else if (contentless) {
        HideTag(node);
      }
      break;
  }
}

// The do rule at an end (or empty-element) tag; out of line, like the other
// rare rules that need a string, so that the frame of ApplyRule stays small.
void ApplyDoEnd(CTransformWalk* walk, CXmlNode* node) {
  CXmlNode* start = FilterSettling(walk, node, kDoRow);
  if (!start || !start->record) return;
  const char* type = start->record->GetAttribute("type");
  if (!type) {
    start->record->SetAttribute("type", "accept");
  } else {
    std::string lowered(type);
    LowerCaseInPlace(lowered.data());
    start->record->SetAttribute("type", lowered.c_str());
  }
  start->record->NormaliseBooleanAttribute("optional", "false");
}

// The img rule at an end (or empty-element) tag.
void ApplyImgEnd(CTransformWalk* walk, CXmlNode* node) {
  CXmlNode* start = FilterSettling(walk, node, kImgRow);
  if (!start || !start->record) return;
  SetAttributeIfMissing(start, "src", "");
  if (!start->record->GetAttribute("alt")) {
    std::unique_ptr<char[]> alt = AltFromSource(start->record->GetAttribute("src"));
    start->record->SetAttribute("alt", alt.get());
  }
  start->record->EnforceAttributeValue("align", kAlignImg, "bottom", false);
}

// The generic rule at an end tag: the start tag is hidden and its content
// follows it, then the end tag is hidden.
void CWmlWalk::ApplyUnknownEnd(CXmlNode* node) {
  if (CXmlNode* start = node->prevSibling) {
    HideTag(start);
    LiftChildren(start);
  }
  HideTag(node);
}

// ApplyContentModelRow with the walk's table of the lists earlier filters
// settled (see CSettledLists; ApplyRule says which steps leave the table
// true). A paragraph left open in a paragraph, level after level, is then
// filtered once, not once per level above it.
//
// Below the top level, and when the end tag closes the element of its
// previous sibling, the start tag's node may be exchanged for the unwrapped
// child's. No state of the walk points at it then: it is not on the stack, a
// heading memo naming it was dropped as the end tag's rule began, and the
// elements of these rules are never an open form, row or top-level wml
// start tag. At the top level NoteTopLevelChange reads the end tag's
// previous sibling afterwards, so the node stays.
CXmlNode* CWmlWalk::FilterSettling(CXmlNode* node, const ContentModelRow& row) {
  return ApplyContentModelRow(node, row, settled_, stack_.size() > 1);
}

// start->MoveChildrenAfter(start), in time proportional to the smaller of
// the two child lists involved. Hidden tags stay in the tree, so in nested
// blocks (div in div in div ...) each level's end lifts everything the
// inner levels lifted before, and moving node by node would cost the square
// of the depth. When the start tag holds more children than its parent has
// besides it, the same tree is reached by the opposite move: the start tag's
// node takes the parent's place and record, and keeps its children, while
// the parent's other children join it and the parent's node takes the start
// tag's place and record. Every reference the walk and the rule states hold
// to the two nodes is exchanged with them; the exchange is kept to parents
// of the generic rule and forms, the only ones those references can name.
void CWmlWalk::LiftChildren(CXmlNode* start) {
  CXmlNode* parent = start->parent;
  bool swap = false;
  if (parent && parent != root_ && parent->parent && parent->record && !stack_.empty() &&
      stack_.back() == parent && start->firstChild) {
    int8_t& may = levels_.back().mayExchange;
    if (may < 0) {
      const ContentModelRow* unused = nullptr;
      Rule rule =
          RuleFor(ClassifyElementName(parent->record->GetName(), parent->record->GetNameLength()), &unused);
      may = rule == Rule::Generic || rule == Rule::Form;
    }
    swap = may != 0;
  }
  if (swap) {
    // Count both lists in step until the shorter one ends.
    const CXmlNode* mine = start->firstChild;
    const CXmlNode* theirs = parent->firstChild;
    while (mine && theirs) {
      mine = mine->nextSibling;
      theirs = theirs->nextSibling;
    }
    swap = mine != nullptr;  // the start tag's list is the longer one
  }
  if (!swap) {
    start->MoveChildrenAfter(start);
    return;
  }
  CXmlNode* a = parent;  // will hold the start tag's record, in the start tag's place
  CXmlNode* b = start;   // will hold the parent's record, in the parent's place
  CXmlNode* firstOwn = b->firstChild;
  CXmlNode* after = b->nextSibling;
  b->Unlink();
  // The parent's children before the start tag go before the start tag's own.
  while (CXmlNode* x = a->firstChild) {
    if (x == after) break;
    x->Unlink();
    firstOwn->InsertBefore(x);
  }
  a->InsertAfter(b);
  // The rest (the end tag being walked and what follows it) go after them.
  while (CXmlNode* y = a->firstChild) {
    y->Unlink();
    b->AppendChild(y);
  }
  a->Unlink();
  firstOwn->InsertBefore(a);
  std::swap(a->record, b->record);

  auto exchange = [a, b](auto& ref) {
    if (ref == a)
      ref = b;
    else if (ref == b)
      ref = a;
  };
  stack_.back() = b;
  if (levels_.back().memoEntry == b) levels_.back().memoEntry = a;
  if (levels_.size() >= 2 && levels_[levels_.size() - 2].memoEntry == a)
    levels_[levels_.size() - 2].memoEntry = b;
  exchange(wml_);
  forms_.ExchangeForms(a, b);
  exchange(tables_.openRow);
}

void CWmlWalk::ApplyTitleRule(CXmlNode* node) {
  if (!node->IsStartTag()) return;
  node->RetainChildren(kTitleRow.content);
  CXmlNode* first = node->firstChild;
  if (!first || !first->record || !first->record->text) return;
  TrimInPlace(first->record);
  vars_->SetTitle(first->record->text);
}

void CWmlWalk::ApplyCardRule(CXmlNode* node) {
  CTokenRecord* rec = node->record;
  // The cards the named anchors add are named so already.
  if (!NameIs(rec->GetName(), "card")) rec->SetName("card");
  if (rec->IsStartTag()) {
    ++vars_->cardCount;
    return;
  }
  if (!rec->IsEndTag()) return;
  CXmlNode* start = FilterSettling(node, kCardMainRow);
  if (!start || !start->record) return;
  CTokenRecord* s = start->record;
  if (!AttributeOf(s, "id")) {
    char id[32];
    std::snprintf(id, sizeof id, "card%i", static_cast<int>(vars_->cardCount));
    s->SetAttribute("id", id);
  }
  if (!AttributeOf(s, "title")) s->SetAttribute("title", vars_->title ? vars_->title : "");
  // Most cards carry neither flag; the look-ups cost less than the calls.
  if (AttributeOf(s, "newcontext")) s->NormaliseBooleanAttribute("newcontext", "false");
  if (AttributeOf(s, "ordered")) s->NormaliseBooleanAttribute("ordered", "true");
}

// A named anchor becomes a card of its own at the end of the deck: a copy of
// the anchor's tag, renamed, takes the anchor's content; the anchor's tags
// are hidden. Without a wml element at the top level the content stays.
//
// The card keeps only what reaches the deck. Its attributes are those the
// anchor's text gives, the id set from the name, and every card row filters
// them to the same short list (the card's own end-tag rule in this walk, the
// deck assembly in any case) before anything else reads them; so the card's
// tag is written with that list only, from the attributes split from the
// anchor's text, and a page of many anchors (a manual with one per section)
// does not hold a second copy of every anchor's full tag.
//
// What stays of the anchor is kept small, since a page may hold thousands
// of such anchors: its hidden start tag takes a record of its own of a few
// bytes (the full record goes), and its end tag, when the walk has no
// reason to keep it where it is, becomes the card's end tag instead of
// being hidden next to a new one. A hidden start tag with nothing in it
// counts exactly as the pair did: later rules delete or lift it alike, it
// keeps a style element around it from being taken as blank, and it writes
// nothing. An end tag at the top level stays, because the walk tells the
// top-level nodes a rule added by the node that followed it.
void CWmlWalk::ApplyNamedAnchor(CXmlNode* node) {
  CXmlNode* end = node->nextSibling;
  if (CXmlNode* wml = FirstTopLevelWml()) {
    CXmlNode* card = MakeAnchorCard(node->record);
    wml->AppendChild(card);
    const CTokenRecord* e = end ? end->record : nullptr;
    if (e && node->parent != root_ && e->IsEndTag() && e->GetNameLength() == 1 &&
        (e->GetName()[0] | 0x20) == 'a') {
      end->Unlink();
      delete end->record;
      end->record = cardEnd_.MakeRecord();
      card->InsertAfter(end);
      end = nullptr;
    } else {
      card->InsertAfter(cardEnd_.MakeNode());
    }
    while (CXmlNode* child = node->firstChild) {
      child->Unlink();
      card->AppendChild(child);
    }
    delete node->record;
    node->record = anchorStart_.MakeRecord();
  }
  HideTag(node);
  if (end) HideTag(end);
}

// The card's start tag for a named anchor's record. The attributes come from
// the record itself when they are as the anchor's text gives them but for
// letter case and no name in the text holds an upper-case letter (the
// clean-up pass only lower-cased the names then); otherwise from a record
// split afresh from the text. The values are the text's own bytes, so the
// names are known to be in lower case when the text holds no more
// upper-case letters than the values do (an upper-case element name, which
// the card replaces, counts against them too). A value that cannot be written between double quotes takes
// the full copy, renamed, as the card.
CXmlNode* CWmlWalk::MakeAnchorCard(const CTokenRecord* anchor) {
  const char* text = anchor->text;
  const size_t length = anchor->GetTextLength();
  std::unique_ptr<CTokenRecord> split;
  const CTokenRecord* source = anchor;
  const size_t upper = CountUpperCaseLetters(text, length);
  size_t upperInValues = 0;
  for (int32_t i = 0; i < anchor->attributeCount && upper; ++i) {
    const char* value = anchor->attributes[i] + std::strlen(anchor->attributes[i]) + 1;
    upperInValues += CountUpperCaseLetters(value, std::strlen(value));
  }
  if (upper != upperInValues) {
    split.reset(CTokenRecord::Create(text, static_cast<unsigned>(length)));
    source = split.get();
  }
  const char* id = AttributeOf(source, "name");
  std::string& tag = cardTag_;
  tag.assign("<card");
  bool idWritten = false, quotable = !id || !std::strchr(id, '"');
  for (int32_t i = 0; i < source->attributeCount && quotable; ++i) {
    const char* attrName = source->attributes[i];
    const char* value = attrName + std::strlen(attrName) + 1;
    if (id && !idWritten && EqualsNoCase(attrName, "id")) {
      // SetAttribute("id", name) replaces the first id in its place, named anew.
      attrName = "id";
      value = id;
      idWritten = true;
    } else if (!RowKeepsAttribute(kCardMainRow, attrName)) {
      continue;
    }
    quotable = !std::strchr(value, '"');
    tag.append(" ").append(attrName).append("=\"").append(value).append("\"");
  }
  if (!quotable) {
    CXmlNode* card = MakeNode(text);
    card->record->SetName("card");
    if (const char* name = card->record->GetAttribute("name")) {
      std::string copy(name);
      card->record->SetAttribute("id", copy.c_str());
    }
    return card;
  }
  if (id && !idWritten) tag.append(" id=\"").append(id).append("\"");
  tag.append(">");
  return new CXmlNode(CTokenRecord::Create(tag.data(), static_cast<unsigned>(tag.size())));
}

void CWmlWalk::ApplyHeadingRule(CXmlNode* node) {
  CXmlNode* start = node->prevSibling;
  node->record->SetName("b");
  if (start && start->record) start->record->SetName("b");
  if (start && TextBeforeHeading(node)) {
    start->InsertBefore(break_.MakeNode());
    // The level's remembered walk may have begun at the start tag, which
    // now has a break before it.
    if (!levels_.empty()) levels_.back().Remember(nullptr, false);
  }
  node->InsertAfter(break_.MakeNode());
}

void CWmlWalk::ApplyFontRule(CXmlNode* node) {
  CTokenRecord* rec = node->record;
  const bool empty = rec->IsContentless();
  CXmlNode* end = empty ? nullptr : node->nextSibling;
  if (end && !end->IsEndTag()) end = nullptr;
  const char* size = AttributeOf(rec, "size");
  if (!empty && size) {
    long n = ReadDecimal(size);
    if (n > 0 && n != 3 && n != 4) {
      const char* name = n <= 2 ? "small" : "big";
      rec->ClearAttributes();
      rec->SetName(name);
      if (end) end->record->SetName(name);
      return;
    }
  }
  HideTag(node);
  if (end) {
    HideTag(end);
    node->MoveChildrenAfter(end);
  }
}

// HasTextBefore for a heading's end tag, with the walks of earlier headings
// remembered per ancestor level. A walk enters each level at one node and
// goes back from it; what lies before that node at that level, and every
// level above, is already converted and stays as it is while the walk is
// inside the ancestor, so the answer found from the entry node holds for
// any later walk that reaches the same node. Two things change a level
// behind the walk: a heading's break inserted before its start tag, and the
// rule at the end tag of an element the walk climbed out of; both forget the
// level's memory. Without this, a page of many
// headings each in its own block would walk back over all earlier blocks
// every time.
bool CWmlWalk::TextBeforeHeading(CXmlNode* endTag) {
  if (stack_.empty() || endTag->parent != stack_.back()) return endTag->HasTextBefore();
  size_t level = stack_.size() - 1;  // stack_[level] is the parent of the nodes at this level
  const CXmlNode* c = endTag->prevSibling;
  if (!c) {
    c = endTag->parent;
    if (level == 0) return false;
    --level;
  }
  struct Entered {
    size_t level;
    const CXmlNode* entry;
  };
  std::vector<Entered> entered;
  entered.push_back({level, c});
  bool answer = false;
  while (c && c->parent) {
    if (c->parent != stack_[level]) return TextBeforeFrom(c);  // the stack no longer mirrors the ancestors
    if (levels_[level].memoEntry == c) {
      answer = levels_[level].memoAnswer;
      break;
    }
    if (c->IsTag()) {
      if (InMask(kTextBreakerElements, ElementNameOf(c->record->GetName(), c->record->GetNameLength())))
        break;
    } else if (!c->IsComment() && !IsBlank(c->GetText())) {
      answer = true;
      break;
    }
    if (c->prevSibling) {
      c = c->prevSibling;
    } else {
      c = c->parent;
      if (level == 0) break;  // c is the root
      --level;
      entered.push_back({level, c});
    }
  }
  for (const Entered& e : entered) levels_[e.level].Remember(e.entry, answer);
  return answer;
}

// --- The first wml element at the top level ----------------------------------------

CXmlNode* CWmlWalk::FirstTopLevelWml() {
  if (wmlState_ == WmlState::Found && (wml_->parent != root_ || !IsWmlStart(wml_)))
    wmlState_ = WmlState::Unknown;
  if (wmlState_ == WmlState::Unknown) RescanTopLevel();
  return wmlState_ == WmlState::Found ? wml_ : nullptr;
}

void CWmlWalk::RescanTopLevel() {
  // The top-level node the walk is in: the bottom of the stack above the root.
  const CXmlNode* here = stack_.size() >= 2 ? stack_[1] : current_;
  bool passed = false;
  for (CXmlNode* q = root_->firstChild; q; q = q->nextSibling) {
    if (IsWmlStart(q)) {
      wmlState_ = WmlState::Found;
      wml_ = q;
      wmlVisited_ = !passed;
      return;
    }
    if (q == here) passed = true;
  }
  wmlState_ = WmlState::None;
  wml_ = nullptr;
}

// After the rule of a top-level node: nodes the rule moved to the top level
// sit between the old previous sibling and the node (already converted) or
// between the node and its old next sibling (still to come).
void CWmlWalk::NoteTopLevelChange(CXmlNode* node, CXmlNode* before, CXmlNode* after, bool scanAfter) {
  if (wmlState_ == WmlState::Found && wml_ == node) wmlVisited_ = true;
  for (CXmlNode* q = before ? before->nextSibling : root_->firstChild; q && q != node; q = q->nextSibling)
    ConsiderTopLevel(q, true);
  ConsiderTopLevel(node, true);
  if (!scanAfter) return;
  for (CXmlNode* q = node->nextSibling; q && q != after; q = q->nextSibling) ConsiderTopLevel(q, false);
}

void CWmlWalk::ConsiderTopLevel(CXmlNode* q, bool visited) {
  if (q == wml_ || q->parent != root_ || !IsWmlStart(q)) return;
  if (wmlState_ == WmlState::None || (wmlState_ == WmlState::Found && !wmlVisited_)) {
    wmlState_ = WmlState::Found;
    wml_ = q;
    wmlVisited_ = visited;
  }
}

}  // namespace

// --- Free helpers ---------------------------------------------------------------------

namespace {

// The bytes the escaping rewrites, whatever the triggers were.
constexpr char kEscapedBytes[] = "&<>";

// The length of the entity the "&" at `p` opens (through the ";" within the
// next seven bytes), or 0 when it opens none.
inline size_t EntityLength(const char* p) {
  for (size_t k = 1; k <= 7 && p[k]; ++k)
    if (p[k] == ';') return k + 1;
  return 0;
}

// Whether the escaping of a text ("&" that opens no entity becoming
// "&amp;") rewrites the "&" at `p` with what follows it: a lone "&", or an
// entity with an upper-case letter or equal to "&copy;" but for case.
bool AmpersandChanges(const char* p) {
  const size_t len = EntityLength(p);
  if (!len) return true;
  for (size_t k = 1; k < len; ++k)
    if (p[k] >= 'A' && p[k] <= 'Z') return true;
  return len == 6 && std::memcmp(p, "&copy;", 6) == 0;
}

// One pass of the escaping: with `out` null it measures (and tells through
// `changed` whether the result differs from the text), otherwise it writes.
// The runs between the bytes to rewrite are found and copied whole.
size_t EscapePass(const char* text, const char* amp, size_t ampLen, char* out, bool* changed) {
  const bool ampIsItself = ampLen == 1 && amp[0] == '&';
  size_t n = 0;
  const char* p = text;
  for (;;) {
    const size_t run = std::strcspn(p, kEscapedBytes);
    if (out) std::memcpy(out + n, p, run);
    n += run;
    p += run;
    const char c = *p;
    if (!c) break;
    if (c == '&') {
      if (const size_t len = EntityLength(p)) {
        // Entities are lower-cased, and "&copy;" becomes "&#169;".
        char lowered[8];
        for (size_t k = 0; k < len; ++k) {
          const char b = p[k];
          lowered[k] = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : b;
        }
        if (len == 6 && std::memcmp(lowered, "&copy;", 6) == 0) std::memcpy(lowered, "&#169;", 6);
        if (out)
          std::memcpy(out + n, lowered, len);
        else if (std::memcmp(lowered, p, len) != 0)
          *changed = true;
        n += len;
        p += len;
      } else {
        if (out)
          std::memcpy(out + n, amp, ampLen);
        else if (!ampIsItself)
          *changed = true;
        n += ampLen;
        ++p;
      }
    } else {  // "<" or ">"
      if (out) std::memcpy(out + n, c == '<' ? "&lt;" : "&gt;", 4);
      *changed = true;
      n += 4;
      ++p;
    }
  }
  if (out) out[n] = '\0';
  return n;
}

// EscapeMarkupText, also giving the new text's length; with `onlyIfChanged`
// it gives nothing as well when the escaped text would equal the old one.
std::unique_ptr<char[]> Escape(const char* text, const char* triggers, const char* ampersandText,
                               bool onlyIfChanged, size_t* length) {
  if (!text || !triggers || !*triggers || !std::strpbrk(text, triggers)) return nullptr;
  if (!ampersandText) ampersandText = "";
  const size_t ampLen = std::strlen(ampersandText);
  // First pass measures, second pass writes: one allocation of the exact size.
  bool changed = false;
  const size_t outLen = EscapePass(text, ampersandText, ampLen, nullptr, &changed);
  if (onlyIfChanged && !changed) return nullptr;
  std::unique_ptr<char[]> out(new char[outLen + 1]);
  EscapePass(text, ampersandText, ampLen, out.get(), &changed);
  if (length) *length = outLen;
  return out;
}

}  // namespace

std::unique_ptr<char[]> EscapeMarkupText(const char* text, const char* triggers, const char* ampersandText) {
  return Escape(text, triggers, ampersandText, false, nullptr);
}

long ReadDecimal(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (value > (LONG_MAX - digit) / 10) {
      value = LONG_MAX;
      while (p[1] >= '0' && p[1] <= '9') ++p;
      continue;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::unique_ptr<char[]> AltFromSource(const char* src) {
  char buf[512];
  size_t n = src ? strnlen(src, sizeof buf - 1) : 0;
  if (n) std::memcpy(buf, src, n);
  buf[n] = '\0';
  const char* name = buf;
  if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
  if (const char* back = std::strrchr(name, '\\')) name = back + 1;
  size_t len = std::strlen(name);
  std::unique_ptr<char[]> out(new char[len + 1]);
  std::memcpy(out.get(), name, len + 1);
  return out;
}

CMarkupStamp::~CMarkupStamp() {
  delete record_;
}

CXmlNode* CMarkupStamp::MakeNode() {
  if (!registry_ || !markup_ || (markup_[0] == '<' && markup_[1] == '!')) return new CXmlNode(markup_);
  return new CXmlNode(MakeRecord());
}

CTokenRecord* CMarkupStamp::MakeRecord() {
  const char* markup = markup_ ? markup_ : "";
  if (!registry_ || (markup[0] == '<' && markup[1] == '!'))
    return CTokenRecord::Create(markup, static_cast<unsigned>(std::strlen(markup)));
  if (!record_) record_ = CTokenRecord::Create(markup, static_cast<unsigned>(std::strlen(markup)));
  return record_->DuplicateAsBuilt(*registry_);
}

const CDeviceRegistry* DocumentRegistry(const CXmlNode* node) {
  const CXmlNode* r = node;
  if (r && r->root) r = r->root;
  return r && r->variables ? r->variables->registry.get() : nullptr;
}

const CWmlSettings* DocumentSettings(const CXmlNode* node) {
  const CXmlNode* r = node;
  if (r && r->root) r = r->root;
  if (r && r->variables && r->variables->device) return r->variables->device->GetSettings();
  return &DefaultWmlSettings();
}

CXmlNode* FilterSettling(CTransformWalk* walk, CXmlNode* node, const ContentModelRow& row) {
  return walk ? static_cast<CWmlWalk*>(walk)->FilterSettling(node, row) : ApplyContentModelRow(node, row);
}

void LiftChildren(CTransformWalk* walk, CXmlNode* start) {
  if (!start) return;
  if (walk)
    static_cast<CWmlWalk*>(walk)->LiftChildren(start);
  else
    start->MoveChildrenAfter(start);
}

void HideTag(CXmlNode* node) {
  // A tag already hidden is left alone (SetName would measure and copy "").
  CTokenRecord* r = node ? node->record : nullptr;
  if (r && !(r->name && !r->name[0])) r->SetName("");
}

void ApplyGenericRule(CTransformWalk* walk, CXmlNode* node) {
  if (!node || !node->record) return;
  if (node->record->IsEndTag()) {
    if (CXmlNode* start = node->prevSibling) {
      HideTag(start);
      LiftChildren(walk, start);
    }
    HideTag(node);
  } else if (node->record->IsContentless()) {
    HideTag(node);
  }
}

// --- Members of CXmlNode ----------------------------------------------------------------

const CWmlSettings* CXmlNode::GetDeviceSettings() {
  return DocumentSettings(this);
}

bool CXmlNode::HasTextBefore() const {
  return TextBeforeFrom(prevSibling ? prevSibling : parent);
}

void CXmlNode::XHtmlToWml() {
  if (parent || record) return;  // the pass runs on the document root
  CWorkingVariables* vars = GetVariables();
  vars->Reset();
  CWmlWalk walk(this);
  walk.Run();
  AssembleDeck(this);
}

}  // namespace cardloom::detail
