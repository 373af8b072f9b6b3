#include "Wbxml.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "TextReferences.h"
#include "WbxmlScan.h"
#include "WbxmlTables.h"

namespace cardloom {
namespace {

using namespace wbxml;

// Strings and words shorter than this never go into the table.
constexpr size_t kShortestTableString = 5;

size_t MbLength(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

bool IsXmlSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The bytes that end a run of text taken as it is, in windows-1252 text
// written as ISO-8859-1: controls and white space, "&", "$", and the bytes
// 0x80-0x9F, which are characters of their own. (Other text scans for the
// first four with ScanTo.)
constexpr std::array<bool, 256> Latin1RunEnds() {
  std::array<bool, 256> ends{};
  for (int c = 0; c <= 0x20; ++c) ends[c] = true;
  ends['&'] = ends['$'] = true;
  for (int c = 0x80; c <= 0x9F; ++c) ends[c] = true;
  return ends;
}
constexpr std::array<bool, 256> kEndsLatin1Run = Latin1RunEnds();

// The character windows-1252 gives a byte from 0x80 to 0x9F; the C1
// control of the same number for the five bytes it leaves undefined.
char32_t Windows1252Character(unsigned char byte) {
  static constexpr char16_t kUpper[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                          0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  return byte >= 0x80 && byte <= 0x9F ? kUpper[byte - 0x80] : byte;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Where the table key of a string lies in it: without the bytes other
// than ASCII letters and digits at its ends, for strings longer than four
// bytes and when `trim` is set.
std::pair<size_t, size_t> TableKeyRange(std::string_view text, bool trim) {
  size_t begin = 0, end = text.size();
  if (trim && text.size() >= kShortestTableString) {
    while (begin < end && !IsAsciiAlnum(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && !IsAsciiAlnum(static_cast<unsigned char>(text[end - 1]))) --end;
  }
  return {begin, end};
}

// Calls visit(begin, end) for each space-separated word of `text` of
// kShortestTableString bytes or more. (A space is never part of a
// multi-byte character in the charsets used here.)
template <class Visit>
void ForEachWord(std::string_view text, Visit visit) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t begin = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i - begin >= kShortestTableString) visit(begin, i);
  }
}

}  // namespace

// ---------------------------------------------------------------- collector

WbxmlStringCollector::WbxmlStringCollector() = default;
WbxmlStringCollector::~WbxmlStringCollector() = default;

WbxmlStringCollector::Counts& WbxmlStringCollector::Entry(std::string_view text) {
  auto found = counts_.find(text);
  if (found != counts_.end()) return found->second;
  constexpr size_t kChunk = 64 * 1024;
  char* copy;
  if (text.size() > kChunk / 4) {
    // A long string gets a block of its own; the shared chunk goes on.
    chunks_.push_back(std::make_unique<char[]>(text.size()));
    copy = chunks_.back().get();
  } else {
    if (!chunk_ || kChunk - chunkUsed_ < text.size()) {
      chunks_.push_back(std::make_unique<char[]>(kChunk));
      chunk_ = chunks_.back().get();
      chunkUsed_ = 0;
    }
    copy = chunk_ + chunkUsed_;
    chunkUsed_ += text.size();
  }
  std::memcpy(copy, text.data(), text.size());
  Counts& counts = counts_[std::string_view(copy, text.size())];
  counts.order = static_cast<uint32_t>(counts_.size());
  return counts;
}

void WbxmlStringCollector::AddString(std::string_view text, bool trimEnds) {
  auto [begin, end] = TableKeyRange(text, trimEnds);
  if (end - begin >= kShortestTableString) ++Entry(text.substr(begin, end - begin)).strings;
}

void WbxmlStringCollector::AddVariable(std::string_view name) {
  if (!name.empty()) Entry(name).variable = true;
}

void WbxmlStringCollector::AddLiteral(std::string_view name) {
  if (!name.empty()) Entry(name).literal = true;
}

// ---------------------------------------------------------------- table

WbxmlStringTable::WbxmlStringTable(const WbxmlStringCollector& collector, bool shareStrings) {
  // Each chosen string with its rank: repeated strings first, then
  // repeated words, then names, each group in the order first met.
  struct Chosen {
    uint64_t rank;
    std::string_view text;
  };
  std::vector<Chosen> chosen;
  constexpr uint64_t kWords = uint64_t{1} << 40, kNames = uint64_t{1} << 60;
  struct Word {
    uint64_t rank;
    uint32_t uses;
  };
  std::unordered_map<std::string_view, Word> words;
  for (const auto& entry : collector.counts_) {
    // Named, not bound: the lambda below refers to them.
    std::string_view text = entry.first;
    const WbxmlStringCollector::Counts& counts = entry.second;
    if (shareStrings && counts.strings >= 2) {
      chosen.push_back({counts.order, text});
    } else if (counts.variable || counts.literal) {
      chosen.push_back({kNames + counts.order, text});
    }
    if (shareStrings && counts.strings == 1) {
      uint64_t position = 0;
      ForEachWord(text, [&](size_t begin, size_t end) {
        uint64_t rank = kWords + (uint64_t{counts.order} << 16) + std::min<uint64_t>(position++, 0xFFFF);
        auto word = words.try_emplace(text.substr(begin, end - begin), Word{rank, 0}).first;
        word->second.rank = std::min(word->second.rank, rank);
        ++word->second.uses;
      });
    }
  }
  if (!words.empty()) {
    std::unordered_map<std::string_view, bool> taken;
    for (const Chosen& entry : chosen) taken.emplace(entry.text, true);
    for (const auto& [word, counts] : words) {
      if (counts.uses >= 2 && !taken.count(word)) chosen.push_back({counts.rank, word});
    }
  }
  std::sort(chosen.begin(), chosen.end(), [](const Chosen& a, const Chosen& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.text < b.text;
  });
  for (const Chosen& entry : chosen) size_ += entry.text.size() + 1;
  storage_ = std::make_unique<char[]>(size_ ? size_ : 1);
  size_t offset = 0;
  entries_.reserve(chosen.size());
  for (const Chosen& entry : chosen) {
    std::memcpy(storage_.get() + offset, entry.text.data(), entry.text.size());
    storage_[offset + entry.text.size()] = '\0';
    std::string_view key(storage_.get() + offset, entry.text.size());
    entries_.emplace(key, Entry{static_cast<int64_t>(offset), static_cast<uint32_t>(entries_.size())});
    offset += entry.text.size() + 1;
  }
}

WbxmlStringTable::Entry WbxmlStringTable::Find(std::string_view text) const {
  auto found = entries_.find(text);
  return found == entries_.end() ? Entry{} : found->second;
}

// ---------------------------------------------------------------- encoder

struct WbxmlEncoder::State {
  enum class Mode { Count, Write, Collect };

