// The main pass: XHtmlToWml rewrites a cleaned-up XHTML tree into a WML 1.1
// deck in place, element by element, and then assembles the deck skeleton
// and tidies spaces (DeckAssembly.cpp). The pass is a member of CXmlNode
// (XHtmlToWml, HasTextBefore, GetDeviceSettings, FinalTidy,
// SpaceAlreadyBefore, SpaceAlreadyAfter); this header adds the free helpers
// the rules share with the form and table rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "TextUtil.h"
#include "TokenRecord.h"

namespace cardloom::detail {

struct ContentModelRow;

class DeviceRegistry;
using CDeviceRegistry = DeviceRegistry;
class CXmlNode;
class CTokenRecord;
struct CWmlSettings;

// Escapes markup text for WML. Returns nothing when none of the `triggers`
// bytes occurs in `text`; otherwise a new text in which every "&" that does
// not open an entity (a ";" within the next 7 bytes) became `ampersandText`,
// entities are lower-cased ("&copy;" becomes "&#169;"), and "<" and ">"
// became "&lt;" and "&gt;".
std::unique_ptr<char[]> EscapeMarkupText(const char* text, const char* triggers, const char* ampersandText);

// rec->GetAttribute(name) for a lower-case literal name, inline: the rules
// look up a few fixed names on most tags they convert, and the value's place
// follows from the literal's length without measuring the matched name.
template <size_t N>
inline const char* AttributeOf(const CTokenRecord* rec, const char (&name)[N]) {
  for (int32_t i = 0; i < rec->attributeCount; ++i)
    if (EqualsNoCase(rec->attributes[i], name)) return rec->attributes[i] + N;
  return nullptr;
}

// A decimal number as the rules read sizes and spans: leading blanks
// skipped, an optional sign, then the digits up to the first other byte;
// 0 when there are none. Saturates instead of overflowing.
long ReadDecimal(const char* text);

// The alt text derived from an image's src: at most the first 511 bytes,
// after the last "/" and then after the last "\" of what remains.
std::unique_ptr<char[]> AltFromSource(const char* src);

// The settings record the passes read for the document `node` belongs to:
// the selected device's, else the process-wide defaults. Never null.
const CWmlSettings* DocumentSettings(const CXmlNode* node);

// Nodes made from one fixed piece of markup (a break, a filler cell, the tags
// of a wrapping p) during one conversion. The markup is split into a record
// once, when the first node is made; every later node takes a copy of that
// record's store (CTokenRecord::DuplicateAsBuilt) instead of splitting the
// same bytes again. The nodes equal those CXmlNode(markup) gives. Without a
// registry, and for a comment or declaration (whose derived parts the
// registry decides), every node is made from the markup as before.
class CMarkupStamp {
 public:
  CMarkupStamp(const char* markup, const CDeviceRegistry* registry) : markup_(markup), registry_(registry) {}
  ~CMarkupStamp();
  CMarkupStamp(const CMarkupStamp&) = delete;
  CMarkupStamp& operator=(const CMarkupStamp&) = delete;

  // A new, free node with the markup's record.
  CXmlNode* MakeNode();
  // A new record of the markup, for a node that exists already.
  CTokenRecord* MakeRecord();

 private:
  const char* markup_;
  const CDeviceRegistry* registry_;
  CTokenRecord* record_ = nullptr;  // the record split from the markup, once made
};

// The registry snapshot the document `node` belongs to reads, or null.
const CDeviceRegistry* DocumentRegistry(const CXmlNode* node);

// Hides a tag: the empty name keeps it out of the output while its content
// is still written.
void HideTag(CXmlNode* node);

// The transform's walk as the rules it runs see it: a rule is handed the
// walk and hands it back to LiftChildren and FilterSettling, which then keep
// the walk's book-keeping right. Outside a walk the rules are handed null.
class CTransformWalk {
 protected:
  CTransformWalk() = default;
  ~CTransformWalk() = default;
};

// Moves the children of `start`, in order, to follow it, with the tree
// that start->MoveChildrenAfter(start) gives. A rule run by XHtmlToWml that
// lifts an element's content out at its end tag should call this instead, with the walk it was handed:
// nested elements lift everything their inner levels lifted before, and
// inside the walk the move costs the shorter of the two child lists only
// (it may then exchange the start tag's node with its parent's, records
// and all, keeping the walk's and the form and table states' references
// right). `start` must be a child of the node whose content the walk is in.
void LiftChildren(CTransformWalk* walk, CXmlNode* start);

// ApplyContentModelRow(node, row) for a rule run by XHtmlToWml that changes
// no list of children but those of the node, of its start tag and of their
// parent, and makes no node. Inside the walk, a list an earlier filter
// settled is not filtered again when it moves up, nor moved node by node
// (see CSettledLists); the start tag given back may then be another node
// than the end tag's previous sibling was.
CXmlNode* FilterSettling(CTransformWalk* walk, CXmlNode* node, const ContentModelRow& row);

// The shared generic rule for elements without a rule of their own: at an
// end tag the start tag is hidden and its content lifted out to follow it,
// then the end tag is hidden; an empty-element tag is hidden; a start tag
// is left alone.
void ApplyGenericRule(CTransformWalk* walk, CXmlNode* node);

}  // namespace cardloom::detail
