// One look-up per tag name for the WML passes.
//
// The passes ask many questions about one tag's name: which rule converts
// it, whether a content-model row lists it, whether it is a style, void or
// block-boundary element. Asked one by one, each question compared or hashed
// the name again. ClassifyElementName reads the name once, folds its letters
// into one machine word and gives the element's number among the names the
// passes know (kOther for every other name); the questions then become a
// switch or a bit test on that number. Names longer than the longest known
// name stop being read after one byte too many.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cardloom::detail {

enum class ElementName : uint8_t {
  kOther = 0,  // no name, the empty name, or a name the passes do not know
  kA,
  kAccess,
  kAnchor,
  kB,
  kBig,
  kBlinking,
  kBody,
  kBr,
  kCard,
  kCenter,
  kDo,
  kEm,
  kFieldset,
  kFont,
  kForm,
  kFrame,
  kFrameset,
  kGo,
  kHead,
  kHeading /* h1 to h6 */,
  kHr,
  kHtml,
  kI,
  kImg,
  kInput,
  kMarquee,
  kMeta,
  kNoop,
  kNowap,
  kOnevent,
  kOptgroup,
  kOption,
  kP,
  kPostfield,
  kPrev,
  kRefresh,
  kS,
  kScript,
  kSelect,
  kSetvar,
  kSmall,
  kStrong,
  kSub,
  kSup,
  kTable,
  kTd,
  kTemplate,
  kTextarea,
  kTh,
  kTimer,
  kTitle,
  kTr,
  kTt,
  kU,
  kWbr,
  kWml,
  kCount
};
static_assert(static_cast<int>(ElementName::kCount) <= 64, "element sets are 64-bit masks");

// A set of element numbers.
using ElementMask = uint64_t;
constexpr ElementMask MaskOf(ElementName e) {
  return ElementMask{1} << static_cast<unsigned>(e);
}
template <typename... Names>
constexpr ElementMask MaskOf(ElementName e, Names... more) {
  return MaskOf(e) | MaskOf(more...);
}
constexpr bool InMask(ElementMask mask, ElementName e) {
  return (mask >> static_cast<unsigned>(e)) & 1u;
}

struct ElementClass {
  ElementName name = ElementName::kOther;
  // The name had no upper-case letter, so it also equals the known name
  // byte for byte (the rule choice compares exactly; the lists ignore case).
  bool lowerCase = true;
  // The name was read to its end (it is shorter than ten bytes), so
  // lowerCase holds for all of it.
  bool readWhole = true;
};

namespace element_names_detail {

// Up to eight bytes of a name, first byte lowest.
constexpr uint64_t Pack(const char* s) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 8 && s[i]; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
  return v;
}

// The top bit of every byte of `x` that is an upper-case ASCII letter: one
// whose low seven bits lie in 'A'..'Z' and whose top bit is clear. All
// eight bytes are tested at once (no carry crosses a byte: 0x7F + 0x3F is
// below 0x100).
constexpr uint64_t UpperCaseBytes(uint64_t x) {
  const uint64_t t = x & 0x7F7F7F7F7F7F7F7Full;
  return (t + 0x3F3F3F3F3F3F3F3Full) & ~(t + 0x2525252525252525ull) & ~x & 0x8080808080808080ull;
}

// The known names by their packed bytes, in a table of 256 slots indexed by
// the top byte of the packed name times a multiplier under which no two
// known names share a slot (checked when the table is built, at compile
// time). A name of up to eight bytes is told apart from every other such
// name by its packed bytes alone (names hold no NUL), so one look-up and one
// comparison classify it; the one longer known name is tested apart.
constexpr uint64_t kSlotMultiplier = 0x929b8b7bdb3a1a5dull;
constexpr unsigned SlotOf(uint64_t packed) {
  return static_cast<unsigned>((packed * kSlotMultiplier) >> 56);
}

struct KnownNameTable {
  uint64_t packed[256] = {};
  ElementName name[256] = {};
};

