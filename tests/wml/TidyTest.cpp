// The whitespace tidy against a plain rendering of its rule: the tidy
// remembers long boundary walks, and must still trim exactly what walking
// every time would trim.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TextUtil.h"
#include "TokenRecord.h"
#include "TreeBuilder.h"
#include "WmlTestSupport.h"
#include "XmlNode.h"
#include "Xmldevice.h"

using namespace cardloom::detail;

namespace {

// The tidy written the simple way: boundary walks from scratch every time,
// recursion over the tree (the test trees are shallow).
bool Decide(CXmlNode* node, bool dropComments) {
  if (!node->parent || !node->record) return false;
  if (node->IsStrayEndTag()) {
    delete node;
    return true;
  }
  if (dropComments && node->IsComment()) {
    delete node;
    return true;
  }
  const char* name = node->GetName();
  bool head = node->IsStartTag() && name && std::string(name) == "head";
  if (node->IsTag() && (node->IsStyleTag() || head) && node->IsBlankElement()) {
    delete node->nextSibling;
    delete node;
    return true;
  }
  return false;
}

void PlainTidy(CXmlNode* node, bool dropComments) {
  if (node->parent && node->record && node->record->text && *node->record->text) {
    std::string text = node->record->text;
    if (text[0] == ' ' && node->SpaceAlreadyBefore()) text.erase(0, 1);
    if (!text.empty() && text.back() == ' ') {
      // The walk after looks at the node's text as it is now.
      node->record->ReplaceText(text.c_str());
      if (node->SpaceAlreadyAfter()) text.pop_back();
    }
    node->record->ReplaceText(text.c_str());
  }
  if (CXmlNode* first = node->firstChild) {
    CXmlNode* anchor = first;
    while (CXmlNode* child = anchor->nextSibling) {
      PlainTidy(child, dropComments);
      if (anchor->nextSibling == child) anchor = child;  // still there, else deleted
    }
    PlainTidy(first, dropComments);
  }
  Decide(node, dropComments);
}

std::string Tidied(const std::string& markup, bool plain, bool prepared = true) {
  auto registry = MakeDeviceRegistry(nullptr);
  CXmlNode root;
  root.variables = new CWorkingVariables;
  root.variables->registry = registry;
  std::string text = markup;
  ParseMarkup(&root, text.data(), static_cast<unsigned>(text.size()));
  if (prepared) root.PrepareXhtml();
  if (plain)
    PlainTidy(&root, true);
  else
    root.FinalTidy();
  return wmltest::Written(root, "p\0br\0");
}

TEST(TidyTest, RememberedWalksTrimLikeFreshOnes) {
  const char* pieces[] = {" ",
                          " ",
                          " x",
                          "x ",
                          "y",
                          "<img src=a>",
                          "<span></span>",
                          "<!-- c -->",
                          "<b> </b>",
                          "<b>",
                          "</b>",
                          "<i>",
                          "</i>",
                          "<br>",
                          "<p>",
                          "</p>",
                          "<td>",
                          "</td>",
                          "<u> z</u>",
                          "<em></em>",
                          "</q>",
                          "<head>",
                          "</head>",
                          " <span> </span> ",
                          " w ",
                          " v u "};
  std::mt19937 random(20240521);
  int differences = 0;
  for (int doc = 0; doc < 300; ++doc) {
    std::string markup;
    int length = 20 + static_cast<int>(random() % 400);
    for (int i = 0; i < length; ++i) markup += pieces[random() % (sizeof pieces / sizeof *pieces)];
    std::string expected = Tidied(markup, true);
    std::string actual = Tidied(markup, false);
    if (actual != expected && ++differences <= 3) ADD_FAILURE() << "source: " << markup;
  }
  EXPECT_EQ(differences, 0);
}

// Straight from the builder, without the clean-up pass, the tree still has
// stray end tags, end tags in other letter cases or of longer and shorter
// names than their start tags, and end tags after empty-element tags: the
// tidy must keep and delete exactly those the rule keeps and deletes.
TEST(TidyTest, UnpreparedTreesDecideLikeTheRule) {
  const char* pieces[] = {" ",          "x ",    " y",     "<b>",     "</b>",   "</B>",    "<B>",
                          "</bb>",      "<bb>",  "</i>",   "<i/>",    "<p>",    "</p>",    "</P>",
                          "<br>",       "</br>", "<head>", "</head>", "<HEAD>", "</Head>", "<font> </font>",
                          "<!-- c -->", "<td>",  "</q>"};
  std::mt19937 random(20240607);
  int differences = 0;
  for (int doc = 0; doc < 300; ++doc) {
    std::string markup;
    int length = 10 + static_cast<int>(random() % 200);
    for (int i = 0; i < length; ++i) markup += pieces[random() % (sizeof pieces / sizeof *pieces)];
    std::string expected = Tidied(markup, true, false);
    std::string actual = Tidied(markup, false, false);
    if (actual != expected && ++differences <= 3) ADD_FAILURE() << "source: " << markup;
  }
  EXPECT_EQ(differences, 0);
}

TEST(TidyTest, LongRunOfImagesAndSpaces) {
  std::string markup = "<p>a";
  for (int i = 0; i < 500; ++i) markup += " <img src=a> <!-- c -->";
  markup += " b </p>";
  EXPECT_EQ(Tidied(markup, false), Tidied(markup, true));
}

// Every boundary and style name in several letter cases, and names that
// share a length and first letter with them: a space next to a boundary tag
// goes, next to any other tag it stays; a blank style element (or a start
// tag named exactly "head") goes with its end tag, any other stays.
TEST(TidyTest, BoundaryAndStyleNamesInAnyLetterCase) {
  struct Case {
    const char* name;
    bool boundary;
    bool deletedWhenBlank;
  };
  const Case cases[] = {
      {"p", true, false},       {"P", true, false},       {"Br", true, false},      {"TABLE", true, false},
      {"tR", true, false},      {"Td", true, false},      {"WML", true, false},     {"b", false, true},
      {"B", false, true},       {"i", false, true},       {"U", false, true},       {"s", false, true},
      {"Em", false, true},      {"tt", false, true},      {"TT", false, true},      {"BIG", false, true},
      {"Sub", false, true},     {"SUP", false, true},     {"Font", false, true},    {"Small", false, true},
      {"Strong", false, true},  {"center", false, true},  {"MARQUEE", false, true}, {"Blinking", false, true},
      {"head", false, true},    {"HEAD", false, false},   {"Head", false, false},   {"a", false, false},
      {"th", false, false},     {"ta", false, false},     {"bx", false, false},     {"sel", false, false},
      {"tables", false, false}, {"bigger", false, false}, {"hea", false, false},    {"card", false, false},
  };
  for (const Case& c : cases) {
    const std::string n = c.name;
    EXPECT_EQ(Tidied("<p>a<" + n + "/> b</p>", false, false) == Tidied("<p>a<" + n + "/>b</p>", false, false),
              c.boundary)
        << n;
    EXPECT_EQ(Tidied("<p>a <" + n + "/>b</p>", false, false) == Tidied("<p>a<" + n + "/>b</p>", false, false),
              c.boundary)
        << n;
    const std::string blank = Tidied("<p>a<" + n + "> </" + n + ">b</p>", false, false);
    EXPECT_EQ(blank.find("<" + n + ">") == std::string::npos, c.deletedWhenBlank) << n << ": " << blank;
  }
}

}  // namespace
