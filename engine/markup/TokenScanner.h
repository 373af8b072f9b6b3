// The tokenizer's reading of a text, shared by CCustomXmlParser::Parse, which
// hands each token to a virtual handler, and by the tree builder, which
// places each token in the tree from the same loop without a call per token.
// Included by those two only.
#pragma once

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "TextUtil.h"

namespace cardloom_tokens {

enum class ScriptComment { None, Apostrophe, DoubleSlash, SlashStar };

// The characters that can change the tokenizer's state inside a server
// block: quotes, line ends, the block's "%>" and the script comments' "*",
// "/" and "M".
struct NotableTable {
  bool flags[256] = {};
  constexpr NotableTable() {
    for (unsigned char c : {'\r', '\n', '"', '%', '\'', '<', '>', '*', '/', 'M'}) flags[c] = true;
  }
  constexpr bool operator[](char c) const { return flags[static_cast<unsigned char>(c)]; }
};
constexpr NotableTable kNotableInScript;

// Inside an ordinary tag (no server block) outside quotes, only a quote, "<"
// and ">" change the state ("%" does only right after the tag's "<", and a
// line end only ends a quote). Passes over the other bytes from `i`,
// sixteen at a time while a whole block lies before `last`, and gives the
// first such byte's position, or `last` when none comes before it. The
// loads stay inside the text, so no byte past it is ever read.
inline bool IsTagMark(char c) { return c == '"' || c == '\'' || c == '<' || c == '>'; }
inline unsigned SkipToTagMark(const char* text, unsigned i, unsigned last) {
#if defined(__SSE2__)
  const __m128i dq = _mm_set1_epi8('"'), sq = _mm_set1_epi8('\''), angle = _mm_set1_epi8('>');
  const __m128i bit1 = _mm_set1_epi8(2);
  while (last - i >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    // "<" and ">" differ in one bit only: setting it finds both with one test.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, dq), _mm_cmpeq_epi8(b, sq)),
                                     _mm_cmpeq_epi8(_mm_or_si128(b, bit1), angle));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return i + static_cast<unsigned>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < last && !IsTagMark(text[i])) ++i;
  return i;
}

// Inside a quoted value of an ordinary tag only its closing quote and a line
// end count; the same pass over the others, for the quote `quote`.
inline unsigned SkipToQuoteEnd(const char* text, unsigned i, unsigned last, char quote) {
#if defined(__SSE2__)
  const __m128i q = _mm_set1_epi8(quote), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  while (last - i >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(b, q), _mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, lf)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return i + static_cast<unsigned>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < last && text[i] != quote && text[i] != '\r' && text[i] != '\n') ++i;
  return i;
}

// Where a text run from `i` ends: the position of the first "<" at or after
// `i`, or `length` when there is none. `*irregular` is set to the first
// position before that end whose byte white-space collapsing rewrites (a
// blank that is no space, or one that another blank follows), or to the end
// itself when the run needs no change. Sixteen bytes are tested at a time
// while seventeen lie inside the text (the byte after a block tells whether
// a blank at its end is followed by another); only the last few bytes of
// the text are tested one by one.
inline unsigned FindTextRunEnd(const char* text, unsigned i, unsigned length, unsigned* irregular) {
  *irregular = ~0u;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<'), space = _mm_set1_epi8(0x20);
  while (length - i >= 17) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const unsigned tags = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lt)));
    if (*irregular == ~0u) {
      // Blanks are the bytes up to 0x20, compared unsigned.
      const unsigned blank = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, space), b)));
      const unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, space)));
      const unsigned blankAfter =
          (blank >> 1) | (static_cast<unsigned>(static_cast<unsigned char>(text[i + 16]) <= 0x20) << 15);
      unsigned rewritten = blank & (~spaces | blankAfter);
      if (tags) rewritten &= (tags & (0u - tags)) - 1u;  // only before the run's end
      if (rewritten) *irregular = i + static_cast<unsigned>(__builtin_ctz(rewritten));
    }
    if (tags) {
      const unsigned end = i + static_cast<unsigned>(__builtin_ctz(tags));
      if (*irregular == ~0u) *irregular = end;
      return end;
    }
    i += 16;
  }
#endif
  for (; i < length && text[i] != '<'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 && *irregular == ~0u &&
        (c != ' ' || (i + 1 < length && static_cast<unsigned char>(text[i + 1]) <= 0x20)))
      *irregular = i;
  }
  if (*irregular == ~0u) *irregular = i;
  return i;
}