constexpr KnownNameTable BuildKnownNames() {
  using E = ElementName;
  struct Entry {
    const char* text;
    ElementName name;
  };
  const Entry entries[] = {
      {"a", E::kA},
      {"access", E::kAccess},
      {"anchor", E::kAnchor},
      {"b", E::kB},
      {"big", E::kBig},
      {"blinking", E::kBlinking},
      {"body", E::kBody},
      {"br", E::kBr},
      {"card", E::kCard},
      {"center", E::kCenter},
      {"do", E::kDo},
      {"em", E::kEm},
      {"fieldset", E::kFieldset},
      {"font", E::kFont},
      {"form", E::kForm},
      {"frame", E::kFrame},
      {"frameset", E::kFrameset},
      {"go", E::kGo},
      {"head", E::kHead},
      {"h1", E::kHeading},
      {"h2", E::kHeading},
      {"h3", E::kHeading},
      {"h4", E::kHeading},
      {"h5", E::kHeading},
      {"h6", E::kHeading},
      {"hr", E::kHr},
      {"html", E::kHtml},
      {"i", E::kI},
      {"img", E::kImg},
      {"input", E::kInput},
      {"marquee", E::kMarquee},
      {"meta", E::kMeta},
      {"noop", E::kNoop},
      {"nowap", E::kNowap},
      {"onevent", E::kOnevent},
      {"optgroup", E::kOptgroup},
      {"option", E::kOption},
      {"p", E::kP},
      {"prev", E::kPrev},
      {"refresh", E::kRefresh},
      {"s", E::kS},
      {"script", E::kScript},
      {"select", E::kSelect},
      {"setvar", E::kSetvar},
      {"small", E::kSmall},
      {"strong", E::kStrong},
      {"sub", E::kSub},
      {"sup", E::kSup},
      {"table", E::kTable},
      {"td", E::kTd},
      {"template", E::kTemplate},
      {"textarea", E::kTextarea},
      {"th", E::kTh},
      {"timer", E::kTimer},
      {"title", E::kTitle},
      {"tr", E::kTr},
      {"tt", E::kTt},
      {"u", E::kU},
      {"wbr", E::kWbr},
      {"wml", E::kWml},
  };
  KnownNameTable t;
  for (const Entry& e : entries) {
    const uint64_t packed = Pack(e.text);
    const unsigned slot = SlotOf(packed);
    if (t.packed[slot] != 0) throw "two known names share a slot: choose another multiplier";
    t.packed[slot] = packed;
    t.name[slot] = e.name;
  }
  return t;
}

inline constexpr KnownNameTable kKnownNames = BuildKnownNames();

// The element number of a name of `n` bytes whose first eight bytes,
// lower-cased, are `packed` (first byte lowest) and whose lower-cased ninth
// byte is `ninth`.
constexpr ElementName KnownName(unsigned n, uint64_t packed, unsigned char ninth) {
  if (n <= 8) {
    const unsigned slot = SlotOf(packed);
    return kKnownNames.packed[slot] == packed ? kKnownNames.name[slot] : ElementName::kOther;
  }
  return n == 9 && packed == Pack("postfiel") && ninth == 'd' ? ElementName::kPostfield : ElementName::kOther;
}

}  // namespace element_names_detail

// The class of `name` (null gives kOther), letter case ignored.
constexpr ElementClass ClassifyElementName(const char* name) {
  ElementClass c;
  if (!name) return c;
  uint64_t packed = 0;
  unsigned char ninth = 0;
  unsigned n = 0;
  for (; n < 10 && name[n]; ++n) {
    unsigned char ch = static_cast<unsigned char>(name[n]);
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<unsigned char>(ch + ('a' - 'A'));
      c.lowerCase = false;
    }
    if (n < 8)
      packed |= static_cast<uint64_t>(ch) << (8 * n);
    else
      ninth = ch;
  }
  c.readWhole = n < 10;
  if (n) c.name = element_names_detail::KnownName(n, packed, ninth);
  return c;
}

