// The write pass: a record's text as written, and a subtree's text, written
// in one walk. The record's writer and the walk sit in one file so that the
// per-node step, which runs once for every node of a deck, is compiled as one
// piece without a call per record.
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "TextUtil.h"
#include "TokenRecord.h"
#include "XmlNode.h"

namespace cardloom::detail {

namespace {

inline bool IsDeclarationOrInstructionTag(const char* text) {
  return text[1] == '!' || text[1] == '?';
}

// Whether a record is written verbatim: text, comments, declarations,
// processing instructions, and tags without a name to rebuild them from.
inline bool WrittenVerbatim(const CTokenRecord& r) {
  return !r.name || !r.IsTag() || IsDeclarationOrInstructionTag(r.text);
}

// Bytes a rebuilt tag keeps free behind its attributes while they are
// written: "/>", two line ends and a NUL.
constexpr size_t kTagTail = 5;

// Writes a tag rebuilt from its name and attributes at `out` (no NUL) and
// returns the end. With `kChecked`, an attribute that would reach `limit`
// (less the tag's tail) stops the write and null is returned: the caller
// then makes room for the exact size and writes the tag again. A rebuilt tag
// is contentless when its second character or the one before its final ">"
// is "/"; the latter makes it an empty-element tag.
template <bool kChecked>
inline char* WriteRebuiltTag(char* out, const CTokenRecord& r, size_t len, const char* limit) {
  const char* text = r.text;
  const bool emptyElement = text[len - 2] == '/';
  const bool endTag = !emptyElement && text[1] == '/';
  *out++ = '<';
  if (endTag) *out++ = '/';
  out = MoveShort(out, r.name, r.GetNameLength());
  for (int32_t i = 0; i < r.attributeCount; ++i) {
    const char* a = r.attributes[i];
    const size_t an = std::strlen(a);
    const char* v = a + an + 1;
    const size_t vn = std::strlen(v);
    if constexpr (kChecked) {
      if (static_cast<size_t>(limit - out) < an + vn + 4 + kTagTail) return nullptr;
    }
    *out++ = ' ';
    out = MoveShort(out, a, an);
    *out++ = '=';
    *out++ = '"';
    out = MoveShort(out, v, vn);
    *out++ = '"';
  }
  if (emptyElement) *out++ = '/';
  *out++ = '>';
  return out;
}

}  // namespace

// --- A record ----------------------------------------------------------------------------

int64_t CTokenRecord::GetTextSize() const {
  return GetTextSize(textLength_);
}

// The length given is the text's own (GetTextLength), so the noted facts answer.
int64_t CTokenRecord::GetTextSize(size_t len) const {
  if (!text) return 0;
  if (WrittenVerbatim(*this)) return static_cast<int64_t>(len);
  int64_t size = static_cast<int64_t>(nameLength_) + 2;
  if (text[1] == '/' || text[len - 2] == '/') ++size;
  for (int32_t i = 0; i < attributeCount; ++i) {
    const char* a = attributes[i];
    size_t n = std::strlen(a);
    size += static_cast<int64_t>(n + std::strlen(a + n + 1)) + 4;
  }
  return size;
}

char* CTokenRecord::WriteTo(char* out) const {
  WriteToEnd(out);
  return out;
}

char* CTokenRecord::WriteToEnd(char* out) const {
  return WriteToEnd(out, textLength_);
}

char* CTokenRecord::WriteToEnd(char* out, size_t len) const {
  if (text)
    out =
        WrittenVerbatim(*this) ? MoveShort(out, text, len) : WriteRebuiltTag<false>(out, *this, len, nullptr);
  *out = 0;
  return out;
}

// --- A subtree ---------------------------------------------------------------------------

namespace {

// Visits `start` and then its subtree in document order. Iterative and
// without a stack: the walk climbs back by the parent links.
template <class Visitor>
void WalkSubtree(const CXmlNode* start, Visitor&& visit) {
  visit(start);
  const CXmlNode* cur = start->firstChild;
  if (!cur) return;
  for (;;) {
    visit(cur);
    if (cur->firstChild) {
      cur = cur->firstChild;
      continue;
    }
    while (!cur->nextSibling) {
      cur = cur->parent;
      if (cur == start) return;
    }
    cur = cur->nextSibling;
  }
}

// Whether the node's parent is the document root (a node without a record),
// or it has none. Asked only of tags on lines of their own, so the walk does
// not follow it from node to node.
inline bool ParentIsRoot(const CXmlNode* n) {
  return !n->parent || !n->parent->record;
}

// Whether the write pass writes the record itself: everything but a tag
// whose name was set to the empty string (such a tag is transparent).
inline bool IsWritten(const CTokenRecord& r) {
  return !r.name || r.name[0] || (r.text && r.text[0] && IsDeclarationOrInstructionTag(r.text));
}

}  // namespace

int64_t CXmlNode::GetTextSize64(const char* /*lineBreakList*/) const {
  int64_t size = 0;
  WalkSubtree(this, [&size](const CXmlNode* n) {
    const CTokenRecord* r = n->record;
    if (!r || !IsWritten(*r)) return;
    size += r->GetTextSize(r->GetTextLength());
    if (r->IsTag()) size += ParentIsRoot(n) ? 2 : 4;
  });
  return size;
}

int32_t CXmlNode::GetTextSize(const char* lineBreakList) const {
  int64_t size = GetTextSize64(lineBreakList);
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

namespace {

// The line-break list as the write pass asks it, prepared once per write:
// the name set, and in front of it a 64-bit filter keyed on a name's length
// and first letter, which turns most names away (a, b, anchor, option...)
// without hashing them. The record knows its name's length, so the filter
// reads one byte of the name. A filter bit that only one listed name of at
// most eight bytes sets answers by itself: the name's bytes, letters folded,
// are compared with that name's in one word. Other bits ask the set.
class CLineBreaks {
 public:
  explicit CLineBreaks(const char* list) : names_(list) {
    if (!list) return;
    for (const char* n = list; *n; n += std::strlen(n) + 1) {
      const size_t length = std::strlen(n);
      const unsigned bit = BitOf(length, *n);
      if (length <= 8 && !Has(filter_, bit)) {
        exact_ |= uint64_t{1} << bit;
        key_[bit] = FoldedKey(n, length);
        length_[bit] = static_cast<unsigned char>(length);
      } else {
        exact_ &= ~(uint64_t{1} << bit);
      }
      filter_ |= uint64_t{1} << bit;
    }
  }
  bool Contains(const CTokenRecord& r) const {
    const char* name = r.name;
    if (!name) return false;
    const size_t length = r.GetNameLength();
    const unsigned bit = BitOf(length, *name);
    if (!Has(filter_, bit)) return false;
    if (Has(exact_, bit)) return length == length_[bit] && FoldedKey(name, length) == key_[bit];
    return names_.Contains(name);
  }

 private:
  static unsigned BitOf(size_t length, char first) {
    const unsigned c = static_cast<unsigned char>(first) | 0x20u;  // letter case folded
    return static_cast<unsigned>((length * 7 + c) & 63);
  }
  static bool Has(uint64_t bits, unsigned bit) { return (bits >> bit) & 1u; }
  // The bytes of a name of one to eight bytes, upper-case letters folded to
  // lower case, first byte lowest. The bytes are read in at most two
  // overlapping loads and folded all at once: an upper-case byte is one
  // whose low seven bits lie in 0x41..0x5A and whose top bit is clear (no
  // carry crosses a byte: 0x7F + 0x3F is below 0x100), and its top-bit flag
  // shifted down by two is the 0x20 that folds it.
  static uint64_t FoldedKey(const char* name, size_t length) {
    uint64_t key;
    if (length >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, name, 4);
      std::memcpy(&tail, name + length - 4, 4);
      key = head | (static_cast<uint64_t>(tail) << (8 * (length - 4)));
    } else {
      key = static_cast<unsigned char>(name[0]);
      if (length > 1) key |= static_cast<uint64_t>(static_cast<unsigned char>(name[1])) << 8;
      if (length > 2) key |= static_cast<uint64_t>(static_cast<unsigned char>(name[2])) << 16;
    }
    const uint64_t low = key & 0x7F7F7F7F7F7F7F7Full;
    const uint64_t upper =
        (low + 0x3F3F3F3F3F3F3F3Full) & ~(low + 0x2525252525252525ull) & ~key & 0x8080808080808080ull;
    return key | (upper >> 2);
  }
  CNameSet names_;
  uint64_t filter_ = 0;
  uint64_t exact_ = 0;  // bits set by one listed name of at most eight bytes
  uint64_t key_[64] = {};
  unsigned char length_[64] = {};
};

// A buffer the caller sized for the whole text (GetTextSize64 bounds it), so
// the write pass asks it for no room and checks no limit.
class CSizedOutput {
 public:
  static constexpr bool kChecksLimit = false;
  explicit CSizedOutput(char* at) : at_(at) {}
  char* Start() const { return at_; }
  const char* Limit() const { return nullptr; }
  void Finish(char* at) { at_ = at; }
  char* At() const { return at_; }

 private:
  char* at_;
};

// The deck as it is written in one walk: a list of chunks, each one twice
// the size of the one before up to a cap, or as large as a record that
// needs more. Measuring the deck first would cost a second walk over the
// whole tree, which takes longer than copying the written bytes once into
// the string, allocated at its exact size.
//
// The deck is written while the whole tree is held, and that is when a
// conversion's memory peaks: the chunks and the string must not be held in
// full together. So the chunks are mapped from the system, not taken from
// the heap, and each one goes back to the system as soon as it is copied,
// while the string's pages are touched only as the copy reaches them: at
// any moment the deck is held about once, plus one chunk. The first few
// chunks are kept by the thread for the next deck instead (MapBlock), so
// that ordinary pages map and fault in nothing.
class CChunkedOutput {
 public:
  static constexpr bool kChecksLimit = true;
  CChunkedOutput() = default;
  ~CChunkedOutput() {
    for (Chunk& c : chunks_) Unmap(c);
  }
  CChunkedOutput(const CChunkedOutput&) = delete;
  CChunkedOutput& operator=(const CChunkedOutput&) = delete;

  // The write pass keeps its position and the room's end in locals of its
  // own, so that they stay in registers through the walk, and comes here
  // only when a record needs more room than is left: Grow closes the chunk
  // at `at` and gives a new position with at least `n` bytes of room, up to
  // Limit(). Start and Finish hand the position over at the ends.
  char* Start() const { return at_; }
  const char* Limit() const { return end_; }
  [[gnu::noinline]] char* Grow(char* at, size_t n) {
    at_ = at;
    NewChunk(n);
    return at_;
  }
  void Finish(char* at) { at_ = at; }

  // The text written so far becomes the whole content of `out`.
  void MoveTo(std::string& out) {
    CloseChunk();
    size_t size = 0;
    for (const Chunk& c : chunks_) size += c.used;
    std::string text;
    text.reserve(size);
    for (Chunk& c : chunks_) {
      text.append(c.bytes, c.used);
      Unmap(c);
    }
    chunks_.clear();
    at_ = end_ = nullptr;
    out.swap(text);
  }

 private:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kFirstChunk = 4 * kPage;
  static constexpr size_t kLargestChunk = 32 * kPage;

  struct Chunk {
    char* bytes;
    size_t size;
    size_t used;
  };
  std::vector<Chunk> chunks_;  // the last one is being written
  char* at_ = nullptr;
  char* end_ = nullptr;
  size_t nextSize_ = kFirstChunk;

  static void Unmap(Chunk& c) {
    pool::UnmapBlock(c.bytes, c.size);
    c.bytes = nullptr;
  }
  void CloseChunk() {
    if (!chunks_.empty()) chunks_.back().used = static_cast<size_t>(at_ - chunks_.back().bytes);
  }
  void NewChunk(size_t n) {
    CloseChunk();
    const size_t size = n > nextSize_ ? (n + kPage - 1) / kPage * kPage : nextSize_;
    if (nextSize_ < kLargestChunk) nextSize_ *= 2;
    chunks_.reserve(chunks_.size() + 1);
    void* bytes = pool::MapBlock(size);
    chunks_.push_back({static_cast<char*>(bytes), size, 0});
    at_ = static_cast<char*>(bytes);
    end_ = at_ + size;
  }
};

inline char* PutLineEnd(char* p) {
  p[0] = '\r';
  p[1] = '\n';
  return p + 2;
}

// The write pass. A tag named in the line-break list (and a declaration or
// processing instruction) stands on a line of its own: a line end goes
// before it unless the text so far ends one (or nothing was written, or its
// parent is the root), and one after it. A text or comment is copied into
// room for its length. A tag gets room for its text, its name and its line
// ends, which holds any tag written verbatim or rebuilt without attributes
// (a rebuilt name may be longer than the text's); a tag rebuilt with
// attributes writes on up to the output's limit, checking each attribute,
// and is written again into room of its exact size in the rare case that
// it does not fit. No NUL is written per record. The position and the
// limit are locals of the walk, handed to the output only to grow it.
template <class Output>
void SerialiseSubtree(const CXmlNode* start, const CLineBreaks& lineBreaks, Output& out) {
  char* at = out.Start();
  const char* limit = out.Limit();
  char last = '\n';  // the last byte written; nothing written counts as a line end
  // At least `n` bytes of room at `at`.
  auto room = [&out, &at, &limit ](size_t n) __attribute__((always_inline)) {
    if constexpr (Output::kChecksLimit) {
      if (static_cast<size_t>(limit - at) < n) {
        at = out.Grow(at, n);
        limit = out.Limit();
      }
    }
    return at;
  };
  // Inlined into the walk: it runs once per node of the deck.
  WalkSubtree(
      start, [&](const CXmlNode* n) __attribute__((always_inline)) {
        const CTokenRecord* r = n->record;
        if (!r || !r->text) return;  // nothing to write
        const char* const text = r->text;
        const size_t len = r->GetTextLength();
        const char* const name = r->name;
        if (!r->IsTag()) {
          if (!len || (name && !name[0] && !IsDeclarationOrInstructionTag(text))) return;
          at = MoveShort(room(len), text, len);
          last = at[-1];
          return;
        }
        // A declaration or instruction ("<!", "<?") is a contentless tag that is
        // no end tag: start and end tags, nearly all tags, are told by their
        // facts without reading the text.
        const bool declarationOrInstruction =
            (r->GetFacts() & (CTokenRecord::kFactContentless | CTokenRecord::kFactEndTag)) ==
                CTokenRecord::kFactContentless &&
            IsDeclarationOrInstructionTag(text);
        const bool verbatim = !name || declarationOrInstruction;
        if (!verbatim && !name[0]) return;  // a transparent tag
        const bool ownLine = declarationOrInstruction || lineBreaks.Contains(*r);
        const bool before = ownLine && last != '\n' && !ParentIsRoot(n);
        char* p = room(len + r->GetNameLength() + 8);
        if (before) p = PutLineEnd(p);
        if (verbatim) {
          p = MoveShort(p, text, len);
        } else if constexpr (Output::kChecksLimit) {
          char* const end = WriteRebuiltTag<true>(p, *r, len, limit);
          if (end) {
            p = end;
          } else {
            p = room(static_cast<size_t>(r->GetTextSize(len)) + 2 * kTagTail);
            if (before) p = PutLineEnd(p);
            p = WriteRebuiltTag<false>(p, *r, len, nullptr);
          }
        } else {
          p = WriteRebuiltTag<false>(p, *r, len, nullptr);
        }
        if (ownLine) p = PutLineEnd(p);
        at = p;
        last = p[-1];
      });
  out.Finish(at);
}

}  // namespace

char* CXmlNode::WriteText(char* out, const char* lineBreakList) const {
  CSizedOutput sized(out);
  SerialiseSubtree(this, CLineBreaks(lineBreakList), sized);
  *sized.At() = 0;
  return out;
}

void CXmlNode::WriteText(std::string& out, const char* lineBreakList) const {
  CChunkedOutput chunks;
  SerialiseSubtree(this, CLineBreaks(lineBreakList), chunks);
  chunks.MoveTo(out);
}

}  // namespace cardloom::detail
