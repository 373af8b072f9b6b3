// The deck writer copies short pieces (names, attribute names and values,
// texts) word-wise and longer ones in bulk, and writes the deck into chunks
// that it joins at the end: every length of every piece, and records that
// straddle or outgrow a chunk, must come out byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "TextUtil.h"
#include "TokenRecord.h"
#include "XmlNode.h"

using namespace cardloom::detail;

namespace {

std::string Piece(size_t n, char first) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
  return s;
}

std::string Written(CXmlNode& root) {
  std::string out = "stale";
  root.WriteText(out, "");
  return out;
}

TEST(DeckWriter, EveryPieceLength) {
  for (size_t n = 1; n <= 40; ++n) {
    const std::string name = Piece(n, 'a');
    const std::string value = Piece(n - 1, 'A');
    CXmlNode root;
    // A text, a tag rebuilt from its name and an attribute, and its end tag.
    root.AppendChild(new CXmlNode(Piece(n, 'k').c_str()));
    CXmlNode* tag = new CXmlNode(("<" + name + ">").c_str());
    tag->record->SetAttribute(name.c_str(), value.c_str());
    root.AppendChild(tag);
    CXmlNode* end = new CXmlNode(("</" + name + ">").c_str());
    end->record->SetName(name.c_str());
    root.AppendChild(end);
    EXPECT_EQ(Written(root), Piece(n, 'k') + "<" + name + " " + name + "=\"" + value + "\"></" + name + ">")
        << "length " << n;
  }
}

TEST(DeckWriter, RecordsAcrossAndBeyondChunks) {
  // Texts of growing lengths, so that the records end at every offset of
  // the chunks, and single records far larger than any chunk.
  CXmlNode root;
  std::string expected;
  for (size_t n = 1; n < 1500; n += 7) {
    const std::string text = Piece(n, 'a');
    root.AppendChild(new CXmlNode(text.c_str()));
    CXmlNode* tag = new CXmlNode("<p>");
    tag->record->SetAttribute("id", Piece(n % 50, 'A').c_str());
    root.AppendChild(tag);
    expected += text + "<p id=\"" + Piece(n % 50, 'A') + "\">";
  }
  for (size_t n : {size_t{200000}, size_t{1000000}}) {
    const std::string text = Piece(n, 'a');
    root.AppendChild(new CXmlNode(text.c_str()));
    expected += text;
  }
  const std::string out = Written(root);
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected);
}

TEST(DeckWriter, TagsFarLongerThanTheirText) {
  // Tags whose attributes were set after parsing are far longer than their
  // text: written on a line of their own, their attributes end at every
  // offset of the chunks, and some single values outgrow the largest chunk.
  CXmlNode root;
  CXmlNode* card = new CXmlNode("<card>");
  root.AppendChild(card);
  std::string expected = "<card>";
  for (size_t n = 1; n < 3000; n += 13) {
    const std::string text = Piece(n % 90 + 1, 'a');
    card->AppendChild(new CXmlNode(text.c_str()));
    CXmlNode* tag = new CXmlNode("<p/>");
    const size_t valueLength = n % 400 == 1 ? 300000 + n : n;
    tag->record->SetAttribute("title", Piece(valueLength, 'A').c_str());
    tag->record->SetAttribute(Piece(n % 20 + 1, 'k').c_str(), Piece(n % 7, 'a').c_str());
    card->AppendChild(tag);
    expected += text + "\r\n<p title=\"" + Piece(valueLength, 'A') + "\" " + Piece(n % 20 + 1, 'k') + "=\"" +
                Piece(n % 7, 'a') + "\"/>\r\n";
  }
  std::string out = "stale";
  root.WriteText(out, "p\0");
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected);
}

// A name list literal with every byte it holds, its closing NUL included.
template <size_t N>
std::string NameList(const char (&literal)[N]) {
  return std::string(literal, N);
}

TEST(DeckWriter, LineBreakNamesMatchLikeTheNameList) {
  // Lists whose names share the writer's quick filter (same length and first
  // letter), are written in other letter cases, or pass eight bytes; every
  // tag stands on a line of its own exactly when the list names it. The
  // bytes next to the letters ("@", "[", "`", "{") must not fold into one
  // another, at every name length up to eight.
  const std::string lists[] = {NameList("p\0br\0"), NameList("TR\0td\0"), NameList("postfield\0tr\0"),
                               NameList("Tr\0Td\0P\0postfiel\0"),
                               NameList("t[\0@b\0inPut\0SeLeCt\0optgroup\0")};
  const char* names[] = {"p",      "P",         "br",        "bR",       "td",         "TD",    "tr",
                         "tx",     "postfield", "POSTFIELD", "postfiel", "postfields", "a",     "pp",
                         "t[",     "t{",        "@b",        "`b",       "input",      "INPUT", "inpu",
                         "select", "selecT",    "selectt",   "OptGroup", "optgrouq"};
  for (const std::string& list : lists) {
    for (const char* name : names) {
      CXmlNode root;
      CXmlNode* card = new CXmlNode("<card>");
      root.AppendChild(card);
      card->AppendChild(new CXmlNode("x"));
      card->AppendChild(new CXmlNode(("<" + std::string(name) + "/>").c_str()));
      card->AppendChild(new CXmlNode("y"));
      std::string out;
      root.WriteText(out, list.c_str());
      const bool ownLine = IsInNameList(name, list.c_str()) != 0;
      const std::string tag = "<" + std::string(name) + "/>";
      EXPECT_EQ(out, ownLine ? "<card>x\r\n" + tag + "\r\ny" : "<card>x" + tag + "y")
          << name << " in list " << list.c_str();
    }
  }
}

}  // namespace
