#include "Charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace cardloom {
namespace {

// What the code needs to know of each encoding. Decoding uses the broadest
// converter that browsers use for the name (windows-31j for shift_jis,
// GB18030 for gbk); encoding uses the converter of the name itself, so that
// any decoder of the charset a deck names reads every byte written.
struct EncodingInfo {
  Encoding encoding;
  std::string_view name;
  uint32_t mibEnum;
  const char* decoder;  // iconv name to read from
  const char* encoder;  // iconv name to write to
  bool singleByte;
  bool asciiCompatible;
};

constexpr EncodingInfo kEncodings[] = {
    {Encoding::Utf8, "utf-8", 106, "UTF-8", "UTF-8", false, true},
    {Encoding::Utf16LE, "utf-16le", 1014, "UTF-16LE", "UTF-16LE", false, false},
    {Encoding::Utf16BE, "utf-16be", 1013, "UTF-16BE", "UTF-16BE", false, false},
    {Encoding::Ibm866, "ibm866", 2086, "IBM866", "IBM866", true, true},
    {Encoding::Iso8859_1, "iso-8859-1", 4, "WINDOWS-1252", "ISO-8859-1", true, true},
    {Encoding::Iso8859_2, "iso-8859-2", 5, "ISO-8859-2", "ISO-8859-2", true, true},
    {Encoding::Iso8859_3, "iso-8859-3", 6, "ISO-8859-3", "ISO-8859-3", true, true},
    {Encoding::Iso8859_4, "iso-8859-4", 7, "ISO-8859-4", "ISO-8859-4", true, true},
    {Encoding::Iso8859_5, "iso-8859-5", 8, "ISO-8859-5", "ISO-8859-5", true, true},
    {Encoding::Iso8859_6, "iso-8859-6", 9, "ISO-8859-6", "ISO-8859-6", true, true},
    {Encoding::Iso8859_7, "iso-8859-7", 10, "ISO-8859-7", "ISO-8859-7", true, true},
    {Encoding::Iso8859_8, "iso-8859-8", 11, "ISO-8859-8", "ISO-8859-8", true, true},
    {Encoding::Iso8859_9, "iso-8859-9", 12, "WINDOWS-1254", "ISO-8859-9", true, true},
    {Encoding::Iso8859_10, "iso-8859-10", 13, "ISO-8859-10", "ISO-8859-10", true, true},
    {Encoding::Iso8859_13, "iso-8859-13", 109, "ISO-8859-13", "ISO-8859-13", true, true},
    {Encoding::Iso8859_14, "iso-8859-14", 110, "ISO-8859-14", "ISO-8859-14", true, true},
    {Encoding::Iso8859_15, "iso-8859-15", 111, "ISO-8859-15", "ISO-8859-15", true, true},
    {Encoding::Iso8859_16, "iso-8859-16", 112, "ISO-8859-16", "ISO-8859-16", true, true},
    {Encoding::Koi8R, "koi8-r", 2084, "KOI8-R", "KOI8-R", true, true},
    {Encoding::Koi8U, "koi8-u", 2088, "KOI8-U", "KOI8-U", true, true},
    {Encoding::Macintosh, "macintosh", 2027, "MACINTOSH", "MACINTOSH", true, true},
    {Encoding::Windows874, "windows-874", 2109, "WINDOWS-874", "WINDOWS-874", true, true},
    {Encoding::Windows1250, "windows-1250", 2250, "WINDOWS-1250", "WINDOWS-1250", true, true},
    {Encoding::Windows1251, "windows-1251", 2251, "WINDOWS-1251", "WINDOWS-1251", true, true},
    {Encoding::Windows1252, "windows-1252", 2252, "WINDOWS-1252", "WINDOWS-1252", true, true},
    {Encoding::Windows1253, "windows-1253", 2253, "WINDOWS-1253", "WINDOWS-1253", true, true},
    {Encoding::Windows1254, "windows-1254", 2254, "WINDOWS-1254", "WINDOWS-1254", true, true},
    {Encoding::Windows1255, "windows-1255", 2255, "WINDOWS-1255", "WINDOWS-1255", true, true},
    {Encoding::Windows1256, "windows-1256", 2256, "WINDOWS-1256", "WINDOWS-1256", true, true},
    {Encoding::Windows1257, "windows-1257", 2257, "WINDOWS-1257", "WINDOWS-1257", true, true},
    {Encoding::Windows1258, "windows-1258", 2258, "WINDOWS-1258", "WINDOWS-1258", true, true},
    {Encoding::Gbk, "gbk", 113, "GB18030", "GBK", false, true},
    {Encoding::Gb18030, "gb18030", 114, "GB18030", "GB18030", false, true},
    {Encoding::Big5, "big5", 2026, "BIG5-HKSCS", "BIG5", false, true},
    {Encoding::EucJp, "euc-jp", 18, "EUC-JP", "EUC-JP", false, true},
    {Encoding::Iso2022Jp, "iso-2022-jp", 39, "ISO-2022-JP", "ISO-2022-JP", false, false},
    {Encoding::ShiftJis, "shift_jis", 17, "CP932", "SHIFT_JIS", false, true},
    {Encoding::EucKr, "euc-kr", 38, "CP949", "EUC-KR", false, true},
};

constexpr bool EncodingTableInEnumOrder() {
  for (size_t i = 0; i < std::size(kEncodings); ++i) {
    if (static_cast<size_t>(kEncodings[i].encoding) != i) return false;
  }
  return true;
}
static_assert(EncodingTableInEnumOrder(), "kEncodings must follow the order of enum Encoding");

const EncodingInfo& Info(Encoding encoding) {
  return kEncodings[static_cast<size_t>(encoding)];
}

struct Label {
  std::string_view label;
  Encoding encoding;
};

// The WHATWG Encoding Standard's labels, plus the Windows code page names
// of the East Asian encodings, in byte order for a binary search.
constexpr Label kLabels[] = {
    {"866", Encoding::Ibm866},
    {"ansi_x3.4-1968", Encoding::Iso8859_1},
    {"arabic", Encoding::Iso8859_6},
    {"ascii", Encoding::Iso8859_1},
    {"asmo-708", Encoding::Iso8859_6},
    {"big5", Encoding::Big5},
    {"big5-hkscs", Encoding::Big5},
    {"chinese", Encoding::Gbk},
    {"cn-big5", Encoding::Big5},
    {"cp1250", Encoding::Windows1250},
    {"cp1251", Encoding::Windows1251},
    {"cp1252", Encoding::Windows1252},
    {"cp1253", Encoding::Windows1253},
    {"cp1254", Encoding::Windows1254},
    {"cp1255", Encoding::Windows1255},
    {"cp1256", Encoding::Windows1256},
    {"cp1257", Encoding::Windows1257},
    {"cp1258", Encoding::Windows1258},
    {"cp819", Encoding::Iso8859_1},
    {"cp866", Encoding::Ibm866},
    {"cp932", Encoding::ShiftJis},
    {"cp936", Encoding::Gbk},
    {"cp949", Encoding::EucKr},
    {"csbig5", Encoding::Big5},
    {"cseuckr", Encoding::EucKr},
    {"cseucpkdfmtjapanese", Encoding::EucJp},
    {"csgb2312", Encoding::Gbk},
    {"csibm866", Encoding::Ibm866},
    {"csiso2022jp", Encoding::Iso2022Jp},
    {"csiso58gb231280", Encoding::Gbk},
    {"csiso88596e", Encoding::Iso8859_6},
    {"csiso88596i", Encoding::Iso8859_6},
    {"csiso88598e", Encoding::Iso8859_8},
    {"csiso88598i", Encoding::Iso8859_8},
    {"csisolatin1", Encoding::Iso8859_1},
    {"csisolatin2", Encoding::Iso8859_2},
    {"csisolatin3", Encoding::Iso8859_3},
    {"csisolatin4", Encoding::Iso8859_4},
    {"csisolatin5", Encoding::Iso8859_9},
    {"csisolatin6", Encoding::Iso8859_10},
    {"csisolatin9", Encoding::Iso8859_15},
    {"csisolatinarabic", Encoding::Iso8859_6},
    {"csisolatincyrillic", Encoding::Iso8859_5},
    {"csisolatingreek", Encoding::Iso8859_7},
    {"csisolatinhebrew", Encoding::Iso8859_8},
    {"cskoi8r", Encoding::Koi8R},
    {"csksc56011987", Encoding::EucKr},
    {"csmacintosh", Encoding::Macintosh},
    {"csshiftjis", Encoding::ShiftJis},
    {"csunicode", Encoding::Utf16LE},
    {"cyrillic", Encoding::Iso8859_5},
    {"dos-874", Encoding::Windows874},
    {"ecma-114", Encoding::Iso8859_6},
    {"ecma-118", Encoding::Iso8859_7},
    {"elot_928", Encoding::Iso8859_7},
    {"euc-jp", Encoding::EucJp},
    {"euc-kr", Encoding::EucKr},
    {"gb18030", Encoding::Gb18030},
    {"gb2312", Encoding::Gbk},
    {"gb_2312", Encoding::Gbk},
    {"gb_2312-80", Encoding::Gbk},
    {"gbk", Encoding::Gbk},
    {"greek", Encoding::Iso8859_7},
    {"greek8", Encoding::Iso8859_7},
    {"hebrew", Encoding::Iso8859_8},
    {"ibm819", Encoding::Iso8859_1},
    {"ibm866", Encoding::Ibm866},
    {"iso-10646-ucs-2", Encoding::Utf16LE},
    {"iso-2022-jp", Encoding::Iso2022Jp},
    {"iso-8859-1", Encoding::Iso8859_1},
    {"iso-8859-10", Encoding::Iso8859_10},
    {"iso-8859-11", Encoding::Windows874},
    {"iso-8859-13", Encoding::Iso8859_13},
    {"iso-8859-14", Encoding::Iso8859_14},
    {"iso-8859-15", Encoding::Iso8859_15},
    {"iso-8859-16", Encoding::Iso8859_16},
    {"iso-8859-2", Encoding::Iso8859_2},
    {"iso-8859-3", Encoding::Iso8859_3},
    {"iso-8859-4", Encoding::Iso8859_4},
    {"iso-8859-5", Encoding::Iso8859_5},
    {"iso-8859-6", Encoding::Iso8859_6},
    {"iso-8859-6-e", Encoding::Iso8859_6},
    {"iso-8859-6-i", Encoding::Iso8859_6},
    {"iso-8859-7", Encoding::Iso8859_7},
    {"iso-8859-8", Encoding::Iso8859_8},
    {"iso-8859-8-e", Encoding::Iso8859_8},
    {"iso-8859-8-i", Encoding::Iso8859_8},
    {"iso-8859-9", Encoding::Iso8859_9},
    {"iso-ir-100", Encoding::Iso8859_1},
    {"iso-ir-101", Encoding::Iso8859_2},
    {"iso-ir-109", Encoding::Iso8859_3},
    {"iso-ir-110", Encoding::Iso8859_4},
    {"iso-ir-126", Encoding::Iso8859_7},
    {"iso-ir-127", Encoding::Iso8859_6},
    {"iso-ir-138", Encoding::Iso8859_8},
    {"iso-ir-144", Encoding::Iso8859_5},
    {"iso-ir-148", Encoding::Iso8859_9},
    {"iso-ir-149", Encoding::EucKr},
    {"iso-ir-157", Encoding::Iso8859_10},
    {"iso-ir-58", Encoding::Gbk},
    {"iso8859-1", Encoding::Iso8859_1},
    {"iso8859-10", Encoding::Iso8859_10},
    {"iso8859-11", Encoding::Windows874},
    {"iso8859-13", Encoding::Iso8859_13},
    {"iso8859-14", Encoding::Iso8859_14},
    {"iso8859-15", Encoding::Iso8859_15},
    {"iso8859-2", Encoding::Iso8859_2},
    {"iso8859-3", Encoding::Iso8859_3},
    {"iso8859-4", Encoding::Iso8859_4},
    {"iso8859-5", Encoding::Iso8859_5},
    {"iso8859-6", Encoding::Iso8859_6},
    {"iso8859-7", Encoding::Iso8859_7},
    {"iso8859-8", Encoding::Iso8859_8},
    {"iso8859-9", Encoding::Iso8859_9},
    {"iso88591", Encoding::Iso8859_1},
    {"iso885910", Encoding::Iso8859_10},
    {"iso885911", Encoding::Windows874},
    {"iso885913", Encoding::Iso8859_13},
    {"iso885914", Encoding::Iso8859_14},
    {"iso885915", Encoding::Iso8859_15},
    {"iso88592", Encoding::Iso8859_2},
    {"iso88593", Encoding::Iso8859_3},
    {"iso88594", Encoding::Iso8859_4},
    {"iso88595", Encoding::Iso8859_5},
    {"iso88596", Encoding::Iso8859_6},
    {"iso88597", Encoding::Iso8859_7},
    {"iso88598", Encoding::Iso8859_8},
    {"iso88599", Encoding::Iso8859_9},
    {"iso_8859-1", Encoding::Iso8859_1},
    {"iso_8859-15", Encoding::Iso8859_15},
    {"iso_8859-1:1987", Encoding::Iso8859_1},
    {"iso_8859-2", Encoding::Iso8859_2},
    {"iso_8859-2:1987", Encoding::Iso8859_2},
    {"iso_8859-3", Encoding::Iso8859_3},
    {"iso_8859-3:1988", Encoding::Iso8859_3},
    {"iso_8859-4", Encoding::Iso8859_4},
    {"iso_8859-4:1988", Encoding::Iso8859_4},
    {"iso_8859-5", Encoding::Iso8859_5},
    {"iso_8859-5:1988", Encoding::Iso8859_5},
    {"iso_8859-6", Encoding::Iso8859_6},
    {"iso_8859-6:1987", Encoding::Iso8859_6},
    {"iso_8859-7", Encoding::Iso8859_7},
    {"iso_8859-7:1987", Encoding::Iso8859_7},
    {"iso_8859-8", Encoding::Iso8859_8},
    {"iso_8859-8:1988", Encoding::Iso8859_8},
    {"iso_8859-9", Encoding::Iso8859_9},
    {"iso_8859-9:1989", Encoding::Iso8859_9},
    {"koi", Encoding::Koi8R},
    {"koi8", Encoding::Koi8R},
    {"koi8-r", Encoding::Koi8R},
    {"koi8-ru", Encoding::Koi8U},
    {"koi8-u", Encoding::Koi8U},
    {"koi8_r", Encoding::Koi8R},
    {"korean", Encoding::EucKr},
    {"ks_c_5601-1987", Encoding::EucKr},
    {"ks_c_5601-1989", Encoding::EucKr},
    {"ksc5601", Encoding::EucKr},
    {"ksc_5601", Encoding::EucKr},
    {"l1", Encoding::Iso8859_1},
    {"l2", Encoding::Iso8859_2},
    {"l3", Encoding::Iso8859_3},
    {"l4", Encoding::Iso8859_4},
    {"l5", Encoding::Iso8859_9},
    {"l6", Encoding::Iso8859_10},
    {"l9", Encoding::Iso8859_15},
    {"latin1", Encoding::Iso8859_1},
    {"latin2", Encoding::Iso8859_2},
    {"latin3", Encoding::Iso8859_3},
    {"latin4", Encoding::Iso8859_4},
    {"latin5", Encoding::Iso8859_9},
    {"latin6", Encoding::Iso8859_10},
    {"logical", Encoding::Iso8859_8},
    {"mac", Encoding::Macintosh},
    {"macintosh", Encoding::Macintosh},
    {"ms932", Encoding::ShiftJis},
    {"ms936", Encoding::Gbk},
    {"ms_kanji", Encoding::ShiftJis},
    {"shift-jis", Encoding::ShiftJis},
    {"shift_jis", Encoding::ShiftJis},
    {"sjis", Encoding::ShiftJis},
    {"sun_eu_greek", Encoding::Iso8859_7},
    {"tis-620", Encoding::Windows874},
    {"ucs-2", Encoding::Utf16LE},
    {"unicode", Encoding::Utf16LE},
    {"unicode-1-1-utf-8", Encoding::Utf8},
    {"unicode11utf8", Encoding::Utf8},
    {"unicode20utf8", Encoding::Utf8},
    {"unicodefeff", Encoding::Utf16LE},
    {"unicodefffe", Encoding::Utf16BE},
    {"us-ascii", Encoding::Iso8859_1},
    {"utf-16", Encoding::Utf16LE},
    {"utf-16be", Encoding::Utf16BE},
    {"utf-16le", Encoding::Utf16LE},
    {"utf-8", Encoding::Utf8},
    {"utf8", Encoding::Utf8},
    {"visual", Encoding::Iso8859_8},
    {"windows-1250", Encoding::Windows1250},
    {"windows-1251", Encoding::Windows1251},
    {"windows-1252", Encoding::Windows1252},
    {"windows-1253", Encoding::Windows1253},
    {"windows-1254", Encoding::Windows1254},
    {"windows-1255", Encoding::Windows1255},
    {"windows-1256", Encoding::Windows1256},
    {"windows-1257", Encoding::Windows1257},
    {"windows-1258", Encoding::Windows1258},
    {"windows-31j", Encoding::ShiftJis},
    {"windows-874", Encoding::Windows874},
    {"windows-936", Encoding::Gbk},
    {"windows-949", Encoding::EucKr},
    {"x-cp1250", Encoding::Windows1250},
    {"x-cp1251", Encoding::Windows1251},
    {"x-cp1252", Encoding::Windows1252},
    {"x-cp1253", Encoding::Windows1253},
    {"x-cp1254", Encoding::Windows1254},
    {"x-cp1255", Encoding::Windows1255},
    {"x-cp1256", Encoding::Windows1256},
    {"x-cp1257", Encoding::Windows1257},
    {"x-cp1258", Encoding::Windows1258},
    {"x-euc-jp", Encoding::EucJp},
    {"x-gbk", Encoding::Gbk},
    {"x-mac-roman", Encoding::Macintosh},
    {"x-sjis", Encoding::ShiftJis},
    {"x-unicode20utf8", Encoding::Utf8},
    {"x-x-big5", Encoding::Big5},
};

static_assert(std::is_sorted(std::begin(kLabels), std::end(kLabels),
                             [](const Label& a, const Label& b) { return a.label < b.label; }),
              "kLabels must be in byte order");

constexpr size_t kLongestLabel = 20;

static_assert(std::all_of(std::begin(kLabels), std::end(kLabels),
                          [](const Label& entry) { return entry.label.size() <= kLongestLabel; }));

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

unsigned char ToLowerAscii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// ---------------------------------------------------------------- UTF-8

// One step of UTF-8 decoding at data[0..size): the code point and the bytes
// it spans when valid; otherwise the length of the maximal prefix of a
// valid sequence (at least 1), which is replaced as one unit.
struct Utf8Step {
  char32_t codePoint;
  size_t length;
  bool valid;
};

Utf8Step DecodeUtf8(const unsigned char* data, size_t size) {
  unsigned char lead = data[0];
  if (lead < 0x80) return {lead, 1, true};
  size_t need;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= size) return {0, i, false};
    unsigned char c = data[i];
    if (c < low || c > high) return {0, i, false};
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (c & 0x3F);
  }
  return {value, i, true};
}

