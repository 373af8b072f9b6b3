// The configuration reader: reading the file, cutting its text into
// key=value entries and applying each entry to a registry under construction.
#include <cstdio>
#include <cstring>

#include "TextUtil.h"
#include "Xmldevice.h"

namespace cardloom::detail {

namespace {

inline bool IsLineEnd(unsigned char c) {
  return c < 32;
}  // NUL included
inline bool IsBlankByte(unsigned char c) {
  return c <= 32;
}

// Copies a value into a fixed field, cutting it to the field's capacity.
void CopyTruncated(char* field, size_t capacity, const char* value) {
  size_t n = std::strlen(value);
  if (n >= capacity) n = capacity - 1;
  std::memcpy(field, value, n);
  field[n] = '\0';
}

// Sets a tag replacement list: "," + value + ",", without blanks. A list too
// long for the field keeps as many whole entries as fit, so that it still
// ends with a comma and no entry is cut in half.
void SetTagReplacements(char* field, const char* value) {
  constexpr size_t kCapacity = kTagReplacementsSize - 1;
  size_t w = 0;
  field[w++] = ',';
  size_t lastComma = 0;  // index of the last comma written
  bool full = false;
  for (const char* p = value;; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == 0) break;
    if (IsBlankByte(c)) continue;
    if (w >= kCapacity) {
      full = true;
      break;
    }
    field[w] = static_cast<char>(c);
    if (c == ',') lastComma = w;
    ++w;
  }
  if (full) {
    // Cut after the last comma; the closing comma is that one.
    w = lastComma + 1;
  } else if (w < kCapacity) {
    field[w++] = ',';
  } else {
    w = lastComma + 1;  // no room left for the closing comma
  }
  field[w] = '\0';
}

enum class Section { None, Group, Device };

struct ParserState {
  CDeviceRegistry& registry;
  Section section = Section::None;
};

CWmlSettings* CurrentSettings(ParserState& state) {
  CDeviceRegistry& r = state.registry;
  if (state.section == Section::Device) return r.devices.back()->EnsureOwnSettings();
  if (state.section == Section::Group) {
    CDeviceGroup& group = *r.groups.back();
    if (!group.settings) group.settings = std::make_unique<CWmlSettings>();
    return group.settings.get();
  }
  return nullptr;
}

// One entry; the key is upper-case already.
void ApplyConfigEntry(ParserState& state, const char* key, const char* value) {
  CDeviceRegistry& r = state.registry;
  if (std::strcmp(key, "DEFAULT_EXCLUDE") == 0) {
    r.defaultVisible = EqualsNoCase(value, "false") ? 0 : 1;
  } else if (std::strcmp(key, "INCLUDE_TAG_START") == 0) {
    CopyTruncated(r.includeStart, sizeof r.includeStart, value);
  } else if (std::strcmp(key, "INCLUDE_TAG_STOP") == 0) {
    CopyTruncated(r.includeStop, sizeof r.includeStop, value);
  } else if (std::strcmp(key, "EXCLUDE_TAG_START") == 0) {
    CopyTruncated(r.excludeStart, sizeof r.excludeStart, value);
  } else if (std::strcmp(key, "EXCLUDE_TAG_STOP") == 0) {
    CopyTruncated(r.excludeStop, sizeof r.excludeStop, value);
  } else if (std::strcmp(key, "DEVICE_GROUP") == 0) {
    // A group beyond the table's capacity is ignored, and so are the
    // settings keys of its section.
    if (r.groups.size() >= static_cast<size_t>(kMaxDeviceGroups)) {
      state.section = Section::None;
      return;
    }
    auto group = std::make_unique<CDeviceGroup>();
    group->name = value;
    r.groups.push_back(std::move(group));
    state.section = Section::Group;
  } else if (std::strcmp(key, "DEVICE") == 0) {
    if (r.devices.size() >= static_cast<size_t>(kMaxDevices)) {
      state.section = Section::None;
      return;
    }
    auto device = std::make_unique<CDevice>();
    device->name = std::make_unique<std::string>(value);
    device->registry = &r;
    if (EqualsNoCase(value, "DEFAULT")) r.defaultDevice = device.get();
    r.devices.push_back(std::move(device));
    state.section = Section::Device;
  } else if (std::strcmp(key, "USERAGENT") == 0) {
    if (state.section == Section::Device) r.devices.back()->SetUserAgent(value);
  } else if (std::strcmp(key, "GROUP") == 0) {
    if (state.section != Section::Device) return;
    for (const auto& group : r.groups) {
      if (EqualsNoCase(group->name.c_str(), value)) {
        r.devices.back()->group = group.get();
        break;
      }
    }
  } else if (std::strcmp(key, "TABLES") == 0) {
    if (CWmlSettings* s = CurrentSettings(state)) s->tables = EqualsNoCase(value, "true") ? 1 : 0;
  } else if (std::strcmp(key, "XMLVERSION") == 0) {
    if (CWmlSettings* s = CurrentSettings(state))
      CopyTruncated(s->xmlDeclaration, sizeof s->xmlDeclaration, value);
  } else if (std::strcmp(key, "DOCTYPE") == 0) {
    if (CWmlSettings* s = CurrentSettings(state)) CopyTruncated(s->docType, sizeof s->docType, value);
  } else if (std::strcmp(key, "TAG_REPLACE") == 0) {
    if (CWmlSettings* s = CurrentSettings(state)) SetTagReplacements(s->tagReplacements, value);
  }
}

// Resolves backslash escapes in place; gives the value's new end.
char* ResolveEscapes(char* value) {
  char* w = value;
  for (const char* r = value; *r; ++r) {
    if (*r != '\\') {
      *w++ = *r;
      continue;
    }
    ++r;
    if (*r == '\0') break;  // a trailing backslash is dropped
    switch (*r) {
      case 'n':
        *w++ = '\n';
        break;
      case 'r':
        *w++ = '\r';
        break;
      case 't':
        *w++ = '\t';
        break;
      default:
        *w++ = *r;
        break;
    }
  }
  *w = '\0';
  return w;
}

void TrimTrailingBlanks(char* text, char* end) {
  while (end > text && IsBlankByte(static_cast<unsigned char>(end[-1]))) --end;
  *end = '\0';
}

}  // namespace

