// Fuzz target for the markup core: arbitrary bytes go through the tokenizer,
// into two trees built by plain appends (one flat, one that nests content
// under open start tags), and through both serialiser passes. The size pass
// must bound what the write pass writes, into a buffer of exactly that size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "TokenRecord.h"
#include "Tokenizer.h"
#include "XmlNode.h"

using namespace cardloom::detail;

namespace {

// Appends a copy of every token to the root.
class FlatBuilder : public CTokenizer {
 public:
  void OnToken(CXmlNode* root, CTokenRecord* token) override {
    root->AppendChild(new CXmlNode(token->Duplicate()));
  }
};

// Puts a token inside the start tag placed before it while that one is open,
// lets an end tag close the element it sits in, and appends everything else
// after the node placed last.
class NestingBuilder : public CTokenizer {
 public:
  void OnToken(CXmlNode* root, CTokenRecord* token) override {
    CXmlNode* n = new CXmlNode(token->Duplicate());
    if (!last) {
      root->AppendChild(n);
    } else if (n->IsEndTag() && last->parent && last->parent != root) {
      last->parent->AppendSibling(n);
    } else if (last->IsStartTag() && !last->IsContentless()) {
      last->AppendChild(n);
    } else {
      last->AppendSibling(n);
    }
    last = n;
  }

 private:
  CXmlNode* last = nullptr;  // the node placed last in this builder's document
};

constexpr char kNoBreaks[] = "\0";
constexpr char kEditorBreaks[] = "br\0wml\0card\0table\0tr\0td\0select\0p\0input\0postfield\0go\0do\0";

void CheckSerialiser(const CXmlNode& root, const char* breaks) {
  int64_t size = root.GetTextSize64(breaks);
  if (size < 0) std::abort();
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size) + 1]);
  char* out = root.WriteText(buffer.get(), breaks);
  if (out != buffer.get()) std::abort();
  if (static_cast<int64_t>(std::strlen(out)) > size) std::abort();
}

void Run(const uint8_t* data, size_t size, CTokenizer& parser) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  CXmlNode* root = new CXmlNode;
  parser.Parse(root, text.data(), static_cast<unsigned>(size));
  CheckSerialiser(*root, kNoBreaks);
  CheckSerialiser(*root, kEditorBreaks);
  delete root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FlatBuilder flat;
  Run(data, size, flat);
  NestingBuilder nesting;
  Run(data, size, nesting);
  return 0;
}
