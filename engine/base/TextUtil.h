// Small text helpers shared by the whole engine. All texts are 8-bit and
// NUL-terminated; names are compared with ASCII case folding only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cardloom::detail {

// Whether `name` equals one of the names of `list` ignoring letter case.
// A list is a run of NUL-terminated names closed by an empty name
// ("br\0wml\0\0"). A null list or a null name is in no list.
bool IsInNameList(const char* name, const char* list);

// Whether every byte of `text` is 0x20 or below (compared unsigned, so bytes
// from 0x80 up are not blank). The empty text and a null pointer are blank.
bool IsBlank(const char* text);

// In place: every byte below 0x20 becomes a space, then every run of spaces
// becomes one space. Leading and trailing runs stay as one space each.
void CollapseWhitespace(char* text);
// The same for a text of `length` bytes (its NUL at text[length]); gives the
// collapsed length. Stretches that need no change are not rewritten.
size_t CollapseWhitespace(char* text, size_t length);
// The same without the NUL: the bytes from the collapsed length on are left
// as they are, and text[length] need not be a NUL, only readable (it is
// read, never written).
size_t CollapseBlankRuns(char* text, size_t length);
// The same into `to`, which receives the collapsed bytes of `from` (no NUL)
// and may be `from` itself or lie elsewhere, not overlapping it; from[length]
// must be readable. The tokenizer's builder collapses a text run from the
// page into a record so, where the "<" that ends the run follows it.
size_t CollapseBlankRunsTo(char* to, const char* from, size_t length);
// The same for a text with kCollapseReadBehind readable bytes right before
// it (they are read, never written): a text shorter than that is then
// tested and collapsed from one read of the bytes that end with its NUL,
// instead of byte by byte.
constexpr size_t kCollapseReadBehind = 16;
size_t CollapseWhitespaceReadBehind(char* text, size_t length);

// Moves the first and the last Word of `n` bytes, sizeof(Word) <= n <=
// 2 * sizeof(Word), both read before either is written (MoveShort's pieces).
template <class Word>
inline void MoveEnds(char* to, const char* from, size_t n) {
  Word head, tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Moves `n` bytes from `from` to `to` and returns `to + n`. Most pieces the
// engine moves (names, attribute names and values, the words between blank
// runs, the texts between tags) are a few bytes long, where a call costs
// more than the move: up to sixteen bytes go in two overlapping pieces, each
// read before anything is written, and one to three bytes one at a time in
// rising order; longer runs go through memmove. The ranges may therefore
// overlap when `to` lies below `from` (a move downwards), never when it
// lies above.
inline char* MoveShort(char* to, const char* from, size_t n) {
  if (n > 16) {
    std::memmove(to, from, n);
  } else if (n >= 8) {
    MoveEnds<uint64_t>(to, from, n);
  } else if (n >= 4) {
    MoveEnds<uint32_t>(to, from, n);
  } else if (n) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
  return to + n;
}

// The engine's trace point. It writes nothing anywhere.
void Trace(const char* message);

// The engine's one case-insensitive comparison: ASCII letters only, every
// other byte compared as it is.

// An ASCII capital in lower case; every other byte as it is.
inline unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// ASCII case-insensitive equality of the `n` bytes at `a` and at `b`.
inline bool EqualBytesNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (FoldAscii(static_cast<unsigned char>(a[i])) != FoldAscii(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// ASCII case-insensitive equality of two texts; false when either is null.
// Inline: the names compared per node are short and mostly equal bytewise.
inline bool EqualsNoCase(const char* a, const char* b) {
  if (!a || !b) return false;
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    const unsigned char c = *x;
    if (c != *y) {
      // Bytes that differ match only as the two cases of one ASCII letter.
      const unsigned char lower = static_cast<unsigned char>(c | 0x20);
      if ((c ^ *y) != 0x20 || lower < 'a' || lower > 'z') return false;
    } else if (c == 0) {
      return true;
    }
  }
}

// Lower-cases the ASCII letters of `text` in place (null is left alone).
void LowerCaseInPlace(char* text);

// A name list (as IsInNameList takes it) prepared for repeated look-ups: each
// test hashes the name once instead of walking the whole list, so the cost
// follows the length of the name, not of the list. Contains(name) answers
// exactly what IsInNameList(name, list) answers. The set refers to the list's
// bytes, which must outlive it and stay unchanged.
//
// A name is keyed by its length and its first eight bytes with the letters
// folded, packed into one word. Element and attribute names are mostly that
// short, and for them equal keys mean equal names: the look-up compares no
// bytes at all. Longer names compare the rest after the key matched.
//
// The look-up is inline: the walks ask it once per node or attribute.
class CNameSet {
 public:
  explicit CNameSet(const char* list);
  bool Contains(const char* name) const { return IndexOf(name) >= 0; }
  // Position in the list of the first name equal to `name`, or -1.
  int IndexOf(const char* name) const {
    if (!name || !*name) return -1;
    size_t length = 0;
    const uint64_t key = NameKey(name, &length);
    for (size_t at = SlotOf(key, length);; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (!s.entry) return -1;
      if (s.Holds(name, key, length)) return s.index;
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;             // the folded first eight bytes
    const char* entry = nullptr;  // a name of the list; null: the slot is free
    size_t length = 0;
    int index = -1;
    // Whether this is the name of that key and length (past its eighth
    // byte the name is compared; the key settled the first eight).
    bool Holds(const char* name, uint64_t nameKey, size_t nameLength) const {
      if (key != nameKey || length != nameLength) return false;
      return nameLength <= 8 || SameTail(entry, name);
    }
  };
  // strlen of a name of at least eight bytes (out of line: rare).
  static size_t LongLength(const char* name);
  // EqualsNoCase of two names past their eighth byte (out of line: rare).
  static bool SameTail(const char* a, const char* b);
  std::vector<Slot> slots_;
  uint64_t mask_ = 0;

  // The key of a name and its length.
  static uint64_t NameKey(const char* name, size_t* length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    uint64_t key = 0;
    size_t n = 0;
    for (; n < 8 && p[n]; ++n) {
      const unsigned c = p[n];
      key |= static_cast<uint64_t>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c) << (8 * n);
    }
    if (n == 8) n = LongLength(name);
    *length = n;
    return key;
  }
  size_t SlotOf(uint64_t key, size_t length) const {
    const uint64_t h = (key ^ (static_cast<uint64_t>(length) << 56)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>((h >> 32) & mask_);
  }
};

}  // namespace cardloom::detail
