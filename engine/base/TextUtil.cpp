#include "TextUtil.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cardloom::detail {

namespace {}  // namespace

size_t CNameSet::LongLength(const char* name) {
  return 8 + std::strlen(name + 8);
}

bool CNameSet::SameTail(const char* a, const char* b) {
  return EqualsNoCase(a + 8, b + 8);
}

CNameSet::CNameSet(const char* list) {
  size_t count = 0;
  if (list) {
    for (const char* n = list; *n; n += std::strlen(n) + 1) ++count;
  }
  size_t size = 8;
  while (size < count * 2) size *= 2;
  slots_.resize(size);
  mask_ = size - 1;
  if (!list) return;
  int index = 0;
  size_t length = 0;
  for (const char* n = list; *n; n += length + 1, ++index) {
    const uint64_t key = NameKey(n, &length);
    size_t at = SlotOf(key, length);
    bool repeated = false;
    for (; slots_[at].entry; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (s.Holds(n, key, length)) repeated = true;
    }
    if (repeated) continue;  // the first of equal names answers
    slots_[at].key = key;
    slots_[at].entry = n;
    slots_[at].length = length;
    slots_[at].index = index;
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define CARDLOOM_NO_WIDE_READS 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define CARDLOOM_NO_WIDE_READS 1
#endif
#endif

#if defined(__SSE2__) && !defined(CARDLOOM_NO_WIDE_READS)

// The lists are searched sixteen bytes at a time: one step finds, among the
// entry starts of a block (the bytes after a NUL), those whose first letter
// is the name's, and the end of the list (an entry start holding NUL). Only
// those candidates are compared in full. The loads are aligned, so they
// never reach into a page that the list does not touch; the bytes around
// the list that they read are masked off.
bool IsInNameList(const char* name, const char* list) {
  if (!name || !list) return false;
  const unsigned char lower = FoldAscii(static_cast<unsigned char>(*name));
  if (!lower) return false;  // the empty name closes a list: it is in none
  const unsigned char upper = (lower >= 'a' && lower <= 'z') ? static_cast<unsigned char>(lower - 32) : lower;
  const __m128i zeroes = _mm_setzero_si128();
  const __m128i lowers = _mm_set1_epi8(static_cast<char>(lower));
  const __m128i uppers = _mm_set1_epi8(static_cast<char>(upper));
  const uintptr_t address = reinterpret_cast<uintptr_t>(list);
  const char* block = reinterpret_cast<const char*>(address & ~static_cast<uintptr_t>(15));
  const unsigned offset = static_cast<unsigned>(address & 15);
  unsigned valid = (0xFFFFu << offset) & 0xFFFFu;
  unsigned carry = 1u << offset;  // the list's first byte starts an entry
  for (;;) {
    const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    const unsigned zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zeroes))) & valid;
    const unsigned first = static_cast<unsigned>(_mm_movemask_epi8(
                               _mm_or_si128(_mm_cmpeq_epi8(bytes, lowers), _mm_cmpeq_epi8(bytes, uppers)))) &
                           valid;
    const unsigned starts = ((zero << 1) | carry) & valid;
    const unsigned ends = starts & zero;
    unsigned candidates = starts & first;
    if (ends) candidates &= (ends & (0u - ends)) - 1u;
    while (candidates) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(candidates));
      if (EqualsNoCase(block + bit, name)) return true;
      candidates &= candidates - 1u;
    }
    if (ends) return false;
    carry = (zero >> 15) & 1u;
    valid = 0xFFFFu;
    block += 16;
  }
}

#else

bool IsInNameList(const char* name, const char* list) {
  if (!name || !list) return false;
  const unsigned char first = FoldAscii(static_cast<unsigned char>(*name));
  while (*list) {
    if (FoldAscii(static_cast<unsigned char>(*list)) == first && EqualsNoCase(name, list)) return true;
    list += std::strlen(list) + 1;
  }
  return false;
}

#endif

bool IsBlank(const char* text) {
  if (!text) return true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p > 0x20) return false;
  }
  return true;
}

void CollapseWhitespace(char* text) {
  if (!text) return;
  // Every run of bytes from 0x01 to 0x20 becomes one space; other bytes are
  // copied, which is the common case and takes one test per byte.
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  unsigned char* out = reinterpret_cast<unsigned char*>(text);
  for (;;) {
    const unsigned char c = *in;
    if (c > 0x20) {
      *out++ = c;
      ++in;
      continue;
    }
    if (c == 0) break;
    *out++ = ' ';
    do ++in;
    while (*in != 0 && *in <= 0x20);
  }
  *out = 0;
}

