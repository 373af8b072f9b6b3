#include "CustomXmlParser.h"

#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "XmlNode.h"
#include "XmlObject.h"
#include "Xmldevice.h"

CCustomXmlParser::~CCustomXmlParser() = default;

namespace {

enum class ScriptComment { None, Apostrophe, DoubleSlash, SlashStar };

// The characters that can change the tokenizer's state inside a tag, and
// inside a server block, where script comments add "*", "/" and "M".
struct NotableTable {
  bool flags[256] = {};
  constexpr explicit NotableTable(bool script) {
    for (unsigned char c : {'\r', '\n', '"', '%', '\'', '<', '>'}) flags[c] = true;
    if (script)
      for (unsigned char c : {'*', '/', 'M'}) flags[c] = true;
  }
  constexpr bool operator[](char c) const { return flags[static_cast<unsigned char>(c)]; }
};
constexpr NotableTable kNotableInTag(false);
constexpr NotableTable kNotableInScript(true);

// Passes over the bytes from `i` that are not notable in a tag (outside
// server blocks), sixteen at a time while a whole block lies before `last`;
// gives the position of the first notable byte or where the blocks ended.
// The loads stay inside the text, so no byte past it is ever read.
inline unsigned SkipInertInTag(const char* text, unsigned i, unsigned last) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), dq = _mm_set1_epi8('"');
  const __m128i pc = _mm_set1_epi8('%'), sq = _mm_set1_epi8('\''), lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  while (last - i >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, lf));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(b, dq), _mm_cmpeq_epi8(b, pc)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(b, sq), _mm_cmpeq_epi8(b, lt)));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, gt));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return i + static_cast<unsigned>(__builtin_ctz(mask));
    i += 16;
  }
#else
  (void)text;
  (void)last;
#endif
  return i;
}

}  // namespace

void CCustomXmlParser::Parse(CXmlNode* root, char* text, unsigned length) {
  if (!text || length == 0) return;

  // Every record cut here, and every copy the handler makes of it, reads the
  // marker names of one registry: the conversion's own snapshot when the root
  // already has one, else one pinned for this call (unless a scope is open).
  std::shared_ptr<const CDeviceRegistry> pinned;
  const CDeviceRegistry* registry = CRegistryScope::Current();
  if (!registry && root && root->variables && root->variables->registry)
    registry = root->variables->registry.get();
  if (!registry) {
    pinned = PinDeviceRegistry();
    registry = pinned.get();
  }
  CRegistryScope scope(registry);

  // Each token is cut into a record of its own, built in one allocation
  // straight from the text. A handler that keeps it takes it; otherwise it
  // stays as the spare that the next token is cut into, so a handler that
  // keeps nothing costs no allocation per token.
  std::unique_ptr<CXmlObject> spare;
  // A record's text ends at a NUL among its bytes; most inputs hold none,
  // which one search here settles for all their tokens.
  const bool noNul = std::memchr(text, 0, length) == nullptr;
  auto emit = [&](unsigned from, unsigned to) {
    const unsigned n = to - from + 1;
    CXmlObject* token;
    if (spare) {
      token = spare.release();
      token->SetText(text + from, n, *registry);
    } else if (noNul) {
      token = CXmlObject::CreateExact(text + from, n, *registry);
    } else {
      token = CXmlObject::Create(text + from, n, *registry);
    }
    bool kept = false;
    {
      // Restores the flag of a Parse running on this object further out.
      struct Swap {
        bool*& slot;
        bool* const outer;
        ~Swap() { slot = outer; }
      } swap{kept_, kept_};
      kept_ = &kept;
      std::unique_ptr<CXmlObject> pending(token);  // freed if the handler throws
      OnToken(root, token);
      pending.release();
    }
    if (!kept) spare.reset(token);
  };

  unsigned tokenStart = 0;
  bool inTag = false, inQuote = false, inScript = false, inComment = false;
  char quoteChar = 0;
  ScriptComment commentKind = ScriptComment::None;
  const unsigned last = length - 1;

  for (unsigned i = 0; i < length; ++i) {
    if (!inTag) {
      // Outside a tag every state flag is clear and only "<" has an effect,
      // so the text run is skipped in one search.
      const void* hit = std::memchr(text + i, '<', length - i);
      unsigned at = hit ? static_cast<unsigned>(static_cast<const char*>(hit) - text) : last;
      if (!hit || at == last) {
        // The last character outside a tag ends the text, "<" included.
        if (last >= tokenStart) emit(tokenStart, last);
        break;
      }
      i = at;
    } else {
      // Inside a tag only a few characters matter; the others are passed
      // over here (the last character needs no check of its own in a tag).
      const NotableTable& notable = inScript ? kNotableInScript : kNotableInTag;
      if (!inScript) i = SkipInertInTag(text, i, last);
      while (i < last && !notable[text[i]]) ++i;
      if (!notable[text[i]]) continue;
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
          if (i > tokenStart) emit(tokenStart, i - 1);
          tokenStart = i;
          inTag = true;
        }
        break;
      case '>':
        if (inComment && inScript && i > 0 && text[i - 1] == '%') inComment = false;
        if (inTag && !inQuote && !inComment && (!inScript || (i > 0 && text[i - 1] == '%'))) {
          emit(tokenStart, i);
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
