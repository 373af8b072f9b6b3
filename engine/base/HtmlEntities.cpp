#include "HtmlEntities.h"

#include <cstdint>
#include <cstring>

namespace cardloom {
namespace {

// One name of the table: where its bytes start in kEntityNameBytes, how many
// there are, and the characters it stands for.
struct EntityRecord {
  uint16_t nameOffset;
  uint8_t nameLength;
  uint8_t secondIndex;  // into kEntitySecondCodePoints; 0: one character
  char32_t codePoint;
};

#include "HtmlEntitiesTable.inc"

std::string_view RecordName(const EntityRecord& record) {
  return {kEntityNameBytes + record.nameOffset, record.nameLength};
}

EntityCharacters RecordCharacters(const EntityRecord& record) {
  EntityCharacters characters;
  characters.first = record.codePoint;
  characters.second = kEntitySecondCodePoints[record.secondIndex];
  characters.count = record.secondIndex ? 2 : 1;
  return characters;
}

// The hash the generator placed the names by: 32-bit FNV-1a.
uint32_t NameHash(std::string_view name) {
  uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

// Whether `bytes` begins with `name`. Names are a few bytes long, too
// short to be worth a call of memcmp.
bool SameBytes(const char* bytes, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (bytes[i] != name[i]) return false;
  }
  return true;
}

}  // namespace

EntityCharacters FindHtmlEntity(std::string_view name) {
  if (name.empty() || name.size() > kEntityLongestName) return {};
  // Half the slots are empty, so a miss ends after a probe or two.
  for (size_t slot = NameHash(name) % kEntityHashSlotCount; kEntityHashSlots[slot];
       slot = (slot + 1) % kEntityHashSlotCount) {
    const EntityRecord& record = kEntityRecords[kEntityHashSlots[slot] - 1];
    if (record.nameLength == name.size() && SameBytes(kEntityNameBytes + record.nameOffset, name)) {
      return RecordCharacters(record);
    }
  }
  return {};
}

std::string_view WmlEntityName(char32_t c) {
  switch (c) {
    case U'&':
      return "amp";
    case U'<':
      return "lt";
    case U'>':
      return "gt";
    case U'"':
      return "quot";
    case U'\'':
      return "apos";
    case 0xA0:
      return "nbsp";
    case 0xAD:
      return "shy";
    default:
      return {};
  }
}

EntityResolution ResolveHtmlEntity(std::string_view name) {
  EntityResolution resolution;
  resolution.characters = FindHtmlEntity(name);
  if (!resolution.characters && name.size() <= kEntityLongestName) {
    char lower[kEntityLongestName];
    bool changed = false;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
        changed = true;
      }
      lower[i] = c;
    }
    if (changed) resolution.characters = FindHtmlEntity({lower, name.size()});
  }
  if (resolution.characters.count == 1) resolution.wmlName = WmlEntityName(resolution.characters.first);
  return resolution;
}

size_t HtmlEntityCount() {
  return kEntityCount;
}

std::string_view HtmlEntityName(size_t i) {
  return i < kEntityCount ? RecordName(kEntityRecords[i]) : "";
}

EntityCharacters HtmlEntityCharacters(size_t i) {
  return i < kEntityCount ? RecordCharacters(kEntityRecords[i]) : EntityCharacters{};
}

}  // namespace cardloom
