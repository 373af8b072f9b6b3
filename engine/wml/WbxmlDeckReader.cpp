/*
 * Turns WML deck text into calls on a WbxmlEncoder and drives the whole deck-to-WBXML conversion.
 * DeckReader walks the text once with a single forward cursor, pos_, through an optional XML
 * declaration, the prolog, the root element's content and the epilogue. It checks well-formedness
 * as it goes and reports the first fault through Fail into the caller's DeckReadError. Open
 * elements live on the open_ stack, so each start tag is matched by its end tag without recursion.
 * EncodeWmlDeck settles the charset, brings the text to UTF-8 where needed, then reads the deck
 * twice: first into a string collector, then into a writer or counter that uses the resulting
 * string table.
 */
#include "WbxmlDeckReader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "TextReferences.h"
#include "WbxmlScan.h"
#include "WbxmlTables.h"

namespace cardloom::wbxml {
namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// XML name bytes: ASCII letters, "_", ":" and every byte from 0x80 up
// (non-ASCII names are not checked further); digits, "-" and "." after the
// first byte.
bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool IsNameByte(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The bytes of text and attribute values that CheckText looks at: "&",
// "$", "<", "]" and the controls (tab, line feed and carriage return
// among them, which pass).
constexpr std::array<bool, 256> CheckedBytes() {
  std::array<bool, 256> checked{};
  for (int c = 0; c < 0x20; ++c) checked[c] = c != '\t' && c != '\n' && c != '\r';
  checked['&'] = checked['$'] = checked['<'] = checked[']'] = true;
  return checked;
}
// Built at compile time. CheckText uses it to pass over tab, line feed and carriage return, which
// ScanTo stops at because they are below 0x20.
constexpr std::array<bool, 256> kChecked = CheckedBytes();

// Only these seven names may follow "&" in text or attribute values; any other named reference is
// an error in CheckText.
bool IsWmlEntityName(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos" ||
         name == "nbsp" || name == "shy";
}

// Any public identifier other than the WML 1.2 and 1.3 ones maps to the WML 1.1 number.
uint32_t PublicIdNumber(std::string_view publicId) {
  if (publicId == "-//WAPFORUM//DTD WML 1.2//EN") return kPublicIdWml12;
  if (publicId == "-//WAPFORUM//DTD WML 1.3//EN") return kPublicIdWml13;
  return kPublicIdWml11;
}

// Every bool method returns false only after Fail has filled error_, and each caller then returns
// at once, so only the first fault is reported; pos_ only ever moves forward.
class DeckReader {
 public:
  // Holds references to the encoder, prolog and error, so the reader must not outlive them; the
  // text is viewed, not copied.
  DeckReader(std::string_view text, WbxmlEncoder& encoder, DeckProlog& prolog, DeckReadError& error)
      : text_(text),
        data_(reinterpret_cast<const unsigned char*>(text.data())),
        encoder_(encoder),
        prolog_(prolog),
        error_(error) {}

  bool Run() {
    // The declaration is recognised only at offset 0 and only when "<?xml" is followed by a space
    // or "?", so "<?xml-stylesheet ...?>" is left to Prolog as an ordinary processing instruction.
    // Its content is skipped unchecked.
    if (StartsWith("<?xml") && text_.size() > 5 && (IsSpace(data_[5]) || data_[5] == '?')) {
      size_t end = text_.find("?>", 5);
      if (end == std::string_view::npos) return Fail(0, "the XML declaration is not closed with \"?>\"");
      pos_ = end + 2;
    }
    // Order matters: Prolog stops at the root's "<", Content returns once the root's end tag
    // empties open_, and Epilogue accepts only what may follow.
    if (!Prolog()) return false;
    if (!Content()) return false;
    return Epilogue();
  }

 private:
  // One entry of the open-element stack: the name compared with end tags, and the offset of its
  // "<", used when it is left unclosed.
  struct OpenElement {
    std::string_view name;
    size_t offset;
  };

  // Always returns false, so callers can write return Fail(...).
  bool Fail(size_t offset, std::string message) {
    error_.message = std::move(message);
    error_.offset = offset;
    return false;
  }

  // Turns an encoder error into a reader fault at `offset`; true means the caller must stop. It is
  // checked after each call that feeds the encoder, so the fault points at the tag or text that
  // caused it.
  bool EncoderFailed(size_t offset) {
    if (encoder_.Error().empty()) return false;
    Fail(offset, encoder_.Error());
    return true;
  }

  // Near the end substr is shortened, so a prefix longer than the rest never matches and nothing
  // is read past the end.
  bool StartsWith(std::string_view prefix) const { return text_.substr(pos_, prefix.size()) == prefix; }

  bool AtEnd() const { return pos_ >= text_.size(); }

  bool SkipSpaces() {
    size_t start = pos_;
    while (pos_ < text_.size() && IsSpace(data_[pos_])) ++pos_;
    // True when at least one space was skipped; StartTag needs this to demand a space before each
    // attribute.
    return pos_ > start;
  }

  // The name at pos_ (empty when none), pos_ moved past it.
  std::string_view ReadName() {
    size_t start = pos_;
    // A digit, "-" or "." cannot begin a name, so "<1a>" yields an empty name.
    if (pos_ < text_.size() && IsNameStart(data_[pos_])) {
      ++pos_;
      while (pos_ < text_.size() && IsNameByte(data_[pos_])) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  bool Comment() {
    size_t start = pos_;
    // The search starts after "<!--", so the opening dashes are not taken as the end; the first
    // "--" found must be followed by ">", as XML forbids "--" inside a comment.
    size_t end = text_.find("--", pos_ + 4);
    if (end == std::string_view::npos) return Fail(start, "a comment is not closed with \"-->\"");
    if (end + 2 >= text_.size() || data_[end + 2] != '>') return Fail(end, "\"--\" inside a comment");
    // Only control bytes are checked in a comment; references and "$" are not interpreted there.
    if (!CheckCharacters(start + 4, end)) return false;
    pos_ = end + 3;
    return true;
  }

  bool ProcessingInstruction() {
    size_t start = pos_;
    pos_ += 2;
    std::string_view target = ReadName();
    if (target.empty()) return Fail(start, "a processing instruction without a target");
    // Any case of "xml" is refused as a target; Run handles the declaration only at offset 0, so
    // one found here is misplaced.
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l') {
      return Fail(start, "an XML declaration that is not at the start of the deck");
    }
    // The content of a processing instruction is skipped without checks.
    size_t end = text_.find("?>", pos_);
    if (end == std::string_view::npos)
      return Fail(start, "a processing instruction is not closed with \"?>\"");
    pos_ = end + 2;
    return true;
  }

  // A quoted literal at pos_; its content, pos_ moved past the quote.
  bool QuotedLiteral(std::string_view& value) {
    // Literals have no escapes: the value runs to the next quote of the same kind, so 'a"b' keeps
    // its double quote.
    if (AtEnd() || (data_[pos_] != '"' && data_[pos_] != '\''))
      return Fail(pos_, "expected a quoted literal");
    size_t close = text_.find(static_cast<char>(data_[pos_]), pos_ + 1);
    if (close == std::string_view::npos) return Fail(pos_, "a quoted literal is not closed");
    value = text_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    return true;
  }

  bool Doctype() {
    size_t start = pos_;
    pos_ += 9;  // "<!DOCTYPE"
    // A space is required between "<!DOCTYPE" and the root name; the name is not compared with the
    // root element.
    if (!SkipSpaces() || ReadName().empty()) return Fail(start, "a DOCTYPE without a root element name");
    SkipSpaces();
    std::string_view literal;
    if (StartsWith("PUBLIC")) {
      pos_ += 6;
      SkipSpaces();
      if (!QuotedLiteral(literal)) return false;
      // Only the public identifier is kept; the optional system literal after it is read and
      // dropped.
      prolog_.publicId = PublicIdNumber(literal);
      SkipSpaces();
      if (!AtEnd() && (data_[pos_] == '"' || data_[pos_] == '\'') && !QuotedLiteral(literal)) return false;
    } else if (StartsWith("SYSTEM")) {
      pos_ += 6;
      SkipSpaces();
      if (!QuotedLiteral(literal)) return false;
    }
    SkipSpaces();
    if (!AtEnd() && data_[pos_] == '[') {
      // The internal subset is skipped; quoted ">" and "]" do not end it.
      ++pos_;
      while (!AtEnd() && data_[pos_] != ']') {
        if (data_[pos_] == '"' || data_[pos_] == '\'') {
          if (!QuotedLiteral(literal)) return false;
        } else {
          ++pos_;
        }
      }
      // Reaching the end without "]" fails; a "]" inside quotes does not count because
      // QuotedLiteral jumps over it.
      if (AtEnd()) return Fail(start, "the DOCTYPE's internal subset is not closed with \"]\"");
      ++pos_;
      SkipSpaces();
    }
    if (AtEnd() || data_[pos_] != '>') return Fail(start, "the DOCTYPE is not closed with \">\"");
    ++pos_;
    return true;
  }

  // Comments, processing instructions, spaces and one DOCTYPE up to the
  // root element's "<".
  bool Prolog() {
    // Only one DOCTYPE is allowed; comments and processing instructions may stand before and after
    // it.
    bool doctype = false;
    for (;;) {
      SkipSpaces();
      if (AtEnd()) return Fail(pos_, "the deck has no root element");
      if (StartsWith("<!--")) {
        if (!Comment()) return false;
      } else if (StartsWith("<?")) {
        if (!ProcessingInstruction()) return false;
      } else if (StartsWith("<!DOCTYPE")) {
        if (doctype) return Fail(pos_, "a second DOCTYPE");
        doctype = true;
        if (!Doctype()) return false;
      } else if (data_[pos_] == '<') {
        return true;
      } else {
        return Fail(pos_, "text before the root element");
      }
    }
  }

  // After the root only spaces, comments and processing instructions may follow, up to the end of
  // the text.
  bool Epilogue() {
    for (;;) {
      SkipSpaces();
      if (AtEnd()) return true;
      if (StartsWith("<!--")) {
        if (!Comment()) return false;
      } else if (StartsWith("<?")) {
        if (!ProcessingInstruction()) return false;
      } else {
        return Fail(pos_, "content after the root element");
      }
    }
  }

  // Characters XML allows in [from, to): no control bytes.
  bool CheckCharacters(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      unsigned char c = data_[i];
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return Fail(i, "a control character XML does not allow (byte " + std::to_string(c) + ")");
      }
    }
    return true;
  }

  // Text or an attribute value in [from, to): characters, references,
  // "$" and, in text, "]]>".
  bool CheckText(size_t from, size_t to, bool attribute) {
    // Cutting the view at `to` keeps the reference and variable readers from running past the end
    // of the value or text run, so an unfinished reference just before a closing quote is not
    // completed by bytes after it.
    std::string_view range = text_.substr(0, to);
    for (size_t i = from; i < to; ++i) {
      // ScanTo jumps to the next byte below 0x20 or one of "&", "$", "<", "]"; every byte between
      // needs no check.
      i = ScanTo(data_, i, to, 0x20, '&', '$', '<', ']');
      if (i >= to) break;
      unsigned char c = data_[i];
      // Tab, line feed and carriage return stop ScanTo but are allowed, so they are passed over
      // here.
      if (!kChecked[c]) continue;
      if (c == '&') {
        std::string_view rest = range.substr(i);
        // A "&#" must be a complete numeric reference to a character XML allows; any other "&"
        // must begin a named reference from IsWmlEntityName's list.
        if (rest.size() > 1 && rest[1] == '#') {
          NumericReference numeric = ReadNumericReference(rest);
          if (!numeric.length) return Fail(i, "an \"&#\" that begins no character reference");
          if (!IsXmlChar(numeric.codePoint)) {
            return Fail(i, "a reference to a character XML does not allow: " +
                               std::string(rest.substr(0, numeric.length)));
          }
          // The loop's ++i adds the last byte: for a reference of length 5 at offset 10, i becomes
          // 14 and the next scan starts at 15, just past it.
          i += numeric.length - 1;
        } else {
          NamedReference named = ReadNamedReference(rest);
          if (!named.length)
            return Fail(i, "an \"&\" that begins no reference (a plain \"&\" is written &amp;)");
          if (!IsWmlEntityName(named.name)) {
            return Fail(i, "an entity WML does not define: &" + std::string(named.name) + ";");
          }
          i += named.length - 1;
        }
      } else if (c == '$') {
        // "$$" is an escaped dollar and both bytes are passed over; any single "$" must begin a
        // variable reference that ReadWmlVariable accepts.
        if (i + 1 < to && data_[i + 1] == '$') {
          ++i;
        } else {
          WmlVariable variable = ReadWmlVariable(range.substr(i));
          if (!variable.length) {
            return Fail(i, "a \"$\" that begins no variable reference (a dollar sign is written $$)");
          }
          i += variable.length - 1;
        }
      } else if (c == '<' && attribute) {
        return Fail(i, "a \"<\" in an attribute value (written &lt;)");
      } else if (c == ']' && !attribute && range.substr(i, 3) == "]]>") {
        return Fail(i, "\"]]>\" in text");
      } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return Fail(i, "a control character XML does not allow (byte " + std::to_string(c) + ")");
      }
    }
    return true;
  }

