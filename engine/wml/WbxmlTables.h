// The token tables of WBXML 1.1 and of WML 1.1's code page 0: global
// tokens, tag tokens, attribute-start tokens (a name, possibly with the
// start of its value) and attribute-value tokens. The WbxmlEncoder's
// internals; the values are those of the WBXML 1.1 and WML 1.1
// specifications.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cardloom::wbxml {

// WBXML 1.1 global tokens.
constexpr uint8_t kSwitchPage = 0x00;
constexpr uint8_t kEnd = 0x01;
constexpr uint8_t kEntity = 0x02;
constexpr uint8_t kStrI = 0x03;
constexpr uint8_t kLiteral = 0x04;
constexpr uint8_t kExtI0 = 0x40;
constexpr uint8_t kExtI1 = 0x41;
constexpr uint8_t kExtI2 = 0x42;
constexpr uint8_t kPi = 0x43;
constexpr uint8_t kExtT0 = 0x80;
constexpr uint8_t kExtT1 = 0x81;
constexpr uint8_t kExtT2 = 0x82;
constexpr uint8_t kStrT = 0x83;
constexpr uint8_t kOpaque = 0xC3;

// The bits of a tag token that say the element has attributes / content.
constexpr uint8_t kHasAttributes = 0x80;
constexpr uint8_t kHasContent = 0x40;

// The version byte of WBXML 1.1.
constexpr uint8_t kVersion11 = 0x01;

// Public identifiers of the WML DTDs.
constexpr uint32_t kPublicIdWml11 = 0x04;
constexpr uint32_t kPublicIdWml12 = 0x09;
constexpr uint32_t kPublicIdWml13 = 0x0A;

// What the encoder needs to know of an element.
struct TagInfo {
  int token = -1;  // -1: no token on code page 0
  // Text runs on across the element's edges (a, b, img, input ...); true
  // for unknown elements, whose spaces are kept.
  bool inlineFlow = true;
};

// The tag token of a WML 1.1 element and its kind (names are
// case-sensitive, as in XML).
TagInfo FindTag(std::string_view name);

// The tag token alone, or -1.
int TagToken(std::string_view name);

// An attribute-start token and how many bytes of the value it stands for.
struct AttributeStart {
  int token = -1;  // -1: the attribute has no token on code page 0
  size_t valuePrefix = 0;
};

// The attribute-start token for `name` whose value prefix is the longest
// one that `value` begins with ("href" with "http://x" gives 0x4B and 7).
AttributeStart FindAttributeStart(std::string_view name, std::string_view value);

// An attribute-value token and the bytes it stands for.
struct ValueToken {
  int token = -1;  // -1: none
  size_t length = 0;
};

// For each kind of value token (0: others, 1: URL) and first byte below
// 0x80, the second bytes that a token of the kind may have after it.
struct ValueTokenSecondBytes {
  uint64_t bits[2][128][2];
};
extern const ValueTokenSecondBytes kValueTokenSecondBytes;

// Whether an attribute-value token of the kind may begin `text`: a quick
// test of its first two bytes before MatchValueToken.
inline bool MayBeginValueToken(std::string_view text, bool url) {
  if (text.size() < 3) return false;
  unsigned char first = static_cast<unsigned char>(text[0]), second = static_cast<unsigned char>(text[1]);
  if (first >= 128 || second >= 128) return false;
  return (kValueTokenSecondBytes.bits[url][first][second / 64] >> (second % 64)) & 1;
}

// The longest attribute-value token that `text` begins with: among the
// URL tokens ("http://", "www.", ".com/" ...) when `url` is true, else
// among the others ("accept", "text", "wrap" ...).
ValueToken MatchValueToken(std::string_view text, bool url);

// The attributes of WML 1.1 type %HREF, in which a variable reference
// without a conversion is URL-escaped.
bool IsHrefAttribute(std::string_view name);

}  // namespace cardloom::wbxml
