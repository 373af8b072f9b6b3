#include "TokenRecord.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BlockPool.h"
#include "TextUtil.h"
#include "Xmldevice.h"

namespace cardloom::detail {

namespace {

// Names of the elements that style text, and of the void elements.
constexpr char kStyleTags[] =
    "big\0small\0strong\0em\0b\0i\0u\0s\0sub\0sup\0tt\0center\0blinking\0font\0marquee\0";
constexpr char kEmptyElements[] =
    "frame\0hr\0br\0wbr\0img\0input\0timer\0access\0meta\0noop\0postfield\0setvar\0";

// --- Classification on a counted text ---------------------------------------

// Whether the counted text from `at` begins with the marker name `marker`
// (a fixed field). An empty marker name never matches: it would turn every
// comment into a marker.
bool BeginsWithMarker(const char* t, size_t len, size_t at, const char* marker) {
  size_t m = strnlen(marker, kMarkerNameSize);
  if (m == 0 || at > len || len - at < m) return false;
  return std::memcmp(t + at, marker, m) == 0;
}

// For a comment (kFactComment) only: its first four bytes are "<!--".
CTokenRecord::RegionMarkerKind MarkerKind(const char* t, size_t len, const CDeviceRegistry& registry) {
  size_t at = 4;
  while (at < len && t[at] == ' ') ++at;
  if (BeginsWithMarker(t, len, at, registry.includeStart) ||
      BeginsWithMarker(t, len, at, registry.excludeStart))
    return CTokenRecord::RegionMarkerKind::kStart;
  if (BeginsWithMarker(t, len, at, registry.includeStop) ||
      BeginsWithMarker(t, len, at, registry.excludeStop))
    return CTokenRecord::RegionMarkerKind::kEnd;
  return CTokenRecord::RegionMarkerKind::kNone;
}

// The registry whose marker names a record consults when it is given none:
// the built-in one.
const CDeviceRegistry& DefaultNames() {
  return *BuiltinDeviceRegistry();
}

// --- Splitting a tag interior -------------------------------------------------

// Offsets into the text, which is never longer than kMaxTextLength.
struct Span {
  uint32_t nameStart, nameLength, valueStart, valueLength;
};

uint64_t HashNoCase(const char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= FoldAscii(static_cast<unsigned char>(p[i]));
    h *= 1099511628211ull;
  }
  return h;
}

// The attributes of one tag in order, a later one of the same name (ignoring
// case) replacing an earlier one in its place. Tags mostly carry a handful of
// attributes: they are collected in a small array on the stack and searched
// linearly. From kLinearLimit on they move to per-thread storage with a hash
// table, so a tag with very many attributes still costs linear time.
// The bytes the name and value pieces take (with their NULs) are summed on
// the way, so that the record's size is known without another pass.
class AttributeCollector {
 public:
  explicit AttributeCollector(const char* source) : src_(source) {}
  AttributeCollector(const AttributeCollector&) = delete;
  AttributeCollector& operator=(const AttributeCollector&) = delete;

  // Inline (once per attribute): the first attribute of a tag, which most
  // tags stop at, is stored without a search.
  [[gnu::always_inline]] void Add(const Span& s) {
    if (count_ == 0) {
      pieceBytes_ = static_cast<size_t>(s.nameLength) + s.valueLength + 2;
      local_[count_++] = s;
      return;
    }
    AddLater(s);
  }

  const Span* Data() const { return count_ <= kLinearLimit ? local_ : spilled_.data(); }
  size_t Count() const { return count_; }
  // Bytes of all "name NUL value NUL" pieces.
  size_t PieceBytes() const { return pieceBytes_; }

 private:
  static constexpr size_t kLinearLimit = 16;

  void AddLater(const Span& s) {
    const int found = Find(s);
    if (found >= 0) {
      Span& old = MutableData()[found];
      pieceBytes_ += static_cast<size_t>(s.nameLength) + s.valueLength;
      pieceBytes_ -= static_cast<size_t>(old.nameLength) + old.valueLength;
      old = s;
      return;
    }
    pieceBytes_ += static_cast<size_t>(s.nameLength) + s.valueLength + 2;
    if (count_ < kLinearLimit) {
      local_[count_++] = s;
      return;
    }
    if (count_ == kLinearLimit) {
      spilled_.assign(local_, local_ + kLinearLimit);
      Rehash(64);
    }
    spilled_.push_back(s);
    ++count_;
    if (count_ * 2 > table_.size())
      Rehash(table_.size() * 2);
    else
      Insert(count_ - 1);
  }

  Span* MutableData() { return count_ <= kLinearLimit ? local_ : spilled_.data(); }

  bool Same(const Span& a, const Span& b) const {
    return a.nameLength == b.nameLength &&
           EqualBytesNoCase(src_ + a.nameStart, src_ + b.nameStart, a.nameLength);
  }