// Bytes of `data` from `from` on that are below 0x80, read eight at a time.
size_t AsciiRunLength(const unsigned char* data, size_t size, size_t from) {
  size_t i = from;
  while (i + 8 <= size) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < size && data[i] < 0x80) ++i;
  return i - from;
}

// ASCII runs at least this long are copied as they are; shorter ones go
// through the converter with the bytes around them, since a call of iconv
// costs more than copying a few bytes saves.
constexpr size_t kCopiedAsciiRun = 16;

// Where the next run of kCopiedAsciiRun or more ASCII bytes starts at or
// after `from`; `size` when there is none.
size_t NextLongAsciiRun(const unsigned char* data, size_t size, size_t from) {
  size_t i = from;
  while (i < size) {
    if (data[i] >= 0x80) {
      ++i;
      continue;
    }
    size_t run = AsciiRunLength(data, size, i);
    if (run >= kCopiedAsciiRun) return i;
    i += run;
  }
  return size;
}

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// Appends the valid sequences of `text` and U+FFFD for each maximal invalid
// prefix.
size_t AppendCleanUtf8(std::string_view text, std::string& out) {
  auto data = reinterpret_cast<const unsigned char*>(text.data());
  size_t size = text.size();
  size_t invalid = 0;
  size_t copied = 0;  // text[copied, i) is valid and not yet appended
  size_t i = 0;
  while (i < size) {
    i += AsciiRunLength(data, size, i);
    if (i >= size) break;
    Utf8Step step = DecodeUtf8(data + i, size - i);
    if (step.valid) {
      i += step.length;
      continue;
    }
    out.append(text.data() + copied, i - copied);
    out.append(kReplacementUtf8, 3);
    ++invalid;
    i += step.length;
    copied = i;
  }
  out.append(text.data() + copied, size - copied);
  return invalid;
}