  State(Mode m, Encoding e) : mode(m), charset(e), characters(e) {
    // In UTF-8 and single-byte text every byte below 0x80 is a character of
    // its own, so words and value tokens can be cut out anywhere; in the
    // other multi-byte charsets an ASCII byte may be a trail byte.
    cutAnywhere = charset == Encoding::Utf8 || IsSingleByte(charset);
    latin1 = charset == Encoding::Windows1252 || charset == Encoding::Iso8859_1;
    if (!IsAsciiCompatible(charset)) {
      error =
          "the charset " + std::string(EncodingName(charset)) + " is not encoded directly; give UTF-8 text";
    }
  }

  Mode mode;
  Encoding charset;
  std::string* out = nullptr;
  size_t outStart = 0;
  const WbxmlStringTable* table = nullptr;
  WbxmlStringCollector* collector = nullptr;
  CharacterEncoder characters;
  bool cutAnywhere = true;
  // windows-1252 text written as ISO-8859-1 (see the header).
  bool latin1 = false;
  size_t counted = 0;
  std::string error;

  struct OpenElement {
    size_t tagOffset;  // of its tag byte in *out (Write)
    bool content;
    bool block;
  };
  std::vector<OpenElement> open;

  // The inline string being built, in the deck's charset.
  std::string segment;
  // Text: a space waiting for the next inline content.
  bool pendingSpace = false;
  // Text: content on the line so far, so that a space would separate it.
  bool afterInline = false;
  // An attribute value is being encoded; its default conversion, whether
  // it is a URL, and (when collecting) the whole value as resolved.
  bool inAttribute = false;
  WmlConversion attributeDefault = WmlConversion::NoEscape;
  bool attributeIsUrl = false;
  std::string attributeValue;
  // Which table words a string has used: wordStamps[index] == stamp.
  std::vector<uint32_t> wordStamps;
  uint32_t stamp = 0;

