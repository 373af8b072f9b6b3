// Helpers shared by the markup tests.
#pragma once

#include <cstring>
#include <string>

#include "TokenRecord.h"
#include "XmlNode.h"

using namespace cardloom::detail;

namespace markup_test {

// The attributes of a record as name="value" pairs separated by spaces.
inline std::string Attrs(const CTokenRecord& r) {
  std::string out;
  for (int32_t i = 0; i < r.GetAttributeCount(); ++i) {
    if (i) out += ' ';
    out += r.GetAttributeName(i);
    out += "=\"";
    out += r.GetAttributeValue(i);
    out += '"';
  }
  return out;
}

inline std::string NameOf(const CTokenRecord& r) {
  return r.GetName() ? r.GetName() : "(null)";
}

inline CTokenRecord* Record(const std::string& text) {
  CTokenRecord* r = new CTokenRecord;
  r->SetText(text.data(), static_cast<unsigned>(text.size()));
  return r;
}

// Appends a node made from `markup` as the last child of `parent`.
inline CXmlNode* Add(CXmlNode* parent, const char* markup) {
  CXmlNode* n = new CXmlNode(markup);
  parent->AppendChild(n);
  return n;
}

// Both serialiser passes; checks the bound and gives the text.
inline std::string Serialise(const CXmlNode* node, const char* breaks, int64_t* sizeOut = nullptr) {
  int64_t size = node->GetTextSize64(breaks);
  // Room beyond the bound, so that a pass writing more than it announced is
  // reported by the check below rather than by a crash.
  std::string buffer(static_cast<size_t>(size) * 2 + 64, '\x7f');
  char* out = node->WriteText(buffer.data(), breaks);
  size_t written = std::strlen(out);
  if (sizeOut) *sizeOut = size;
  if (static_cast<int64_t>(written) > size)
    return "<<size bound " + std::to_string(size) + " below " + std::to_string(written) + ">>";
  return std::string(out, written);
}

}  // namespace markup_test
