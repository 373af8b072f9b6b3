// The tree builder: the concrete parser whose token handler places every
// token of a page in the document tree, and ParseMarkup, the engine's one
// entry point for turning text into tree.
//
// For each token the builder passes region markers to the document's region
// control, drops what the device must not see, applies the device's tag
// replacements (by parsing the replacement markup into the same root),
// collapses white space in text, and places the token: an element's content
// becomes the children of its start tag, its end tag the start tag's next
// sibling. Malformed markup is placed by the same rules without repair; the
// clean-up pass completes it later.
//
// The node operations of the builder (CXmlNode::AddParsedObject,
// CXmlNode::ApplyTagReplacement and CXmlNode::SelectDevice) are declared with
// CXmlNode and defined in TreeBuilder.cpp.
#pragma once

#include <cstring>

#include "TokenRecord.h"
#include "Tokenizer.h"

namespace cardloom::detail {

class CXmlNode;

// Replacement markup is parsed into the document with a nested ParseMarkup.
// A replacement that names its own tag (",b=<b>|</b>,") would nest without
// end, so inside a replacement parse nested this deep no replacement is
// applied and the tag is placed as parsed.
constexpr int kMaxReplacementDepth = 32;

// (ParseMarkup itself runs the tokenizer's loop with the placement inline,
// not through this handler: the same placement without a call per token.)
class CTreeBuilder : public CTokenizer {
 public:
  CTreeBuilder() = default;
  ~CTreeBuilder() override;

  // Takes the token over and places it as the root's AddParsedObject does.
  void OnToken(CXmlNode* root, CTokenRecord* token) override;
};

// The kind of a record as its classification tests give it (IsComment,
// IsTag, IsStartTag, IsContentless), from the facts the record keeps. The builder and the clean-up pass ask
// it once per node instead of asking the tests one by one.
enum class TokenKind : unsigned char {
  kNone,  // no text (the root)
  kText,  // neither tag nor comment
  kComment,
  kStartTag,          // a start tag that may have content: "<p>"
  kContentlessStart,  // "<br/>", "<!DOCTYPE ...>", "<?xml ...?>"
  kEndTag,            // "</p>"
};
// The kind for each set of facts, worked out once by the tests' own order.
struct TokenKindTable {
  TokenKind kinds[16] = {};
  constexpr TokenKindTable() {
    for (unsigned f = 0; f < 16; ++f) {
      if (f & CTokenRecord::kFactComment)
        kinds[f] = TokenKind::kComment;
      else if (!(f & CTokenRecord::kFactTag))
        kinds[f] = TokenKind::kText;
      else if (f & CTokenRecord::kFactEndTag)
        kinds[f] = TokenKind::kEndTag;
      else if (f & CTokenRecord::kFactContentless)
        kinds[f] = TokenKind::kContentlessStart;
      else
        kinds[f] = TokenKind::kStartTag;
    }
  }
};
inline constexpr TokenKindTable kTokenKinds{};

// Defined here so that the walks which ask it per node get it inlined: one
// look-up in the table instead of a test per fact.
inline TokenKind ClassifyToken(const CTokenRecord* record) {
  if (!record || !record->text) return TokenKind::kNone;
  return kTokenKinds.kinds[record->GetFacts() & 15];
}

// Parses `length` bytes of `text` into the tree under `root`; the text is
// only read (the records copy what they keep).
// May be re-entered from inside a running parse on the same root (tag
// replacement does so); every call on one root continues from the node the
// builder placed last (the root's variables keep it). An empty text leaves the tree and the root untouched.
void ParseMarkup(CXmlNode* root, const char* text, unsigned length);
// The same for a text its caller knows to hold no NUL byte (the conversion
// cuts its input at the first), which spares ParseMarkup's search for one.
void ParseMarkupWithoutNul(CXmlNode* root, const char* text, unsigned length);

}  // namespace cardloom::detail
