#include "AcceptHeader.h"

#include "AsciiText.h"

namespace {

// Where the list element or parameter that starts at `from` ends: the next
// `separator` outside a quoted string, or the end.
size_t ElementEnd(std::string_view text, size_t from, char separator) {
  bool quoted = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == separator) {
      return i;
    }
  }
  return text.size();
}

// A weight of zero ("0", "0.", "0.000"): the type is not acceptable. Any
// other number counts as above zero; text that is no number is ignored.
bool IsZeroWeight(std::string_view value) {
  value = TrimBlanks(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  if (value.empty()) return false;
  bool sawDigit = false;
  bool sawDot = false;
  for (char c : value) {
    if (c == '.' && !sawDot) {
      sawDot = true;
    } else if (c >= '0' && c <= '9') {
      if (c != '0') return false;
      sawDigit = true;
    } else {
      return false;
    }
  }
  return sawDigit;
}

}  // namespace

bool AcceptsMediaType(std::string_view accept, std::string_view type) {
  for (size_t pos = 0; pos <= accept.size();) {
    const size_t end = ElementEnd(accept, pos, ',');
    const std::string_view element = accept.substr(pos, end - pos);
    pos = end + 1;
    const size_t semicolon = ElementEnd(element, 0, ';');
    if (!EqualsIgnoreCase(TrimBlanks(element.substr(0, semicolon)), type)) continue;
    bool zero = false;
    for (size_t p = semicolon + 1; p < element.size();) {
      const size_t pe = ElementEnd(element, p, ';');
      const std::string_view parameter = element.substr(p, pe - p);
      p = pe + 1;
      const size_t eq = parameter.find('=');
      if (eq != std::string_view::npos && EqualsIgnoreCase(TrimBlanks(parameter.substr(0, eq)), "q")) {
        zero = IsZeroWeight(parameter.substr(eq + 1));
      }
    }
    if (!zero) return true;
  }
  return false;
}
