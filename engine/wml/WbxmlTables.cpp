/*
 * Holds the WML 1.1 code page 0 tokens for tags, attribute starts and attribute values, with
 * lookup indexes built at compile time. Tag and attribute names are found through an
 * open-addressing hash table of entry indexes; value tokens are narrowed by bitmasks keyed on
 * their first byte and split into URL and non-URL groups. FindAttributeStart and MatchValueToken
 * each return the longest match among their candidates. kValueTokenSecondBytes exports a per-group
 * set of the second bytes that value tokens have, keyed by first byte.
 */
#include "WbxmlTables.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace cardloom::wbxml {
namespace {

// A tag's name, its code page 0 token and whether it is an inline element as described at kTags.
struct TagEntry {
  std::string_view name;
  uint8_t token;
  bool inlineFlow;
};

// WML 1.1 code page 0 tag tokens. The inline elements are those whose
// edges are not white-space boundaries; every other element begins or ends
// a line, a cell or an option, or holds no text.
constexpr TagEntry kTags[] = {
    {"a", 0x1C, true},      {"access", 0x23, false},    {"anchor", 0x22, true},    {"b", 0x24, true},
    {"big", 0x25, true},    {"br", 0x26, false},        {"card", 0x27, false},     {"do", 0x28, false},
    {"em", 0x29, true},     {"fieldset", 0x2A, false},  {"go", 0x2B, false},       {"head", 0x2C, false},
    {"i", 0x2D, true},      {"img", 0x2E, true},        {"input", 0x2F, true},     {"meta", 0x30, false},
    {"noop", 0x31, false},  {"onevent", 0x33, false},   {"optgroup", 0x34, false}, {"option", 0x35, false},
    {"p", 0x20, false},     {"postfield", 0x21, false}, {"prev", 0x32, false},     {"refresh", 0x36, false},
    {"select", 0x37, true}, {"setvar", 0x3E, false},    {"small", 0x38, true},     {"strong", 0x39, true},
    {"table", 0x1F, false}, {"td", 0x1D, false},        {"template", 0x3B, false}, {"timer", 0x3C, false},
    {"tr", 0x1E, false},    {"u", 0x3D, true},          {"wml", 0x3F, false},
};

struct AttributeEntry {
  std::string_view name;
  std::string_view valuePrefix;  // empty: the name alone
  uint8_t token;
};

// WML 1.1 code page 0 attribute-start tokens, in byte order of the names;
// the entries of one name are contiguous.
constexpr AttributeEntry kAttributes[] = {
    {"accept-charset", "", 0x05},
    {"align", "", 0x52},
    {"align", "bottom", 0x06},
    {"align", "center", 0x07},
    {"align", "left", 0x08},
    {"align", "middle", 0x09},
    {"align", "right", 0x0A},
    {"align", "top", 0x0B},
    {"alt", "", 0x0C},
    {"class", "", 0x54},
    {"columns", "", 0x53},
    {"content", "", 0x0D},
    {"content", "application/vnd.wap.wmlc;charset=", 0x5C},
    {"domain", "", 0x0F},
    {"emptyok", "false", 0x10},
    {"emptyok", "true", 0x11},
    {"format", "", 0x12},
    {"forua", "false", 0x56},
    {"forua", "true", 0x57},
    {"height", "", 0x13},
    {"href", "", 0x4A},
    {"href", "http://", 0x4B},
    {"href", "https://", 0x4C},
    {"hspace", "", 0x14},
    {"http-equiv", "", 0x5A},
    {"http-equiv", "Content-Type", 0x5B},
    {"http-equiv", "Expires", 0x5D},
    {"id", "", 0x55},
    {"iname", "", 0x16},
    {"ivalue", "", 0x15},
    {"label", "", 0x18},
    {"localsrc", "", 0x19},
    {"maxlength", "", 0x1A},
    {"method", "get", 0x1B},
    {"method", "post", 0x1C},
    {"mode", "nowrap", 0x1D},
    {"mode", "wrap", 0x1E},
    {"multiple", "false", 0x1F},
    {"multiple", "true", 0x20},
    {"name", "", 0x21},
    {"newcontext", "false", 0x22},
    {"newcontext", "true", 0x23},
    {"onenterbackward", "", 0x25},
    {"onenterforward", "", 0x26},
    {"onpick", "", 0x24},
    {"ontimer", "", 0x27},
    {"optional", "false", 0x28},
    {"optional", "true", 0x29},
    {"ordered", "false", 0x34},
    {"ordered", "true", 0x33},
    {"path", "", 0x2A},
    {"scheme", "", 0x2E},
    {"sendreferer", "false", 0x2F},
    {"sendreferer", "true", 0x30},
    {"size", "", 0x31},
    {"src", "", 0x32},
    {"src", "http://", 0x58},
    {"src", "https://", 0x59},
    {"tabindex", "", 0x35},
    {"title", "", 0x36},
    {"type", "", 0x37},
    {"type", "accept", 0x38},
    {"type", "delete", 0x39},
    {"type", "help", 0x3A},
    {"type", "onenterbackward", 0x3D},
    {"type", "onenterforward", 0x3E},
    {"type", "onpick", 0x3C},
    {"type", "ontimer", 0x3F},
    {"type", "options", 0x45},
    {"type", "password", 0x3B},
    {"type", "prev", 0x46},
    {"type", "reset", 0x47},
    {"type", "text", 0x48},
    {"type", "vnd.", 0x49},
    {"value", "", 0x4D},
    {"vspace", "", 0x4E},
    {"width", "", 0x4F},
    {"xml:lang", "", 0x50},
};

struct ValueEntry {
  std::string_view text;
  uint8_t token;
};

// WML 1.1 code page 0 attribute-value tokens, longest first among those
// that share a beginning.
constexpr ValueEntry kValues[] = {
    {".com/", 0x85},          {".edu/", 0x86},       {".net/", 0x87},   {".org/", 0x88},
    {"accept", 0x89},         {"bottom", 0x8A},      {"clear", 0x8B},   {"delete", 0x8C},
    {"help", 0x8D},           {"http://www.", 0x8F}, {"http://", 0x8E}, {"https://www.", 0x91},
    {"https://", 0x90},       {"middle", 0x93},      {"nowrap", 0x94},  {"onenterbackward", 0x96},
    {"onenterforward", 0x97}, {"onpick", 0x95},      {"ontimer", 0x98}, {"options", 0x99},
    {"password", 0x9A},       {"reset", 0x9B},       {"text", 0x9D},    {"top", 0x9E},
    {"unknown", 0x9F},        {"wrap", 0xA0},        {"www.", 0xA1},
};

constexpr bool AttributesSorted() {
  for (size_t i = 1; i < std::size(kAttributes); ++i) {
    if (kAttributes[i].name < kAttributes[i - 1].name) return false;
  }
  return true;
}
// Checked at compile time: FindAttributeStart walks forward from the first entry of a name and
// stops at the first other name, so the entries of one name must be adjacent, which sorting
// guarantees.
static_assert(AttributesSorted());

// Which value tokens begin with each byte: a bit per entry of kValues.
struct ValueIndex {
  // Bit i of byFirstByte[b] is set when kValues[i] begins with byte b; only bytes below 128 index
  // it, which MatchValueToken checks first.
  uint32_t byFirstByte[128] = {};
  uint32_t url = 0;  // the tokens of URLs
  constexpr ValueIndex() {
    for (size_t i = 0; i < std::size(kValues); ++i) {
      byFirstByte[static_cast<unsigned char>(kValues[i].text[0])] |= uint32_t{1} << i;
      std::string_view text = kValues[i].text;
      if (text[0] == '.' || text.substr(0, 4) == "http" || text == "www.") url |= uint32_t{1} << i;
    }
  }
};
// One bit per value entry in a uint32_t limits kValues to 32 entries.
static_assert(std::size(kValues) <= 32);
constexpr ValueIndex kValueIndex;

// Names are found through a small open-addressing hash table built at
// compile time: a name costs its hash and, mostly, one comparison.
constexpr uint32_t NameHash(std::string_view name) {
  // A per-byte xor-then-multiply hash, evaluable at compile time so the slot tables are constants.
  uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

constexpr size_t kNameSlots = 256;

// slots[h] is 1 + the index of the entry of a name, 0 for none; an entry
// found through `Names`' name member. Of repeated names (the attribute
// starts with values), the first entry is indexed.
template <class Entry, size_t N>
constexpr std::array<uint8_t, kNameSlots> IndexNames(const Entry (&entries)[N]) {
  // Keeping entries under half the slots leaves empty slots, so the probe loops here and in
  // FindName always end, and 1 + index fits in a byte.
  static_assert(N < kNameSlots / 2);
  std::array<uint8_t, kNameSlots> slots{};
  for (size_t i = 0; i < N; ++i) {
    // Only an entry whose name differs from the one before gets a slot; the first entry stands for
    // its run.
    if (i > 0 && entries[i].name == entries[i - 1].name) continue;
    size_t h = NameHash(entries[i].name) % kNameSlots;
    while (slots[h]) h = (h + 1) % kNameSlots;
    slots[h] = static_cast<uint8_t>(i + 1);
  }
  return slots;
}

constexpr std::array<uint8_t, kNameSlots> kTagSlots = IndexNames(kTags);
constexpr std::array<uint8_t, kNameSlots> kAttributeSlots = IndexNames(kAttributes);

// The index of the entry named `name`, or -1.
template <class Entry, size_t N>
int FindName(const std::array<uint8_t, kNameSlots>& slots, const Entry (&entries)[N], std::string_view name) {
  // Probes from the hash slot until an empty one, one name comparison per taken slot, so an
  // unknown name ends at the first gap.
  for (size_t h = NameHash(name) % kNameSlots; slots[h]; h = (h + 1) % kNameSlots) {
    if (entries[slots[h] - 1].name == name) return slots[h] - 1;
  }
  return -1;
}

constexpr ValueTokenSecondBytes BuildValueTokenSecondBytes() {
  ValueTokenSecondBytes table{};
  for (size_t i = 0; i < std::size(kValues); ++i) {
    unsigned char first = static_cast<unsigned char>(kValues[i].text[0]);
    unsigned char second = static_cast<unsigned char>(kValues[i].text[1]);
    // Kind 1 for URL tokens and 0 for the rest, matching MatchValueToken's two groups.
    int kind = (kValueIndex.url >> i) & 1;
    table.bits[kind][first][second / 64] |= uint64_t{1} << (second % 64);
  }
  return table;
}

}  // namespace

constexpr ValueTokenSecondBytes kValueTokenSecondBytes = BuildValueTokenSecondBytes();

// Unknown names give a default-constructed TagInfo.
TagInfo FindTag(std::string_view name) {
  int i = FindName(kTagSlots, kTags, name);
  if (i < 0) return {};
  return {kTags[i].token, kTags[i].inlineFlow};
}

int TagToken(std::string_view name) {
  return FindTag(name).token;
}

AttributeStart FindAttributeStart(std::string_view name, std::string_view value) {
  int first = FindName(kAttributeSlots, kAttributes, name);
  AttributeStart best;
  if (first < 0) return best;
  for (auto entry = std::begin(kAttributes) + first; entry != std::end(kAttributes) && entry->name == name;
       ++entry) {
    bool fits = value.substr(0, entry->valuePrefix.size()) == entry->valuePrefix;
    if (fits && (best.token < 0 || entry->valuePrefix.size() > best.valuePrefix)) {
      best.token = entry->token;
      best.valuePrefix = entry->valuePrefix.size();
    }
  }
  return best;
}

ValueToken MatchValueToken(std::string_view text, bool url) {
  if (text.empty() || static_cast<unsigned char>(text[0]) >= 128) return {};
  uint32_t candidates = kValueIndex.byFirstByte[static_cast<unsigned char>(text[0])] &
                        (url ? kValueIndex.url : ~kValueIndex.url);
  ValueToken best;
  while (candidates) {
    int i = __builtin_ctz(candidates);
    // Clears the lowest set bit, so each candidate is visited once.
    candidates &= candidates - 1;
    const ValueEntry& entry = kValues[i];
    if (entry.text.size() > best.length && text.substr(0, entry.text.size()) == entry.text) {
      best.token = entry.token;
      best.length = entry.text.size();
    }
  }
  return best;
}

// Exact, case-sensitive comparison, so "HREF" gives false.
bool IsHrefAttribute(std::string_view name) {
  return name == "href" || name == "src" || name == "onenterforward" || name == "onenterbackward" ||
         name == "onpick" || name == "ontimer";
}

}  // namespace cardloom::wbxml