// ---------------------------------------------------------------- iconv

// The ways a converter is opened for an encoding.
enum class Direction { Decode, Encode, EncodeCharacters };

// glibc loads an encoding's module when a converter for it is opened and
// unloads it when the last one is closed. Loading and unloading on every
// call would cost time and, from many threads at once, run through locks
// of the dynamic loader that ThreadSanitizer cannot see. So one converter
// for each encoding and direction is opened when first needed and kept
// until the process ends, which keeps the module loaded. False when the
// system has no such converter.
bool KeepModuleLoaded(Encoding encoding, Direction direction, const char* to, const char* from) {
  constexpr size_t kCount = std::size(kEncodings);
  static std::once_flag once[3][kCount];
  static iconv_t kept[3][kCount];
  size_t d = static_cast<size_t>(direction), e = static_cast<size_t>(encoding);
  std::call_once(once[d][e], [&] { kept[d][e] = iconv_open(to, from); });
  return kept[d][e] != reinterpret_cast<iconv_t>(-1);
}

// An iconv conversion descriptor, closed when it goes out of scope.
class IconvConverter {
 public:
  IconvConverter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  ~IconvConverter() {
    if (valid()) iconv_close(handle_);
  }
  IconvConverter(const IconvConverter&) = delete;
  IconvConverter& operator=(const IconvConverter&) = delete;

  bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of `input` as it can, appending to `out`, and returns
  // the errno that stopped it (0 when all was converted). `input` is
  // advanced past what was converted. With an empty `input` it writes
  // what returns a stateful encoding to its initial state.
  int Convert(std::string_view& input, std::string& out) {
    char buffer[8192];
    for (;;) {
      char* in = const_cast<char*>(input.data());
      size_t inLeft = input.size();
      char* outPointer = buffer;
      size_t outLeft = sizeof buffer;
      size_t result = input.empty() ? iconv(handle_, nullptr, nullptr, &outPointer, &outLeft)
                                    : iconv(handle_, &in, &inLeft, &outPointer, &outLeft);
      int error = result == static_cast<size_t>(-1) ? errno : 0;
      out.append(buffer, static_cast<size_t>(outPointer - buffer));
      input.remove_prefix(input.size() - inLeft);
      if (error != E2BIG) return error;
    }
  }

  // Writes what the converter holds back: the shift back to the initial
  // state of a stateful encoding, or a character kept to see whether a
  // combining mark follows (glibc's windows-1255 and windows-1258).
  void Flush(std::string& out) {
    std::string_view none;
    Convert(none, out);
  }

  // Resets the shift state, writing nothing.
  void Reset() { iconv(handle_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t handle_;
};

// Appends `text` in the converter's encoding, after returning a stateful
// encoding to its initial state; false, with nothing appended past that
// return, when the encoding cannot hold the text.
bool AppendConverted(IconvConverter& converter, std::string_view text, std::string& out) {
  converter.Flush(out);
  size_t before = out.size();
  if (converter.Convert(text, out) != 0) {
    out.resize(before);
    converter.Reset();
    return false;
  }
  return true;
}

// "&#N;" in ASCII.
void AppendDecimalReference(char32_t c, std::string& out) {
  char reference[16];
  char* end = reference + sizeof reference;
  char* p = end;
  *--p = ';';
  do {
    *--p = static_cast<char>('0' + c % 10);
    c /= 10;
  } while (c);
  *--p = '#';
  *--p = '&';
  out.append(p, static_cast<size_t>(end - p));
}

// "&#N;" through the converter, so that UTF-16 gets its own bytes and a
// stateful encoding shifts back to ASCII first; every target holds them.
void AppendDecimalReference(IconvConverter& converter, char32_t c, std::string& out) {
  std::string reference;
  AppendDecimalReference(c, reference);
  AppendConverted(converter, reference, out);
}

}  // namespace

std::string_view EncodingName(Encoding encoding) {
  return Info(encoding).name;
}

uint32_t EncodingMibEnum(Encoding encoding) {
  return Info(encoding).mibEnum;
}

bool IsAsciiCompatible(Encoding encoding) {
  return Info(encoding).asciiCompatible;
}

bool IsSingleByte(Encoding encoding) {
  return Info(encoding).singleByte;
}

std::optional<Encoding> EncodingForLabel(std::string_view label) {
  while (!label.empty() && (IsAsciiSpace(label.front()) || label.front() == '"' || label.front() == '\'')) {
    label.remove_prefix(1);
  }
  while (!label.empty() && (IsAsciiSpace(label.back()) || label.back() == '"' || label.back() == '\'')) {
    label.remove_suffix(1);
  }
  if (label.empty() || label.size() > kLongestLabel) return std::nullopt;
  char lower[kLongestLabel];
  for (size_t i = 0; i < label.size(); ++i) {
    lower[i] = static_cast<char>(ToLowerAscii(static_cast<unsigned char>(label[i])));
  }
  std::string_view key(lower, label.size());
  auto found = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                                [](const Label& entry, std::string_view k) { return entry.label < k; });
  if (found == std::end(kLabels) || found->label != key) return std::nullopt;
  return found->encoding;
}

