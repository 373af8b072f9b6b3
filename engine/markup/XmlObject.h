// The element record of one token: the raw token text as the tokenizer cut
// it and, for tags and region markers, the element name and the ordered
// attribute list derived from that text.
//
// Memory layout. SetText builds everything it derives in one heap block (the
// "store"): the attribute pointer array, the text (with one spare byte so
// that MakeEmpty can grow it in place), the name, and one "name NUL value NUL"
// piece per attribute. Later edits write in place when the new content fits
// and otherwise take blocks of their own. Every pointer field therefore points
// either into the store or at a block of its own, which is freed when it is
// replaced. A reused record (the tokenizer's) keeps its store between tokens,
// so cutting a token allocates nothing once the store is large enough.
//
// Callers may read the fields and may write bytes inside the texts they point
// at (lower-casing a name, trimming a text), but must never free or reassign
// them: replace a text with SetText or ReplaceText, a name with SetName, an
// attribute with SetAttribute.
#pragma once

#include <cstddef>
#include <cstdint>

class CDeviceRegistry;
class CNameSet;

class CXmlObject {
 public:
  int32_t attributeCount = 0;
  char** attributes = nullptr;  // each entry: name, NUL, value, NUL
  char* text = nullptr;         // raw token text
  char* name = nullptr;         // element name; null for text and ordinary comments

  CXmlObject() = default;
  CXmlObject(const CXmlObject&) = delete;
  CXmlObject& operator=(const CXmlObject&) = delete;
  ~CXmlObject();

  // A new record set from `length` bytes of `newText`, built in a single
  // allocation together with its store. The caller owns it (plain delete).
  static CXmlObject* Create(const char* newText, unsigned length);
  static CXmlObject* Create(const char* newText, unsigned length, const CDeviceRegistry& registry);

  // Records come from the block pool (BlockPool.h); a record made by Create
  // shares its block with its store.
  static void* operator new(std::size_t size);
  static void operator delete(void* p);

  // Replaces the text with a copy of `length` bytes (up to the first NUL
  // among them) and rebuilds name and attributes from it. The region-marker
  // names come from `registry`; without one, from the registry in scope on
  // this thread (CRegistryScope) or else the current process-wide snapshot.
  void SetText(const char* newText, unsigned length);
  void SetText(const char* newText, unsigned length, const CDeviceRegistry& registry);

  // Replaces only the raw text with a copy of `newText` (null clears it);
  // name and attributes stay as they are.
  void ReplaceText(const char* newText);

  const char* GetText() const { return text; }
  const char* GetName() const { return name; }

  int32_t GetAttributeCount() const { return attributeCount; }
  // Null for every index outside 0 .. count-1, negative ones included.
  const char* GetAttributeName(int32_t index) const;
  const char* GetAttributeValue(int32_t index) const;

  // --- Classification (structural tests look at `text` only) ---------------
  // The first bytes settle most records without measuring the text, so
  // that part is inline; the rest is out of line.
  bool IsComment() const {
    return text && text[0] == '<' && text[1] == '!' && text[2] == '-' && text[3] == '-' && CommentTail();
  }
  bool IsTag() const { return text && text[0] == '<' && TagTail(); }
  // Comment, tag or neither, from one measurement of the text: for walks
  // that would otherwise ask IsComment and IsTag in turn.
  enum class Shape : uint8_t { kText, kComment, kTag };
  Shape GetShape() const { return text && text[0] == '<' ? ShapeTail() : Shape::kText; }
  // IsTag, IsStartTag and IsContentless together, from one measurement.
  struct TagFacts {
    bool tag = false, start = false, contentless = false;
  };
  TagFacts GetTagFacts() const;
  bool IsStartTag() const { return text && text[0] == '<' && text[1] != '/' && TagTail(); }
  bool IsContentless() const { return text && text[0] == '<' && ContentlessTail(); }
  bool IsStyleTag() const;
  bool IsEmptyElement() const;
  // 1 region start, 2 region end, 0 not a region marker.
  int GetRegionMarkerKind(const CDeviceRegistry& registry) const;
  int GetRegionMarkerKind() const;
  bool IsRegionEndMarker(const CDeviceRegistry& registry) const;
  bool IsRegionEndMarker() const;
  // A tag whose second character is "/" (an end tag).
  bool IsEndTag() const { return text && text[0] == '<' && text[1] == '/' && TagTail(); }