// Cuts `length` bytes of the writable `text` into tokens and calls
// emit(from, to, collapsed) for each, in text order, with the positions of
// its first and last byte. Single quotes that delimit attribute values are
// rewritten to double quotes in place. With `collapse` (for a text holding
// no NUL), the white space of each text run that a "<" ends is collapsed as
// CollapseWhitespace does, in place, while the run's end is looked for, and
// the run is emitted at its collapsed length with `collapsed` set; so a run
// that needs no change is settled in that one pass. (The text at the very
// end of the input, and text that a "<" cuts off inside a tag, come as they
// lie.) Bytes a collapsed run leaves over before its "<" are never read again.
template <class Emit>
inline void CutTokens(char* text, unsigned length, bool collapse, Emit&& emit) {
  if (!text || length == 0) return;
  unsigned tokenStart = 0;
  bool inTag = false, inQuote = false, inScript = false, inComment = false;
  char quoteChar = 0;
  ScriptComment commentKind = ScriptComment::None;
  const unsigned last = length - 1;

  for (unsigned i = 0; i < length; ++i) {
    if (!inTag) {
      // Outside a tag every state flag is clear and only "<" has an effect,
      // so the text run is skipped in one search. (Here i == tokenStart.)
      unsigned at;
      if (collapse) {
        unsigned irregular;
        at = FindTextRunEnd(text, i, length, &irregular);
        if (at < last) {
          // The run's white space is collapsed where it lies, from its first
          // byte that changes; the bytes between its new end and the "<"
          // are left over and never read again.
          unsigned end = at;
          if (irregular < at) end = irregular + static_cast<unsigned>(CollapseBlankRuns(text + irregular, at - irregular));
          if (end > i) emit(i, end - 1, true);
          tokenStart = i = at;
          inTag = true;
          continue;
        }
        // The text's last run is emitted as it is (see below), and collapsed
        // by the handler.
      } else {
        const void* hit = std::memchr(text + i, '<', length - i);
        at = hit ? static_cast<unsigned>(static_cast<const char*>(hit) - text) : length;
      }
      if (at >= last) {
        // The last character outside a tag ends the text, "<" included.
        if (last >= tokenStart) emit(tokenStart, last, false);
        break;
      }
      i = at;
    } else if (!inScript) {
      // An ordinary tag, where few characters matter: they are handled here
      // and the others passed over in bulk (the last character needs no check
      // of its own in a tag). The general reading below would do the same.
      if (i == tokenStart + 1 && text[i] == '%') {
        inScript = true;  // "<%" opens a server block
        continue;
      }
      if (inQuote) {
        i = SkipToQuoteEnd(text, i, last, quoteChar);
        const char c = text[i];
        if (c == quoteChar) {
          if (c == '\'') text[i] = '"';  // see '\'' below
          inQuote = false;
        } else if (c == '\r' || c == '\n') {
          inQuote = false;
        }
        continue;
      }
      i = SkipToTagMark(text, i, last);
      switch (text[i]) {
        case '"':
          quoteChar = '"';
          inQuote = true;
          break;
        case '\'':
          quoteChar = '\'';
          text[i] = '"';
          inQuote = true;
          break;
        case '<':
          emit(tokenStart, i - 1, false);
          tokenStart = i;
          break;
        case '>':
          emit(tokenStart, i, false);
          tokenStart = i + 1;
          inTag = false;
          break;
        default:
          break;  // the text's last character, which changes nothing
      }
      continue;
    } else {
      // Inside a server block the script comments count too.
      while (i < last && !kNotableInScript[text[i]]) ++i;
      if (!kNotableInScript[text[i]]) continue;
    }
    const char c = text[i];
    switch (c) {
      case '\r':
      case '\n':
        inQuote = false;
        if (inComment &&
            (commentKind == ScriptComment::Apostrophe || commentKind == ScriptComment::DoubleSlash))
          inComment = false;
        break;
      case '"':
        if (inTag && !inComment) {
          if (!inQuote) {
            quoteChar = '"';
            inQuote = true;
          } else if (quoteChar == '"') {
            inQuote = false;
          }
        }
        break;
      case '%':
        if (inTag && !inQuote && !inComment && !inScript && i > 0 && text[i - 1] == '<') inScript = true;
        break;
      case '\'':
        if (inScript) {
          if (!inQuote && !inComment) {
            inComment = true;
            commentKind = ScriptComment::Apostrophe;
          }
        } else if (inTag && !inComment) {
          // Single-quoted values are rewritten to double quotes in place, so
          // that the tag interior only ever sees one kind of quote.
          if (!inQuote) {
            quoteChar = '\'';
            text[i] = '"';
            inQuote = true;
          } else if (quoteChar == '\'') {
            text[i] = '"';
            inQuote = false;
          }
        }
        break;
      case '*':
        if (inScript && !inComment && !inQuote && i > 1 && text[i - 1] == '/') {
          inComment = true;
          commentKind = ScriptComment::SlashStar;
        }
        break;
      case '/':
        if (inScript && !inComment && !inQuote) {
          if (i > 1 && text[i - 1] == '/') {
            inComment = true;
            commentKind = ScriptComment::DoubleSlash;
          }
        } else if (inComment && i > 1 && text[i - 1] == '*' && commentKind == ScriptComment::SlashStar) {
          inComment = false;
        }
        break;
      case '<':
        if (!inQuote && !inComment && !inScript) {
          if (i > tokenStart) emit(tokenStart, i - 1, false);
          tokenStart = i;
          inTag = true;
        }
        break;
      case '>':
        if (inComment && inScript && i > 0 && text[i - 1] == '%') inComment = false;
        if (inTag && !inQuote && !inComment && (!inScript || (i > 0 && text[i - 1] == '%'))) {
          emit(tokenStart, i, false);
          tokenStart = i + 1;
          inTag = inScript = inComment = false;
        }
        break;
      case 'M':
        // "REM" at the start of a script line comments out the rest of it.
        if (inScript && !inQuote && !inComment && i > 1 && (text[i - 1] == 'E' || text[i - 1] == 'e') &&
            (text[i - 2] == 'R' || text[i - 2] == 'r')) {
          unsigned j = i - 2;  // one past the index being examined
          while (j > 0 && text[j - 1] == ' ') --j;
          if (j > 0) {
            const char before = text[j - 1];
            if (before == '\r' || before == '\n' || (before == '%' && j - 1 > 1 && text[j - 2] == '<')) {
              inComment = true;
              commentKind = ScriptComment::Apostrophe;
            }
          }
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace cardloom_tokens