void StripWhitespace(char* text) {
  char* w = text;
  for (const char* r = text; *r; ++r)
    if (!IsBlankByte(static_cast<unsigned char>(*r))) *w++ = *r;
  *w = '\0';
}

std::unique_ptr<char[]> ReadConfigFile(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return nullptr;
  size_t capacity = 4096, used = 0;
  std::unique_ptr<char[]> text(new char[capacity]);
  for (;;) {
    if (capacity - used < 1025) {
      std::unique_ptr<char[]> bigger(new char[capacity * 2]);
      std::memcpy(bigger.get(), text.get(), used);
      text = std::move(bigger);
      capacity *= 2;
    }
    size_t n = std::fread(text.get() + used, 1, capacity - used - 1, file);
    used += n;
    if (n == 0) break;
  }
  std::fclose(file);
  text[used] = '\0';
  return text;
}

void ParseConfigText(char* text, CDeviceRegistry& registry) {
  ParserState state{registry};
  unsigned char* p = reinterpret_cast<unsigned char*>(text);
  while (*p) {
    // Separators: blanks, line ends and semicolons.
    while (*p && (IsBlankByte(*p) || *p == ';')) ++p;
    if (!*p) break;

    // The key runs to "=", ";" or the line end; "//" comments out the line.
    unsigned char* key = p;
    while (*p != '=' && *p != ';' && !IsLineEnd(*p)) {
      if (*p == '/' && p[1] == '/') {
        while (!IsLineEnd(*p)) ++p;
        break;
      }
      ++p;
    }
    if (*p != '=') continue;  // no entry; resume at the byte that stopped the scan

    *p = '\0';
    TrimTrailingBlanks(reinterpret_cast<char*>(key), reinterpret_cast<char*>(p));
    for (unsigned char* k = key; *k; ++k)
      if (*k >= 'a' && *k <= 'z') *k = static_cast<unsigned char>(*k - 32);

    // The value starts directly after "=", blanks included.
    unsigned char* value = p + 1;
    unsigned char* end;
    unsigned char* resume;  // where the walk goes on, unless the value ended at NUL
    if (*value == '"') {
      ++value;
      end = value;
      while (!IsLineEnd(*end) && !(*end == '"' && end[-1] != '\\')) ++end;
      resume = end + 1;
    } else {
      end = value;
      for (;;) {
        if (IsLineEnd(*end) || (*end == ';' && (end == value || end[-1] != '\\'))) {
          resume = end + 1;
          break;
        }
        if (*end == '/' && end[1] == '/') {
          // The comment runs to the end of the line; nothing in it is read.
          resume = end + 2;
          while (!IsLineEnd(*resume)) ++resume;
          break;
        }
        ++end;
      }
    }
    if (*end == '\0') {
      resume = end;
    } else {
      *end = '\0';
    }

    char* valueEnd = ResolveEscapes(reinterpret_cast<char*>(value));
    TrimTrailingBlanks(reinterpret_cast<char*>(value), valueEnd);
    ApplyConfigEntry(state, reinterpret_cast<const char*>(key), reinterpret_cast<const char*>(value));
    p = resume;
  }
}

}  // namespace cardloom::detail
