// The document tree. A node owns one element record (none on the root), its
// children and, on the root, the per-conversion working variables. The tree
// keeps the token sequence: an element's content is the child list of its
// start-tag node, and its end tag is the start tag's next sibling.
//
// The link fields may be read freely. Change them only through the linking
// operations below: besides the public fields every node keeps a hidden cache
// of its last child, which those operations maintain so that appending to a
// long child list costs constant time. The cache is checked before use and
// a stale one is only a missed shortcut, but a cached node that was freed
// behind the operations' back cannot be detected.
//
// No operation recurses on the depth of the tree or on the length of a
// sibling list: the destructor, the size pass and the write pass all iterate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "BlockPool.h"
#include "TokenRecord.h"

namespace cardloom::detail {

class CDevice;
class CNameSet;
struct CWmlSettings;
class DeviceRegistry;
using CDeviceRegistry = DeviceRegistry;
class CRegionControl;
class CXmlNode;
class CBuildContext;

// Per-conversion state, owned by the root.
class CWorkingVariables {
 public:
  int32_t cardCount = 0;
  int32_t formCount = 0;
  int32_t tableDepth = 0;
  char* title = nullptr;                  // owned, allocated with new[]
  CRegionControl* regions = nullptr;      // owned
  CDevice* device = nullptr;              // not owned; lives in `registry`
  CXmlNode* lastAdded = nullptr;          // the node the tree builder placed last
  CBuildContext* runningParse = nullptr;  // the tree builder's book-keeping while a parse runs
  // The registry snapshot this conversion reads from start to end.
  std::shared_ptr<const CDeviceRegistry> registry;

  CWorkingVariables();
  ~CWorkingVariables();
  CWorkingVariables(const CWorkingVariables&) = delete;
  CWorkingVariables& operator=(const CWorkingVariables&) = delete;

  // Frees the title and zeroes the counters; keeps regions, device, registry.
  void Reset();
  // Replaces the title with a copy of `text` (null clears it).
  void SetTitle(const char* text);
};

class CXmlNode {
 public:
  CXmlNode* root;  // the document root; a new node points at itself
  CXmlNode* parent = nullptr;
  CXmlNode* firstChild = nullptr;
  CXmlNode* prevSibling = nullptr;
  CXmlNode* nextSibling = nullptr;
  CTokenRecord* record = nullptr;          // owned; null on the root
  CWorkingVariables* variables = nullptr;  // owned; root only, created on first need

  // An empty node (a document root).
  CXmlNode();
  // A node that takes ownership of `ownedRecord`. (Inline: the tree builder
  // makes one per token.)
  explicit CXmlNode(CTokenRecord* ownedRecord) : root(this), record(ownedRecord) {}
  // A node with a new record whose text is set from `markup`.
  explicit CXmlNode(const char* markup);
  // Deletes the subtree, then unlinks this node from its siblings. Not
  // virtual: no class derives from a node, and a table pointer in each of
  // them would cost every tree a tenth of its size.
  ~CXmlNode();
  CXmlNode(const CXmlNode&) = delete;
  // Nodes come from the block pool as fixed blocks, inline: one cache line
  // each, without a header (eight pointers exactly; state that only a root
  // needs lives in its working variables).
  static void* operator new(std::size_t) { return pool::AllocateFixed(); }
  static void operator delete(void* p) { pool::FreeFixed(p); }
  CXmlNode& operator=(const CXmlNode&) = delete;

  // --- Record tests (false / null without a record) ---------------------------
  bool IsTag() const { return record && record->IsTag(); }
  bool IsComment() const { return record && record->IsComment(); }
  bool IsStartTag() const { return record && record->IsStartTag(); }
  bool IsContentless() const { return record && record->IsContentless(); }
  bool IsEndTag() const { return record && record->IsEndTag(); }
  const char* GetName() const { return record ? record->GetName() : nullptr; }
  const char* GetText() const { return record ? record->GetText() : nullptr; }
  bool IsStyleTag() const { return record && record->IsStyleTag(); }
  bool IsEmptyElement() const { return record && record->IsEmptyElement(); }

  // --- Shape tests ------------------------------------------------------------
  bool IsClosedBy(const CXmlNode* other) const;
  bool IsClosed() const;
  bool IsEndTagOf(const CXmlNode* start) const;
  bool IsStrayEndTag() const;