  // -------- output

  void Byte(uint8_t b) {
    if (mode == Mode::Write) {
      out->push_back(static_cast<char>(b));
    } else {
      ++counted;
    }
  }
  void Bytes(std::string_view bytes) {
    if (mode == Mode::Write) {
      out->append(bytes);
    } else {
      counted += bytes.size();
    }
  }
  void MbUint(uint64_t value) {
    if (mode != Mode::Write) {
      counted += MbLength(value);
      return;
    }
    char buffer[10];
    size_t n = 0;
    do {
      buffer[n++] = static_cast<char>(value & 0x7F);
      value >>= 7;
    } while (value);
    for (size_t i = n; i-- > 0;) out->push_back(static_cast<char>(buffer[i] | (i ? 0x80 : 0)));
  }
  size_t Size() const {
    size_t written = mode == Mode::Write ? out->size() - outStart : counted;
    return written + (segment.empty() ? 0 : segment.size() + 2);
  }

  void Fail(std::string message) {
    if (error.empty()) error = std::move(message);
  }

  // A name with no token: LITERAL (with `flags`) and its table offset.
  void Literal(uint8_t flags, std::string_view name) {
    Byte(kLiteral | flags);
    if (mode == Mode::Collect) {
      collector->AddLiteral(name);
      MbUint(0);
      return;
    }
    int64_t offset = table ? table->Find(name).offset : -1;
    if (offset >= 0) {
      MbUint(static_cast<uint64_t>(offset));
    } else if (mode == Mode::Count) {
      // Without a table: the entry this name would take, as if its own.
      MbUint(0);
      counted += name.size() + 1;
    } else {
      Fail("the name \"" + std::string(name) + "\" has no token and is not in the string table");
      MbUint(0);
    }
  }

  // -------- content

  // The element being filled gets the content bit.
  void MarkContent() {
    if (open.empty() || open.back().content) return;
    open.back().content = true;
    if (mode == Mode::Write) (*out)[open.back().tagOffset] |= static_cast<char>(kHasContent);
  }

  // Prepares the segment for visible content: the waiting space first.
  void BeginVisible() {
    if (inAttribute) return;
    if (segment.empty()) MarkContent();
    if (pendingSpace) {
      segment.push_back(' ');
      pendingSpace = false;
    }
    afterInline = true;
  }

  // White space: kept in an attribute value, else collapsed.
  void Space() {
    if (inAttribute) {
      segment.push_back(' ');
    } else if (afterInline) {
      pendingSpace = true;
    }
  }

  // A character given by a reference; one the charset cannot hold becomes
  // an ENTITY token.
  void Character(char32_t c) {
    if (!inAttribute && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      Space();
      return;
    }
    BeginVisible();
    if (latin1) {
      if (c <= 0xFF) {
        segment.push_back(static_cast<char>(c));
        return;
      }
    } else if (characters.Append(c, segment)) {
      return;
    }
    CloseSegment();
    if (!inAttribute) MarkContent();
    Byte(kEntity);
    MbUint(c);
  }

  // -------- strings

  void CloseSegment() {
    if (segment.empty()) return;
    if (inAttribute) {
      if (mode == Mode::Collect) attributeValue += segment;
      WriteAttributeText(segment);
    } else {
      WriteInline(segment);
    }
    segment.clear();
  }

