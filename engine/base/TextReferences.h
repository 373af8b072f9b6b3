// What a writer of deck text has to recognise at an "&" or a "$": character
// references (&#233; &#x2014; &name;) and WML variable references
// ($(name), $(name:escape), $name), plus the characters XML 1.0 allows.
//
// Every reader takes the text from the "&" or "$" on and reports how many
// bytes the reference spans; 0 means the bytes are not one, and the caller
// then treats the "&" or "$" as an ordinary character. None allocates.
#pragma once

#include <cstddef>
#include <string_view>

namespace cardloom {

// One past the largest code point; a numeric reference too large for
// Unicode reads as this value, which no test below accepts.
constexpr char32_t kNoCodePoint = 0x110000;

// Whether XML 1.0 allows `c` in a document: tab, line feed, carriage
// return, U+0020-U+D7FF, U+E000-U+FFFD and U+10000-U+10FFFF. Surrogates,
// U+FFFE, U+FFFF and the other C0 controls (U+0000 included) are out.
constexpr bool IsXmlChar(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c <= 0xD7FF || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// A numeric character reference: "&#" decimal digits ";" or "&#x" (or
// "&#X") hexadecimal digits ";", at least one digit, leading zeros allowed.
struct NumericReference {
  // Bytes from the "&" to the ";" inclusive; 0 when `text` does not begin
  // with a numeric reference.
  size_t length = 0;
  // The value, or kNoCodePoint when it exceeds U+10FFFF. Whether XML allows
  // the character is the caller's test (IsXmlChar): &#0; reads as 0.
  char32_t codePoint = 0;
};

// Reads the numeric reference at the start of `text` ("&#233;..."). The
// cost is linear in the digits read, however many leading zeros there are.
NumericReference ReadNumericReference(std::string_view text);

// The longest reference name a page's "&name;" may have and still be read
// as a reference.
constexpr size_t kLongestReferenceName = 32;

// A named reference: "&", 1 to kLongestReferenceName ASCII letters and
// digits, ";". Whether the name means anything is a look-up's business
// (ResolveHtmlEntity).
struct NamedReference {
  // Bytes from the "&" to the ";" inclusive, 0 when `text` does not begin
  // with a named reference.
  size_t length = 0;
  // The bytes between "&" and ";".
  std::string_view name;
};

// Reads the named reference at the start of `text` ("&eacute;...").
NamedReference ReadNamedReference(std::string_view text);

// The conversion a WML variable reference asks for.
enum class WmlConversion : unsigned char {
  Default,   // none given: the attribute's or text's own default applies
  Escape,    // ":escape" or ":e", URL-escaping
  Unescape,  // ":unesc" or ":u"
  NoEscape,  // ":noesc" or ":n"
};

// A WML variable reference.
struct WmlVariable {
  // Bytes from the "$" to the end of the reference, 0 when `text` does not
  // begin with a variable reference ("$5", "$ ", "$(5)", "$(x:bogus)",
  // an unclosed "$(x" and "$$" are not references).
  size_t length = 0;
  // The variable's name: an ASCII letter or "_", then letters, digits, "_".
  std::string_view name;
  WmlConversion conversion = WmlConversion::Default;
  // True for "$(name...)", false for the bare form "$name", which takes
  // every name byte that follows the "$".
  bool parenthesised = false;
};

// Reads the variable reference at the start of `text` ("$(name:e)...").
// The conversion is matched in any letter case ("$(x:ESCAPE)", "$(x:N)");
// nothing else may stand inside the parentheses, spaces included.
WmlVariable ReadWmlVariable(std::string_view text);

}  // namespace cardloom