  int Find(const Span& s) const {
    if (count_ <= kLinearLimit) {
      for (size_t i = 0; i < count_; ++i)
        if (Same(local_[i], s)) return static_cast<int>(i);
      return -1;
    }
    const size_t mask = table_.size() - 1;
    for (size_t slot = HashNoCase(src_ + s.nameStart, s.nameLength) & mask;; slot = (slot + 1) & mask) {
      const int32_t i = table_[slot];
      if (i < 0) return -1;
      if (Same(spilled_[static_cast<size_t>(i)], s)) return i;
    }
  }

  void Insert(size_t index) {
    const size_t mask = table_.size() - 1;
    const Span& s = spilled_[index];
    size_t slot = HashNoCase(src_ + s.nameStart, s.nameLength) & mask;
    while (table_[slot] >= 0) slot = (slot + 1) & mask;
    table_[slot] = static_cast<int32_t>(index);
  }

  void Rehash(size_t size) {
    table_.assign(size, -1);
    for (size_t i = 0; i < spilled_.size(); ++i) Insert(i);
  }

  const char* src_;
  size_t count_ = 0;
  size_t pieceBytes_ = 0;
  Span local_[kLinearLimit];  // the first kLinearLimit spans (left unset until used)
  // Scratch kept per thread, so that only the first tag with many
  // attributes allocates. A split never runs inside another on one thread.
  static thread_local std::vector<Span> spilled_;
  static thread_local std::vector<int32_t> table_;
};

thread_local std::vector<Span> AttributeCollector::spilled_;
thread_local std::vector<int32_t> AttributeCollector::table_;

// Classes of bytes for the tag splitter, one bit each, so that every scan
// tests one table entry per byte. "Blank" is a byte at or below 0x20 read
// as signed, which takes in the bytes from 0x80 up.
enum : uint8_t {
  kBlank = 1,            // blank
  kEndsName = 2,         // blank, ">", "/" or "-": ends the element name
  kBeforeAttribute = 4,  // blank, "/" or "-": passed over before an attribute
  kEndsAttrName = 8,     // blank, "=" or the double quote
  kEndsValue = 16,       // blank, or "!" to "/" except ".": ends an unquoted value
  kStartsName = 32,      // above "/": may start the element name
};

struct TagByteClasses {
  uint8_t bits[256] = {};
  constexpr TagByteClasses() {
    for (int b = 0; b < 256; ++b) {
      const int c = b < 128 ? b : b - 256;  // as a signed char
      uint8_t f = 0;
      if (c <= 0x20) f |= kBlank | kEndsName | kBeforeAttribute | kEndsAttrName | kEndsValue;
      if (c == '>' || c == '/' || c == '-') f |= kEndsName;
      if (c == '/' || c == '-') f |= kBeforeAttribute;
      if (c == '=' || c == '"') f |= kEndsAttrName;
      if (c >= '!' && c <= '/' && c != '.') f |= kEndsValue;
      if (c > 0x2F) f |= kStartsName;
      bits[b] = f;
    }
  }
};
constexpr TagByteClasses kTagBytes;

inline bool Is(char c, uint8_t cls) {
  return (kTagBytes.bits[static_cast<unsigned char>(c)] & cls) != 0;
}

// The first double quote at or after `k` and before `last`, else `last`.
// Sixteen bytes at a time while a whole block lies before `last`; the rest
// (a value near the end of the tag, the usual case) is read as the block
// that ends right before `last`, its bytes before `k` masked off, when the
// text is that long. No byte outside the text is read.
inline size_t FindQuote(const char* t, size_t k, size_t last) {
#if defined(__SSE2__)
  const __m128i dq = _mm_set1_epi8('"');
  while (last - k >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + k));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, dq)));
    if (mask) return k + static_cast<size_t>(__builtin_ctz(mask));
    k += 16;
  }
  if (k < last && last >= 16) {
    const size_t from = last - 16;
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + from));
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, dq))) & (0xFFFFu << (k - from));
    return mask ? from + static_cast<size_t>(__builtin_ctz(mask)) : last;
  }
#endif
  while (k < last && t[k] != '"') ++k;
  return k;
}

// The first position from `k` before `end` whose byte is blank (as kBlank
// has it) or one of `a`, `b`, `c`, else `end`; `cls` is that set as a class
// of the table, for texts too short for a block. Read like FindQuote.
inline size_t FindBlankOr(const char* t, size_t k, size_t end, char a, char b, char c, uint8_t cls) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  const __m128i space = _mm_set1_epi8(0x20);
  auto hits = [&](const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i named =
        _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_or_si128(_mm_cmpeq_epi8(v, vb), _mm_cmpeq_epi8(v, vc)));
    // Compared signed, as the table does: bytes from 0x80 up are blank.
    const unsigned printable = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, space)));
    return (static_cast<unsigned>(_mm_movemask_epi8(named)) | ~printable) & 0xFFFFu;
  };
  while (end - k >= 16) {
    const unsigned mask = hits(t + k);
    if (mask) return k + static_cast<size_t>(__builtin_ctz(mask));
    k += 16;
  }
  if (k < end && end >= 16) {
    const size_t from = end - 16;
    const unsigned mask = hits(t + from) & (0xFFFFu << (k - from));
    return mask ? from + static_cast<size_t>(__builtin_ctz(mask)) : end;
  }