Encoding WidelyKnownEquivalent(Encoding encoding, std::string_view bytes) {
  if (encoding != Encoding::Windows1252 && encoding != Encoding::Windows1254) return encoding;
  for (unsigned char c : bytes) {
    if (c >= 0x80 && c <= 0x9F) return encoding;
  }
  return encoding == Encoding::Windows1252 ? Encoding::Iso8859_1 : Encoding::Iso8859_9;
}

// ---------------------------------------------------------------- detection

namespace {

// The meta prescan of a page's first bytes, after the HTML standard's
// algorithm: comments, other tags with their attributes (so that a quoted
// "<meta" inside a value is passed over) and declarations are skipped;
// each meta element's attributes are read for a charset.
class MetaPrescan {
 public:
  explicit MetaPrescan(std::string_view bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())),
        size_(std::min(bytes.size(), kMetaPrescanBytes)) {}

  std::optional<Encoding> Run() {
    while (pos_ < size_) {
      if (data_[pos_] != '<') {
        ++pos_;
      } else if (StartsWith("<!--")) {
        pos_ = Find("-->", pos_ + 2);
        pos_ = pos_ < size_ ? pos_ + 3 : size_;
      } else if (StartsWithTagName("<meta")) {
        pos_ += 5;
        if (auto encoding = ReadMeta()) return encoding;
      } else if (pos_ + 1 < size_ &&
                 (IsAsciiLetter(data_[pos_ + 1]) ||
                  (data_[pos_ + 1] == '/' && pos_ + 2 < size_ && IsAsciiLetter(data_[pos_ + 2])))) {
        SkipTag();
      } else if (pos_ + 1 < size_ &&
                 (data_[pos_ + 1] == '!' || data_[pos_ + 1] == '/' || data_[pos_ + 1] == '?')) {
        pos_ = Find(">", pos_ + 1);
        if (pos_ < size_) ++pos_;
      } else {
        ++pos_;
      }
    }
    return std::nullopt;
  }