// The same for a name whose length is known (a record's name and
// GetNameLength()): the bytes are loaded a word at a time and their letters
// folded together, instead of byte by byte up to the NUL. Gives exactly
// what ClassifyElementName(name) gives.
inline ElementClass ClassifyElementName(const char* name, size_t length) {
  static_assert(std::endian::native == std::endian::little, "names are packed first byte lowest");
  ElementClass c;
  if (!name) return c;
  // Up to ten bytes are read: eight into `packed`, the ninth and tenth
  // apart (the tenth only for its letter case).
  if (length == 0) return c;  // hidden tags (the empty name) are common
  uint64_t packed = 0;
  uint32_t rest = 0;  // bytes 9 and 10
  const unsigned n = length < 10 ? static_cast<unsigned>(length) : 10;
  switch (n) {
    case 1:
      packed = static_cast<unsigned char>(name[0]);
      break;
    case 2:
    case 3: {
      uint16_t two;
      std::memcpy(&two, name, 2);
      packed = two;
      if (n == 3) packed |= static_cast<uint64_t>(static_cast<unsigned char>(name[2])) << 16;
      break;
    }
    case 4:
    case 5:
    case 6:
    case 7: {
      // Two overlapping four-byte loads cover four to seven bytes.
      uint32_t low, high;
      std::memcpy(&low, name, 4);
      std::memcpy(&high, name + n - 4, 4);
      packed = low | (static_cast<uint64_t>(high) << (8 * (n - 4)));
      break;
    }
    default: {
      std::memcpy(&packed, name, 8);
      rest = static_cast<unsigned char>(name[8]);
      if (n == 10) rest |= static_cast<uint32_t>(static_cast<unsigned char>(name[9])) << 8;
      break;
    }
  }
  using element_names_detail::UpperCaseBytes;
  if (n <= 8) {
    // Known names are lower case, so a name found as it is needs no
    // folding: most names the passes meet are known and lower case already.
    const unsigned slot = element_names_detail::SlotOf(packed);
    if (element_names_detail::kKnownNames.packed[slot] == packed) {
      c.name = element_names_detail::kKnownNames.name[slot];
      return c;
    }
    const uint64_t upper = UpperCaseBytes(packed);
    if (upper == 0) return c;  // lower case and unknown
    c.lowerCase = false;
    c.name = element_names_detail::KnownName(n, packed | (upper >> 2), 0);
    return c;
  }
  const uint64_t upper = UpperCaseBytes(packed);
  packed |= upper >> 2;  // the top bit of each upper-case byte becomes its 0x20 bit
  c.lowerCase = upper == 0;
  const uint64_t upperRest = UpperCaseBytes(rest);
  c.lowerCase = c.lowerCase && upperRest == 0;
  c.readWhole = n < 10;
  const unsigned char ninth = static_cast<unsigned char>((rest | (upperRest >> 2)) & 0xFF);
  c.name = element_names_detail::KnownName(n, packed, ninth);
  return c;
}

// How many of the `length` bytes at `text` are upper-case ASCII letters.
// A word's letters are summed as bytes of 0 or 1 by one multiplication
// (the build targets no population-count instruction).
inline size_t CountUpperCaseLetters(const char* text, size_t length) {
  size_t count = 0, i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    const uint64_t ones = element_names_detail::UpperCaseBytes(word) >> 7;
    count += static_cast<size_t>((ones * 0x0101010101010101ull) >> 56);
  }
  for (; i < length; ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') ++count;
  return count;
}

// The element number of a name, letter case ignored.
constexpr ElementName ElementNameOf(const char* name) {
  return ClassifyElementName(name).name;
}
inline ElementName ElementNameOf(const char* name, size_t length) {
  return ClassifyElementName(name, length).name;
}

// Sets the passes test against.
// Tags at which a text before a heading or table stops being looked for.
constexpr ElementMask kTextBreakerElements = MaskOf(ElementName::kTable, ElementName::kP, ElementName::kBr);
// The void elements (IsEmptyElement by name): never given an end tag.
constexpr ElementMask kVoidElements =
    MaskOf(ElementName::kHr, ElementName::kBr, ElementName::kWbr, ElementName::kImg, ElementName::kMeta,
           ElementName::kNoop, ElementName::kFrame, ElementName::kInput, ElementName::kTimer,
           ElementName::kAccess, ElementName::kSetvar, ElementName::kPostfield);
// The style elements (IsStyleTag): deleted where they hold only blank text.
constexpr ElementMask kStyleElements = MaskOf(
    ElementName::kBig, ElementName::kSmall, ElementName::kStrong, ElementName::kEm, ElementName::kB,
    ElementName::kI, ElementName::kU, ElementName::kS, ElementName::kSub, ElementName::kSup, ElementName::kTt,
    ElementName::kCenter, ElementName::kBlinking, ElementName::kFont, ElementName::kMarquee);

}  // namespace cardloom::detail
