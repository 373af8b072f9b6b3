// Character encodings: which one a page is written in, what to call it, and
// turning text from one into another.
//
// Every function here is a pure function of its arguments (bytes, and a
// charset label where one is given) and safe to call from many threads.
// (The converters' modules that glibc loads stay loaded once used.)
//
// Labels are read after the WHATWG Encoding Standard's label table, as
// browsers read them, with one difference: a label of ISO-8859-1 (latin1,
// l1, cp819 ...) or of ASCII (us-ascii, ascii ...) names ISO-8859-1, and
// one of ISO-8859-9 names ISO-8859-9, where browsers fold them into
// windows-1252 and windows-1254. The bytes are decoded as the browsers do
// (ISO-8859-1 text is decoded as windows-1252, so that the curly quotes and
// dashes that such pages hold at 0x80-0x9F come out as the author saw
// them); what differs is only the name that a deck's XML declaration and
// its HTTP charset carry. That name must be one a WAP gateway decodes:
// Kannel's compiler (through libxml2) reads "iso-8859-1" and passes its
// bytes through, but cannot write "windows-1252" text back, reports an
// error and sends the phone UTF-8 bytes under a windows-1252 header. A
// label of windows-1252 itself still names windows-1252; for such text
// WidelyKnownEquivalent() gives ISO-8859-1 when none of its bytes lies in
// 0x80-0x9F.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cardloom {

// The encodings Cardloom reads and writes, one per canonical name.
enum class Encoding : uint8_t {
  Utf8,
  Utf16LE,
  Utf16BE,
  Ibm866,
  Iso8859_1,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_9,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
};

// The canonical name, lower case as browsers report it ("utf-8",
// "windows-1252", "shift_jis"): the name a deck's XML declaration and its
// HTTP charset parameter carry.
std::string_view EncodingName(Encoding encoding);

// The IANA MIBenum of the encoding (106 for UTF-8, 2252 for windows-1252),
// which WBXML documents carry in place of a name.
uint32_t EncodingMibEnum(Encoding encoding);

// True when every ASCII character is written as its own byte and no byte
// below 0x40, where XML's markup characters lie, occurs inside a multi-byte
// character, so that markup can be found byte by byte: every encoding here
// except UTF-16 and ISO-2022-JP. (The trail bytes of Shift_JIS, Big5 and
// GBK may be ASCII letters, never "<", "&", "$" or quotes.)
bool IsAsciiCompatible(Encoding encoding);

// True for the encodings of one byte per character.
bool IsSingleByte(Encoding encoding);

// The encoding a label names: ASCII letter case, surrounding spaces and
// surrounding quotes are ignored ("  UTF8 ", "\"Latin1\""). Unknown labels,
// and the labels of encodings that browsers refuse to decode (iso-2022-kr,
// hz-gb-2312, x-user-defined), give no value.
std::optional<Encoding> EncodingForLabel(std::string_view label);

// An encoding that reads `bytes` exactly as `encoding` does and that more
// gateways and phones know by name: ISO-8859-1 for windows-1252 text, and
// ISO-8859-9 for windows-1254 text, that holds no byte from 0x80 to 0x9F
// (the only bytes the two read differently); `encoding` otherwise.
Encoding WidelyKnownEquivalent(Encoding encoding, std::string_view bytes);

// Where DetectCharset found the encoding.
enum class CharsetSource : uint8_t {
  Caller,         // the label the caller gave (an HTTP charset, a user's choice)
  ByteOrderMark,  // a UTF-8 or UTF-16 byte-order mark
  MetaElement,    // <meta charset> or <meta http-equiv="Content-Type" content="...">
  Utf8Content,    // the bytes are valid UTF-8 and not all ASCII
  Default,        // none of these: windows-1252
};

// The outcome of DetectCharset.
struct CharsetDetection {
  Encoding encoding = Encoding::Windows1252;
  CharsetSource source = CharsetSource::Default;
  // The length of a byte-order mark for `encoding` at the start of the
  // bytes (3 for UTF-8, 2 for UTF-16), which is not text; 0 when none.
  size_t byteOrderMarkLength = 0;
};

