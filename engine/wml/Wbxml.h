// WBXML 1.1 for WML 1.1 decks: the compiled form that a WAP gateway sends to
// a phone, and whose size a phone's deck limit counts.
//
// Two ways in:
//   - EncodeWmlDeck() takes the text of a deck and gives its WBXML (or only
//     its size), with a clear error for text that is not well-formed XML.
//   - WbxmlEncoder takes a deck as events (start element with attributes,
//     text, end element) and writes the bytes, or only counts them, so that
//     the size of a card or of a run of nodes costs a walk over them.
//
// What the encoder writes:
//   - WML 1.1's tokens for elements, attribute names with the starts of
//     their values, and the attribute-value tokens ("http://", ".com/",
//     "accept"); other element and attribute names as LITERAL names.
//   - Text as inline strings in the deck's charset (given as its IANA
//     MIBenum in the header). References (&amp; &nbsp; &#233; &#x2014;)
//     are resolved; a character the charset cannot hold is an ENTITY token.
//     Text in windows-1252 (or in ISO-8859-1, which is read the same way)
//     is written as ISO-8859-1, the charset every phone knows: the bytes
//     0x80-0x9F, where the two differ, become ENTITY tokens of the
//     characters windows-1252 gives them (0x93 is U+201C).
//   - WML variables $(name), $(name:e|escape), $(name:u|unesc),
//     $(name:n|noesc) and $name as EXT_T_0 (escape), EXT_T_1 (unesc) or
//     EXT_T_2 (noesc) with the name in the string table, as Kannel's
//     compiler writes them, or EXT_I_0/1/2 with the name inline when there
//     is no table; a variable without a conversion is escaped in the
//     attributes of type %HREF (href, src, onenterforward, onenterbackward,
//     onpick, ontimer) and not escaped elsewhere. "$$" is one "$".
//     References are resolved before variables are read, so "&#36;" is a
//     "$" like any other.
//   - White space in text as a WML browser shows it: runs of spaces, tabs
//     and line ends become one space, and a space at the edge of a block
//     (p, br, card, td, option ...) is dropped, while one between inline
//     content (text, a, b, img, input ...) stays. Attribute values keep
//     their spaces (tabs and line ends become spaces, as XML reads them);
//     CDATA sections are kept as they are.
//   - Comments and processing instructions are dropped.
//
// The string table. A deck's text repeats itself (link texts, words of an
// index), and Kannel's WML compiler, which most WAP gateways ran, puts such
// strings into the string table, so a deck compiled without one comes out
// 10-30% larger than the gateway's. What counts for a phone is the size the
// gateway produces, so the table holds what that compiler would put there,
// chosen in linear time: every string of text and every attribute value
// that occurs twice or more (without spaces and punctuation at its ends,
// five bytes or more), then every space-separated word of five bytes or
// more that occurs twice or more in the other strings, in the order first
// met; then variable names and the names that need a LITERAL. A string of
// text refers to the table for its whole, or else for the first use of
// each table word in it. Over real decks the sizes agree with Kannel's
// compiler within a few percent (mostly a little above it: this encoder
// keeps the spaces between a link and the text around it, which Kannel
// drops). A table smaller by a further 10-15% is possible, but a size
// budget judged by the gateway's compiler would then be overrun.
//
// The table needs two passes: the first collects the strings the deck
// would write (a collecting encoder), the second writes or counts with the
// table. The size of a part therefore depends on the whole part. An
// encoder without a table counts a size that is additive (the size of a
// run of nodes is the sum of its nodes' sizes) and cheap; over real decks
// it is a median 7% above the size with a table, up to 64% for an index
// page, and up to 5% below it for a deck with few repeated strings (the
// table holds every repeated string, whether it pays for itself or not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Charset.h"

namespace cardloom {

// One attribute of an element, its value as written in the deck's text
// (references and variables not yet resolved, no quotes).
struct WbxmlAttribute {
  std::string_view name;
  std::string_view value;
};

// Counts the strings of a deck that its string table may hold, the
// variable names it refers to and the names that need a LITERAL. Filled by
// a collecting WbxmlEncoder, read by WbxmlStringTable.
class WbxmlStringCollector {
 public:
  WbxmlStringCollector();
  ~WbxmlStringCollector();
  WbxmlStringCollector(const WbxmlStringCollector&) = delete;
  WbxmlStringCollector& operator=(const WbxmlStringCollector&) = delete;

  // Counts a string of text or a whole attribute value (resolved, in the
  // deck's charset, white space as written in the WBXML). When `trimEnds`
  // is true, bytes other than ASCII letters and digits are taken off both
  // ends first (for charsets where that cannot cut a character).
  void AddString(std::string_view text, bool trimEnds);
  // Counts one reference to a variable.
  void AddVariable(std::string_view name);
  // Records an element or attribute name that has no token.
  void AddLiteral(std::string_view name);

 private:
  friend class WbxmlStringTable;
  struct Counts {
    uint32_t strings = 0;  // uses as a string or attribute value
    bool variable = false;
    bool literal = false;
    uint32_t order = 0;  // when first met
  };
  Counts& Entry(std::string_view text);