#else
  (void)a;
  (void)b;
  (void)c;
#endif
  while (k < end && !Is(t[k], cls)) ++k;
  return k;
}

// Finds the element name of a tag or marker text and collects its attributes.
// An empty name leaves nameStart and nameLength at 0.
// Inlined into the record builders (once per tag), so that the name's
// position stays in registers.
[[gnu::always_inline]] inline void SplitTag(const char* t, size_t len, size_t& nameStart, size_t& nameLength,
                                            AttributeCollector& attrs) {
  nameStart = nameLength = 0;
  size_t start = 1;
  while (start < len && !Is(t[start], kStartsName)) ++start;
  if (start >= len) return;
  size_t end = start + 1;
  while (end < len && !Is(t[end], kEndsName)) ++end;
  if (end >= len) return;
  nameStart = start;
  nameLength = end - start;

  // Attribute scan over end .. len-2; index 0 is "<" and so never a position
  // of interest, which lets 0 stand for "unset".
  if (len < 2) return;
  const size_t last = len - 2;
  size_t attrStart = 0, nameEnd = 0, valueStart = 0, valueEnd = 0;
  bool complete = false, quote = false;
  for (size_t k = end; k <= last; ++k) {
    // Characters that change nothing in the current state are passed over
    // in tight loops; the last one is always looked at.
    if (quote) {
      k = FindQuote(t, k, last);
    } else if (attrStart == 0) {
      while (k < last && Is(t[k], kBeforeAttribute)) ++k;
    } else if (nameEnd == 0) {
      k = FindBlankOr(t, k, last, '=', '"', '=', kEndsAttrName);
    } else {
      while (k < last && !Is(t[k], kEndsValue)) ++k;
    }
    bool rescan = false;
    char c = t[k];
    if (c == '"') quote = !quote;
    if (!quote) {
      if (attrStart == 0) {
        if (!Is(c, kBeforeAttribute)) attrStart = k;
      } else if (nameEnd == 0) {
        if (Is(c, kBlank)) {
          nameEnd = k;
          while (k < last && Is(t[k], kBlank)) ++k;
          if (t[k] == '=') {
            while (k < last && Is(t[k + 1], kBlank)) ++k;
            valueStart = k + 1;
          } else {
            complete = true;
            rescan = true;
          }
        } else if (c == '=') {
          nameEnd = k;
          while (k < last && Is(t[k + 1], kBlank)) ++k;
          valueStart = k + 1;
        }
      } else if (valueEnd == 0) {
        if (Is(c, kEndsValue)) {
          valueEnd = (c == '"') ? k + 1 : k;
          complete = true;
        }
      }
    }
    if (attrStart != 0 && (k == last || complete)) {
      if (nameEnd == 0) nameEnd = k + 1;
      Span s{static_cast<uint32_t>(attrStart), static_cast<uint32_t>(nameEnd - attrStart), 0, 0};
      if (valueStart != 0) {
        if (valueEnd == 0) valueEnd = k + 1;
        if (t[valueStart] == '"') {
          ++valueStart;
          --valueEnd;
        }
        s.valueStart = static_cast<uint32_t>(valueStart);
        s.valueLength = static_cast<uint32_t>(valueEnd > valueStart ? valueEnd - valueStart : 0);
      }
      attrs.Add(s);
      attrStart = nameEnd = valueStart = valueEnd = 0;
      complete = false;
      if (rescan) --k;  // the character that ended a bare name may start the next one
    }
  }
}

// The size of a store, which must fit its 32-bit field: a store beyond
// 4 GiB (a tag of gigabytes split into hundreds of millions of attributes)
// is refused as the allocation it is.
inline uint32_t StoreBytes(size_t n) {
  if (n > UINT32_MAX) throw std::bad_alloc();
  return static_cast<uint32_t>(n);
}

inline bool Overlaps(const void* p, const char* block, size_t size) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(block);
  return block && a >= b && a < b + size;
}

void FillPiece(char* block, const char* attrName, size_t n, const char* value, size_t v) {
  std::memcpy(block, attrName, n);
  block[n] = 0;
  std::memcpy(block + n + 1, value, v);
  block[n + 1 + v] = 0;
}

}  // namespace

// --- Allocation and ownership ---------------------------------------------------

void* CTokenRecord::operator new(std::size_t size) {
  return pool::Allocate(size);
}

