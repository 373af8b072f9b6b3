/*
 * Each reader checks the syntax at the start of `text` and nothing more: it returns a zeroed
 * result on any mismatch, and it leaves the meaning of names and code points to the caller. The
 * file-local helpers test ASCII bytes only, so bytes from 0x80 up never count as digits, letters
 * or name bytes.
 */
#include "TextReferences.h"

namespace cardloom {
namespace {

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// -1 marks a non-hex byte, which ends the digit loop below.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsVariableNameStart(char c) {
  return IsAsciiLetter(c) || c == '_';
}
bool IsVariableNameByte(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_';
}

// ASCII case-insensitive equality with a lower-case word.
bool EqualsLowerWord(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

bool ReadConversion(std::string_view word, WmlConversion& conversion) {
  if (EqualsLowerWord(word, "escape") || EqualsLowerWord(word, "e")) {
    conversion = WmlConversion::Escape;
  } else if (EqualsLowerWord(word, "unesc") || EqualsLowerWord(word, "u")) {
    conversion = WmlConversion::Unescape;
  } else if (EqualsLowerWord(word, "noesc") || EqualsLowerWord(word, "n")) {
    conversion = WmlConversion::NoEscape;
  } else {
    return false;
  }
  return true;
}

}  // namespace

NumericReference ReadNumericReference(std::string_view text) {
  // Four bytes is the shortest possible reference, "&#5;". "&#x;" also passes this test but is
  // rejected below because it has no digits.
  if (text.size() < 4 || text[0] != '&' || text[1] != '#') return {};
  bool hex = text[2] == 'x' || text[2] == 'X';
  size_t i = hex ? 3 : 2;
  size_t firstDigit = i;
  // Digits keep accumulating once the value is out of range, but the value
  // is held at kNoCodePoint so it cannot wrap round to a small number.
  char32_t value = 0;
  for (; i < text.size(); ++i) {
    int digit = hex ? HexDigitValue(text[i]) : (IsAsciiDigit(text[i]) ? text[i] - '0' : -1);
    if (digit < 0) break;
    // Once the cap is reached the value stays fixed. Before that, the largest step is (0x10FFFF *
    // 16 + 15), which fits in 32 bits. For example, "&#1114112;" reaches 0x110000 and
    // "&#99999999;" is held at 0x110000.
    if (value < kNoCodePoint) {
      value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
      if (value > kNoCodePoint) value = kNoCodePoint;
    }
  }
  // This rejects "&#;" and "&#x;" (no digits), text that ends inside the digits, and any
  // terminator other than ";".
  if (i == firstDigit || i == text.size() || text[i] != ';') return {};
  return {i + 1, value};
}

NamedReference ReadNamedReference(std::string_view text) {
  if (text.size() < 3 || text[0] != '&') return {};
  size_t i = 1;
  // Scanning stops after 32 name bytes. A 33rd letter then sits at `i` instead of ";", so the
  // reference is rejected.
  size_t limit = text.size() < kLongestReferenceName + 1 ? text.size() : kLongestReferenceName + 1;
  while (i < limit && (IsAsciiLetter(text[i]) || IsAsciiDigit(text[i]))) ++i;
  // When `i` is 1, the name is empty ("&;").
  if (i == 1 || i == text.size() || text[i] != ';') return {};
  return {i + 1, text.substr(1, i - 1)};
}

WmlVariable ReadWmlVariable(std::string_view text) {
  if (text.size() < 2 || text[0] != '$') return {};
  WmlVariable variable;
  if (text[1] != '(') {
    if (!IsVariableNameStart(text[1])) return {};
    size_t end = 2;
    while (end < text.size() && IsVariableNameByte(text[end])) ++end;
    variable.length = end;
    variable.name = text.substr(1, end - 1);
    return variable;
  }
  size_t nameStart = 2;
  if (nameStart >= text.size() || !IsVariableNameStart(text[nameStart])) return {};
  size_t nameEnd = nameStart + 1;
  while (nameEnd < text.size() && IsVariableNameByte(text[nameEnd])) ++nameEnd;
  // An unclosed "$(x" runs into the end of the text here.
  if (nameEnd >= text.size()) return {};
  size_t close = nameEnd;
  if (text[nameEnd] == ':') {
    size_t wordStart = nameEnd + 1;
    size_t wordEnd = wordStart;
    // The longest conversion word is six letters; stop looking after it.
    while (wordEnd < text.size() && wordEnd - wordStart <= 6 && IsAsciiLetter(text[wordEnd])) ++wordEnd;
    if (!ReadConversion(text.substr(wordStart, wordEnd - wordStart), variable.conversion)) return {};
    close = wordEnd;
  }
  if (close >= text.size() || text[close] != ')') return {};
  variable.length = close + 1;
  variable.name = text.substr(nameStart, nameEnd - nameStart);
  variable.parenthesised = true;
  return variable;
}

}  // namespace cardloom