  // One string of text or piece of an attribute value: from the table
  // whole (its trimmed key, with the trimmed ends inline), else inline with
  // the first use of each table word taken from the table.
  void WriteInline(std::string_view text) {
    if (text.empty()) return;
    if (mode == Mode::Collect) {
      // Attribute values are collected whole (see Attribute).
      if (!inAttribute) collector->AddString(text, cutAnywhere);
      counted += text.size() + 2;
      return;
    }
    if (!table || table->empty()) {
      WriteStrI(text);
      return;
    }
    auto [begin, end] = TableKeyRange(text, cutAnywhere);
    WbxmlStringTable::Entry whole = table->Find(text.substr(begin, end - begin));
    if (end - begin >= kShortestTableString && whole.offset >= 0) {
      WriteStrI(text.substr(0, begin));
      Byte(kStrT);
      MbUint(static_cast<uint64_t>(whole.offset));
      WriteStrI(text.substr(end));
      return;
    }
    // Words used before in this string are marked with this string's stamp.
    if (++stamp == 0) {
      std::fill(wordStamps.begin(), wordStamps.end(), 0);
      stamp = 1;
    }
    wordStamps.resize(table->count());
    size_t last = 0;
    ForEachWord(text, [&](size_t wordBegin, size_t wordEnd) {
      WbxmlStringTable::Entry word = table->Find(text.substr(wordBegin, wordEnd - wordBegin));
      if (word.offset < 0 || wordStamps[word.index] == stamp) return;
      wordStamps[word.index] = stamp;
      WriteStrI(text.substr(last, wordBegin - last));
      Byte(kStrT);
      MbUint(static_cast<uint64_t>(word.offset));
      last = wordEnd;
    });
    WriteStrI(text.substr(last));
  }

  void WriteStrI(std::string_view text) {
    if (text.empty()) return;
    Byte(kStrI);
    Bytes(text);
    Byte(0);
  }

  // An attribute value's text: value tokens where they save bytes, the
  // rest as inline strings.
  void WriteAttributeText(std::string_view text) {
    auto data = reinterpret_cast<const unsigned char*>(text.data());
    size_t last = 0;
    size_t p = 0;
    while (p < text.size()) {
      if (MayBeginValueToken(text.substr(p), attributeIsUrl) &&
          (cutAnywhere || p == 0 || data[p - 1] < 0x80)) {
        ValueToken token = MatchValueToken(text.substr(p), attributeIsUrl);
        if (token.token >= 0) {
          size_t cost = 1 + (p > last && p + token.length < text.size() ? 2 : 0);
          if (token.length > cost) {
            WriteInline(text.substr(last, p - last));
            Byte(static_cast<uint8_t>(token.token));
            p += token.length;
            last = p;
            continue;
          }
        }
      }
      ++p;
    }
    WriteInline(text.substr(last));
  }

  // -------- references and variables

  // The character of the reference at text[at] ("&..."), or -1 after
  // reporting it; `length` receives its bytes.
  int64_t ReadReference(std::string_view text, size_t at, size_t& length) {
    std::string_view rest = text.substr(at);
    if (rest.size() > 1 && rest[1] == '#') {
      NumericReference numeric = ReadNumericReference(rest);
      if (numeric.length && IsXmlChar(numeric.codePoint)) {
        length = numeric.length;
        return numeric.codePoint;
      }
      Fail(numeric.length ? "a reference to a character XML does not allow: " +
                                std::string(rest.substr(0, numeric.length))
                          : std::string("an \"&\" that begins no reference"));
      return -1;
    }
    NamedReference named = ReadNamedReference(rest);
    if (named.length) {
      static constexpr std::pair<std::string_view, char32_t> kNames[] = {
          {"amp", '&'},   {"lt", '<'},    {"gt", '>'},  {"quot", '"'},
          {"apos", '\''}, {"nbsp", 0xA0}, {"shy", 0xAD}};
      for (const auto& [name, c] : kNames) {
        if (named.name == name) {
          length = named.length;
          return c;
        }
      }
      Fail("an entity WML does not define: &" + std::string(named.name) + ";");
      return -1;
    }
    Fail("an \"&\" that begins no reference");
    return -1;
  }

