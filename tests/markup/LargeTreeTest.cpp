// Trees far deeper and wider than any page: building by plain appends,
// both serialiser passes and freeing must neither overflow the stack nor
// take time that grows faster than the tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Tokenizer.h"
#include "XmlNode.h"

using namespace cardloom::detail;

namespace {

constexpr int kCount = 1000000;
constexpr char kNone[] = "\0";
constexpr char kBreakA[] = "a\0";

TEST(LargeTree, MillionNestedStartTags) {
  CXmlNode* root = new CXmlNode;
  CXmlNode* at = root;
  for (int i = 0; i < kCount; ++i) {
    CXmlNode* n = new CXmlNode("<a>");
    at->AppendChild(n);
    at = n;
  }
  at->AppendChild(new CXmlNode("x"));

  // Top-level "<a>" counts 3 + 2, every nested one 3 + 4, the text 1.
  int64_t size = root->GetTextSize64(kBreakA);
  EXPECT_EQ(size, 5 + int64_t{kCount - 1} * 7 + 1);
  EXPECT_EQ(root->GetTextSize(kBreakA), static_cast<int32_t>(size));
  std::string buffer(static_cast<size_t>(size) + 1, 0);
  root->WriteText(buffer.data(), kBreakA);
  size_t written = std::strlen(buffer.c_str());
  EXPECT_EQ(written, size_t{kCount} * 5 + 1);  // "<a>\r\n" each, then "x"
  EXPECT_EQ(buffer.compare(0, 10, "<a>\r\n<a>\r\n"), 0);
  EXPECT_EQ(buffer[written - 1], 'x');

  root->WriteText(buffer.data(), kNone);
  EXPECT_EQ(std::strlen(buffer.c_str()), size_t{kCount} * 3 + 1);

  // Deleting an inner node frees its part; deleting the root the rest.
  CXmlNode* middle = root;
  for (int i = 0; i < kCount / 2; ++i) middle = middle->firstChild;
  CXmlNode* parent = middle->parent;
  delete middle;
  EXPECT_EQ(parent->firstChild, nullptr);
  delete root;
}

TEST(LargeTree, MillionSiblings) {
  CXmlNode* root = new CXmlNode;
  CXmlNode* p = new CXmlNode("<p>");
  root->AppendChild(p);
  for (int i = 0; i < kCount; ++i) p->AppendChild(new CXmlNode((i & 1) ? "<br/>" : "t"));
  int64_t size = root->GetTextSize64("br\0");
  std::string buffer(static_cast<size_t>(size) + 1, 0);
  root->WriteText(buffer.data(), "br\0");
  size_t written = std::strlen(buffer.c_str());
  EXPECT_LE(static_cast<int64_t>(written), size);
  EXPECT_EQ(written, 3 + size_t{kCount / 2} * (1 + 2 + 5 + 2));  // t CRLF <br/> CRLF
  // Appends after removals from the end still land at the end.
  delete p->LastChild();
  delete p->LastChild();
  p->AppendChild(new CXmlNode("end"));
  int n = 0;
  for (CXmlNode* c = p->firstChild; c; c = c->nextSibling) ++n;
  EXPECT_EQ(n, kCount - 1);
  EXPECT_STREQ(p->LastChild()->GetText(), "end");
  delete root;
}

// The builder's own pattern: each token after the last one placed.
TEST(LargeTree, MillionTokensAppendedAfterTheLastPlaced) {
  std::string text;
  for (int i = 0; i < kCount / 4; ++i) text += "<b>x</b>";
  struct AfterLast : CTokenizer {
    CXmlNode* last = nullptr;
    void OnToken(CXmlNode* r, CTokenRecord* token) override {
      CXmlNode* n = new CXmlNode(token->Duplicate());
      if (last)
        last->AppendSibling(n);
      else
        r->AppendChild(n);
      last = n;
    }
  } parser;
  CXmlNode root;
  parser.Parse(&root, text.data(), static_cast<unsigned>(text.size()));
  std::string out(static_cast<size_t>(root.GetTextSize64(kNone)) + 1, 0);
  root.WriteText(out.data(), kNone);
  EXPECT_EQ(std::string(out.c_str()), text);
}

TEST(LargeTree, TagWithManyAttributes) {
  std::string tag = "<x";
  for (int i = 0; i < 200000; ++i) tag += " a" + std::to_string(i % 100000) + "=v" + std::to_string(i);
  tag += ">";
  CTokenRecord r;
  r.SetText(tag.data(), static_cast<unsigned>(tag.size()));
  ASSERT_EQ(r.GetAttributeCount(), 100000);
  EXPECT_STREQ(r.GetAttribute("a5"), "v100005");
  r.RetainAttributes("a7\0a99999\0");
  ASSERT_EQ(r.GetAttributeCount(), 2);
  EXPECT_STREQ(r.GetAttributeValue(1), "v199999");
}

TEST(LargeTree, LongTextsAndTags) {
  std::string text(4 << 20, 'x');
  text += "<a title=\"" + std::string(1 << 20, 'y') + "\">";
  struct Append : CTokenizer {
    void OnToken(CXmlNode* r, CTokenRecord* token) override {
      r->AppendChild(new CXmlNode(token->Duplicate()));
    }
  } parser;
  CXmlNode root;
  parser.Parse(&root, text.data(), static_cast<unsigned>(text.size()));
  ASSERT_NE(root.firstChild, nullptr);
  EXPECT_EQ(std::strlen(root.firstChild->GetText()), size_t{4} << 20);
  EXPECT_EQ(std::strlen(root.LastChild()->record->GetAttributeValue(0)), size_t{1} << 20);
  EXPECT_EQ(root.GetTextSize64(kNone), (int64_t{4} << 20) + (int64_t{1} << 20) + 1 + 2 + 5 + 4 + 2);
}

}  // namespace