 private:
  struct Attribute {
    std::string_view name;   // lower case
    std::string_view value;  // as written; quotes removed
    bool found = false;
  };

  static bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  bool StartsWith(std::string_view text) const {
    return size_ - pos_ >= text.size() && std::memcmp(data_ + pos_, text.data(), text.size()) == 0;
  }

  // "<meta" in any letter case followed by a space or "/".
  bool StartsWithTagName(std::string_view lowerTag) const {
    if (size_ - pos_ <= lowerTag.size()) return false;
    for (size_t i = 0; i < lowerTag.size(); ++i) {
      if (ToLowerAscii(data_[pos_ + i]) != static_cast<unsigned char>(lowerTag[i])) return false;
    }
    unsigned char after = data_[pos_ + lowerTag.size()];
    return IsAsciiSpace(after) || after == '/';
  }

  size_t Find(std::string_view text, size_t from) const {
    std::string_view haystack(reinterpret_cast<const char*>(data_), size_);
    size_t found = haystack.find(text, from);
    return found == std::string_view::npos ? size_ : found;
  }

  void SkipTag() {
    while (pos_ < size_ && !IsAsciiSpace(data_[pos_]) && data_[pos_] != '>') ++pos_;
    for (;;) {
      Attribute attribute = ReadAttribute();
      if (!attribute.found) break;
    }
    if (pos_ < size_) ++pos_;  // the ">"
  }

  // The next attribute of a tag, lower-casing its name into names_; stops
  // (found false) at ">" or at the end of the bytes.
  Attribute ReadAttribute() {
    Attribute attribute;
    while (pos_ < size_ && (IsAsciiSpace(data_[pos_]) || data_[pos_] == '/')) ++pos_;
    if (pos_ >= size_ || data_[pos_] == '>') return attribute;
    size_t nameStart = pos_;
    // A name runs to "=", a space, "/" or ">"; its first byte may be "=".
    do {
      ++pos_;
    } while (pos_ < size_ && data_[pos_] != '=' && !IsAsciiSpace(data_[pos_]) && data_[pos_] != '/' &&
             data_[pos_] != '>');
    attribute.name = std::string_view(reinterpret_cast<const char*>(data_ + nameStart), pos_ - nameStart);
    attribute.found = true;
    while (pos_ < size_ && IsAsciiSpace(data_[pos_])) ++pos_;
    if (pos_ >= size_ || data_[pos_] != '=') return attribute;
    ++pos_;
    while (pos_ < size_ && IsAsciiSpace(data_[pos_])) ++pos_;
    if (pos_ >= size_) return attribute;
    size_t valueStart = pos_;
    unsigned char quote = data_[pos_];
    if (quote == '"' || quote == '\'') {
      valueStart = ++pos_;
      while (pos_ < size_ && data_[pos_] != quote) ++pos_;
      attribute.value =
          std::string_view(reinterpret_cast<const char*>(data_ + valueStart), pos_ - valueStart);
      if (pos_ < size_) ++pos_;
      return attribute;
    }
    while (pos_ < size_ && !IsAsciiSpace(data_[pos_]) && data_[pos_] != '>') ++pos_;
    attribute.value = std::string_view(reinterpret_cast<const char*>(data_ + valueStart), pos_ - valueStart);
    return attribute;
  }

  static bool NameIs(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (ToLowerAscii(static_cast<unsigned char>(name[i])) != static_cast<unsigned char>(lower[i]))
        return false;
    }
    return true;
  }

  // The charset named in a Content-Type value ("text/html; charset=utf-8"):
  // the word "charset" in any case, spaces, "=", spaces, then a quoted
  // value or one that runs to a space or ";". Empty when there is none.
  static std::string_view CharsetOfContent(std::string_view content) {
    size_t from = 0;
    for (;;) {
      size_t at = std::string_view::npos;
      for (size_t i = from; i + 7 <= content.size(); ++i) {
        if (NameIs(content.substr(i, 7), "charset")) {
          at = i;
          break;
        }
      }
      if (at == std::string_view::npos) return {};
      size_t i = at + 7;
      while (i < content.size() && IsAsciiSpace(content[i])) ++i;
      if (i >= content.size() || content[i] != '=') {
        from = at + 7;
        continue;
      }
      ++i;
      while (i < content.size() && IsAsciiSpace(content[i])) ++i;
      if (i >= content.size()) return {};
      char quote = content[i];
      if (quote == '"' || quote == '\'') {
        size_t close = content.find(quote, i + 1);
        if (close == std::string_view::npos) return {};
        return content.substr(i + 1, close - i - 1);
      }
      size_t end = i;
      while (end < content.size() && !IsAsciiSpace(content[end]) && content[end] != ';') ++end;
      return content.substr(i, end - i);
    }
  }

  std::optional<Encoding> ReadMeta() {
    bool pragma = false;
    bool seenHttpEquiv = false, seenContent = false, seenCharset = false;
    std::string_view charset;
    std::string_view contentCharset;
    for (;;) {
      Attribute attribute = ReadAttribute();
      if (!attribute.found) break;
      // The first of attributes of the same name counts, as in a browser.
      if (NameIs(attribute.name, "http-equiv") && !seenHttpEquiv) {
        seenHttpEquiv = true;
        pragma = NameIs(attribute.value, "content-type");
      } else if (NameIs(attribute.name, "content") && !seenContent) {
        seenContent = true;
        contentCharset = CharsetOfContent(attribute.value);
      } else if (NameIs(attribute.name, "charset") && !seenCharset) {
        seenCharset = true;
        charset = attribute.value;
      }
    }
    // A meta element cut off by the end of the bytes names nothing: its
    // last value may be cut too ("iso-8859-15" read as "iso-8859-1").
    if (pos_ >= size_) return std::nullopt;
    ++pos_;  // the ">"
    std::optional<Encoding> encoding;
    if (seenCharset) {
      encoding = EncodingForLabel(charset);
    } else if (pragma && !contentCharset.empty()) {
      encoding = EncodingForLabel(contentCharset);
    }
    // Text in which a meta element could be read is not UTF-16.
    if (encoding == Encoding::Utf16LE || encoding == Encoding::Utf16BE) encoding = Encoding::Utf8;
    return encoding;
  }

  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The encoding whose byte-order mark begins `bytes`, with the mark's length.