void CTokenRecord::operator delete(CTokenRecord* p, std::destroying_delete_t) {
  const size_t bytes = p->BlockBytes();
  p->~CTokenRecord();
  pool::Free(p, bytes);
}

static_assert(sizeof(CTokenRecord) == 56, "one record per token: keep it at 56 bytes");

CTokenRecord::~CTokenRecord() {
  // Only blocks outside the store need freeing; the fields die with the record.
  if (ownBlocks_) ReleaseDerived();
  FreeOwnStore();
}

inline bool CTokenRecord::InStore(const void* p) const {
  return Overlaps(p, store_, storeSize_);
}

// Blocks of their own come from the pool, like the record (in a conversion,
// from its arena, where a block an edit frees serves the next edit). Their
// contents change in place (a value shortened, a name cleared), so their
// size is kept in a word in front of them, which Free needs.
constexpr size_t kOwnBlockPrefix = sizeof(uint64_t);

void CTokenRecord::FreeIfOwned(void* p) {
  if (!p || InStore(p)) return;
  char* const block = static_cast<char*>(p) - kOwnBlockPrefix;
  uint64_t bytes;
  std::memcpy(&bytes, block, sizeof bytes);
  pool::Free(block, static_cast<size_t>(bytes));
}

// A block outside the store; from now on fields may point at such blocks.
char* CTokenRecord::OwnBlock(size_t bytes) {
  ownBlocks_ = true;
  const uint64_t total = kOwnBlockPrefix + bytes;
  char* const block = static_cast<char*>(pool::Allocate(static_cast<size_t>(total)));
  std::memcpy(block, &total, sizeof total);
  return block + kOwnBlockPrefix;
}

// Frees the text, the name and the attributes (their blocks outside the
// store); the store itself stays for the next SetText.
void CTokenRecord::ReleaseDerived() {
  asBuilt_ = false;
  if (ownBlocks_) {
    for (int32_t i = 0; i < attributeCount; ++i) FreeIfOwned(attributes[i]);
    FreeIfOwned(attributes);
    FreeIfOwned(name);
    FreeIfOwned(MutableText());
    ownBlocks_ = false;
  }
  attributes = nullptr;
  attributeCount = 0;
  name = nullptr;
  nameLength_ = 0;
  text = nullptr;
  textCapacity_ = 0;
  textLength_ = 0;
  facts_ = 0;
}

void CTokenRecord::NoteText(size_t len) {
  textLength_ = static_cast<uint32_t>(len);
  facts_ = FactsOf(text, len);
}

// Whether `p` points into memory this record owns.
bool CTokenRecord::OwnsBytes(const void* p) const {
  if (InStore(p)) return true;
  if (!ownBlocks_ || !p) return false;
  if (text && Overlaps(p, text, textCapacity_)) return true;
  if (name && Overlaps(p, name, nameLength_ + 1)) return true;
  for (int32_t i = 0; i < attributeCount; ++i) {
    const char* a = attributes[i];
    size_t n = std::strlen(a);
    if (Overlaps(p, a, n + std::strlen(a + n + 1) + 2)) return true;
  }
  return false;
}

// --- SetText --------------------------------------------------------------------------

namespace {

// What SetText derives from a text, and the store size it needs.
struct Layout {
  size_t length = 0;
  bool derive = false;  // a tag or a region marker: it gets a name and attributes
  size_t nameStart = 0, nameLength = 0;
  const Span* spans = nullptr;  // the attributes, valid until the next analysis
  size_t count = 0;
  size_t needed = 0;
};

// `tag` and `comment` tell the text's shape (as FactsOf found it).
// Inlined, as Build is, into the two builders: once per token, the calls
// with their many arguments cost more than much of the work.
[[gnu::always_inline]] inline Layout Analyse(const char* src, size_t len, bool tag, bool comment,
                                             const CDeviceRegistry* registry, AttributeCollector& attrs) {
  Layout l;
  l.length = len;
  l.derive = tag;
  if (comment) {
    const CDeviceRegistry& reg = registry ? *registry : DefaultNames();
    l.derive = MarkerKind(src, len, reg) != CTokenRecord::RegionMarkerKind::kNone;
  }
  l.needed = len + 2;  // the text, its NUL and one spare byte for MakeEmpty
  if (l.derive) {
    SplitTag(src, len, l.nameStart, l.nameLength, attrs);
    l.spans = attrs.Data();
    l.count = attrs.Count();
    l.needed += l.nameLength + 1 + l.count * sizeof(char*) + attrs.PieceBytes();
  }
  return l;
}

}  // namespace

void CTokenRecord::SetText(const char* newText, unsigned length) {
  SetTextWith(newText, length, nullptr);
}

void CTokenRecord::SetText(const char* newText, unsigned length, const CDeviceRegistry& registry) {
  SetTextWith(newText, length, &registry);
}

