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
// Facts kept with the text. Whenever the text changes, the record notes its
// length and its shape (tag, comment or plain text; end tag; contentless),
// so that the tests asked of it per node and the writer never measure it.
// That is why the text is const to callers: it changes only through members
// (SetText, ReplaceText, MakeEmpty, ShrinkText, CollapseTextWhitespace),
// each of which keeps the facts right.
//
// Callers may read the fields and may write bytes inside the name and the
// attribute pieces (lower-casing them) without changing their lengths, but
// must never free or reassign them: replace a text with SetText or
// ReplaceText, a name with SetName, an attribute with SetAttribute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "BlockPool.h"

namespace cardloom::detail {

class DeviceRegistry;
using CDeviceRegistry = DeviceRegistry;
class CNameSet;

class CTokenRecord {
 public:
  char** attributes = nullptr;  // each entry: name, NUL, value, NUL
  const char* text = nullptr;   // raw token text (change it through the members only)
  char* name = nullptr;         // element name; null for text and ordinary comments
  int32_t attributeCount = 0;

 private:
  // Lengths and capacities are 32 bits wide: a text is cut from an input of
  // an `unsigned` length, and one is allocated per token, so every byte of
  // the record counts (56 bytes; pool blocks carry no header). The fields
  // are laid out so that they leave no padding.
  uint32_t textLength_ = 0;

 public:
  CTokenRecord() = default;
  CTokenRecord(const CTokenRecord&) = delete;
  CTokenRecord& operator=(const CTokenRecord&) = delete;
  ~CTokenRecord();
  // Whether the destructor has anything to free (blocks outside the record's
  // own allocation). A tree whose records all sit in an arena that is about
  // to close skips the destructor of the others.
  bool OwnsOutsideBlocks() const { return ownBlocks_ || !storeInline_; }
  // Whether the record's block belongs to the arena of `tag`
  // (pool::OpenArenaTag), whose closing releases it.
  bool CarriesArenaTag(uint32_t tag) const { return pool::CarriesArenaTag(this, BlockBytes(), tag); }

  // A new record set from `length` bytes of `newText`, built in a single
  // allocation together with its store. The caller owns it (plain delete).
  static CTokenRecord* Create(const char* newText, unsigned length);
  static CTokenRecord* Create(const char* newText, unsigned length, const CDeviceRegistry& registry);
  // The same for `length` bytes known to hold no NUL (the tokenizer checks its
  // input once), so the text is not searched for one again.
  // (Inline: the tokenizer calls it once per token.)
  static CTokenRecord* CreateExact(const char* newText, size_t length, const CDeviceRegistry& registry) {
    return CreateWith(newText, newText ? length : 0, &registry);
  }

  // Records come from the block pool (BlockPool.h); a record made by Create
  // shares its block with its store. Pool blocks carry no header, so the
  // record tells the pool its block's size when it is deleted: the delete
  // reads it before the destructor runs.
  static void* operator new(std::size_t size);
  static void operator delete(CTokenRecord* p, std::destroying_delete_t);
  // The block of a record whose construction failed (a plain record of
  // sizeof bytes): the only use of an ordinary delete left.
  static void operator delete(void* p, std::size_t size) { pool::Free(p, size); }

  // Replaces the text with a copy of `length` bytes (up to the first NUL
  // among them) and rebuilds name and attributes from it. The region-marker
  // names, which decide whether a comment is a marker, come from `registry`;
  // without one, the built-in names (DINCL, /DINCL, DEXCL, /DEXCL) hold.
  void SetText(const char* newText, unsigned length);
  void SetText(const char* newText, unsigned length, const CDeviceRegistry& registry);

  // Replaces only the raw text with a copy of `newText` (null clears it);
  // name and attributes stay as they are.
  void ReplaceText(const char* newText);

  const char* GetText() const { return text; }
  const char* GetName() const { return name; }
  // strlen of the text (0 without one) and of the name (0 without one).
  size_t GetTextLength() const { return textLength_; }
  size_t GetNameLength() const { return nameLength_; }

  int32_t GetAttributeCount() const { return attributeCount; }
  // Null for every index outside 0 .. count-1, negative ones included.
  const char* GetAttributeName(int32_t index) const;
  const char* GetAttributeValue(int32_t index) const;