  // --- Linking ----------------------------------------------------------------
  void Unlink();
  void PrependChild(CXmlNode* node);
  void AppendChild(CXmlNode* node);
  void InsertBefore(CXmlNode* node);
  void InsertAfter(CXmlNode* node);
  void AppendSibling(CXmlNode* node);
  void MoveChildrenAfter(CXmlNode* target);
  // AppendSibling and AppendChild for a node in no list yet (the tree
  // builder's new nodes), inline: at the end of a list, where the builder
  // places nearly every node, they only link.
  void AppendNewSibling(CXmlNode* node) {
    if (nextSibling) return AppendSibling(node);
    nextSibling = node;
    node->prevSibling = this;
    node->parent = parent;
    node->root = root;
    if (parent && (parent->lastChild_ == this || parent->firstChild == this)) parent->lastChild_ = node;
  }
  void AppendNewChild(CXmlNode* node) {
    if (firstChild) return AppendChild(node);
    firstChild = node;
    lastChild_ = node;
    node->parent = this;
    node->root = root;
  }

  // --- Navigation and search --------------------------------------------------
  // For a walk in document order over a tree an arena built: the arena lays
  // nodes and records out in that order, each in a stream of their own, and
  // this asks for the memory ahead in both (see pool::ReadAhead).
  void ReadAhead() const {
    pool::ReadAhead(this);
    pool::ReadAhead(record);
  }
  CXmlNode* NextNode() const;
  CXmlNode* PreviousNode() const;
  CXmlNode* FirstNonBlankChild() const;
  CXmlNode* LastNonBlankChild() const;
  // The last child (constant time while the cache holds), or null.
  CXmlNode* LastChild() const;

  // --- Serialiser ---------------------------------------------------------------
  // Upper bound of what WriteText writes for this node and its subtree, given
  // the line-break name list. Saturates at INT32_MAX; GetTextSize64 does not.
  int32_t GetTextSize(const char* lineBreakList) const;
  int64_t GetTextSize64(const char* lineBreakList) const;
  // Writes this node and its subtree at `out`, NUL-terminated; returns `out`.
  char* WriteText(char* out, const char* lineBreakList) const;
  // The same bytes (without the NUL) as the whole content of `out`: written
  // in one walk into chunks, then copied once into a string allocated at
  // their exact total size.
  void WriteText(std::string& out, const char* lineBreakList) const;

  // --- Teardown ------------------------------------------------------------------
  // Frees the subtree below this node, which keeps no children: every record
  // is destroyed, but the blocks of nodes and records of the arena open on
  // this thread are left to it (its closing releases them), sparing a write
  // to each. For a conversion's tree just before its arena closes; any other
  // node and record is freed as usual. Under an arena that owns whole trees
  // nothing is visited (see FreeSubtree).
  void ReleaseSubtree();

  // --- Per-conversion state -------------------------------------------------------
  // This node's working variables, created on first need: a new set pins the
  // current registry snapshot, and a missing device becomes the snapshot's
  // default device. Called on the root.
  CWorkingVariables* GetVariables();
  // Sets the device for `userAgent` (the default device when it is null,
  // empty or matches nothing), creating the variables when needed.
  void SelectDevice(const char* userAgent);

  // --- Defined with the tree builder (TreeBuilder.cpp) ------------------------------
  // Takes ownership of `token` and places a node for it in the tree, or deletes it.
  void AddParsedObject(CTokenRecord* token);
  // Whether this tag was replaced by the device's replacement markup.
  bool ApplyTagReplacement(CDevice* device, CXmlNode* previous);

  // --- Defined with the WML passes (engine/wml) -------------------------------------
  CXmlNode* ApplyContentModel(const char* contentList, const char* attributeList);
  void RetainChildren(const char* contentList);
  // The same with the name lists prepared as sets (`attributes` may be null).
  CXmlNode* ApplyContentModel(bool keepText, const CNameSet& children, const CNameSet* attributes);
  void RetainChildren(bool keepText, const CNameSet& children);
  void PrepareXhtml();
  void ConvertToEmptyElement();
  bool IsBlankElement() const;
  void RemoveEmptyStyleTags();
  void XHtmlToWml();
  bool HasTextBefore() const;
  const CWmlSettings* GetDeviceSettings();
  void FinalTidy();
  bool SpaceAlreadyBefore() const;
  bool SpaceAlreadyAfter() const;

 private:
  CXmlNode* lastChild_ = nullptr;  // cache of the last child, see above

  CXmlNode* CachedLastChild() const;
  void NoteRemoved(CXmlNode* child);
  void UnlinkInline();
  void DeleteSubtree();
  template <bool kLeaveArenaNodes>
  void FreeSubtree();
};

}  // namespace cardloom::detail