CTokenRecord* CTokenRecord::Create(const char* newText, unsigned length) {
  return CreateWith(newText, newText ? strnlen(newText, length) : 0, nullptr);
}

CTokenRecord* CTokenRecord::Create(const char* newText, unsigned length, const CDeviceRegistry& registry) {
  return CreateWith(newText, newText ? strnlen(newText, length) : 0, &registry);
}

// A record with `storeBytes` of store right behind it, in one pool block.
// The pool is asked directly, inline, rather than through an operator new:
// this runs once per token.
[[gnu::always_inline]] inline CTokenRecord* CTokenRecord::NewWithStore(uint32_t storeBytes) {
  void* block = pool::Allocate(sizeof(CTokenRecord) + storeBytes);
  CTokenRecord* r = ::new (block) CTokenRecord;  // freed by the class's operator delete
  r->store_ = static_cast<char*>(block) + sizeof(CTokenRecord);
  r->storeSize_ = storeBytes;
  r->storeInline_ = true;
  return r;
}

// Builds the record and its store in one allocation of the exact size.
CTokenRecord* CTokenRecord::CreatePlain(const char* src, size_t len) {
  CTokenRecord* r = NewWithStore(static_cast<uint32_t>(len + 2));
  char* t = r->store_;
  MoveShort(t, src, len);
  t[len] = 0;
  t[len + 1] = 0;
  r->text = t;
  r->textCapacity_ = static_cast<uint32_t>(len + 2);
  r->textLength_ = static_cast<uint32_t>(len);
  r->asBuilt_ = true;
  return r;
}

CTokenRecord* CTokenRecord::CreateDerived(const char* src, size_t len, uint8_t facts,
                                          const CDeviceRegistry* registry) {
  AttributeCollector attrs(src);
  Layout l = Analyse(src, len, facts & kFactTag, facts & kFactComment, registry, attrs);
  CTokenRecord* r = NewWithStore(StoreBytes(l.needed));
  r->Build(src, l.length, facts, l.derive, l.nameStart, l.nameLength, l.spans, l.count);
  return r;
}

void CTokenRecord::SetTextWith(const char* src, unsigned length, const CDeviceRegistry* registry) {
  // Text is a C string throughout: bytes after an embedded NUL are not part of it.
  size_t len = src ? strnlen(src, length) : 0;
  if (len > kMaxTextLength) len = kMaxTextLength;
  if (!src) src = "";

  // Copy a source that lies in memory this record is about to reuse or free.
  std::unique_ptr<char[]> aliasCopy;
  // The store test first, inline: the usual source (the page) is not ours.
  if (InStore(src) || (ownBlocks_ && OwnsBytes(src))) {
    aliasCopy.reset(new char[len + 1]);
    std::memcpy(aliasCopy.get(), src, len);
    aliasCopy[len] = 0;
    src = aliasCopy.get();
  }

  AttributeCollector attrs(src);
  const uint8_t facts = FactsOf(src, len);
  Layout l = Analyse(src, len, facts & kFactTag, facts & kFactComment, registry, attrs);
  const uint32_t bytes = StoreBytes(l.needed < 64 ? 64 : l.needed);
  ReleaseDerived();
  if (storeSize_ < l.needed) {
    const uint32_t behind = static_cast<uint32_t>(BlockBytes() - sizeof(CTokenRecord));
    // From the pool, as every block of a record is: in a conversion, the
    // arena's, which its closing releases even when no walk frees it.
    char* const block = static_cast<char*>(pool::Allocate(kOwnStorePrefix + bytes));
    std::memcpy(block, &behind, sizeof behind);
    FreeOwnStore();
    store_ = block + kOwnStorePrefix;
    storeSize_ = bytes;
    storeInline_ = false;
  }
  Build(src, l.length, facts, l.derive, l.nameStart, l.nameLength, l.spans, l.count);
}

// Lays the text, name and attributes out in the store, which is large enough
// and holds nothing that is still referenced.

[[gnu::always_inline]] inline void CTokenRecord::Build(const char* src, size_t len, uint8_t facts,
                                                       bool derive, size_t nameStart, size_t nameLength,
                                                       const void* spanData, size_t count) {
  const Span* spans = static_cast<const Span*>(spanData);
  if (!derive) count = 0;
  char* at = store_;
  if (count) {
    attributes = reinterpret_cast<char**>(at);
    at += count * sizeof(char*);
  }
  MoveShort(at, src, len);
  at[len] = 0;
  at[len + 1] = 0;
  text = at;
  textCapacity_ = static_cast<uint32_t>(len + 2);
  textLength_ = static_cast<uint32_t>(len);
  facts_ = facts;
  at += len + 2;
  if (derive) {
    name = at;
    MoveShort(name, src + nameStart, nameLength);
    name[nameLength] = 0;
    nameLength_ = static_cast<uint32_t>(nameLength);
    at += nameLength + 1;
  }
  for (size_t i = 0; i < count; ++i) {
    const Span& s = spans[i];
    attributes[i] = at;
    MoveShort(at, src + s.nameStart, s.nameLength);
    at[s.nameLength] = 0;
    at += s.nameLength + 1;
    MoveShort(at, src + s.valueStart, s.valueLength);
    at[s.valueLength] = 0;
    at += s.valueLength + 1;
  }
  attributeCount = static_cast<int32_t>(count);
  asBuilt_ = true;
}