  // --- Editing ----------------------------------------------------------------
  // Name as given (letter case kept); a null value does nothing.
  void SetAttribute(const char* attrName, const char* value);
  // Value of the first attribute of that name ignoring case, or null.
  const char* GetAttribute(const char* attrName) const;
  // Keeps only the attributes named in the name list, in their order.
  void RetainAttributes(const char* nameList);
  void RetainAttributes(const CNameSet& names);
  void ClearAttributes();
  // Copy of `newName` without a leading "/"; null leaves no name at all.
  void SetName(const char* newName);
  // The closing ">" of the text becomes "/>".
  void MakeEmpty();
  // A new record "</name>"; the caller owns it.
  CXmlObject* MakeEndTag() const;
  // A new record set from this record's raw text; the caller owns it.
  CXmlObject* Duplicate() const;
  CXmlObject* Duplicate(const CDeviceRegistry& registry) const;
  // The same result for a record that no member has edited since SetText
  // built it and whose bytes nobody has written since (the tokenizer's record
  // as it reaches a handler): the store is copied instead of the text being
  // split again. Any other record is duplicated the ordinary way.
  CXmlObject* DuplicateAsBuilt(const CDeviceRegistry& registry) const;
  void NormaliseBooleanAttribute(const char* attrName, const char* defaultValue);
  void EnforceAttributeValue(const char* attrName, const char* allowedValues,
                             const char* defaultValue, int force);

  // --- Writing ----------------------------------------------------------------
  // Exact number of bytes WriteTo writes, without the NUL.
  int64_t GetTextSize() const;
  // Writes the record at `out`, NUL-terminated, and returns `out`.
  char* WriteTo(char* out) const;
  // Same, but returns the position of the terminating NUL.
  char* WriteToEnd(char* out) const;
  // The serialiser's forms, given the text's length (strlen of `text`), so
  // that one measurement serves the tag test, the size and the write.
  bool IsTagOfLength(size_t textLength) const;
  int64_t GetTextSize(size_t textLength) const;
  char* WriteToEnd(char* out, size_t textLength) const;

 private:
  // The measured parts of IsComment and IsTag, for a text opening as they need.
  bool CommentTail() const;
  bool TagTail() const;
  Shape ShapeTail() const;
  bool ContentlessTail() const;

  char* store_ = nullptr;      // the block SetText builds
  size_t storeSize_ = 0;       // its capacity in bytes
  size_t textCapacity_ = 0;    // bytes available at `text`, NUL included
  int32_t attributeCapacity_ = 0;  // entries available at `attributes`
  bool storeInline_ = false;   // the store sits right behind the record, in its allocation
  bool ownBlocks_ = false;     // some field points at a block of its own, outside the store
  size_t storeUsed_ = 0;       // bytes of the store Build filled
  bool asBuilt_ = false;       // every field as Build left it, all of them in the store

  struct InlineBytes {
    std::size_t bytes;
  };
  static void* operator new(std::size_t size, InlineBytes extra);
  static void operator delete(void* p, InlineBytes extra);
  static CXmlObject* CreateWith(const char* newText, size_t length, const CDeviceRegistry* registry);

  bool InStore(const void* p) const;
  void FreeIfOwned(void* p);
  char* OwnBlock(size_t bytes);
  void ReleaseDerived();
  void SetTextWith(const char* newText, unsigned length, const CDeviceRegistry* registry);
  void Build(const char* src, size_t length, bool derive, size_t nameStart, size_t nameLength,
             const void* spans, size_t count);
  bool OwnsBytes(const void* p) const;
  int FindAttribute(const char* attrName) const;
  void ReplaceAttribute(int index, const char* attrName, const char* value);
  void ReplaceAttributeValue(int index, const char* value);
  void AppendAttribute(const char* attrName, const char* value);
};

// Makes `registry` the one that records on this thread consult for region
// marker names while the scope lives (nested scopes restore the outer one).
// A conversion opens one around its parse so that every record it builds
// reads the snapshot the conversion pinned.
class CRegistryScope {
 public:
  explicit CRegistryScope(const CDeviceRegistry* registry);
  ~CRegistryScope();
  CRegistryScope(const CRegistryScope&) = delete;
  CRegistryScope& operator=(const CRegistryScope&) = delete;

  // The registry in scope on this thread, or null.
  static const CDeviceRegistry* Current();

 private:
  const CDeviceRegistry* previous_;
};
