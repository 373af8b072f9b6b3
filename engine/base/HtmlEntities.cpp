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

// Index of the first letter's range in kEntityFirstLetter, or -1.
int FirstLetterIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return 26 + (c - 'a');
  return -1;
}

}  // namespace

EntityCharacters FindHtmlEntity(std::string_view name) {
  if (name.empty() || name.size() > kEntityLongestName) return {};
  int letter = FirstLetterIndex(name[0]);
  if (letter < 0) return {};
  // Binary search among the names that start with the same letter (at most
  // 152 of them), comparing bytes and then lengths, which is the order the
  // generator sorted them in.
  size_t low = kEntityFirstLetter[letter];
  size_t high = kEntityFirstLetter[letter + 1];
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    int order = RecordName(kEntityRecords[middle]).compare(name);
    if (order == 0) return RecordCharacters(kEntityRecords[middle]);
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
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