void CTokenRecord::ReplaceText(const char* newText) {
  asBuilt_ = false;
  if (!newText) {
    FreeIfOwned(MutableText());
    text = nullptr;
    textCapacity_ = 0;
    NoteText(0);
    return;
  }
  size_t len = std::strlen(newText);
  if (len > kMaxTextLength) len = kMaxTextLength;
  if (text && len + 1 <= textCapacity_) {
    std::memmove(MutableText(), newText, len);
    MutableText()[len] = 0;
    NoteText(len);
    return;
  }
  char* block = OwnBlock(len + 2);
  std::memcpy(block, newText, len);
  block[len] = 0;
  block[len + 1] = 0;
  FreeIfOwned(MutableText());
  text = block;
  textCapacity_ = static_cast<uint32_t>(len + 2);
  NoteText(len);
}

void CTokenRecord::ShrinkText(size_t begin, size_t end) {
  if (!text) return;
  asBuilt_ = false;
  if (end > textLength_) end = textLength_;
  if (begin > end) begin = end;
  char* t = MutableText();
  if (begin > 0) std::memmove(t, t + begin, end - begin);
  t[end - begin] = 0;
  NoteText(end - begin);
}

void CTokenRecord::CollapseTextWhitespace() {
  if (!text) return;
  asBuilt_ = false;
  const size_t len = textLength_;
  // A text in the record's own block has the record before it, so the
  // bytes just before it may be read: a short text is then taken in at once.
  static_assert(sizeof(CTokenRecord) >= kCollapseReadBehind, "the read behind a text stays in its record");
  const size_t n = storeInline_ && InStore(text) ? CollapseWhitespaceReadBehind(MutableText(), len)
                                                 : CollapseWhitespace(MutableText(), len);
  // Only blanks change, so the shape of a text of the same length is kept.
  if (n != len) NoteText(n);
}

// --- Accessors and tests ---------------------------------------------------------------

const char* CTokenRecord::GetAttributeName(int32_t index) const {
  if (index < 0 || index >= attributeCount) return nullptr;
  return attributes[index];
}

const char* CTokenRecord::GetAttributeValue(int32_t index) const {
  if (index < 0 || index >= attributeCount) return nullptr;
  const char* a = attributes[index];
  return a + std::strlen(a) + 1;
}

namespace {

const CNameSet& StyleTagSet() {
  static const CNameSet set(kStyleTags);
  return set;
}

const CNameSet& EmptyElementSet() {
  static const CNameSet set(kEmptyElements);
  return set;
}

}  // namespace

bool CTokenRecord::IsStyleTag() const {
  return StyleTagSet().Contains(name);
}

bool CTokenRecord::IsEmptyElement() const {
  if (EmptyElementSet().Contains(name)) return true;
  return text && text[0] && (text[1] == '?' || text[1] == '!');
}

CTokenRecord::RegionMarkerKind CTokenRecord::GetRegionMarkerKind(const CDeviceRegistry& registry) const {
  if (!IsComment()) return RegionMarkerKind::kNone;
  return MarkerKind(text, textLength_, registry);
}

CTokenRecord::RegionMarkerKind CTokenRecord::GetRegionMarkerKind() const {
  if (!IsComment()) return RegionMarkerKind::kNone;
  return GetRegionMarkerKind(DefaultNames());
}

bool CTokenRecord::IsRegionEndMarker(const CDeviceRegistry& registry) const {
  if (!text) return false;
  size_t len = textLength_;
  if (len < 4) return false;
  return BeginsWithMarker(text, len, 4, registry.includeStop) ||
         BeginsWithMarker(text, len, 4, registry.excludeStop);
}

bool CTokenRecord::IsRegionEndMarker() const {
  if (!text || textLength_ < 4) return false;
  return IsRegionEndMarker(DefaultNames());
}

// --- Attribute editing --------------------------------------------------------------------

int CTokenRecord::FindAttribute(const char* attrName) const {
  if (!attrName) return -1;
  for (int32_t i = 0; i < attributeCount; ++i)
    if (EqualsNoCase(attributes[i], attrName)) return i;
  return -1;
}

const char* CTokenRecord::GetAttribute(const char* attrName) const {
  int i = FindAttribute(attrName);
  return i < 0 ? nullptr : GetAttributeValue(i);
}