namespace {

// Whether the blank byte at `p[j]` (of `length`) must be rewritten: any blank
// but a space, and a space that another blank follows.
inline bool IrregularBlank(const unsigned char* p, size_t j, size_t length) {
  return p[j] != ' ' || (j + 1 < length && p[j + 1] <= 0x20);
}

// The first position from `j` whose byte CollapseWhitespace rewrites (a blank
// that IrregularBlank accepts), or `length`.
size_t NextIrregular(const unsigned char* p, size_t j, size_t length) {
#if defined(__SSE2__)
  // Sixteen bytes at a time, each compared with its successor; the loads
  // reach at most p[length], the NUL.
  const __m128i limit = _mm_set1_epi8(0x20);
  while (j + 16 <= length) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 1));
    const __m128i blank = _mm_cmpeq_epi8(_mm_min_epu8(b, limit), b);
    const __m128i blankNext = _mm_cmpeq_epi8(_mm_min_epu8(next, limit), next);
    const __m128i notSpace = _mm_andnot_si128(_mm_cmpeq_epi8(b, limit), _mm_set1_epi8(-1));
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(blank, _mm_or_si128(notSpace, blankNext))));
    if (mask) {
      // The NUL at p[length] counts as blank above; the scalar test decides.
      const size_t at = j + static_cast<size_t>(__builtin_ctz(mask));
      if (IrregularBlank(p, at, length)) return at;
      j = at + 1;
      continue;
    }
    j += 16;
  }
  if (length >= 16) {
    // The last bytes in one block that ends with the text (reading nothing
    // past it); the byte after the text counts as no blank.
    if (j >= length) return length;
    const size_t base = length - 16;
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + base));
    const unsigned blank =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, limit), b)));
    const unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, limit)));
    const unsigned irregular = blank & (~spaces | (blank >> 1)) & (0xFFFFu << (j - base));
    return irregular ? base + static_cast<size_t>(__builtin_ctz(irregular)) : length;
  }
#endif
  for (; j < length; ++j)
    if (p[j] <= 0x20 && IrregularBlank(p, j, length)) return j;
  return length;
}

}  // namespace

size_t CollapseWhitespace(char* text, size_t length) {
  if (!text) return 0;
  const size_t out = CollapseBlankRuns(text, length);
  text[out] = 0;
  return out;
}

size_t CollapseBlankRuns(char* text, size_t length) {
  return CollapseBlankRunsTo(text, text, length);
}

size_t CollapseBlankRunsTo(char* to, const char* from, size_t length) {
  if (!to || !from) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(from);
  // Runs that need no change are moved as a block (in place, not at all
  // until the first change); each run of blanks that does becomes one space.
  size_t in = 0, out = 0;
  for (;;) {
    const size_t at = NextIrregular(p, in, length);
    if (to + out != from + in) MoveShort(to + out, from + in, at - in);
    out += at - in;
    if (at == length) break;
    to[out++] = ' ';
    in = at + 1;
    while (in < length && p[in] <= 0x20) ++in;
  }
  return out;
}

size_t CollapseWhitespaceReadBehind(char* text, size_t length) {
  // (The read stays inside the bytes the caller vouches for, so sanitized
  // builds take this path too.)
#if defined(__SSE2__)
  if (!text || length >= kCollapseReadBehind) return CollapseWhitespace(text, length);
  unsigned char* p = reinterpret_cast<unsigned char*>(text);
  // The sixteen bytes that end with the NUL: text byte j is bit j + shift.
  const unsigned shift = static_cast<unsigned>(15 - length);
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + length + 1 - 16));
  const __m128i space = _mm_set1_epi8(0x20);
  const unsigned inText = (1u << length) - 1;
  // The blanks (bytes up to 0x20, compared unsigned) and the spaces.
  const unsigned blank =
      (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, space), b))) >> shift) & inText;
  const unsigned spaces =
      (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, space))) >> shift) & inText;
  // Nothing to do unless a blank is no space or is followed by a blank.
  if ((blank & (~spaces | (blank >> 1))) == 0) return length;
  // Run by run: a run of other bytes is moved down, a run of blanks
  // becomes one space.
  size_t in = 0, out = 0;
  while (in < length) {
    const unsigned blanksAhead = blank >> in;
    const size_t run = blanksAhead ? static_cast<size_t>(__builtin_ctz(blanksAhead)) : length - in;
    // A run lies inside the text, which is shorter than the read: telling
    // the compiler so drops MoveShort's long-run branch here.
    if (run >= kCollapseReadBehind) __builtin_unreachable();
    if (out != in) MoveShort(text + out, text + in, run);
    out += run;
    in += run;
    if (in == length) break;
    p[out++] = ' ';
    const unsigned othersAhead = ~blank & inText & ~((1u << in) - 1);
    in = othersAhead ? static_cast<size_t>(__builtin_ctz(othersAhead)) : length;
  }
  p[out] = 0;
  return out;
#else
  return CollapseWhitespace(text, length);
#endif
}

void Trace(const char*) {}

void LowerCaseInPlace(char* text) {
  if (!text) return;
  // Names are mostly lower case already: only the capitals are written.
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p) {
    if (static_cast<unsigned>(*p - 'A') < 26u) *p = static_cast<unsigned char>(*p + ('a' - 'A'));
  }
}

}  // namespace cardloom::detail