  // A "$" (written at text[dollar], or by a reference that ends at
  // `after`): "$$", a variable, or an error. Returns where text goes on.
  size_t Dollar(std::string_view text, size_t dollar, size_t after) {
    if (after < text.size() && text[after] == '$') {
      BeginVisible();
      segment.push_back('$');
      return after + 1;
    }
    WmlVariable variable;
    size_t end;
    std::string copy;
    if (text[dollar] == '$') {
      variable = ReadWmlVariable(text.substr(dollar));
      end = dollar + variable.length;
    } else {
      // A "$" written as a reference: the variable is read from a copy that
      // begins with a plain "$".
      size_t stop = after;
      while (stop < text.size() &&
             (IsAsciiAlnum(static_cast<unsigned char>(text[stop])) || text[stop] == '_' ||
              text[stop] == '(' || text[stop] == ')' || text[stop] == ':')) {
        ++stop;
      }
      copy = "$" + std::string(text.substr(after, stop - after));
      variable = ReadWmlVariable(copy);
      end = after + variable.length - 1;
    }
    if (!variable.length) {
      Fail("a \"$\" that begins no variable reference (a dollar sign is written \"$$\")");
      BeginVisible();
      segment.push_back('$');
      return after;
    }
    Variable(variable.name, variable.conversion);
    return end;
  }

  void Variable(std::string_view name, WmlConversion conversion) {
    BeginVisible();
    CloseSegment();
    if (!inAttribute) MarkContent();
    if (conversion == WmlConversion::Default) {
      conversion = inAttribute ? attributeDefault : WmlConversion::NoEscape;
    }
    int index = conversion == WmlConversion::Escape ? 0 : conversion == WmlConversion::Unescape ? 1 : 2;
    if (mode == Mode::Collect) {
      collector->AddVariable(name);
    } else if (int64_t offset = table ? table->Find(name).offset : -1; offset >= 0) {
      Byte(static_cast<uint8_t>(kExtT0 + index));
      MbUint(static_cast<uint64_t>(offset));
      return;
    }
    Byte(static_cast<uint8_t>(kExtI0 + index));
    Bytes(name);
    Byte(0);
  }

  // Text or an attribute value as written in the deck.
  void Written(std::string_view text) {
    auto data = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
      unsigned char c = data[i];
      if (c == '&') {
        size_t length = 1;
        int64_t character = ReadReference(text, i, length);
        if (character < 0) {
          BeginVisible();
          segment.push_back('&');
          ++i;
        } else if (character == '$') {
          i = Dollar(text, i, i + length);
        } else {
          Character(static_cast<char32_t>(character));
          i += length;
        }
      } else if (c == '$') {
        i = Dollar(text, i, i + 1);
      } else if (IsXmlSpace(c)) {
        // XML reads a line end (CR LF, CR or LF) in a value as one space.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        Space();
        ++i;
      } else if (c < 0x20) {
        Fail("a control character XML does not allow (byte " + std::to_string(c) + ")");
        ++i;
      } else if (latin1 && c >= 0x80 && c <= 0x9F) {
        Character(Windows1252Character(c));
        ++i;
      } else {
        size_t end = i + 1;
        if (latin1) {
          while (end < text.size() && !kEndsLatin1Run[data[end]]) ++end;
        } else if (inAttribute) {
          // Spaces stay as they are in a value.
          end = ScanTo(data, end, text.size(), 0x20, '&', '$');
        } else {
          // One space between words needs no collapsing: the run goes on.
          end = ScanTo(data, end, text.size(), 0x20, '&', '$', ' ');
          while (end + 1 < text.size() && data[end] == ' ' && data[end + 1] > ' ' && data[end + 1] != '&' &&
                 data[end + 1] != '$') {
            end = ScanTo(data, end + 2, text.size(), 0x20, '&', '$', ' ');
          }
        }
        BeginVisible();
        segment.append(text.data() + i, end - i);
        i = end;
      }
    }
  }

  // -------- elements

  void Start(std::string_view name, std::span<const WbxmlAttribute> attributes) {
    TagInfo tag = FindTag(name);
    bool block = !tag.inlineFlow;
    if (block) {
      pendingSpace = false;
    } else if (pendingSpace) {
      BeginVisible();
    }
    CloseSegment();
    MarkContent();
    uint8_t flags = attributes.empty() ? 0 : kHasAttributes;
    size_t tagOffset = mode == Mode::Write ? out->size() : 0;
    if (tag.token >= 0) {
      Byte(static_cast<uint8_t>(tag.token | flags));
    } else {
      Literal(flags, name);
    }
    for (const WbxmlAttribute& attribute : attributes) Attribute(attribute);
    if (!attributes.empty()) Byte(kEnd);
    open.push_back({tagOffset, false, block});
    if (block) afterInline = false;
  }