std::optional<std::pair<Encoding, size_t>> ByteOrderMark(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::pair{Encoding::Utf8, size_t{3}};
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return std::pair{Encoding::Utf16LE, size_t{2}};
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return std::pair{Encoding::Utf16BE, size_t{2}};
  return std::nullopt;
}

bool IsUtf16(Encoding encoding) {
  return encoding == Encoding::Utf16LE || encoding == Encoding::Utf16BE;
}

}  // namespace

CharsetDetection DetectCharset(std::string_view bytes, std::string_view declaredLabel) {
  CharsetDetection detection;
  auto mark = ByteOrderMark(bytes);
  if (auto declared = EncodingForLabel(declaredLabel)) {
    detection.encoding = *declared;
    detection.source = CharsetSource::Caller;
    // "utf-16" leaves the byte order open; a mark then settles it.
    if (mark && IsUtf16(mark->first) && IsUtf16(*declared)) detection.encoding = mark->first;
    if (mark && mark->first == detection.encoding) detection.byteOrderMarkLength = mark->second;
    return detection;
  }
  if (mark) {
    detection.encoding = mark->first;
    detection.source = CharsetSource::ByteOrderMark;
    detection.byteOrderMarkLength = mark->second;
    return detection;
  }
  if (auto meta = MetaPrescan(bytes).Run()) {
    detection.encoding = *meta;
    detection.source = CharsetSource::MetaElement;
    return detection;
  }
  if (!IsAscii(bytes) && IsValidUtf8(bytes)) {
    detection.encoding = Encoding::Utf8;
    detection.source = CharsetSource::Utf8Content;
  }
  return detection;
}

bool IsAscii(std::string_view bytes) {
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  return AsciiRunLength(data, bytes.size(), 0) == bytes.size();
}

size_t ValidUtf8Prefix(std::string_view bytes) {
  auto data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t size = bytes.size();
  size_t i = 0;
  while (i < size) {
    i += AsciiRunLength(data, size, i);
    if (i >= size) break;
    Utf8Step step = DecodeUtf8(data + i, size - i);
    if (!step.valid) return i;
    i += step.length;
  }
  return size;
}

bool IsValidUtf8(std::string_view bytes) {
  return ValidUtf8Prefix(bytes) == bytes.size();
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      out.append(kReplacementUtf8, 3);
      return;
    }
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.append(kReplacementUtf8, 3);
  }
}

namespace {

// Copies the long ASCII runs of `text` to `out` when `copyAscii` is set,
// and hands each stretch between them (all of `text` otherwise) to
// convert(pos, end), which converts from `pos` on and returns where it
// stopped, past `pos`. The end of a stretch is found once, however many
// times the converter stops inside it.
template <class Convert>
void CopyAsciiConvertTheRest(std::string_view text, bool copyAscii, std::string& out, Convert convert) {
  auto data = reinterpret_cast<const unsigned char*>(text.data());
  size_t pos = 0;
  size_t stretchEnd = copyAscii ? 0 : text.size();
  while (pos < text.size()) {
    if (copyAscii && pos >= stretchEnd) {
      size_t ascii = AsciiRunLength(data, text.size(), pos);
      if (ascii >= kCopiedAsciiRun) {
        out.append(text.data() + pos, ascii);
        pos += ascii;
        continue;
      }
      stretchEnd = NextLongAsciiRun(data, text.size(), pos);
    }
    pos = convert(pos, stretchEnd);
  }
}

}  // namespace

TranscodeResult AppendAsUtf8(std::string_view bytes, Encoding from, std::string& out) {
  TranscodeResult result;
  if (from == Encoding::Utf8) {
    result.invalidSequences = AppendCleanUtf8(bytes, out);
    return result;
  }
  const EncodingInfo& info = Info(from);
  if (!(result.ok = KeepModuleLoaded(from, Direction::Decode, "UTF-8", info.decoder))) return result;
  IconvConverter converter("UTF-8", info.decoder);
  if (!(result.ok = converter.valid())) return result;
  const size_t unit = IsUtf16(from) ? 2 : 1;
  // A byte from 0x80 to 0x9F that a Windows code page leaves undefined is
  // read as the C1 control of the same number, as browsers read it.
  const bool c1Controls = std::string_view(info.decoder).substr(0, 8) == "WINDOWS-";
  // Long runs of ASCII in a single-byte encoding are their own UTF-8.
  CopyAsciiConvertTheRest(bytes, info.singleByte, out, [&](size_t pos, size_t end) {
    std::string_view piece = bytes.substr(pos, end - pos);
    int error = converter.Convert(piece, out);
    pos = end - piece.size();
    // What a single-byte converter holds back belongs before the next ASCII
    // run or replacement character. (A multi-byte one keeps its shift state
    // across an invalid byte.)
    if (info.singleByte) converter.Flush(out);
    if (error == 0) return pos;
    if (error != EILSEQ && error != EINVAL) return bytes.size();
    unsigned char byte = static_cast<unsigned char>(bytes[pos]);
    if (error == EILSEQ && c1Controls && byte >= 0x80 && byte <= 0x9F) {
      AppendUtf8(out, byte);
      return pos + 1;
    }
    out.append(kReplacementUtf8, 3);
    ++result.invalidSequences;
    // EINVAL: a character cut off by the end of the text.
    return error == EILSEQ ? pos + std::min(unit, bytes.size() - pos) : bytes.size();
  });
  converter.Flush(out);
  return result;
}