  // Each distinct string is stored once, in blocks that never move: short
  // ones in shared chunks, of which chunk_ is being filled.
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunk_ = nullptr;
  size_t chunkUsed_ = 0;
  std::unordered_map<std::string_view, Counts> counts_;
};

// The string table of one deck: its bytes and where each string starts.
class WbxmlStringTable {
 public:
  WbxmlStringTable() = default;
  // The strings and words that occur twice or more (when `shareStrings`),
  // then the variable names and LITERAL names, as described above.
  explicit WbxmlStringTable(const WbxmlStringCollector& collector, bool shareStrings = true);

  // A string's place in the table: its offset, and its index among the
  // table's strings (0, 1, ...), or offset -1 when it is not there.
  struct Entry {
    int64_t offset = -1;
    uint32_t index = 0;
  };
  Entry Find(std::string_view text) const;
  // The number of strings in the table.
  size_t count() const { return entries_.size(); }
  // The table as written after the header: the strings, each closed by a 0.
  std::string_view bytes() const { return {storage_.get(), size_}; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<char[]> storage_;
  size_t size_ = 0;
  std::unordered_map<std::string_view, Entry> entries_;  // keys point into storage_
};

// Writes, counts or collects the WBXML of a deck given as events. The
// deck's text must be in `charset`, which must be ASCII-compatible (UTF-16
// and ISO-2022-JP text is turned into UTF-8 first; EncodeWmlDeck does so).
//
// Events: StartElement/EndElement in pairs, Text and CharacterData
// between them, then Finish. An error in the events (an undefined entity,
// a "$" that begins no variable, a character XML does not allow) is kept
// as the first error and the rest is still encoded, the offending bytes
// as plain text. Not for sharing between threads; any number of encoders
// may run at once.
class WbxmlEncoder {
 public:
  // An encoder that only counts the bytes it would write.
  static WbxmlEncoder Counter(Encoding charset, const WbxmlStringTable* table = nullptr);
  // An encoder that appends the bytes to `out`.
  static WbxmlEncoder Writer(Encoding charset, std::string& out, const WbxmlStringTable* table = nullptr);
  // An encoder that writes nothing and gives `collector` the strings that
  // a table could hold.
  static WbxmlEncoder Collector(Encoding charset, WbxmlStringCollector& collector);

  WbxmlEncoder(WbxmlEncoder&&) noexcept;
  WbxmlEncoder& operator=(WbxmlEncoder&&) noexcept;
  ~WbxmlEncoder();

  // The header: version 1.1, the public identifier (0x04 for WML 1.1),
  // the charset's MIBenum and the string table (the encoder's own, if any).
  void Header(uint32_t publicId = 0x04);
  // An element and its attributes; names are case-sensitive, as in XML.
  void StartElement(std::string_view name, std::span<const WbxmlAttribute> attributes = {});
  // Text as written in the deck: references and variables unresolved.
  void Text(std::string_view text);
  // The content of a CDATA section: taken as it is, no references, no
  // variables, white space kept.
  void CharacterData(std::string_view text);
  void EndElement();
  // Ends the events; closes elements left open.
  void Finish();

  // The bytes written (or counted) so far, including a string that is
  // still open; a space that may yet be dropped is not counted.
  size_t Size() const;
  // The first error in the events, empty when there was none.
  const std::string& Error() const;

 private:
  struct State;
  explicit WbxmlEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// How EncodeWmlDeck works.
struct WbxmlOptions {
  // The deck's charset label (an HTTP charset parameter). Empty: the XML
  // declaration's encoding, else UTF-8.
  std::string_view charset;
  // Build a string table (two passes over the text).
  bool stringTable = true;
  // Count the bytes without keeping them.
  bool sizeOnly = false;
};

// The outcome of EncodeWmlDeck.
struct WbxmlResult {
  // The WBXML; empty on error or with sizeOnly.
  std::string bytes;
  // The size of the WBXML (bytes.size() unless sizeOnly).
  size_t size = 0;
  // The charset the deck's text was read in (UTF-16 and ISO-2022-JP decks
  // are encoded as UTF-8, so this is UTF-8 for them; windows-1252 decks are
  // written as ISO-8859-1).
  Encoding charset = Encoding::Utf8;
  // Empty on success; else what is wrong and where (byte offset, and line
  // and column counted from 1).
  std::string error;
  size_t errorOffset = 0;
  size_t errorLine = 0;
  size_t errorColumn = 0;

  explicit operator bool() const { return error.empty(); }
};

// Encodes the text of a WML deck: an optional XML declaration, DOCTYPE
// (its public identifier picks WML 1.1, 1.2 or 1.3's number; the tokens
// are WML 1.1's, which the later versions keep), comments, processing
// instructions and one root element. Text that is not well-formed XML, an
// entity other than XML's five and WML's nbsp and shy, a numeric
// reference to a character XML does not allow, a "$" that begins no
// variable, bytes that are not UTF-8 in a UTF-8 deck, or an unknown
// charset give an error and no bytes. Cost: linear in the text, however
// deep the elements nest.
WbxmlResult EncodeWmlDeck(std::string_view deck, const WbxmlOptions& options = {});

}  // namespace cardloom