  // --- Classification (structural tests look at `text` only) ---------------
  // Answered from the facts noted when the text was last set.
  bool IsComment() const { return (facts_ & kFactComment) != 0; }
  bool IsTag() const { return (facts_ & kFactTag) != 0; }
  enum class Shape : uint8_t { kText, kComment, kTag };
  Shape GetShape() const {
    return (facts_ & kFactTag) ? Shape::kTag : (facts_ & kFactComment) ? Shape::kComment : Shape::kText;
  }
  // IsTag, IsStartTag and IsContentless together.
  struct TagFacts {
    bool tag = false, start = false, contentless = false;
  };
  TagFacts GetTagFacts() const {
    TagFacts f;
    f.tag = (facts_ & kFactTag) != 0;
    f.start = f.tag && !(facts_ & kFactEndTag);
    f.contentless = (facts_ & kFactContentless) != 0;
    return f;
  }
  bool IsStartTag() const { return (facts_ & (kFactTag | kFactEndTag)) == kFactTag; }
  bool IsContentless() const { return (facts_ & kFactContentless) != 0; }
  bool IsStyleTag() const;
  bool IsEmptyElement() const;
  // What a comment is to the region control, by the marker names of `registry`
  // (without one, the built-in names).
  enum class RegionMarkerKind : uint8_t { kNone, kStart, kEnd };
  RegionMarkerKind GetRegionMarkerKind(const CDeviceRegistry& registry) const;
  RegionMarkerKind GetRegionMarkerKind() const;
  bool IsRegionEndMarker(const CDeviceRegistry& registry) const;
  bool IsRegionEndMarker() const;
  // A tag whose second character is "/" (an end tag).
  bool IsEndTag() const { return (facts_ & kFactEndTag) != 0; }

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
  // Keeps the bytes from `begin` up to `end` of the text, moved to its start
  // (the text only shrinks, so it stays where it is). Both are clipped to the
  // text's length; nothing happens without a text.
  void ShrinkText(size_t begin, size_t end);
  // CollapseWhitespace (TextUtil.h) applied to the text in place.
  void CollapseTextWhitespace();
  // A new record "</name>"; the caller owns it.
  CTokenRecord* MakeEndTag() const;
  // A new record set from this record's raw text; the caller owns it.
  CTokenRecord* Duplicate() const;
  CTokenRecord* Duplicate(const CDeviceRegistry& registry) const;
  // The same result for a record that no member has edited since SetText
  // built it and whose bytes nobody has written since: the store is copied
  // instead of the text being split again. Any other record is duplicated
  // the ordinary way.
  CTokenRecord* DuplicateAsBuilt(const CDeviceRegistry& registry) const;
  void NormaliseBooleanAttribute(const char* attrName, const char* defaultValue);
  void EnforceAttributeValue(const char* attrName, const char* allowedValues, const char* defaultValue,
                             bool force);

  // --- Writing ----------------------------------------------------------------
  // Exact number of bytes WriteTo writes, without the NUL.
  int64_t GetTextSize() const;
  // Writes the record at `out`, NUL-terminated, and returns `out`.
  char* WriteTo(char* out) const;
  // Same, but returns the position of the terminating NUL.
  char* WriteToEnd(char* out) const;
  // The serialiser's forms, given the text's length (GetTextLength()).
  int64_t GetTextSize(size_t textLength) const;
  char* WriteToEnd(char* out, size_t textLength) const;

  // The shape facts noted with the text, as one set of bits (0 without a
  // text), for tests that classify a record in one look-up (ClassifyToken).
  enum : uint8_t {
    kFactTag = 1,          // "<...>" and not a comment
    kFactComment = 2,      // "<!--...-->", at least seven bytes
    kFactEndTag = 4,       // a tag whose second byte is "/"
    kFactContentless = 8,  // a tag opening "<!", "<?" or "</", or ending "/>"
  };
  uint8_t GetFacts() const { return facts_; }

 private:
  // A record's texts are at most this long, so that a text with its NUL and
  // the spare byte still has a 32-bit length. Inputs have `unsigned` lengths:
  // only a token of the last two bytes of a 4 GiB input could be cut shorter.
  static constexpr size_t kMaxTextLength = UINT32_MAX - 2;