  void Attribute(const WbxmlAttribute& attribute) {
    AttributeStart start = FindAttributeStart(attribute.name, attribute.value);
    if (start.token >= 0) {
      Byte(static_cast<uint8_t>(start.token));
    } else {
      Literal(0, attribute.name);
    }
    inAttribute = true;
    attributeIsUrl = IsHrefAttribute(attribute.name);
    attributeDefault = attributeIsUrl ? WmlConversion::Escape : WmlConversion::NoEscape;
    attributeValue.assign(attribute.value.substr(0, start.valuePrefix));
    Written(attribute.value.substr(start.valuePrefix));
    CloseSegment();
    inAttribute = false;
    if (mode == Mode::Collect) collector->AddString(attributeValue, cutAnywhere);
  }

  void End() {
    if (open.empty()) {
      Fail("an end of an element that was not started");
      return;
    }
    OpenElement element = open.back();
    if (element.block) pendingSpace = false;
    CloseSegment();
    open.pop_back();
    if (element.content) Byte(kEnd);
    afterInline = !element.block;
  }
};

WbxmlEncoder::WbxmlEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
WbxmlEncoder::WbxmlEncoder(WbxmlEncoder&&) noexcept = default;
WbxmlEncoder& WbxmlEncoder::operator=(WbxmlEncoder&&) noexcept = default;
WbxmlEncoder::~WbxmlEncoder() = default;

WbxmlEncoder WbxmlEncoder::Counter(Encoding charset, const WbxmlStringTable* table) {
  auto state = std::make_unique<State>(State::Mode::Count, charset);
  state->table = table;
  return WbxmlEncoder(std::move(state));
}

WbxmlEncoder WbxmlEncoder::Writer(Encoding charset, std::string& out, const WbxmlStringTable* table) {
  auto state = std::make_unique<State>(State::Mode::Write, charset);
  state->out = &out;
  state->outStart = out.size();
  state->table = table;
  return WbxmlEncoder(std::move(state));
}

WbxmlEncoder WbxmlEncoder::Collector(Encoding charset, WbxmlStringCollector& collector) {
  auto state = std::make_unique<State>(State::Mode::Collect, charset);
  state->collector = &collector;
  return WbxmlEncoder(std::move(state));
}

void WbxmlEncoder::Header(uint32_t publicId) {
  State& s = *state_;
  s.Byte(kVersion11);
  s.MbUint(publicId);
  s.MbUint(EncodingMibEnum(s.latin1 ? Encoding::Iso8859_1 : s.charset));
  std::string_view table = s.table ? s.table->bytes() : std::string_view();
  s.MbUint(table.size());
  s.Bytes(table);
}

void WbxmlEncoder::StartElement(std::string_view name, std::span<const WbxmlAttribute> attributes) {
  state_->Start(name, attributes);
}

void WbxmlEncoder::Text(std::string_view text) {
  state_->Written(text);
}

void WbxmlEncoder::CharacterData(std::string_view text) {
  State& s = *state_;
  if (text.empty()) return;
  s.BeginVisible();
  // XML reads CR LF and a lone CR as LF.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (s.latin1 && c >= 0x80 && c <= 0x9F) {
      s.Character(Windows1252Character(c));
    } else if (c != '\r') {
      s.segment.push_back(text[i]);
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      s.segment.push_back('\n');
    }
  }
}

void WbxmlEncoder::EndElement() {
  state_->End();
}

void WbxmlEncoder::Finish() {
  State& s = *state_;
  s.pendingSpace = false;
  s.CloseSegment();
  while (!s.open.empty()) s.End();
}

size_t WbxmlEncoder::Size() const {
  return state_->Size();
}

const std::string& WbxmlEncoder::Error() const {
  return state_->error;
}

}  // namespace cardloom
