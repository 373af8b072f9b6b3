/*
 * Tests the charset layer through tables of cases: label lookup, canonical names and MIB numbers,
 * detection order, ASCII and UTF-8 checks, and transcoding in both directions. Two helpers, ToUtf8
 * and FromUtf8, wrap the library's append-style converters so each case reads as a plain
 * string-to-string call, and every call fails its test when the converter reports not ok.
 * kAllEncodings drives the loop tests, so an Encoding value left out of it is skipped by them. The
 * invalidSequences and numericReferences counters of TranscodeResult are checked alongside the
 * output bytes.
 */
#include "Charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using cardloom::CharsetSource;
using cardloom::DetectCharset;
using cardloom::Encoding;
using cardloom::EncodingForLabel;

namespace {

// Every loop over encodings in this file walks this list; its order only affects the order of
// failure messages.
constexpr Encoding kAllEncodings[] = {
    Encoding::Utf8,        Encoding::Utf16LE,     Encoding::Utf16BE,     Encoding::Ibm866,
    Encoding::Iso8859_1,   Encoding::Iso8859_9,   Encoding::Iso8859_2,   Encoding::Iso8859_3,
    Encoding::Iso8859_4,   Encoding::Iso8859_5,   Encoding::Iso8859_6,   Encoding::Iso8859_7,
    Encoding::Iso8859_8,   Encoding::Iso8859_10,  Encoding::Iso8859_13,  Encoding::Iso8859_14,
    Encoding::Iso8859_15,  Encoding::Iso8859_16,  Encoding::Koi8R,       Encoding::Koi8U,
    Encoding::Macintosh,   Encoding::Windows874,  Encoding::Windows1250, Encoding::Windows1251,
    Encoding::Windows1252, Encoding::Windows1253, Encoding::Windows1254, Encoding::Windows1255,
    Encoding::Windows1256, Encoding::Windows1257, Encoding::Windows1258, Encoding::Gbk,
    Encoding::Gb18030,     Encoding::Big5,        Encoding::EucJp,       Encoding::Iso2022Jp,
    Encoding::ShiftJis,    Encoding::EucKr,
};

// Runs AppendAsUtf8 or AppendFromUtf8 into a new string.
std::string Transcode(cardloom::TranscodeResult (*transcode)(std::string_view, Encoding, std::string&),
                      std::string_view text, Encoding encoding, cardloom::TranscodeResult* result) {
  // Starting from an empty string makes the returned text exactly what this one call wrote.
  std::string out;
  cardloom::TranscodeResult r = transcode(text, encoding, out);
  // A conversion reporting not ok fails the calling test here, but its partial output is still
  // returned, so the case's own comparison also shows what was written.
  EXPECT_TRUE(r.ok);
  // Callers that only compare text pass nullptr and the counters are dropped; the others get every
  // field of the result copied over.
  if (result) *result = r;
  return out;
}

// ToUtf8 decodes bytes in `from` into UTF-8, and FromUtf8 encodes UTF-8 into `to`; both go through
// Transcode, so the ok check covers every conversion in this file.
std::string ToUtf8(std::string_view bytes, Encoding from, cardloom::TranscodeResult* result = nullptr) {
  return Transcode(cardloom::AppendAsUtf8, bytes, from, result);
}

std::string FromUtf8(std::string_view utf8, Encoding to, cardloom::TranscodeResult* result = nullptr) {
  return Transcode(cardloom::AppendFromUtf8, utf8, to, result);
}

// The cases show labels trimmed of spaces and of one pair of quotes and matched in any case, with
// aliases collapsing onto one encoding: "US-ASCII" and "ascii" give Iso8859_1, "tis-620" gives
// Windows874 and "utf-16" gives Utf16LE. Blank labels, unlisted ones such as "latin-1" or "utf-7",
// and labels carrying parameters give nullopt.
TEST(Charset, LabelsNameOneCanonicalEncoding) {
  struct Case {
    const char* label;
    std::optional<Encoding> expected;
  } cases[] = {
      {"utf-8", Encoding::Utf8},
      {"  UTF8 ", Encoding::Utf8},
      {"\"utf-8\"", Encoding::Utf8},
      {"'Latin1'", Encoding::Iso8859_1},
      {"ISO-8859-1", Encoding::Iso8859_1},
      {"iso_8859-1:1987", Encoding::Iso8859_1},
      {"US-ASCII", Encoding::Iso8859_1},
      {"ascii", Encoding::Iso8859_1},
      {"cp1252", Encoding::Windows1252},
      {"windows-1252", Encoding::Windows1252},
      {"iso-8859-9", Encoding::Iso8859_9},
      {"cp1254", Encoding::Windows1254},
      {"tis-620", Encoding::Windows874},
      {"iso-8859-15", Encoding::Iso8859_15},
      {"KOI8-R", Encoding::Koi8R},
      {"Shift_JIS", Encoding::ShiftJis},
      {"x-sjis", Encoding::ShiftJis},
      {"gb2312", Encoding::Gbk},
      {"big5-hkscs", Encoding::Big5},
      {"ks_c_5601-1987", Encoding::EucKr},
      {"utf-16", Encoding::Utf16LE},
      {"UTF-16BE", Encoding::Utf16BE},
      {"cseucpkdfmtjapanese", Encoding::EucJp},
      // Unknown, or refused by browsers.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"bogus", std::nullopt},
      {"utf-7", std::nullopt},
      {"latin-1", std::nullopt},
      {"iso-2022-kr", std::nullopt},
      {"x-user-defined", std::nullopt},
      {"utf-8; q=1", std::nullopt},
      {"a-label-longer-than-any-known-one", std::nullopt},
  };
  // The label is streamed into the failure message, so a mismatch names its case.
  for (const Case& c : cases) EXPECT_EQ(EncodingForLabel(c.label), c.expected) << c.label;
}

// Mapping each canonical name back through EncodingForLabel proves that the name table and the
// label table agree for all listed encodings. The MIB numbers are spot checks of fixed values.
TEST(Charset, CanonicalNamesAndMibEnums) {
  for (Encoding e : kAllEncodings) {
    EXPECT_EQ(EncodingForLabel(cardloom::EncodingName(e)), e) << cardloom::EncodingName(e);
  }
  EXPECT_EQ(cardloom::EncodingName(Encoding::Windows1252), "windows-1252");
  EXPECT_EQ(cardloom::EncodingMibEnum(Encoding::Utf8), 106u);
  EXPECT_EQ(cardloom::EncodingMibEnum(Encoding::Windows1252), 2252u);
  EXPECT_EQ(cardloom::EncodingMibEnum(Encoding::Iso8859_2), 5u);
  EXPECT_EQ(cardloom::EncodingMibEnum(Encoding::ShiftJis), 17u);
  EXPECT_EQ(cardloom::EncodingMibEnum(Encoding::Big5), 2026u);
  EXPECT_EQ(cardloom::EncodingMibEnum(Encoding::Utf16BE), 1013u);
}

// Every encoding has working converters on this system, both ways, and
// markup survives them.
TEST(Charset, EveryEncodingRoundTripsMarkup) {
  // Only ASCII is used here: quotes, an ampersand, the "$(v)" variable form and CRLF. So any
  // ASCII-compatible encoding must leave the bytes unchanged.
  const std::string markup = "<p class=\"x\">A &amp; $(v) 'q'</p>\r\n";
  for (Encoding e : kAllEncodings) {
    std::string encoded = FromUtf8(markup, e);
    // For encodings that IsAsciiCompatible rejects, the encoded bytes are not compared; only the
    // decode back to the original markup is checked.
    if (cardloom::IsAsciiCompatible(e)) {
      EXPECT_EQ(encoded, markup) << cardloom::EncodingName(e);
    }
    EXPECT_EQ(ToUtf8(encoded, e), markup) << cardloom::EncodingName(e);
  }
}

// The cases give this order. A known caller label wins, then a byte order mark, then a meta
// element, then non-ASCII content that is valid UTF-8, and otherwise Windows1252 with source
// Default. A mark is reported as skipped only when it agrees with the chosen encoding: a UTF-8
// caller over EF BB BF gives length 3, while windows-1251 over the same mark gives 0. With a
// "utf-16" label, an FE FF mark selects Utf16BE.
TEST(Charset, DetectsInTheOrderCallerMarkMetaContent) {
  const std::string bomUtf8 = "\xEF\xBB\xBF";
  // With 1020 spaces the tag starts at offset 1020 and, being 21 bytes long, ends at 1041. It
  // therefore crosses the 1024-byte limit that the matching case expects detection to honour.
  const std::string late = std::string(1020, ' ') + "<meta charset=koi8-r>";
  struct Case {
    const char* what;
    std::string bytes;
    const char* declared;
    Encoding encoding;
    CharsetSource source;
    size_t markLength;
  } cases[] = {
      {"caller over mark and meta", bomUtf8 + "<meta charset=koi8-r>", "windows-1251", Encoding::Windows1251,
       CharsetSource::Caller, 0},
      {"caller's mark is skipped", bomUtf8 + "x", "UTF-8", Encoding::Utf8, CharsetSource::Caller, 3},
      {"utf-16 label, mark gives the order", "\xFE\xFF\0x", "utf-16", Encoding::Utf16BE,
       CharsetSource::Caller, 2},
      {"unknown caller label passed over", "<meta charset=koi8-r>", "no-such", Encoding::Koi8R,
       CharsetSource::MetaElement, 0},
      {"utf-8 mark", bomUtf8 + "<meta charset=koi8-r>", "", Encoding::Utf8, CharsetSource::ByteOrderMark, 3},
      {"utf-16le mark", std::string("\xFF\xFEh\0", 4), "", Encoding::Utf16LE, CharsetSource::ByteOrderMark,
       2},
      {"utf-16be mark", std::string("\xFE\xFF\0h", 4), "", Encoding::Utf16BE, CharsetSource::ByteOrderMark,
       2},
      {"meta charset quoted", "<html><head><meta charset=\"iso-8859-2\">", "", Encoding::Iso8859_2,
       CharsetSource::MetaElement, 0},
      {"meta charset any case, spaces", "<META  CHARSET = 'Shift_JIS' >", "", Encoding::ShiftJis,
       CharsetSource::MetaElement, 0},
      {"meta http-equiv", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-5\">", "",
       Encoding::Iso8859_5, CharsetSource::MetaElement, 0},
      {"meta content first, no spaces",
       "<meta content='text/html;charset=EUC-JP' HTTP-EQUIV='content-type'/>", "", Encoding::EucJp,
       CharsetSource::MetaElement, 0},
      {"meta content charset quoted, spaced",
       "<meta http-equiv=content-type content=\"text/html; charset = 'koi8-r'\">", "", Encoding::Koi8R,
       CharsetSource::MetaElement, 0},
      {"meta unknown then known", "<meta charset=bogus><meta charset=windows-1250>", "",
       Encoding::Windows1250, CharsetSource::MetaElement, 0},
      {"meta utf-16 means utf-8", "<meta charset=utf-16>caf\xE9", "", Encoding::Utf8,
       CharsetSource::MetaElement, 0},
      {"content without http-equiv ignored", "<meta content=\"text/html; charset=koi8-r\">", "",
       Encoding::Windows1252, CharsetSource::Default, 0},
      {"meta in a comment ignored", "<!-- <meta charset=koi8-r> -->", "", Encoding::Windows1252,
       CharsetSource::Default, 0},
      {"meta in an attribute value ignored", "<img alt=\"<meta charset=koi8-r>\">", "", Encoding::Windows1252,
       CharsetSource::Default, 0},
      {"metadata is not meta", "<metadata charset=koi8-r>", "", Encoding::Windows1252, CharsetSource::Default,
       0},
      {"meta past 1024 bytes ignored", late, "", Encoding::Windows1252, CharsetSource::Default, 0},
      {"valid utf-8", "caf\xC3\xA9", "", Encoding::Utf8, CharsetSource::Utf8Content, 0},
      {"invalid utf-8", "caf\xE9", "", Encoding::Windows1252, CharsetSource::Default, 0},
      {"all ascii", "<p>plain</p>", "", Encoding::Windows1252, CharsetSource::Default, 0},
      {"empty", "", "", Encoding::Windows1252, CharsetSource::Default, 0},
      {"unclosed tag at the end", "<meta charset=\"koi8-r", "", Encoding::Windows1252, CharsetSource::Default,
       0},
  };
  // Encoding, source and mark length are all compared, so a case that picks the right encoding for
  // the wrong reason still fails.
  for (const Case& c : cases) {
    cardloom::CharsetDetection detection = DetectCharset(c.bytes, c.declared);
    EXPECT_EQ(detection.encoding, c.encoding) << c.what;
    EXPECT_EQ(detection.source, c.source) << c.what;
    EXPECT_EQ(detection.byteOrderMarkLength, c.markLength) << c.what;
  }
}

// Each input is put through all three checks. ValidUtf8Prefix stops before the first byte that
// starts a bad, cut, overlong, surrogate or out-of-range sequence, so "a" plus any such sequence
// gives 1. IsValidUtf8 must hold exactly when that prefix spans the whole input. The 41-byte case
// places 0x80 at offset 40, after five full eight-byte steps.
TEST(Charset, RecognisesAsciiAndValidUtf8) {
  const std::string ascii40(40, 'a');
  struct Case {
    std::string bytes;
    bool ascii;
    size_t validPrefix;
  } cases[] = {
      {"", true, 0},
      {ascii40, true, 40},
      {ascii40 + "\x80", false, 40},  // past the eight-byte steps
      {"\xC3\xA9", false, 2},
      {"\xE2\x82\xAC", false, 3},
      {"\xF0\x9F\x98\x80", false, 4},
      {"\xF4\x8F\xBF\xBF", false, 4},  // U+10FFFF
      {"a\xC0\x80", false, 1},         // overlong NUL
      {"a\xC1\xBF", false, 1},
      {"a\xE0\x80\x80", false, 1},  // overlong
      {"a\xED\xA0\x80", false, 1},  // surrogate
      {"a\xF0\x80\x80\x80", false, 1},
      {"a\xF4\x90\x80\x80", false, 1},  // above U+10FFFF
      {"a\xF5\x80\x80\x80", false, 1},
      {"a\xE2\x82", false, 1},  // cut
      {"a\x80", false, 1},      // lone continuation
      {"a\xFF", false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cardloom::IsAscii(c.bytes), c.ascii) << c.bytes;
    EXPECT_EQ(cardloom::ValidUtf8Prefix(c.bytes), c.validPrefix) << c.bytes;
    EXPECT_EQ(cardloom::IsValidUtf8(c.bytes), c.validPrefix == c.bytes.size()) << c.bytes;
  }
}

// A code point becomes one to four bytes. Both a surrogate (0xD800) and a value above 0x10FFFF
// come out as EF BF BD, the UTF-8 form of U+FFFD.
TEST(Charset, AppendUtf8) {
  struct Case {
    char32_t c;
    const char* utf8;
  } cases[] = {
      {0x41, "A"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string out;
    cardloom::AppendUtf8(out, c.c);
    // char32_t is widened to uint32_t so the stream prints it as a hex number.
    EXPECT_EQ(out, c.utf8) << std::hex << uint32_t{c.c};
  }
}

// Each invalid sequence becomes one U+FFFD and adds one to invalidSequences, while the valid bytes
// around it pass through. For example, ISO-8859-7 "a\xAEb" gives a, EF BF BD, b with a count of 1,
// and the cut UTF-8 pair E2 82 becomes a single U+FFFD rather than one per byte. The cases also
// show ISO-8859-1 decoded with windows-1252's table, a windows-1252 gap such as 0x81 decoding to
// its C1 control without counting as invalid, and a lone UTF-16 surrogate, an odd last UTF-16 byte
// or a cut Shift_JIS lead byte each counting once.
TEST(Charset, DecodesIntoUtf8ReplacingOnlyTheInvalidBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    Encoding from;
    std::string utf8;
    size_t invalid;
  } cases[] = {
      {"windows-1252", "caf\xE9 \x93q\x94 \x80", Encoding::Windows1252,
       "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC", 0},
      {"windows-1252 gap: the C1 control",
       "a\x81"
       "b",
       Encoding::Windows1252,
       "a\xC2\x81"
       "b",
       0},
      {"iso-8859-1 read as windows-1252",
       "\x93"
       "caf\xE9\x94\x81",
       Encoding::Iso8859_1,
       "\xE2\x80\x9C"
       "caf\xC3\xA9\xE2\x80\x9D\xC2\x81",
       0},
      {"iso-8859-7 undefined byte",
       "a\xAE"
       "b",
       Encoding::Iso8859_7,
       "a\xEF\xBF\xBD"
       "b",
       1},
      {"koi8-r", "\xC1", Encoding::Koi8R, "\xD0\xB0", 0},
      {"utf-16le", std::string("h\0i\0", 4), Encoding::Utf16LE, "hi", 0},
      {"utf-16be surrogate pair", std::string("\xD8\x3D\xDE\x00", 4), Encoding::Utf16BE, "\xF0\x9F\x98\x80",
       0},
      {"utf-16le odd last byte", std::string("h\0i\0x", 5), Encoding::Utf16LE, "hi\xEF\xBF\xBD", 1},
      {"utf-16le lone surrogate",
       std::string("\x00\xD8"
                   "a\0",
                   4),
       Encoding::Utf16LE,
       "\xEF\xBF\xBD"
       "a",
       1},
      {"shift_jis", "\x82\xA0", Encoding::ShiftJis, "\xE3\x81\x82", 0},
      {"shift_jis cut at the end", "a\x82", Encoding::ShiftJis, "a\xEF\xBF\xBD", 1},
      {"euc-jp", "\xA4\xA2", Encoding::EucJp, "\xE3\x81\x82", 0},
      {"iso-2022-jp", "\x1B$B$\"\x1B(Bz", Encoding::Iso2022Jp, "\xE3\x81\x82z", 0},
      {"utf-8 cleaned",
       "a\xFF"
       "b\xE2\x82"
       "c",
       Encoding::Utf8,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c",
       2},
  };
  // Transcode overwrites the whole result through the pointer, so counters from one case never
  // carry into the next.
  for (const Case& c : cases) {
    cardloom::TranscodeResult result;
    EXPECT_EQ(ToUtf8(c.bytes, c.from, &result), c.utf8) << c.what;
    EXPECT_EQ(result.invalidSequences, c.invalid) << c.what;
  }
}

// Characters the target lacks are written as decimal references and counted in numericReferences;
// for example, the two three-byte characters before "y" become "&#26085;&#26412;" with a count of
// 2. Invalid UTF-8 input adds to invalidSequences and comes out as U+FFFD. That is "&#65533;" when
// the target lacks it, and real bytes when the target has it, as GB18030 and UTF-8 do.
TEST(Charset, EncodesFromUtf8WithReferencesForWhatTheTargetLacks) {
  struct Case {
    const char* what;
    std::string utf8;
    Encoding to;
    std::string bytes;
    size_t references;
    size_t invalid;
  } cases[] = {
      {"windows-1252", "caf\xC3\xA9 \xE2\x82\xAC", Encoding::Windows1252, "caf\xE9 \x80", 0, 0},
      {"missing characters",
       "x\xE6\x97\xA5\xE6\x9C\xAC"
       "y",
       Encoding::Windows1252, "x&#26085;&#26412;y", 2, 0},
      {"outside the basic plane", "\xF0\x9F\x98\x80", Encoding::Iso8859_2, "&#128512;", 1, 0},
      {"invalid input",
       "a\xFF"
       "b",
       Encoding::Windows1252, "a&#65533;b", 0, 1},
      {"invalid input, target holds U+FFFD",
       "a\xFF"
       "b",
       Encoding::Gb18030,
       "a\x84\x31\xA4\x37"
       "b",
       0, 1},
      {"utf-8 target",
       "a\xFF"
       "b",
       Encoding::Utf8,
       "a\xEF\xBF\xBD"
       "b",
       0, 1},
      {"utf-16le", "a\xE2\x82\xAC", Encoding::Utf16LE, std::string("a\0\xAC\x20", 4), 0, 0},
      // Shifts back to ASCII before the reference and at the end.
      {"iso-2022-jp", "\xE3\x81\x82\xF0\x9F\x98\x80\xE3\x81\x82", Encoding::Iso2022Jp,
       "\x1B$B$\"\x1B(B&#128512;\x1B$B$\"\x1B(B", 1, 0},
  };
  for (const Case& c : cases) {
    cardloom::TranscodeResult result;
    EXPECT_EQ(FromUtf8(c.utf8, c.to, &result), c.bytes) << c.what;
    EXPECT_EQ(result.numericReferences, c.references) << c.what;
    EXPECT_EQ(result.invalidSequences, c.invalid) << c.what;
  }
}

// Every byte of a single-byte encoding decodes to one character (a gap of
// a Windows code page to its C1 control) or U+FFFD, and every byte that
// decodes to a character other than a C1 control encodes back to itself.
TEST(Charset, SingleByteEncodingsRoundTripEveryByte) {
  // All 256 bytes of each single-byte encoding are tried. A byte that decodes to U+FFFD must count
  // as exactly one invalid sequence, and any other byte as none. Bytes that decode to U+FFFD or to
  // a C1 control are left out of the encode-back check.
  for (Encoding e : kAllEncodings) {
    if (!cardloom::IsSingleByte(e)) continue;
    for (int b = 0; b < 256; ++b) {
      std::string byte(1, static_cast<char>(b));
      cardloom::TranscodeResult decoded;
      std::string utf8 = ToUtf8(byte, e, &decoded);
      bool replaced = utf8 == "\xEF\xBF\xBD";
      EXPECT_EQ(decoded.invalidSequences, replaced ? 1u : 0u) << cardloom::EncodingName(e) << " " << b;
      // A C1 control (U+0080 to U+009F) is two UTF-8 bytes, C2 followed by 80 to 9F, so it is
      // recognised here without decoding.
      bool c1 = utf8.size() == 2 && utf8[0] == '\xC2' && static_cast<unsigned char>(utf8[1]) < 0xA0;
      if (replaced || c1) continue;
      std::string back = FromUtf8(utf8, e);
      // ISO-8859-1 and -9 read 0x80-0x9F as their Windows code pages do and
      // write those characters, which they lack, as references.
      bool readAsWindows = (e == Encoding::Iso8859_1 || e == Encoding::Iso8859_9) && b >= 0x80 && b <= 0x9F;
      // Only the "&#" opening is checked, because the reference number depends on which character
      // each byte decoded to.
      if (readAsWindows) {
        EXPECT_EQ(back.substr(0, 2), "&#") << cardloom::EncodingName(e) << " " << b;
      } else {
        EXPECT_EQ(back, byte) << cardloom::EncodingName(e) << " " << b;
      }
    }
  }
  // The gaps of windows-1252 are characters of ISO-8859-1.
  EXPECT_EQ(FromUtf8(ToUtf8("\x81\x8D\x8F\x90\x9D", Encoding::Windows1252), Encoding::Iso8859_1),
            "\x81\x8D\x8F\x90\x9D");
}

// WidelyKnownEquivalent swaps in a more widely known encoding only when that encoding reads the
// given bytes the same way. windows-1252 text using E9 and A0 becomes ISO-8859-1, but bytes 93 and
// 94 keep windows-1252. windows-1254 with FD becomes ISO-8859-9, while 80 keeps windows-1254.
// windows-1251 and UTF-8 come back unchanged in these cases.
TEST(Charset, WidelyKnownEquivalentNamesTheSameReading) {
  using cardloom::WidelyKnownEquivalent;
  EXPECT_EQ(WidelyKnownEquivalent(Encoding::Windows1252, "caf\xE9 \xA0"), Encoding::Iso8859_1);
  EXPECT_EQ(WidelyKnownEquivalent(Encoding::Windows1252, "\x93q\x94"), Encoding::Windows1252);
  EXPECT_EQ(WidelyKnownEquivalent(Encoding::Windows1254, "\xFD"), Encoding::Iso8859_9);
  EXPECT_EQ(WidelyKnownEquivalent(Encoding::Windows1254, "\x80"), Encoding::Windows1254);
  EXPECT_EQ(WidelyKnownEquivalent(Encoding::Windows1251, "\xE0"), Encoding::Windows1251);
  EXPECT_EQ(WidelyKnownEquivalent(Encoding::Utf8, "caf\xC3\xA9"), Encoding::Utf8);
}

// Texts longer than the converters' chunks come out whole.
TEST(Charset, LargeTextsCrossChunkBoundaries) {
  // At each index, i%7==0 appends the accented character, otherwise i%11==0 appends 0x93, and
  // otherwise 'a'. So i=0 and i=77 take the first branch and i=11 the second, keeping both strings
  // aligned character for character over 200000 characters.
  std::string latin, utf8;
  for (int i = 0; i < 200000; ++i) {
    latin += (i % 7 == 0) ? "\xE9" : (i % 11 == 0 ? "\x93" : "a");
    utf8 += (i % 7 == 0) ? "\xC3\xA9" : (i % 11 == 0 ? "\xE2\x80\x9C" : "a");
  }
  EXPECT_EQ(ToUtf8(latin, Encoding::Windows1252), utf8);
  EXPECT_EQ(FromUtf8(utf8, Encoding::Windows1252), latin);
  std::string utf16 = FromUtf8(utf8, Encoding::Utf16BE);
  EXPECT_EQ(ToUtf8(utf16, Encoding::Utf16BE), utf8);
  // A long ASCII run followed by one two-byte character checks that the multibyte output is
  // neither split nor dropped at a chunk edge; the expected result is 30002 bytes.
  std::string sjis = FromUtf8(std::string(30000, 'x') + "\xE3\x81\x82", Encoding::ShiftJis);
  EXPECT_EQ(sjis, std::string(30000, 'x') + "\x82\xA0");

  // Long stretches without ASCII: every character a reference, every
  // byte invalid.
  std::string japanese, references, invalid;
  // With 100000 repetitions, the references come to 800000 bytes at eight bytes per "&#26085;",
  // and the decode comes to 300000 bytes at three bytes per U+FFFD.
  for (int i = 0; i < 100000; ++i) {
    japanese += "\xE6\x97\xA5";
    references += "&#26085;";
    invalid += "\xAE";  // not a character of ISO-8859-7
  }
  cardloom::TranscodeResult result;
  EXPECT_EQ(FromUtf8(japanese, Encoding::Windows1252, &result), references);
  EXPECT_EQ(result.numericReferences, 100000u);
  // The same result object is reused, so the invalidSequences count checked next comes from this
  // decode alone.
  std::string replaced = ToUtf8(invalid, Encoding::Iso8859_7, &result);
  EXPECT_EQ(result.invalidSequences, 100000u);
  EXPECT_EQ(replaced.size(), 300000u);
}

}  // namespace
