// Helpers of the WBXML tests: a readable rendering of encoded bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wbxmltest {

inline uint64_t ReadMb(std::string_view bytes, size_t& i) {
  uint64_t value = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i++]);
    value = (value << 7) | (c & 0x7F);
    if (!(c & 0x80)) break;
  }
  return value;
}

inline const char* TagName(unsigned char token) {
  switch (token & 0x3F) {
    case 0x04:
      return "LITERAL";
    case 0x1C:
      return "a";
    case 0x1D:
      return "td";
    case 0x1E:
      return "tr";
    case 0x1F:
      return "table";
    case 0x20:
      return "p";
    case 0x24:
      return "b";
    case 0x26:
      return "br";
    case 0x27:
      return "card";
    case 0x2D:
      return "i";
    case 0x2E:
      return "img";
    case 0x2F:
      return "input";
    case 0x35:
      return "option";
    case 0x37:
      return "select";
    case 0x3F:
      return "wml";
    default:
      return "?";
  }
}

// The body of a WBXML deck (after the header and string table) as text:
// "<p>" for a tag with content, "<br/>" without, "@" after a tag's name
// when it has attributes (which are skipped), "</>" for END, "[text]" for
// an inline string, "{T5}" for a table reference, "$2:name" for an inline
// variable, "$T0:5" for a variable in the table, "&#N;" for ENTITY.
inline std::string Describe(std::string_view bytes) {
  size_t i = 1;
  ReadMb(bytes, i);
  ReadMb(bytes, i);
  i += ReadMb(bytes, i);
  std::string out;
  bool attributes = false;
  while (i < bytes.size()) {
    unsigned char t = static_cast<unsigned char>(bytes[i++]);
    std::string piece;
    if (t == 0x01) {
      piece = attributes ? "" : "</>";
      attributes = false;
    } else if (t == 0x03 || (t >= 0x40 && t <= 0x42)) {
      size_t end = bytes.find('\0', i);
      std::string text(bytes.substr(i, end - i));
      piece = t == 0x03 ? "[" + text + "]" : "$" + std::to_string(t - 0x40) + ":" + text;
      i = end + 1;
    } else if (t >= 0x80 && t <= 0x83) {
      uint64_t offset = ReadMb(bytes, i);
      piece = t == 0x83 ? "{T" + std::to_string(offset) + "}"
                        : "$T" + std::to_string(t - 0x80) + ":" + std::to_string(offset);
    } else if (t == 0x02) {
      piece = "&#" + std::to_string(ReadMb(bytes, i)) + ";";
    } else if (attributes) {
      if (t == 0x04) ReadMb(bytes, i);
    } else {
      if ((t & 0x3F) == 0x04) ReadMb(bytes, i);
      out += std::string("<") + TagName(t) + ((t & 0x80) ? "@" : "") + ((t & 0x40) ? ">" : "/>");
      attributes = (t & 0x80) != 0;
    }
    if (!attributes) out += piece;
  }
  return out;
}

// Bytes from hexadecimal digits, spaces ignored ("01 04 6A").
inline std::string Hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

}  // namespace wbxmltest
