// Small text helpers shared by the whole engine. All texts are 8-bit and
// NUL-terminated; names are compared with ASCII case folding only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// 1 when `name` equals one of the names of `list` ignoring letter case, else 0.
// A list is a run of NUL-terminated names closed by an empty name
// ("br\0wml\0\0"). A null list or a null name gives 0.
int IsInNameList(const char* name, const char* list);

// 1 when every byte of `text` is 0x20 or below (compared unsigned, so bytes
// from 0x80 up are not blank). The empty text and a null pointer are blank.
int IsBlank(const char* text);

// In place: every byte below 0x20 becomes a space, then every run of spaces
// becomes one space. Leading and trailing runs stay as one space each.
void CollapseWhitespace(char* text);
// The same for a text of `length` bytes (its NUL at text[length]); gives the
// collapsed length. Stretches that need no change are not rewritten.
size_t CollapseWhitespace(char* text, size_t length);

// The engine's trace point. It writes nothing anywhere.
void Trace(const char* message);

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
class CNameSet {
 public:
  explicit CNameSet(const char* list);
  bool Contains(const char* name) const { return IndexOf(name) >= 0; }
  // Position in the list of the first name equal to `name`, or -1.
  int IndexOf(const char* name) const;

 private:
  struct Slot {
    uint64_t key = 0;             // the folded first eight bytes
    const char* entry = nullptr;  // a name of the list; null: the slot is free
    size_t length = 0;
    int index = -1;
  };
  std::vector<Slot> slots_;
  uint64_t mask_ = 0;
};