  // The shape of a text of that length, as kFact bits. Inline: it is asked
  // once per token, and the call would cost about as much as the tests.
  static uint8_t FactsOf(const char* t, size_t len) {
    if (!t || len < 3 || t[0] != '<' || t[len - 1] != '>') return 0;
    if (len > 6 && t[1] == '!' && t[2] == '-' && t[3] == '-' && t[len - 3] == '-' && t[len - 2] == '-')
      return kFactComment;
    const char second = t[1];
    uint8_t f = kFactTag;
    if (second == '/') f |= kFactEndTag;
    if (second == '!' || second == '?' || second == '/' || t[len - 2] == '/') f |= kFactContentless;
    return f;
  }
  // Notes the length and the shape of the text as it now stands.
  void NoteText(size_t length);
  // The text as the members write it.
  char* MutableText() { return const_cast<char*>(text); }

  // Ordered so that the record stays small: one is allocated per token.
  // An attribute array of its own has room for at least AttributeRoom()
  // entries (see AppendAttribute), so its capacity needs no field.
  char* store_ = nullptr;      // the block SetText builds
  uint32_t textCapacity_ = 0;  // bytes available at `text`, NUL included
  uint32_t nameLength_ = 0;
  uint32_t storeSize_ = 0;  // the store's capacity in bytes
  uint8_t facts_ = 0;
  bool storeInline_ = false;  // the store sits right behind the record, in its allocation
  bool ownBlocks_ = false;    // some field points at a block of its own, outside the store
  bool asBuilt_ = false;      // every field as Build left it, all of them in the store

  // Bytes of the store that Build filled (valid while asBuilt_ holds).
  size_t StoreUsed() const;

  // A store of its own, outside the record's block (SetText's when the text
  // outgrows the store), is a pool block like the record's, of
  // kOwnStorePrefix + storeSize_ bytes: the prefix keeps the number of store
  // bytes the record's block has behind the record (0 for a record made
  // without a store), so that the block's size stays known.
  static constexpr size_t kOwnStorePrefix = 8;
  // The size of the record's pool block.
  size_t BlockBytes() const {
    if (storeInline_) return sizeof(CTokenRecord) + storeSize_;
    if (!store_) return sizeof(CTokenRecord);
    uint32_t behind;
    std::memcpy(&behind, store_ - kOwnStorePrefix, sizeof behind);
    return sizeof(CTokenRecord) + behind;
  }
  // Frees a store of its own (none when the store is behind the record).
  void FreeOwnStore() {
    if (!storeInline_ && store_) pool::Free(store_ - kOwnStorePrefix, kOwnStorePrefix + storeSize_);
  }

  static CTokenRecord* NewWithStore(uint32_t storeBytes);
  // Builds a record and its store in one allocation of the exact size.
  // Plain text (nearly half of all tokens) has nothing to derive and takes a
  // short path of its own; only tags and comments take the splitting path.
  // The choice is made inline, so that neither path pays for the other's
  // frame, nor both for a third.
  static CTokenRecord* CreateWith(const char* src, size_t len, const CDeviceRegistry* registry) {
    if (!src) src = "";
    if (len > kMaxTextLength) len = kMaxTextLength;
    const uint8_t facts = FactsOf(src, len);
    return facts ? CreateDerived(src, len, facts, registry) : CreatePlain(src, len);
  }
  // CreateWith for a text without facts (plain text).
  static CTokenRecord* CreatePlain(const char* newText, size_t length);
  // CreateWith for a tag or a comment, whose `facts` are known.
  static CTokenRecord* CreateDerived(const char* newText, size_t length, uint8_t facts,
                                     const CDeviceRegistry* registry);

  bool InStore(const void* p) const;
  void FreeIfOwned(void* p);
  char* OwnBlock(size_t bytes);
  void ReleaseDerived();
  void SetTextWith(const char* newText, unsigned length, const CDeviceRegistry* registry);
  // `facts` are those FactsOf gives for the text.
  void Build(const char* src, size_t length, uint8_t facts, bool derive, size_t nameStart, size_t nameLength,
             const void* spans, size_t count);
  bool OwnsBytes(const void* p) const;
  static size_t AttributeRoom(int32_t count);
  int FindAttribute(const char* attrName) const;
  void ReplaceAttribute(int index, const char* attrName, const char* value);
  void ReplaceAttributeValue(int index, const char* value);
  void AppendAttribute(const char* attrName, const char* value);
};

}  // namespace cardloom::detail
