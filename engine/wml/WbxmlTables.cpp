#include "WbxmlTables.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace cardloom::wbxml {
namespace {

struct TagEntry {
  std::string_view name;
  uint8_t token;
};

// WML 1.1 code page 0 tag tokens, in byte order of the names.
constexpr TagEntry kTags[] = {
    {"a", 0x1C},        {"access", 0x23},    {"anchor", 0x22},  {"b", 0x24},        {"big", 0x25},
    {"br", 0x26},       {"card", 0x27},      {"do", 0x28},      {"em", 0x29},       {"fieldset", 0x2A},
    {"go", 0x2B},       {"head", 0x2C},      {"i", 0x2D},       {"img", 0x2E},      {"input", 0x2F},
    {"meta", 0x30},     {"noop", 0x31},      {"onevent", 0x33}, {"optgroup", 0x34}, {"option", 0x35},
    {"p", 0x20},        {"postfield", 0x21}, {"prev", 0x32},    {"refresh", 0x36},  {"select", 0x37},
    {"setvar", 0x3E},   {"small", 0x38},     {"strong", 0x39},  {"table", 0x1F},    {"td", 0x1D},
    {"template", 0x3B}, {"timer", 0x3C},     {"tr", 0x1E},      {"u", 0x3D},        {"wml", 0x3F},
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

constexpr bool TagsSorted() {
  for (size_t i = 1; i < std::size(kTags); ++i) {
    if (!(kTags[i - 1].name < kTags[i].name)) return false;
  }
  return true;
}
static_assert(TagsSorted());

constexpr bool AttributesSorted() {
  for (size_t i = 1; i < std::size(kAttributes); ++i) {
    if (kAttributes[i].name < kAttributes[i - 1].name) return false;
  }
  return true;
}
static_assert(AttributesSorted());

// Which value tokens begin with each byte: a bit per entry of kValues.
struct ValueIndex {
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
static_assert(std::size(kValues) <= 32);
constexpr ValueIndex kValueIndex;

constexpr std::array<uint8_t, 256> ValueTokenFirstBytes() {
  std::array<uint8_t, 256> bytes{};
  for (size_t i = 0; i < std::size(kValues); ++i) {
    unsigned char first = static_cast<unsigned char>(kValues[i].text[0]);
    bytes[first] |= (kValueIndex.url >> i) & 1 ? 1 : 2;
  }
  return bytes;
}

}  // namespace

constexpr std::array<uint8_t, 256> kValueTokenFirstBytes = ValueTokenFirstBytes();

int TagToken(std::string_view name) {
  auto found = std::lower_bound(std::begin(kTags), std::end(kTags), name,
                                [](const TagEntry& entry, std::string_view n) { return entry.name < n; });
  return found != std::end(kTags) && found->name == name ? found->token : -1;
}

AttributeStart FindAttributeStart(std::string_view name, std::string_view value) {
  auto first =
      std::lower_bound(std::begin(kAttributes), std::end(kAttributes), name,
                       [](const AttributeEntry& entry, std::string_view n) { return entry.name < n; });
  AttributeStart best;
  for (auto entry = first; entry != std::end(kAttributes) && entry->name == name; ++entry) {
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
    candidates &= candidates - 1;
    const ValueEntry& entry = kValues[i];
    if (entry.text.size() > best.length && text.substr(0, entry.text.size()) == entry.text) {
      best.token = entry.token;
      best.length = entry.text.size();
    }
  }
  return best;
}

bool IsHrefAttribute(std::string_view name) {
  return name == "href" || name == "src" || name == "onenterforward" || name == "onenterbackward" ||
         name == "onpick" || name == "ontimer";
}

}  // namespace cardloom::wbxml