void CTokenRecord::ReplaceAttribute(int index, const char* attrName, const char* value) {
  char* old = attributes[index];
  size_t oldName = std::strlen(old);
  size_t capacity = oldName + std::strlen(old + oldName + 1) + 2;
  size_t n = std::strlen(attrName), v = std::strlen(value);
  if (n + v + 2 <= capacity && !Overlaps(attrName, old, capacity) && !Overlaps(value, old, capacity)) {
    std::memcpy(old, attrName, n);
    old[n] = 0;
    std::memcpy(old + n + 1, value, v);
    old[n + 1 + v] = 0;
    return;
  }
  char* block = OwnBlock(n + v + 2);
  FillPiece(block, attrName, n, value, v);
  attributes[index] = block;
  FreeIfOwned(old);
}

void CTokenRecord::ReplaceAttributeValue(int index, const char* value) {
  char* old = attributes[index];
  size_t n = std::strlen(old);
  char* oldValue = old + n + 1;
  size_t capacity = std::strlen(oldValue) + 1;
  size_t v = std::strlen(value);
  if (v + 1 <= capacity) {
    std::memmove(oldValue, value, v + 1);
    return;
  }
  char* block = OwnBlock(n + v + 2);
  FillPiece(block, old, n, value, v);
  attributes[index] = block;
  FreeIfOwned(old);
}

// The room an attribute array of its own is known to have for `count`
// entries: at least 4, else `count` rounded up to a power of two. A new
// array gets at least the room the next count needs, and an array is only
// ever shortened in place (RetainAttributes), so its true capacity is never
// less: growing when the count reaches this room keeps every append inside.
size_t CTokenRecord::AttributeRoom(int32_t count) {
  size_t room = 4;
  while (room < static_cast<size_t>(count)) room *= 2;
  return room;
}

void CTokenRecord::AppendAttribute(const char* attrName, const char* value) {
  const size_t count = static_cast<size_t>(attributeCount);
  if (!attributes || InStore(attributes) || count >= AttributeRoom(attributeCount)) {
    const size_t capacity = count < 2 ? 4 : count * 2;  // at least AttributeRoom(count + 1)
    char** grown = reinterpret_cast<char**>(OwnBlock(sizeof(char*) * capacity));
    if (count) std::memcpy(grown, attributes, sizeof(char*) * count);
    FreeIfOwned(attributes);
    attributes = grown;
  }
  size_t n = std::strlen(attrName), v = std::strlen(value);
  char* block = OwnBlock(n + v + 2);
  FillPiece(block, attrName, n, value, v);
  attributes[attributeCount++] = block;
}

void CTokenRecord::SetAttribute(const char* attrName, const char* value) {
  asBuilt_ = false;
  if (!value || !attrName) return;
  int i = FindAttribute(attrName);
  if (i >= 0)
    ReplaceAttribute(i, attrName, value);
  else
    AppendAttribute(attrName, value);
}

void CTokenRecord::ClearAttributes() {
  asBuilt_ = false;
  for (int32_t i = 0; i < attributeCount; ++i) FreeIfOwned(attributes[i]);
  FreeIfOwned(attributes);
  attributes = nullptr;
  attributeCount = 0;
}

void CTokenRecord::RetainAttributes(const char* nameList) {
  asBuilt_ = false;
  int32_t kept = 0;
  for (int32_t i = 0; i < attributeCount; ++i) {
    if (IsInNameList(attributes[i], nameList))
      attributes[kept++] = attributes[i];
    else
      FreeIfOwned(attributes[i]);
  }
  attributeCount = kept;
  if (kept == 0) ClearAttributes();
}

void CTokenRecord::RetainAttributes(const CNameSet& names) {
  asBuilt_ = false;
  int32_t kept = 0;
  for (int32_t i = 0; i < attributeCount; ++i) {
    if (names.Contains(attributes[i]))
      attributes[kept++] = attributes[i];
    else
      FreeIfOwned(attributes[i]);
  }
  attributeCount = kept;
  if (kept == 0) ClearAttributes();
}

void CTokenRecord::NormaliseBooleanAttribute(const char* attrName, const char* defaultValue) {
  asBuilt_ = false;
  int i = FindAttribute(attrName);
  if (i < 0) return;
  char* value = attributes[i] + std::strlen(attributes[i]) + 1;
  if (!*value) {
    ReplaceAttributeValue(i, "true");
    return;
  }
  LowerCaseInPlace(value);
  if (std::strcmp(value, "true") == 0 || std::strcmp(value, "false") == 0) return;
  if (defaultValue) ReplaceAttributeValue(i, defaultValue);
}