// The first 1,024 bytes are searched for a meta element.
constexpr size_t kMetaPrescanBytes = 1024;

// Decides the encoding of a page from its bytes, in this order: the
// caller's `declaredLabel` when it names a known encoding; a byte-order
// mark; a charset in a meta element within the first kMetaPrescanBytes
// bytes (one that names UTF-16 is read as UTF-8, since the bytes in which
// it was found are ASCII); UTF-8 when the bytes are valid UTF-8 and hold a
// byte from 0x80 up; windows-1252 otherwise. An unknown label at any step
// is passed over. Cost: linear in the bytes, without allocation.
CharsetDetection DetectCharset(std::string_view bytes, std::string_view declaredLabel = {});

// Whether every byte is below 0x80.
bool IsAscii(std::string_view bytes);

// Whether the bytes are well-formed UTF-8: no overlong forms, no
// surrogates (U+D800-U+DFFF), nothing above U+10FFFF, no cut sequence.
bool IsValidUtf8(std::string_view bytes);

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
size_t ValidUtf8Prefix(std::string_view bytes);

// Appends the UTF-8 form of `c` (a Unicode scalar value; a surrogate or a
// value above U+10FFFF appends U+FFFD).
void AppendUtf8(std::string& out, char32_t c);

// U+FFFD, which replaces bytes that decode to no character.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// What a transcoding did besides its plain work.
struct TranscodeResult {
  // False only when the system's iconv has no converter for the encoding;
  // nothing was appended then.
  bool ok = true;
  // Input sequences that were not valid in the source encoding; each
  // became one U+FFFD (or its numeric reference when the target cannot
  // hold U+FFFD), and the text after it was transcoded as usual.
  size_t invalidSequences = 0;
  // Characters the target encoding cannot hold, written as "&#N;".
  size_t numericReferences = 0;
};

// Appends `bytes`, written in `from`, to `out` as UTF-8 (a byte-order mark
// is text here: skip CharsetDetection::byteOrderMarkLength bytes first).
// Each invalid sequence becomes U+FFFD: a byte for the single- and
// multi-byte encodings, a code unit of two bytes for UTF-16, the maximal
// invalid prefix for UTF-8; an incomplete character at the end becomes one
// U+FFFD. A byte from 0x80 to 0x9F that a Windows code page leaves
// undefined is the C1 control of the same number, as in browsers. Work is
// done through the system's iconv into a buffer of a few kilobytes at a
// time, with long ASCII runs of single-byte text copied directly.
TranscodeResult AppendAsUtf8(std::string_view bytes, Encoding from, std::string& out);

// Appends UTF-8 `utf8` to `out` in the encoding `to`. A character that `to`
// cannot hold is written as a decimal numeric character reference "&#N;"
// (in `to`'s own bytes, after returning a stateful encoding to ASCII), so
// the result is meant for XML text and attribute values. Invalid UTF-8
// becomes U+FFFD, as in AppendAsUtf8.
TranscodeResult AppendFromUtf8(std::string_view utf8, Encoding to, std::string& out);

// Writes single characters in one encoding, for text that is built a
// character at a time (a reference resolved into the deck's charset). One
// converter is opened on first need and kept; not for sharing between
// threads. ISO-2022-JP, whose characters depend on a shift state, holds
// only ASCII here.
class CharacterEncoder {
 public:
  explicit CharacterEncoder(Encoding to);
  ~CharacterEncoder();
  CharacterEncoder(CharacterEncoder&& other) noexcept;
  CharacterEncoder& operator=(CharacterEncoder&& other) noexcept;
  CharacterEncoder(const CharacterEncoder&) = delete;
  CharacterEncoder& operator=(const CharacterEncoder&) = delete;

  // Appends `c` in the encoding and returns true, or returns false and
  // appends nothing when the encoding cannot hold `c`.
  bool Append(char32_t c, std::string& out);

  Encoding encoding() const { return to_; }

 private:
  Encoding to_;
  void* converter_ = nullptr;  // iconv_t from UTF-32 once opened
  bool failed_ = false;        // the converter could not be opened
};

}  // namespace cardloom