  bool StartTag() {
    size_t start = pos_;
    ++pos_;
    std::string_view name = ReadName();
    if (name.empty()) return Fail(start, "a \"<\" that begins no tag (a plain \"<\" is written &lt;)");
    // attributes_ is reused from tag to tag; its views point into text_ and are handed to the
    // encoder below.
    attributes_.clear();
    bool empty = false;
    for (;;) {
      bool spaced = SkipSpaces();
      if (AtEnd()) return Fail(start, "the tag <" + std::string(name) + "> is not closed");
      if (data_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (StartsWith("/>")) {
        pos_ += 2;
        empty = true;
        break;
      }
      size_t attributeStart = pos_;
      std::string_view attributeName = ReadName();
      if (attributeName.empty()) return Fail(pos_, "expected an attribute name, \">\" or \"/>\"");
      // The name is read before the space test, so in <a b="1"c="2"> the error points at "c".
      if (!spaced) return Fail(attributeStart, "an attribute without a space before it");
      SkipSpaces();
      if (AtEnd() || data_[pos_] != '=') {
        return Fail(pos_, "the attribute " + std::string(attributeName) + " has no \"=\" and value");
      }
      ++pos_;
      SkipSpaces();
      if (AtEnd() || (data_[pos_] != '"' && data_[pos_] != '\'')) {
        return Fail(pos_, "the value of " + std::string(attributeName) + " is not quoted");
      }
      // A value ends at the next matching quote; its raw text, references unexpanded, is checked
      // by CheckText and then passed to the encoder as is.
      size_t close = text_.find(static_cast<char>(data_[pos_]), pos_ + 1);
      if (close == std::string_view::npos) return Fail(pos_, "an attribute value is not closed");
      if (!CheckText(pos_ + 1, close, true)) return false;
      attributes_.push_back({attributeName, text_.substr(pos_ + 1, close - pos_ - 1)});
      pos_ = close + 1;
    }
    // Duplicates are checked once the whole tag is read, so the error points at the tag's "<".
    if (!UniqueAttributes(start)) return false;
    encoder_.StartElement(name, attributes_);
    if (EncoderFailed(start)) return false;
    // "/>" closes at once: the encoder gets StartElement then EndElement, and nothing is pushed on
    // open_.
    if (empty) {
      encoder_.EndElement();
    } else {
      open_.push_back({name, start});
    }
    return true;
  }

  bool UniqueAttributes(size_t tagOffset) {
    // Fewer than two attributes cannot repeat. names_ is a sorted copy, so a repeat sits next to
    // its twin: b, a, b sorts to a, b, b and adjacent_find stops at the first b.
    if (attributes_.size() < 2) return true;
    names_.clear();
    for (const WbxmlAttribute& attribute : attributes_) names_.push_back(attribute.name);
    std::sort(names_.begin(), names_.end());
    auto twice = std::adjacent_find(names_.begin(), names_.end());
    if (twice != names_.end())
      return Fail(tagOffset, "the attribute " + std::string(*twice) + " is given twice");
    return true;
  }

  bool EndTag() {
    size_t start = pos_;
    pos_ += 2;
    std::string_view name = ReadName();
    SkipSpaces();
    // Spaces are allowed between the name and ">", but nothing else.
    if (name.empty() || AtEnd() || data_[pos_] != '>') return Fail(start, "a malformed end tag");
    ++pos_;
    // The end tag must name the innermost open element; "</p>" while "<b>" is innermost fails and
    // the message names "<b>".
    if (open_.empty() || open_.back().name != name) {
      return Fail(start, "the end tag </" + std::string(name) + "> does not match <" +
                             (open_.empty() ? std::string() : std::string(open_.back().name)) + ">");
    }
    open_.pop_back();
    encoder_.EndElement();
    return !EncoderFailed(start);
  }

  // The root element and everything in it.
  bool Content() {
    // The first StartTag is the root; if it closes with "/>", open_ stays empty, the loop is
    // skipped and the deck is just that element.
    if (!StartTag()) return false;
    while (!open_.empty()) {
      // Running out of text with elements still open reports the innermost one at its own "<".
      if (AtEnd()) {
        return Fail(open_.back().offset,
                    "the element <" + std::string(open_.back().name) + "> is not closed");
      }
      if (data_[pos_] != '<') {
        // A text run goes up to the next "<" or the end of the text; if it reaches the end, the
        // next round fails as unclosed.
        const void* next = std::memchr(data_ + pos_, '<', text_.size() - pos_);
        size_t end =
            next ? static_cast<size_t>(static_cast<const unsigned char*>(next) - data_) : text_.size();
        if (!CheckText(pos_, end, false)) return false;
        encoder_.Text(text_.substr(pos_, end - pos_));
        if (EncoderFailed(pos_)) return false;
        pos_ = end;
      } else if (StartsWith("</")) {
        if (!EndTag()) return false;
      } else if (StartsWith("<!--")) {
        if (!Comment()) return false;
      } else if (StartsWith("<![CDATA[")) {
        // CDATA ends at the first "]]>" after "<![CDATA["; its content is only checked for control
        // bytes and passed to the encoder unexpanded.
        size_t start = pos_;
        size_t end = text_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return Fail(start, "a CDATA section is not closed with \"]]>\"");
        if (!CheckCharacters(pos_ + 9, end)) return false;
        encoder_.CharacterData(text_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
      } else if (StartsWith("<?")) {
        if (!ProcessingInstruction()) return false;
      } else if (StartsWith("<!")) {
        return Fail(pos_, "a declaration inside an element");
      } else if (!StartTag()) {
        return false;
      }
    }
    // Finish is reached only once the root's end tag has emptied open_, so the encoder has seen a
    // complete tree.
    encoder_.Finish();
    return !EncoderFailed(pos_);
  }

  std::string_view text_;
  // The same bytes as text_, unsigned so comparisons with 0x80 and indexing of 256-entry tables
  // work for non-ASCII bytes.
  const unsigned char* data_;
  size_t pos_ = 0;
  WbxmlEncoder& encoder_;
  DeckProlog& prolog_;
  DeckReadError& error_;
  // Innermost element at the back; empty before the root and again after its end tag.
  std::vector<OpenElement> open_;
  std::vector<WbxmlAttribute> attributes_;
  // Scratch storage for UniqueAttributes, kept between tags so it is reused.
  std::vector<std::string_view> names_;
};

}  // namespace

// A fresh reader for each call; the encoder, prolog and error belong to the caller.
bool ReadWmlDeck(std::string_view deck, WbxmlEncoder& encoder, DeckProlog& prolog, DeckReadError& error) {
  return DeckReader(deck, encoder, prolog, error).Run();
}

// Returns a view into `deck`, which must outlive it. For <?xml version="1.0" encoding='UTF-8'?>
// the slice up to "?>" is searched for "encoding", spaces around "=" are passed over and the text
// between the quotes, UTF-8, is returned.
std::string_view DeclaredEncoding(std::string_view deck) {
  if (deck.substr(0, 3) == "\xEF\xBB\xBF") deck.remove_prefix(3);
  // Unlike Run, the byte after "<?xml" is not tested here; an empty view means no usable label,
  // including a declaration without one.
  if (deck.substr(0, 5) != "<?xml") return {};
  size_t end = deck.find("?>");
  if (end == std::string_view::npos) return {};
  std::string_view declaration = deck.substr(5, end - 5);
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return {};
  size_t i = at + 8;
  while (i < declaration.size() && IsSpace(static_cast<unsigned char>(declaration[i]))) ++i;
  if (i >= declaration.size() || declaration[i] != '=') return {};
  ++i;
  while (i < declaration.size() && IsSpace(static_cast<unsigned char>(declaration[i]))) ++i;
  if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) return {};
  size_t close = declaration.find(declaration[i], i + 1);
  if (close == std::string_view::npos) return {};
  return declaration.substr(i + 1, close - i - 1);
}

}  // namespace cardloom::wbxml

