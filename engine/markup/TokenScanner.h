// The tokenizer's reading of a text, shared by CTokenizer::Parse, which
// hands each token to a virtual handler, and by the tree builder, which
// places each token in the tree from the same loop without a call per token.
// Included by those two only.
#pragma once

#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "TextUtil.h"

namespace cardloom::detail::tokens {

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
inline bool IsTagMark(char c) {
  return c == '"' || c == '\'' || c == '<' || c == '>';
}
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
      const unsigned blank =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, space), b)));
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

// How the bytes a handler gets for a token differ from the text's.
enum class Cut : unsigned char {
  kAsIs,       // the token's bytes as they lie
  kCollapsed,  // a text run, its white space collapsed from `irregular` on
  kQuoted,     // a tag whose single-quote delimiters become double quotes
};

// Cuts `length` bytes of `text` into tokens and calls emit(from, to, cut,
// irregular) for each, in text order, with the positions of its first and
// last byte. The text is only read: a token that the handler gets changed
// is marked by `cut`, and CTokenBytes builds its bytes. A tag holding
// single-quoted attribute values comes as kQuoted. With `collapse` (for a
// text holding no NUL), each text run that a "<" ends comes as kCollapsed
// with the position of its first byte that white-space collapsing rewrites
// (`to` + 1 when none does), found while the run's end is looked for; so a
// run that needs no change is settled in that one pass. (The text at the
// very end of the input, and text that a "<" cuts off inside a tag, come
// as they lie.)
template <class Emit>
inline void CutTokens(const char* text, unsigned length, bool collapse, Emit&& emit) {
  if (!text || length == 0) return;
  unsigned tokenStart = 0;
  bool inTag = false, inQuote = false, inScript = false, inComment = false;
  bool quoted = false;  // the tag being read has single-quoted values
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
          if (at > i) emit(i, at - 1, Cut::kCollapsed, irregular);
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
        if (last >= tokenStart) emit(tokenStart, last, Cut::kAsIs, 0u);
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
          quoted = true;
          inQuote = true;
          break;
        case '<':
          emit(tokenStart, i - 1, quoted ? Cut::kQuoted : Cut::kAsIs, 0u);
          tokenStart = i;
          quoted = false;
          break;
        case '>':
          emit(tokenStart, i, quoted ? Cut::kQuoted : Cut::kAsIs, 0u);
          tokenStart = i + 1;
          quoted = false;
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
          // Single-quoted values reach the handler with double quotes, so
          // that the tag interior only ever sees one kind of quote.
          if (!inQuote) {
            quoteChar = '\'';
            quoted = true;
            inQuote = true;
          } else if (quoteChar == '\'') {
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
          if (i > tokenStart) emit(tokenStart, i - 1, quoted ? Cut::kQuoted : Cut::kAsIs, 0u);
          tokenStart = i;
          quoted = false;
          inTag = true;
        }
        break;
      case '>':
        if (inComment && inScript && i > 0 && text[i - 1] == '%') inComment = false;
        if (inTag && !inQuote && !inComment && (!inScript || (i > 0 && text[i - 1] == '%'))) {
          emit(tokenStart, i, quoted ? Cut::kQuoted : Cut::kAsIs, 0u);
          tokenStart = i + 1;
          quoted = false;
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

// The single-quote delimiters of the ordinary tag `tag` (its quotes as
// CutTokens reads them: a quote opens outside a value and closes at its own
// kind or at a line end) become double quotes.
inline void RewriteSingleQuotes(char* tag, unsigned length) {
  char quote = 0;
  for (unsigned i = 0; i < length; ++i) {
    const char c = tag[i];
    if (!quote) {
      if (c == '"' || c == '\'') quote = c;
    } else if (c == quote || c == '\r' || c == '\n') {
      quote = 0;
    } else {
      continue;
    }
    if (c == '\'') tag[i] = '"';
  }
}

// The bytes a handler gets for a token of CutTokens: the text's own where
// they need no change, else rebuilt in a room that serves one token after
// the other (so the text is never written).
class CTokenBytes {
 public:
  CTokenBytes() = default;
  CTokenBytes(const CTokenBytes&) = delete;
  CTokenBytes& operator=(const CTokenBytes&) = delete;

  // Sets `bytes` and `length` for the token [from, to] of `text`, cut as
  // `cut`; they stay valid until the next call.
  __attribute__((always_inline)) void Take(const char* text, unsigned from, unsigned to, Cut cut,
                                           unsigned irregular) {
    bytes = text + from;
    length = to - from + 1;
    if (cut == Cut::kQuoted || (cut == Cut::kCollapsed && irregular <= to))
      Rebuild(text, from, to, cut, irregular);
  }

  const char* bytes = nullptr;
  unsigned length = 0;

 private:
  __attribute__((noinline)) void Rebuild(const char* text, unsigned from, unsigned to, Cut cut,
                                         unsigned irregular) {
    if (length > size_) {
      size_ = length > 2 * size_ ? length : 2 * size_;
      room_.reset(new char[size_]);
    }
    char* room = room_.get();
    if (cut == Cut::kQuoted) {
      std::memcpy(room, bytes, length);
      RewriteSingleQuotes(room, length);
    } else {
      // The bytes before the first that changes are copied as they are;
      // text[to + 1], the "<" after the run, is read as its end.
      const unsigned head = irregular - from;
      MoveShort(room, bytes, head);
      length = head +
               static_cast<unsigned>(CollapseBlankRunsTo(room + head, text + irregular, to + 1 - irregular));
    }
    bytes = room;
  }

  std::unique_ptr<char[]> room_;
  size_t size_ = 0;
};

}  // namespace cardloom::detail::tokens