TranscodeResult AppendFromUtf8(std::string_view utf8, Encoding to, std::string& out) {
  TranscodeResult result;
  if (to == Encoding::Utf8) {
    result.invalidSequences = AppendCleanUtf8(utf8, out);
    return result;
  }
  const EncodingInfo& info = Info(to);
  if (!(result.ok = KeepModuleLoaded(to, Direction::Encode, info.encoder, "UTF-8"))) return result;
  IconvConverter converter(info.encoder, "UTF-8");
  if (!(result.ok = converter.valid())) return result;
  auto data = reinterpret_cast<const unsigned char*>(utf8.data());
  // A reference can be written as ASCII bytes straight away unless the
  // converter may hold something back (a shift state, or a character
  // waiting for a combining mark in glibc's windows-1255 and -1258).
  const bool directReferences =
      info.asciiCompatible && to != Encoding::Windows1255 && to != Encoding::Windows1258;
  // glibc converts a buffer of UTF-8 into its internal form before the
  // target's converter meets a character it lacks, and that work is lost
  // with the error: after an error the converter gets a short window of
  // text, which doubles with each window converted whole.
  constexpr size_t kShortestWindow = 64;
  size_t window = utf8.size();
  // ASCII stands for itself in every ASCII-compatible target, and in UTF-8
  // an ASCII byte is always a whole character.
  CopyAsciiConvertTheRest(utf8, info.asciiCompatible, out, [&](size_t pos, size_t end) {
    if (window < end - pos) {
      // Cut at a character's first byte.
      end = pos + window;
      while ((data[end] & 0xC0) == 0x80 && end > pos + 1) --end;
    }
    std::string_view piece = utf8.substr(pos, end - pos);
    int error = converter.Convert(piece, out);
    pos = end - piece.size();
    window = error ? kShortestWindow : std::min(window * 2, utf8.size());
    if (info.asciiCompatible) converter.Flush(out);
    if (error == 0) return pos;
    if (error != EILSEQ && error != EINVAL) return utf8.size();
    Utf8Step step = DecodeUtf8(data + pos, utf8.size() - pos);
    if (step.valid) {
      // A character the target cannot hold.
      if (directReferences) {
        AppendDecimalReference(step.codePoint, out);
      } else {
        AppendDecimalReference(converter, step.codePoint, out);
      }
      ++result.numericReferences;
    } else {
      if (!AppendConverted(converter, kReplacementUtf8, out)) {
        AppendDecimalReference(converter, kReplacementCharacter, out);
      }
      ++result.invalidSequences;
    }
    return pos + step.length;
  });
  // Back to the initial shift state at the end (ISO-2022-JP).
  converter.Flush(out);
  return result;
}

CharacterEncoder::CharacterEncoder(Encoding to) : to_(to) {}

CharacterEncoder::~CharacterEncoder() {
  if (converter_) iconv_close(static_cast<iconv_t>(converter_));
}

CharacterEncoder::CharacterEncoder(CharacterEncoder&& other) noexcept
    : to_(other.to_), converter_(other.converter_), failed_(other.failed_) {
  other.converter_ = nullptr;
}

CharacterEncoder& CharacterEncoder::operator=(CharacterEncoder&& other) noexcept {
  if (this != &other) {
    if (converter_) iconv_close(static_cast<iconv_t>(converter_));
    to_ = other.to_;
    converter_ = other.converter_;
    failed_ = other.failed_;
    other.converter_ = nullptr;
  }
  return *this;
}

bool CharacterEncoder::Append(char32_t c, std::string& out) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  if (to_ == Encoding::Utf8) {
    AppendUtf8(out, c);
    return true;
  }
  const EncodingInfo& info = Info(to_);
  if (c < 0x80 && info.asciiCompatible) {
    out.push_back(static_cast<char>(c));
    return true;
  }
  if (to_ == Encoding::Iso2022Jp) return false;
  if (!converter_ && !failed_) {
    iconv_t handle = KeepModuleLoaded(to_, Direction::EncodeCharacters, info.encoder, "UTF-32LE")
                         ? iconv_open(info.encoder, "UTF-32LE")
                         : reinterpret_cast<iconv_t>(-1);
    if (handle == reinterpret_cast<iconv_t>(-1)) {
      failed_ = true;
    } else {
      converter_ = handle;
    }
  }
  if (!converter_) return false;
  iconv_t handle = static_cast<iconv_t>(converter_);
  unsigned char in[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                         static_cast<unsigned char>(c >> 16), 0};
  char buffer[16];
  char* inPointer = reinterpret_cast<char*>(in);
  size_t inLeft = sizeof in;
  char* outPointer = buffer;
  size_t outLeft = sizeof buffer;
  size_t result = iconv(handle, &inPointer, &inLeft, &outPointer, &outLeft);
  if (result != static_cast<size_t>(-1)) {
    iconv(handle, nullptr, nullptr, &outPointer, &outLeft);
  }
  if (result == static_cast<size_t>(-1) || inLeft != 0) {
    iconv(handle, nullptr, nullptr, nullptr, nullptr);
    return false;
  }
  out.append(buffer, static_cast<size_t>(outPointer - buffer));
  return true;
}

}  // namespace cardloom
