/*
 * Tests the WML-to-WBXML encoder, mostly by comparing its output with exact expected bytes, which
 * the Hex helper builds. Some tests read the output through Describe, which renders the body as
 * tags and text. The whole-deck entry point EncodeWmlDeck is checked for byte output, white-space
 * handling, error reports with line and column, UTF-16 input, size-only counting and inputs built
 * to be deep or wide. The event interface of WbxmlEncoder is checked in the order the code needs:
 * Header, then StartElement, Text and EndElement, then Finish, with Size and Error read
 * afterwards. ScanTo, a word-wide byte scan, is checked against a plain byte-by-byte loop on
 * random data.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Wbxml.h"
#include "WbxmlScan.h"
#include "WbxmlTestSupport.h"

using cardloom::EncodeWmlDeck;
using cardloom::Encoding;
using cardloom::WbxmlAttribute;
using cardloom::WbxmlEncoder;
using cardloom::WbxmlOptions;
using wbxmltest::Describe;
using wbxmltest::Hex;

namespace {

// An XML declaration and a WML 1.1 DOCTYPE, each ending in CRLF, for the decks that must be read
// past a full prolog.
const char kProlog[] =
    "<?xml version=\"1.0\"?>\r\n<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n";

// Uses EXPECT, not ASSERT, so a deck that fails still returns. Its bytes, which the error tests
// show are empty on failure, then fail the caller's comparison. The reported size must always
// equal the length of the bytes written.
std::string Encode(const std::string& deck, std::string_view charset = {}) {
  WbxmlOptions options;
  // An empty charset passes no label, so the encoder goes by the deck's own declaration or
  // byte-order mark.
  options.charset = charset;
  cardloom::WbxmlResult result = EncodeWmlDeck(deck, options);
  EXPECT_TRUE(result) << result.error << " at " << result.errorLine << ":" << result.errorColumn;
  EXPECT_EQ(result.size, result.bytes.size());
  return result.bytes;
}

// The body of a one-card deck holding `content`.
std::string CardBody(const std::string& content) {
  // Wraps `content` in a prolog, a wml element and a card, and gives the decoded body, so cases
  // only spell out what lies inside the card.
  return Describe(Encode(std::string(kProlog) + "<wml><card>" + content + "</card></wml>"));
}

// Each case fixes every output byte. A deck beginning "01 04 6A 00" has a four-byte header, and
// its string table is empty. The 04 after 01 changes to 0A for the WML 1.3 identifier, and 6A
// changes to 04 for the ISO-8859-1 cases.
TEST(WbxmlEncoder, ExactBytesOfTinyDecks) {
  struct Case {
    const char* what;
    std::string deck;
    std::string charset;
    std::string bytes;
  } cases[] = {
      {"an empty card", "<wml><card/></wml>", "", Hex("01 04 6A 00  7F 27 01")},
      {"attributes and text",
       std::string(kProlog) + "<wml><card id=\"main\" title=\"Hi\"><p>Hello, world</p></card></wml>", "",
       Hex("01 04 6A 00  7F E7 55 03 6D61696E 00 36 03 4869 00 01  60 03 48656C6C6F2C20776F726C64 00 01 01 "
           "01")},
      {"attribute starts and value tokens",
       "<wml><card><p><a href=\"http://www.example.com/\">x</a>"
       "<img src=\"https://a.org/i.gif\" alt=\"\" align=\"middle\"/></p></card></wml>",
       "",
       Hex("01 04 6A 00  7F 67 60  DC 4B A1 03 6578616D706C65 00 85 01 03 78 00 01"
           "  AE 59 03 61 00 88 03 692E676966 00 0C 09 01  01 01 01")},
      {"variables and a dollar sign", "<wml><card><p>$(a)$$ $(b:e)</p></card></wml>", "",
       Hex("01 04 6A 04 6100 6200  7F 67 60 82 00 03 2420 00 80 02 01 01 01")},
      {"a variable in an href is escaped by default",
       "<wml><card><p><a href=\"/x?q=$(q)\">q</a></p></card></wml>", "",
       Hex("01 04 6A 02 7100  7F 67 60 DC 4A 03 2F783F713D 00 80 00 01 03 71 00 01 01 01 01")},
      // windows-1252 is written as ISO-8859-1 (MIBenum 4), its own
      // characters at 0x80-0x9F as ENTITY tokens, its gaps as C1 controls.
      {"references into windows-1252, ENTITY for what ISO-8859-1 lacks",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><wml><card><p>caf\xE9 &#8212; "
       "&#x2603;&amp;&nbsp;</p></card></wml>",
       "", Hex("01 04 04 00  7F 67 60 03 636166E9 20 00 02 C0 14 03 20 00 02 CC 03 03 26 A0 00 01 01 01")},
      {"windows-1252 bytes 0x80-0x9F", "<wml><card><p>\x93q\x94\x81</p></card></wml>", "windows-1252",
       Hex("01 04 04 00  7F 67 60 02 C0 1C 03 71 00 02 C0 1D 03 81 00 01 01 01")},
      {"iso-8859-1 text is read as windows-1252", "<wml><card><p>caf\xE9\x85</p></card></wml>", "latin1",
       Hex("01 04 04 00  7F 67 60 03 636166E9 00 02 C0 26 01 01 01")},
      {"ENTITY in an attribute value", "<wml><card title=\"&#x2603;\"/></wml>", "windows-1252",
       Hex("01 04 04 00  7F A7 36 02 CC 03 01 01")},
      {"iso-8859-1 label", "<wml><card><p>&#233;</p></card></wml>", "ISO-8859-1",
       Hex("01 04 04 00  7F 67 60 03 E9 00 01 01 01")},
      {"the string table",
       "<wml><card><p>Next page</p><p>Next page</p><p>The quick brown fox</p><p>A quick brown "
       "dog</p></card></wml>",
       "",
       Hex("01 04 6A 16 4E6578742070616765 00 717569636B 00 62726F776E 00"
           "  7F 67  60 83 00 01  60 83 00 01"
           "  60 03 54686520 00 83 0A 03 20 00 83 10 03 20666F78 00 01"
           "  60 03 4120 00 83 0A 03 20 00 83 10 03 20646F67 00 01  01 01")},
      {"names without tokens are LITERALs", "<wml><card><div class=\"x\" style=\"y\">t</div></card></wml>",
       "",
       Hex("01 04 6A 0A 646976 00 7374796C65 00  7F 67 C4 00 54 03 78 00 04 04 03 79 00 01 03 74 00 01 01 "
           "01")},
      {"WML 1.3's public identifier",
       "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.3//EN\" "
       "\"http://www.wapforum.org/DTD/wml13.dtd\"><wml/>",
       "", Hex("01 0A 6A 00 3F")},
      {"a UTF-8 byte-order mark and comments around the root", "\xEF\xBB\xBF<!-- a --><wml/><!-- b -->\r\n",
       "", Hex("01 04 6A 00 3F")},
  };
  // `what` names the failing case, because the table gives the loop no other way to tell cases
  // apart.
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.deck, c.charset), c.bytes) << c.what;
  }
}

// Each case pairs card content with the body Describe gives. Runs of spaces, tabs and line ends
// collapse to one space. Space is trimmed at the ends of a block and kept next to inline elements
// such as b and img. CDATA is kept as it is, with CRLF turned into LF.
TEST(WbxmlEncoder, WhiteSpaceAsABrowserShowsIt) {
  struct Case {
    const char* content;
    const char* body;
  } cases[] = {
      {"<p>  Hello \t  world \r\n </p>", "<wml><card><p>[Hello world]</></></>"},
      {"<p>a <b>bold</b> c</p>", "<wml><card><p>[a ]<b>[bold]</>[ c]</></></>"},
      {"<p>a<br/> b</p>", "<wml><card><p>[a]<br/>[b]</></></>"},
      {"<p>x <img/> y</p>", "<wml><card><p>[x ]<img/>[ y]</></></>"},
      {"<p><b> x </b> y</p>", "<wml><card><p><b>[x]</>[ y]</></></>"},
      {"<p>\r\n  <b>x</b>\r\n</p>\r\n", "<wml><card><p><b>[x]</></></></>"},
      {"<p>a<!-- c -->b</p>", "<wml><card><p>[ab]</></></>"},
      {"<p>a &#32; b&#10;c</p>", "<wml><card><p>[a b c]</></></>"},
      {"<p>a&nbsp; b</p>", "<wml><card><p>[a\xC2\xA0 b]</></></>"},
      {"<p><![CDATA[  x  <y>\r\n]]></p>", "<wml><card><p>[  x  <y>\n]</></></>"},
      {"<p>a </p><p> b</p>", "<wml><card><p>[a]</><p>[b]</></></>"},
      {"<p><select><option> One </option></select></p>",
       "<wml><card><p><select><option>[One]</></></></></>"},
      {"<p> </p>", "<wml><card><p/></></>"},
      {"<p>x</p>", "<wml><card><p>[x]</></></>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CardBody(c.content), c.body) << c.content;
  }
}

// The title " a\tb\r\n c  " is expected as 20 61 20 62 20 20 63 20 20. The tab and the CRLF each
// become one space, and the space already there stays, so two spaces stand before "c".
TEST(WbxmlEncoder, AttributeValuesKeepTheirSpaces) {
  // Line ends and tabs read as spaces and runs are not collapsed. A value
  // token is taken where it saves bytes: "top" at the end of a value, not
  // inside a word, where the string it cuts in two costs as much.
  std::string bytes = Encode(
      "<wml><card title=\" a\tb\r\n c  \"><p align=\"stop\">x</p><p align=\"stopper\">y</p></card></wml>");
  // The title keeps its leading and trailing spaces, so attribute values are not trimmed the way
  // text is.
  EXPECT_NE(bytes.find(Hex("36 03 20 61 20 62 20 20 63 20 20 00")), std::string::npos);
  // "stop" is written as the inline string "s" followed by one value token, which the test's
  // comment names as "top".
  EXPECT_NE(bytes.find(Hex("52 03 73 00 9E 01")), std::string::npos);
  // "stopper" stays one inline string, because cutting out "top" would leave two strings that cost
  // as much as the token saves.
  EXPECT_NE(bytes.find(Hex("52 03 73746F70706572 00 01")), std::string::npos);
}

// Each case gives a fragment of the expected message and the 1-based line and column where the
// fault is reported. For an attribute given twice, the column points at the name of the element.
TEST(WbxmlEncoder, ReportsWhatIsNotAWellFormedDeck) {
  struct Case {
    std::string deck;
    const char* message;
    size_t line, column;
  } cases[] = {
      {"", "no root element", 1, 1},
      {"hello", "text before the root element", 1, 1},
      {"<wml><card></wml>", "does not match", 1, 12},
      {"<wml>\n<p>", "is not closed", 2, 1},
      {"<wml><p a=b/></wml>", "is not quoted", 1, 11},
      {"<wml><p a=\"1\" a=\"2\"/></wml>", "given twice", 1, 6},
      {"<wml><p a=\"1\"b=\"2\"/></wml>", "without a space", 1, 14},
      {"<wml><img alt=\"<b>\"/></wml>", "\"<\" in an attribute value", 1, 16},
      {"<wml>caf&eacute;</wml>", "entity WML does not define: &eacute;", 1, 9},
      {"<wml>AT&T</wml>", "begins no reference", 1, 8},
      {"<wml>&#0;</wml>", "character XML does not allow", 1, 6},
      {"<wml>&#xD800;</wml>", "character XML does not allow", 1, 6},
      {"<wml>&#12a;</wml>", "begins no character reference", 1, 6},
      {"<wml>Price $5</wml>", "begins no variable", 1, 12},
      {"<wml>$(x:bogus)</wml>", "begins no variable", 1, 6},
      {"<wml><a href=\"$(x\"/></wml>", "begins no variable", 1, 15},
      {"<wml>a\x01b</wml>", "control character", 1, 7},
      {"<wml>a]]>b</wml>", "\"]]>\" in text", 1, 7},
      {"<wml><!-- a -- b --></wml>", "\"--\" inside a comment", 1, 13},
      {"<wml><!-- a </wml>", "comment is not closed", 1, 6},
      {"<wml><![CDATA[ x </wml>", "CDATA section is not closed", 1, 6},
      {"<wml/><wml/>", "content after the root element", 1, 7},
      {"<wml/>text", "content after the root element", 1, 7},
      {"<wml><?xml version=\"1.0\"?></wml>", "not at the start", 1, 6},
      {"<wml>< p/></wml>", "begins no tag", 1, 6},
      {"<wml></ wml>", "malformed end tag", 1, 6},
      {"<wml>\xC3\x28</wml>", "not UTF-8", 1, 6},
      {"<?xml version=\"1.0\" encoding=\"x-bogus\"?><wml/>", "unknown encoding", 1, 1},
      {"<?xml version=\"1.0\"<wml/>", "XML declaration is not closed", 1, 1},
      {"<!DOCTYPE wml PUBLIC \"x><wml/>", "quoted literal is not closed", 1, 22},
  };
  for (const Case& c : cases) {
    cardloom::WbxmlResult result = EncodeWmlDeck(c.deck);
    EXPECT_FALSE(result) << c.deck;
    EXPECT_NE(result.error.find(c.message), std::string::npos) << c.deck << ": " << result.error;
    EXPECT_EQ(result.errorLine, c.line) << c.deck;
    EXPECT_EQ(result.errorColumn, c.column) << c.deck;
    // A failed encode writes no bytes at all, so a caller never gets a partial deck.
    EXPECT_TRUE(result.bytes.empty()) << c.deck;
  }
  WbxmlOptions options;
  options.charset = "no-such-charset";
  // A charset option that is not known fails even when the deck itself is well formed.
  EXPECT_NE(EncodeWmlDeck("<wml/>", options).error.find("unknown charset"), std::string::npos);
}

// The FF FE byte-order mark marks the deck as UTF-16LE.
TEST(WbxmlEncoder, Utf16DecksAreEncodedAsUtf8) {
  std::string deck = "\xFF\xFE";
  // Each character of an ASCII string is followed by a zero byte, which makes it little-endian
  // UTF-16. The byte E9 therefore becomes U+00E9.
  for (char c : std::string("<wml><card><p>\xE9</p></card></wml>")) {
    deck.push_back(c);
    deck.push_back('\0');
  }
  // U+00E9 written as the two bytes E9 00.
  cardloom::WbxmlResult result = EncodeWmlDeck(deck);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(result.charset, Encoding::Utf8);
  // The result is reported as UTF-8, and the é in the output is the two UTF-8 bytes C3 A9.
  EXPECT_EQ(result.bytes, Hex("01 04 6A 00 7F 67 60 03 C3A9 00 01 01 01"));
}

// The deck holds repeated text and variables with and without conversions, so the string table and
// the variable tokens both affect the size being checked.
TEST(WbxmlEncoder, SizeOnlyAndCounterAgreeWithTheWriter) {
  std::string deck = std::string(kProlog) +
                     "<wml><template><do type=\"prev\" label=\"Back\"><prev/></do></template>"
                     "<card id=\"c1\" title=\"Search\"><p>Find: <input name=\"q\" value=\"$(q)\"/>"
                     "<a href=\"http://www.example.org/find?q=$(q:e)&amp;n=10\">Go</a> $$5 &#8364;</p></card>"
                     "<card id=\"c2\"><p>Search results for the query</p><p>Search results</p>"
                     "<p>Search results</p><p>Search results</p></card></wml>";
  WbxmlOptions options;
  cardloom::WbxmlResult written = EncodeWmlDeck(deck, options);
  ASSERT_TRUE(written) << written.error;
  options.sizeOnly = true;
  cardloom::WbxmlResult counted = EncodeWmlDeck(deck, options);
  // With sizeOnly set, nothing is written but the size is still given, and it must match the size
  // of the written deck exactly.
  EXPECT_TRUE(counted.bytes.empty());
  EXPECT_EQ(counted.size, written.bytes.size());
  // Without a string table the size is larger, and the same whether
  // written or counted.
  options.stringTable = false;
  cardloom::WbxmlResult plainCount = EncodeWmlDeck(deck, options);
  options.sizeOnly = false;
  cardloom::WbxmlResult plain = EncodeWmlDeck(deck, options);
  EXPECT_EQ(plainCount.size, plain.bytes.size());
  // The repeated "Search results" makes the string table pay for itself, so turning the table off
  // must make the deck larger.
  EXPECT_GT(plain.size, written.size);
}

// The event interface: what the splitting of decks will use.
TEST(WbxmlEncoder, EventsCountAdditivelyWithoutATable) {
  const WbxmlAttribute cardAttributes[] = {{"id", "c1"}, {"title", "First card"}};
  const WbxmlAttribute linkAttributes[] = {{"href", "http://www.example.com/a?b=1&amp;c=$(c)"}};
  // Writes one complete card through the events: attributes, an entity reference in text, a link,
  // and a variable in text that ends with CRLF.
  auto card = [&](WbxmlEncoder& encoder) {
    encoder.StartElement("card", cardAttributes);
    encoder.StartElement("p");
    encoder.Text("Some text &amp; more, ");
    encoder.StartElement("a", linkAttributes);
    encoder.Text("a link");
    encoder.EndElement();
    encoder.Text(" and $(v) after\r\n");
    encoder.EndElement();
    encoder.EndElement();
  };
  std::string out;
  WbxmlEncoder writer = WbxmlEncoder::Writer(Encoding::Utf8, out);
  WbxmlEncoder counter = WbxmlEncoder::Counter(Encoding::Utf8);
  WbxmlEncoder one = WbxmlEncoder::Counter(Encoding::Utf8);
  // The writer and the counter both get a header and an open wml element. `one` gets neither, so
  // its Size covers a single card.
  for (WbxmlEncoder* encoder : {&writer, &counter}) {
    encoder->Header();
    encoder->StartElement("wml");
  }
  // The count before any cards, so the difference measures only the cards added after it.
  size_t before = counter.Size();
  card(one);
  one.Finish();
  for (int i = 0; i < 3; ++i) {
    card(writer);
    card(counter);
  }
  // Three cards cost exactly three times one card. That holds only if these encoders share no
  // string table, so a card's cost does not depend on what came before it.
  EXPECT_EQ(counter.Size() - before, 3 * one.Size());
  for (WbxmlEncoder* encoder : {&writer, &counter}) encoder->Finish();
  // Finish is called on both before their sizes are compared, so the counter's Size matches the
  // final byte count written by the writer.
  EXPECT_EQ(counter.Size(), out.size());
  EXPECT_EQ(writer.Size(), out.size());
  EXPECT_TRUE(writer.Error().empty()) << writer.Error();
  EXPECT_EQ(Describe(out).find("<wml><card@><p>[Some text & more, ]<a@>[a link]</>[ and ]$2:v[ after]</></>"
                               "<card@>"),
            0u);
  // The plain $(v) in text becomes an inline variable token followed by the name and a terminating
  // zero. The $(c) inside the href gets a different token, which agrees with the default escaping
  // seen in the href case of the first test.
  EXPECT_NE(out.find(Hex("42 76 00")), std::string::npos);  // $(v) as EXT_I_2 "v"
  EXPECT_NE(out.find(Hex("40 63 00")), std::string::npos);  // $(c) in an href: EXT_I_0 "c"
}

// The writer gets no Header call, so `out` holds only the body tokens.
TEST(WbxmlEncoder, EventErrorsAreKeptAndTheRestIsEncoded) {
  std::string out;
  WbxmlEncoder writer = WbxmlEncoder::Writer(Encoding::Utf8, out);
  writer.StartElement("p");
  writer.Text("caf&eacute; $5 ok");
  writer.EndElement();
  // The extra EndElement writes nothing, so only one END byte follows the text.
  writer.EndElement();  // one too many
  writer.Finish();
  EXPECT_NE(writer.Error().find("&eacute;"), std::string::npos);
  // The text with the undefined entity and the stray "$" is kept as one inline string exactly as
  // given, while the error is recorded in Error().
  EXPECT_EQ(out, Hex("60 03") + "caf&eacute; $5 ok" + Hex("00 01"));

  // A name without a token needs the table that the two passes build.
  std::string literal;
  // A Writer built directly has no string table. A tag with no token, such as div, is therefore
  // reported, not written as a LITERAL.
  WbxmlEncoder noTable = WbxmlEncoder::Writer(Encoding::Utf8, literal);
  noTable.StartElement("div");
  noTable.Finish();
  EXPECT_NE(noTable.Error().find("not in the string table"), std::string::npos);

  WbxmlEncoder utf16 = WbxmlEncoder::Counter(Encoding::Utf16LE);
  // Error() reports the UTF-16 encoding as soon as the encoder is made, before any event is given.
  EXPECT_NE(utf16.Error().find("give UTF-8"), std::string::npos);
}

// No input may crash the reader or cost more than linear time; these would
// exhaust the stack of a recursive reader or take hours with a quadratic one.
TEST(WbxmlEncoder, SurvivesDeepNestingAndWideElements) {
  // 200000 nested elements, enough to overflow the stack of a reader that recurses once per
  // element.
  const int depth = 200000;
  std::string deep = "<wml>";
  for (int i = 0; i < depth; ++i) deep += "<b>";
  deep += "x";
  for (int i = 0; i < depth; ++i) deep += "</b>";
  deep += "</wml>";
  cardloom::WbxmlResult result = EncodeWmlDeck(deep);
  ASSERT_TRUE(result) << result.error;
  // Four header bytes, plus the wml tag, plus one byte for each b tag, plus three bytes for the
  // inline "x" (03 78 00), plus one END for each b, plus the END of wml.
  EXPECT_EQ(result.size, 4 + 1 + depth + 3 + depth + 1u);

  std::string unclosed = "<wml>";
  for (int i = 0; i < depth; ++i) unclosed += "<p>";
  // The same depth with no end tags must give an error, with no crash.
  EXPECT_FALSE(EncodeWmlDeck(unclosed));

  std::string wide = "<wml><p";
  for (int i = 0; i < 50000; ++i) wide += " a" + std::to_string(i) + "=\"v\"";
  // The duplicate a17 comes after 50000 other attributes. A duplicate check that compares every
  // pair of names would be quadratic at this size.
  wide += " a17=\"w\"/></wml>";
  result = EncodeWmlDeck(wide);
  EXPECT_NE(result.error.find("a17 is given twice"), std::string::npos) << result.error;

  // A string too long for the collector's shared chunks between short ones.
  std::string mixed = "<wml><card>";
  for (int i = 0; i < 3; ++i) {
    mixed +=
        "<p>short " + std::to_string(i) + "</p><p>" + std::string(40000, static_cast<char>('a' + i)) + "</p>";
  }
  for (int i = 0; i < 5000; ++i) mixed += "<p>text number " + std::to_string(i) + "</p>";
  mixed += "</card></wml>";
  result = EncodeWmlDeck(mixed);
  ASSERT_TRUE(result) << result.error;
  for (char c : {'a', 'b', 'c'}) EXPECT_NE(result.bytes.find(std::string(40000, c)), std::string::npos);
  WbxmlOptions countOnly;
  countOnly.sizeOnly = true;
  EXPECT_EQ(EncodeWmlDeck(mixed, countOnly).size, result.size);

  // 100000 paragraphs made from 100 distinct texts, so the string table must cut the deck to less
  // than half the size of its source.
  std::string words = "<wml><card>";
  for (int i = 0; i < 100000; ++i) words += "<p>repeated words " + std::to_string(i % 100) + "</p>";
  words += "</card></wml>";
  result = EncodeWmlDeck(words);
  ASSERT_TRUE(result) << result.error;
  EXPECT_LT(result.size, words.size() / 2);
}

// The word-wide scan finds the same byte as a byte-by-byte one, wherever
// the byte lies in a word and whatever bytes (0x80 and up among them)
// stand around it.
TEST(WbxmlEncoder, WordWideScanFindsTheFirstStopByte) {
  // A linear congruential generator with a fixed seed, so every run sees the same bytes.
  uint32_t state = 99;
  const unsigned char alphabet[] = {'a',  ' ',  '&',  '$',  '<',  ']',  0x00, 0x1F,
                                    0x20, 0x21, 0x7F, 0x80, 0xA0, 0xFF, 'z'};
  for (int round = 0; round < 20000; ++round) {
    unsigned char bytes[40];
    // Lengths cycle from 1 to 40, so a stop byte can fall anywhere within and across machine
    // words.
    size_t size = 1 + round % 40;
    for (size_t i = 0; i < size; ++i) {
      state = state * 1103515245 + 12345;
      // Mostly plain bytes, so that stops fall anywhere in a word.
      bytes[i] = (state >> 16) % 8 ? 'x' : alphabet[(state >> 20) % std::size(alphabet)];
    }
    size_t from = round % 3;
    // The starting position is 0, 1 or 2, clamped to the length, so a scan that starts at the end
    // is covered too.
    if (from > size) from = size;
    size_t expected = from;
    // The reference stops at the first byte below 0x21 or equal to '&', '$' or ']'. When there is
    // none it stops at `size`, so a scan with no stop returns the length.
    while (expected < size && !(bytes[expected] < 0x21 || bytes[expected] == '&' || bytes[expected] == '$' ||
                                bytes[expected] == ']')) {
      ++expected;
    }
    // The limit 0x21 and the three stop bytes given to ScanTo match the test in the reference loop
    // above.
    EXPECT_EQ(cardloom::wbxml::ScanTo(bytes, from, size, 0x21, '&', '$', ']'), expected) << round;
  }
}

TEST(WbxmlEncoder, ArbitraryBytesGiveAnErrorOrADeck) {
  uint32_t state = 12345;
  // WML fragments such as tag brackets, quotes, references, variables, comment and CDATA markers,
  // a line end, and an unpaired UTF-8 lead byte and continuation byte. Joined at random, they
  // build both valid and invalid decks.
  const std::string pieces[] = {"<",   ">",         "/",   "wml", "p",    "=",    "\"", "'", "&",
                                ";",   "#",         "$",   "(",   ")",    "amp",  "x",  " ", "!--",
                                "-->", "<![CDATA[", "]]>", "?",   "\xC3", "\xA9", "\n"};
  for (int round = 0; round < 2000; ++round) {
    // Odd rounds wrap the pieces in wml tags, so more of the decks get past the root element.
    std::string deck = round % 2 ? "<wml>" : "";
    int n = 1 + round % 40;
    for (int i = 0; i < n; ++i) {
      state = state * 1103515245 + 12345;
      deck += pieces[(state >> 16) % std::size(pieces)];
    }
    if (round % 2) deck += "</wml>";
    cardloom::WbxmlResult result = EncodeWmlDeck(deck);
    if (result) {
      EXPECT_EQ(result.size, result.bytes.size()) << deck;
      // A successful deck is never shorter than five bytes: the four-byte header plus one token
      // for the root element.
      EXPECT_GE(result.size, 5u) << deck;
    } else {
      EXPECT_FALSE(result.error.empty());
      // A failure must carry a message and an offset that is inside the input, or at most one past
      // its end.
      EXPECT_LE(result.errorOffset, deck.size());
    }
  }
}

}  // namespace
