// Helpers for the transform tests: conversions through the filter's
// pipeline with a registry of the test's own, and the parts of a deck the
// tests look at.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "Pipeline.h"
#include "XmlNode.h"
#include "Xmldevice.h"

using namespace cardloom::detail;

namespace wmltest {

// A registry with the built-in groups and default device, untouched by any
// configuration file.
inline std::shared_ptr<const CDeviceRegistry> BuiltinRegistry() {
  return MakeDeviceRegistry(nullptr);
}

// A registry whose default device has its own settings record, changed by
// `edit` (for the settings no configuration key reaches).
template <class Edit>
std::shared_ptr<const CDeviceRegistry> RegistryWithSettings(Edit edit) {
  auto registry = std::make_shared<CDeviceRegistry>();
  FinishDeviceRegistry(*registry);
  registry->defaultDevice->settings = std::make_unique<CWmlSettings>();
  edit(*registry->defaultDevice->settings);
  return registry;
}

// A tree written as the serialiser writes it, with line breaks around the
// tags of `breaks`.
inline std::string Written(const CXmlNode& root, const char* breaks) {
  std::string out(static_cast<size_t>(root.GetTextSize64(breaks)) + 1, '\0');
  root.WriteText(out.data(), breaks);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The deck as the filter writes it (no line breaks around br and td).
inline std::string Deck(std::string_view html, std::shared_ptr<const CDeviceRegistry> registry = nullptr) {
  if (!registry) registry = BuiltinRegistry();
  return cardloom::detail::ConvertWithRegistry(html, "", cardloom::Profile::Filter, registry);
}

// Lines joined with CR LF, each line ended by one.
inline std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

// What the first card's paragraph holds, between the "<p>" line and the
// "</p>" line; "(no paragraph)" when the deck has none.
inline std::string Paragraph(std::string_view html,
                             std::shared_ptr<const CDeviceRegistry> registry = nullptr) {
  std::string deck = Deck(html, std::move(registry));
  size_t card = deck.find("<card");
  size_t p = card == std::string::npos ? card : deck.find("\r\n<p", card);
  if (p == std::string::npos) return "(no paragraph)";
  size_t begin = deck.find("\r\n", p + 2);
  size_t end = deck.find("\r\n</p>\r\n", p);
  if (begin == std::string::npos || end == std::string::npos) return "(no paragraph)";
  begin += 2;
  return end < begin ? std::string() : deck.substr(begin, end - begin);
}

// The standard head of every deck made with the default settings.
inline const char* kXmlDeclaration = "<?xml version=\"1.0\"?>";
inline const char* kWmlDocType =
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">";

}  // namespace wmltest