namespace cardloom {
namespace {

// UTF-16 text, told by a byte-order mark or by the "<" of its first markup.
std::optional<Encoding> Utf16Layout(std::string_view deck) {
  // A byte-order mark, or a "<" paired with a zero byte, in the first two bytes decides the byte
  // order; any other start is left to the later tests.
  if (deck.substr(0, 2) == "\xFF\xFE" || deck.substr(0, 2) == std::string_view("<\0", 2))
    return Encoding::Utf16LE;
  if (deck.substr(0, 2) == "\xFE\xFF" || deck.substr(0, 2) == std::string_view("\0<", 2))
    return Encoding::Utf16BE;
  return std::nullopt;
}

void SetError(WbxmlResult& result, std::string_view deck, std::string message, size_t offset) {
  result.bytes.clear();
  result.size = 0;
  result.error = std::move(message);
  // Clamped, so an offset past the end points at the end.
  result.errorOffset = std::min(offset, deck.size());
  result.errorLine =
      1 + static_cast<size_t>(std::count(deck.begin(), deck.begin() + result.errorOffset, '\n'));
  size_t lineStart = deck.substr(0, result.errorOffset).rfind('\n');
  result.errorColumn = result.errorOffset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
}

}  // namespace

// The charset comes, in order, from options.charset, a UTF-16 start, the XML declaration's
// encoding, and otherwise UTF-8; a label EncodingForLabel does not know fails at offset 0.
WbxmlResult EncodeWmlDeck(std::string_view deck, const WbxmlOptions& options) {
  WbxmlResult result;
  std::optional<Encoding> charset;
  if (!options.charset.empty()) {
    charset = EncodingForLabel(options.charset);
    if (!charset) {
      SetError(result, deck, "unknown charset \"" + std::string(options.charset) + "\"", 0);
      return result;
    }
  }
  if (!charset) charset = Utf16Layout(deck);
  if (!charset) {
    std::string_view declared = wbxml::DeclaredEncoding(deck);
    if (!declared.empty()) {
      charset = EncodingForLabel(declared);
      if (!charset) {
        SetError(result, deck, "unknown encoding \"" + std::string(declared) + "\" in the XML declaration",
                 0);
        return result;
      }
    }
  }
  result.charset = charset.value_or(Encoding::Utf8);

  // Text that markup cannot be found in byte by byte is read as UTF-8.
  std::string converted;
  // Text in a charset that is not ASCII-compatible is converted to UTF-8 first, without its
  // two-byte mark, and all later work uses the converted text, so from here on error offsets count
  // in that text rather than in the input bytes.
  if (!IsAsciiCompatible(result.charset)) {
    std::string_view body = deck;
    if (body.substr(0, 2) == "\xFF\xFE" || body.substr(0, 2) == "\xFE\xFF") body.remove_prefix(2);
    if (!AppendAsUtf8(body, result.charset, converted).ok) {
      SetError(result, deck, "no converter for " + std::string(EncodingName(result.charset)), 0);
      return result;
    }
    deck = converted;
    result.charset = Encoding::Utf8;
  }
  // UTF-8 text must be valid throughout, its mark removed first, so the error offset is the length
  // of the valid prefix ValidUtf8Prefix reports.
  if (result.charset == Encoding::Utf8) {
    if (deck.substr(0, 3) == "\xEF\xBB\xBF") deck.remove_prefix(3);
    size_t valid = ValidUtf8Prefix(deck);
    if (valid != deck.size()) {
      SetError(result, deck, "bytes that are not UTF-8 in a UTF-8 deck", valid);
      return result;
    }
  }

  // Pass one: the strings for the table; also every check of the text.
  WbxmlStringCollector collector;
  wbxml::DeckProlog prolog;
  wbxml::DeckReadError error;
  {
    // Pass one runs every check of the reader; a deck that fails here stops before any table or
    // bytes are built.
    WbxmlEncoder collecting = WbxmlEncoder::Collector(result.charset, collector);
    if (!wbxml::ReadWmlDeck(deck, collecting, prolog, error)) {
      SetError(result, deck, error.message, error.offset);
      return result;
    }
  }
  // The string table is built from what pass one collected, with options.stringTable passed
  // through.
  WbxmlStringTable table(collector, options.stringTable);

  // Pass two: the bytes.
  WbxmlEncoder encoder = options.sizeOnly ? WbxmlEncoder::Counter(result.charset, &table)
                                          : WbxmlEncoder::Writer(result.charset, result.bytes, &table);
  // Header needs the public identifier, which only pass one's reading of the DOCTYPE supplies, so
  // it is written before the second read.
  encoder.Header(prolog.publicId);
  // The reader's own checks already passed in pass one on the same text, so a fault here comes
  // from the writing or counting encoder.
  if (!wbxml::ReadWmlDeck(deck, encoder, prolog, error)) {
    SetError(result, deck, error.message, error.offset);
    return result;
  }
  // With sizeOnly the counter is not given result.bytes, so only the size is reported.
  result.size = encoder.Size();
  return result;
}

}  // namespace cardloom