void CTokenRecord::EnforceAttributeValue(const char* attrName, const char* allowedValues,
                                         const char* defaultValue, bool force) {
  asBuilt_ = false;
  int i = FindAttribute(attrName);
  if (i < 0) {
    if (force && attrName && defaultValue) AppendAttribute(attrName, defaultValue);
    return;
  }
  char* value = attributes[i] + std::strlen(attributes[i]) + 1;
  LowerCaseInPlace(value);
  if (allowedValues) {
    for (const char* a = allowedValues; *a; a += std::strlen(a) + 1)
      if (std::strcmp(a, value) == 0) return;
  }
  if (defaultValue) ReplaceAttributeValue(i, defaultValue);
}

// --- Name and text editing --------------------------------------------------------------

void CTokenRecord::SetName(const char* newName) {
  asBuilt_ = false;
  if (!newName) {
    FreeIfOwned(name);
    name = nullptr;
    nameLength_ = 0;
    return;
  }
  if (newName[0] == '/') ++newName;
  if (!newName[0] && name) {
    // Hiding a tag, the most frequent rename: the name only shrinks.
    name[0] = 0;
    nameLength_ = 0;
    return;
  }
  size_t n = std::strlen(newName);
  if (n > kMaxTextLength) n = kMaxTextLength;
  if (name && n <= nameLength_) {
    std::memmove(name, newName, n);
    name[n] = 0;
    nameLength_ = static_cast<uint32_t>(n);
    return;
  }
  char* block = OwnBlock(n + 1);
  std::memcpy(block, newName, n);
  block[n] = 0;
  FreeIfOwned(name);
  name = block;
  nameLength_ = static_cast<uint32_t>(n);
}

void CTokenRecord::MakeEmpty() {
  asBuilt_ = false;
  if (!text || !text[0] || textLength_ >= kMaxTextLength) return;
  size_t len = textLength_;
  if (len + 2 <= textCapacity_) {
    char* t = MutableText();
    t[len - 1] = '/';
    t[len] = '>';
    t[len + 1] = 0;
    NoteText(len + 1);
    return;
  }
  char* block = OwnBlock(len + 2);
  std::memcpy(block, text, len - 1);
  block[len - 1] = '/';
  block[len] = '>';
  block[len + 1] = 0;
  FreeIfOwned(MutableText());
  text = block;
  textCapacity_ = static_cast<uint32_t>(len + 2);
  NoteText(len + 1);
}

CTokenRecord* CTokenRecord::MakeEndTag() const {
  const char* n = name ? name : "";
  size_t len = std::strlen(n);
  char small[128];
  std::unique_ptr<char[]> large;
  char* buffer = small;
  if (len + 4 > sizeof small) {
    large.reset(new char[len + 4]);
    buffer = large.get();
  }
  buffer[0] = '<';
  buffer[1] = '/';
  std::memcpy(buffer + 2, n, len);
  buffer[len + 2] = '>';
  buffer[len + 3] = 0;
  return CreateWith(buffer, len + 3, nullptr);
}

CTokenRecord* CTokenRecord::Duplicate() const {
  if (!text) return new CTokenRecord;
  return CreateWith(text, textLength_, nullptr);
}

CTokenRecord* CTokenRecord::Duplicate(const CDeviceRegistry& registry) const {
  if (!text) return new CTokenRecord;
  return CreateWith(text, textLength_, &registry);
}

// Build lays out the pointer array, the text, the name and the attribute
// pieces in that order: the store ends where the last of them ends.
size_t CTokenRecord::StoreUsed() const {
  const char* end = text + textLength_ + 2;
  if (name) end = name + nameLength_ + 1;
  if (attributeCount) {
    const char* a = attributes[attributeCount - 1];
    const size_t n = std::strlen(a);
    end = a + n + std::strlen(a + n + 1) + 2;
  }
  return static_cast<size_t>(end - store_);
}

CTokenRecord* CTokenRecord::DuplicateAsBuilt(const CDeviceRegistry& registry) const {
  // A comment's derived parts depend on the registry's marker names, which
  // may differ from those it was built with: it is split afresh.
  if (!asBuilt_ || !text || (text[0] == '<' && text[1] == '!')) return Duplicate(registry);
  const size_t used = StoreUsed();
  CTokenRecord* r = NewWithStore(static_cast<uint32_t>(used));  // no more than this store's size
  char* store = r->store_;
  std::memcpy(store, store_, used);
  // Every field points into the store (Build put it there): the copy's
  // fields sit at the same offsets in the copied store.
  auto moved = [&](const char* p) { return store + (p - store_); };
  r->text = moved(text);
  r->textCapacity_ = textCapacity_;
  r->textLength_ = textLength_;
  r->facts_ = facts_;
  r->name = name ? moved(name) : nullptr;
  r->nameLength_ = nameLength_;
  r->attributeCount = attributeCount;
  if (attributeCount) {
    r->attributes = reinterpret_cast<char**>(moved(reinterpret_cast<const char*>(attributes)));
    for (int32_t i = 0; i < attributeCount; ++i) r->attributes[i] = moved(attributes[i]);
  }
  r->asBuilt_ = true;
  return r;
}

}  // namespace cardloom::detail
