/*
 * Implements the out-of-line text helpers over NUL-terminated 8-bit strings, folding only ASCII
 * A–Z through Fold, so bytes from 0x80 up compare and stay as they are; the collapse and
 * lower-case edits rewrite the text in place.
 */
#include "TextUtil.h"

#include <cstring>

namespace {

inline unsigned char Fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace

bool EqualsNoCase(const char* a, const char* b) {
  if (!a || !b) return false;
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    if (Fold(*x) != Fold(*y)) return false;
    if (*x == 0) return true;
  }
}

int IsInNameList(const char* name, const char* list) {
  if (!name || !list) return 0;
  // One pass over the list: each entry is compared until it differs, then
  // skipped to its NUL.
  const unsigned char* entry = reinterpret_cast<const unsigned char*>(list);
  const unsigned char* wanted = reinterpret_cast<const unsigned char*>(name);
  while (*entry) {
    const unsigned char* n = wanted;
    // Stops at the entry's NUL even if the name goes on, so "brx" against "br" stops there with a
    // byte of the name left, and no match.
    while (*entry && Fold(*entry) == Fold(*n)) {
      ++entry;
      ++n;
    }
    // Both at a NUL means the whole entry matched; "b" against "br" stops on "r" instead.
    if (*entry == 0 && *n == 0) return 1;
    while (*entry) ++entry;
    // Steps past the entry's NUL; the closing empty name ends the outer loop.
    ++entry;
  }
  return 0;
}

int IsBlank(const char* text) {
  if (!text) return 1;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p > 0x20) return 0;
  }
  return 1;
}

void CollapseWhitespace(char* text) {
  if (!text) return;
  char* out = text;
  bool lastWasSpace = false;
  for (const char* in = text; *in; ++in) {
    unsigned char c = static_cast<unsigned char>(*in);
    // Control bytes become spaces before the run test, so "a\t\n b" becomes "a b".
    if (c < 0x20) c = ' ';
    if (c == ' ') {
      if (lastWasSpace) continue;
      lastWasSpace = true;
    } else {
      lastWasSpace = false;
    }
    *out++ = static_cast<char>(c);
  }
  *out = 0;
}

void Trace(const char*) {}

void LowerCaseInPlace(char* text) {
  if (!text) return;
  for (; *text; ++text) *text = static_cast<char>(Fold(static_cast<unsigned char>(*text)));
}
