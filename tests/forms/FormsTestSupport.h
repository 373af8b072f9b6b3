// Helpers of the form and table tests: whole decks through the public
// entry point, decks for a device with settings of the test's own, and the
// expected deck around a card's content.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TokenRecord.h"
#include "TreeBuilder.h"
#include "XmlNode.h"
#include "Xmldevice.h"
#include "cardloom.h"

using namespace cardloom::detail;

namespace formstest {

// "\n" becomes "\r\n", as the serialiser ends its lines.
inline std::string Crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The deck the filter writes for a page whose content ends up in one card
// "card1": `body` is the content of its p, lines ended by "\n".
inline std::string Deck(std::string_view body, std::string_view title = "") {
  std::string deck =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">\n"
      "<wml>\n<card id=\"card1\" title=\"";
  deck += title;
  deck += "\">\n<p>\n";
  deck += body;
  deck += "</p>\n</card>\n</wml>\n";
  return Crlf(deck);
}

// The page converted as the web-server filter converts it, for the default device.
inline std::string Convert(std::string_view page) {
  return cardloom::Convert(page, "", cardloom::Profile::Filter);
}

// The page converted for a device of the test's own whose settings `adjust`
// changes, written without any line breaks.
inline std::string ConvertWithSettings(std::string_view page,
                                       const std::function<void(CWmlSettings&)>& adjust) {
  std::shared_ptr<const CDeviceRegistry> registry = MakeDeviceRegistry("");
  CDevice device;
  device.settings = std::make_unique<CWmlSettings>();
  adjust(*device.settings);

  CXmlNode root;
  root.variables = new CWorkingVariables;
  root.variables->registry = registry;
  root.variables->device = &device;
  std::string text(page);
  ParseMarkup(&root, text.data(), static_cast<unsigned>(text.size()));
  root.PrepareXhtml();
  root.XHtmlToWml();
  std::vector<char> out(static_cast<size_t>(root.GetTextSize64("")) + 1);
  root.WriteText(out.data(), "");
  return std::string(out.data());
}

// The content of the one p of a deck written without line breaks.
inline std::string CardText(const std::string& deck) {
  size_t begin = deck.find("<p>");
  size_t end = deck.rfind("</p>");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "(no card content)";
  return deck.substr(begin + 3, end - begin - 3);
}

// How often `needle` occurs in `text`.
inline size_t CountOf(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

}  // namespace formstest
