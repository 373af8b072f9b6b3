// Helpers of the builder tests: parse a page into a root for a chosen device,
// show a tree's shape, and serialise it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TreeBuilder.h"
#include "XmlNode.h"
#include "Xmldevice.h"

using namespace cardloom::detail;

namespace buildertest {

// A document root, optionally bound to a registry of its own and the device
// that a user agent selects in it.
class Document {
 public:
  explicit Document(std::shared_ptr<const CDeviceRegistry> registry = nullptr,
                    const char* userAgent = nullptr) {
    if (registry) {
      root.variables = new CWorkingVariables;
      root.variables->registry = std::move(registry);
      root.SelectDevice(userAgent);
    }
  }

  Document& Parse(const std::string& markup) {
    std::string buffer = markup;
    ParseMarkup(&root, buffer.data(), static_cast<unsigned>(buffer.size()));
    return *this;
  }

  CXmlNode root;
};

// The tree's shape in one line: siblings joined by "|", a node's children in
// brackets after its raw text. «<p>Hi</p>» placed as p → ["Hi"], "</p>" reads
// "<p>[Hi]|</p>". Iterative, for trees of any depth.
inline std::string Shape(const CXmlNode& root) {
  std::string out;
  const CXmlNode* node = root.firstChild;
  while (node) {
    const char* text = node->GetText();
    out += text ? text : "(no text)";
    if (node->firstChild) {
      out += '[';
      node = node->firstChild;
      continue;
    }
    while (node && node != &root && !node->nextSibling) {
      node = node->parent;
      if (node != &root) out += ']';
    }
    if (!node || node == &root) break;
    out += '|';
    node = node->nextSibling;
  }
  return out;
}

// The serialiser's output with no line breaks anywhere.
inline std::string Serialise(const CXmlNode& root) {
  std::vector<char> buffer(static_cast<size_t>(root.GetTextSize64("")) + 1);
  root.WriteText(buffer.data(), "");
  return std::string(buffer.data());
}

// Number of nodes below the root and the depth of the deepest one.
inline std::pair<size_t, size_t> CountNodes(const CXmlNode& root) {
  size_t count = 0, depth = 0, deepest = 0;
  const CXmlNode* node = root.firstChild;
  if (node) depth = 1;
  while (node) {
    ++count;
    if (depth > deepest) deepest = depth;
    if (node->firstChild) {
      node = node->firstChild;
      ++depth;
      continue;
    }
    while (node && node != &root && !node->nextSibling) {
      node = node->parent;
      --depth;
    }
    if (!node || node == &root) break;
    node = node->nextSibling;
  }
  return {count, deepest};
}

inline std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace buildertest
