// The helpers of the form and table rules on their own: field names and
// variables, postfield collection on a cleaned-up tree, colspans, column
// counting and the nodes made from inserted texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FormsTestSupport.h"
#include "TreeBuilder.h"
#include "WmlForms.h"
#include "WmlTables.h"
#include "XmlNode.h"

using namespace cardloom::detail;

namespace {

// A page parsed and cleaned up for the default device, not yet converted.
class CleanTree {
 public:
  explicit CleanTree(const std::string& page) {
    // ParseMarkup takes a writable char pointer, so the page is copied into a local string whose
    // buffer can be handed over along with its length.
    std::string text = page;
    ParseMarkup(&root, text.data(), static_cast<unsigned>(text.size()));
    // Every test reads the tree only after this clean-up step, so field and table helpers see the
    // same shape the converter would see before conversion.
    root.PrepareXhtml();
  }

  // The first node named `name` in document order.
  CXmlNode* Find(const char* name) {
    // Preorder walk with an explicit stack, starting below the root so the root itself never
    // matches. The sibling is pushed before the child, so the child is popped first: for
    // <form><input/></form><p/>, form is popped, p then input are pushed, and input is found
    // before p.
    std::vector<CXmlNode*> pending{root.firstChild};
    while (!pending.empty()) {
      CXmlNode* n = pending.back();
      pending.pop_back();
      // Leaves and last siblings push null entries, which are dropped here rather than checked
      // before pushing.
      if (!n) continue;
      if (n->GetName() && std::string(n->GetName()) == name) return n;
      pending.push_back(n->nextSibling);
      pending.push_back(n->firstChild);
    }
    return nullptr;
  }

  // Held by value; the parsed nodes hang from its firstChild and live as long as the CleanTree.
  CXmlNode root;
};

// The raw texts of a node's children, one per entry.
std::vector<std::string> ChildTexts(const CXmlNode* node) {
  std::vector<std::string> texts;
  // One entry per direct child in sibling order, which lets postfield lists be compared as whole
  // vectors.
  for (const CXmlNode* c = node->firstChild; c; c = c->nextSibling) texts.emplace_back(c->GetText());
  return texts;
}

// formCount is the form's index handed to both helpers; variable and name are the expected
// results. Index 0 adds no prefix, index n prefixes the variable with fn_, and both come out
// lower-cased.
struct FieldCase {
  const char* caseName;
  const char* tag;
  int formCount;
  const char* variable;
  const char* name;
};

class FieldNames : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldNames, VariableAndPostedName) {
  const FieldCase& c = GetParam();
  // A lone node built from tag text is enough, since the helpers read only the node's own name
  // attribute here.
  CXmlNode node(c.tag);
  EXPECT_EQ(GetFieldVariable(&node, c.formCount), c.variable);
  EXPECT_EQ(GetFieldName(&node, c.formCount), c.name);
}

// Worked case: "F1_Q" in form 1 gives variable f1_f1_q and name f1_q, so the existing prefix is
// recognised only when written in lower case. By contrast, "f1_q" in form 1 keeps f1_q and posts
// q.
const FieldCase kFieldCases[] = {
    {"FirstForm", "<input name=\"q\"/>", 0, "q", "q"},
    {"Capitals", "<input name=\"UserName\"/>", 0, "username", "username"},
    {"SecondForm", "<input name=\"q\"/>", 1, "f1_q", "q"},
    {"AlreadyPrefixed", "<input name=\"f1_q\"/>", 1, "f1_q", "q"},
    {"PrefixMatchedAsWritten", "<input name=\"F1_Q\"/>", 1, "f1_f1_q", "f1_q"},
    {"OtherFormsPrefixIsPartOfTheName", "<input name=\"f2_q\"/>", 1, "f1_f2_q", "f2_q"},
    {"FirstFormsPrefixDroppedFromTheName", "<input name=\"f0_q\"/>", 0, "f0_q", "q"},
    {"TwoDigitCount", "<input name=\"q\"/>", 12, "f12_q", "q"},
    {"NoNameFirstForm", "<input/>", 0, "", ""},
    {"NoNameLaterForm", "<input/>", 3, "", ""},
    {"EmptyNameLaterForm", "<input name=\"\"/>", 3, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Forms, FieldNames, testing::ValuesIn(kFieldCases),
                         [](const testing::TestParamInfo<FieldCase>& test) {
                           return std::string(test.param.caseName);
                         });

// An end tag's variable is its start tag's; its own name is its own.
TEST(FieldNamesOfEndTags, VariableComesFromTheStartTag) {
  CleanTree tree("<select name=\"Pick\"></select>");
  CXmlNode* start = tree.Find("select");
  ASSERT_NE(start, nullptr);
  ASSERT_NE(start->nextSibling, nullptr);
  // The end tag carries no name, yet its variable is built from the start tag's "Pick":
  // lower-cased and prefixed for form 2.
  EXPECT_EQ(GetFieldVariable(start->nextSibling, 2), "f2_pick");
  EXPECT_EQ(GetFieldName(start->nextSibling, 2), "");
}

// Postfields in document order, a field's content before the field: text,
// password, untyped inputs, selects and textareas post variables, hidden
// inputs their value, other inputs and unnamed fields nothing.
TEST(CollectPostfields, OrderAndKinds) {
  // Covers every field kind once. The expected order puts "inner" before "sel", showing that a
  // field's content is posted before the field itself.
  CleanTree tree(
      "<form action=\"a\"><input name=\"T\"><input type=\"PASSWORD\" name=\"p\"><input type=\"checkbox\" "
      "name=\"c\">"
      "<input type=\"hidden\" name=\"h\" value=\"v 1\"><input type=\"hidden\" name=\"nv\"><input "
      "type=\"submit\" name=\"s\">"
      "<select name=\"sel\"><input name=\"inner\"></select><textarea name=\"ta\">x</textarea>"
      "<input type=\"text\"><b><input type=\"text\" name=\"deep\"></b></form>");
  CXmlNode* form = tree.Find("form");
  ASSERT_NE(form, nullptr);
  // A free-standing go receives the postfield children. Index 1 makes every variable f1_ while
  // posted names stay bare.
  CXmlNode go("<go>");
  // The walk begins at the form's first child and reaches nested elements too, as the input inside
  // b shows.
  CollectPostfields(form->firstChild, &go, 1);
  EXPECT_EQ(ChildTexts(&go), (std::vector<std::string>{
                                 "<postfield name=\"t\" value=\"$(f1_t)\"/>",
                                 "<postfield name=\"p\" value=\"$(f1_p)\"/>",
                                 "<postfield name=\"h\" value=\"v 1\"/>",
                                 "<postfield name=\"inner\" value=\"$(f1_inner)\"/>",
                                 "<postfield name=\"sel\" value=\"$(f1_sel)\"/>",
                                 "<postfield name=\"ta\" value=\"$(f1_ta)\"/>",
                                 "<postfield name=\"deep\" value=\"$(f1_deep)\"/>",
                             }));
}

// Long names and values are posted whole: nothing is cut at any length.
TEST(CollectPostfields, LongNamesAndValuesAreNotCut) {
  const std::string name(3000, 'n');
  const std::string value(5000, 'v');
  CleanTree tree("<form><input name=\"" + name + "\"><input type=\"hidden\" name=\"h\" value=\"" + value +
                 "\"></form>");
  CXmlNode* form = tree.Find("form");
  ASSERT_NE(form, nullptr);
  CXmlNode go("<go>");
  std::vector<std::string> markup;
  // Index 0, so each variable equals its name. No skip set is given, and the last argument gathers
  // the same postfields as strings, compared against the node texts below.
  CollectPostfields(form->firstChild, &go, 0, nullptr, &markup);
  const std::vector<std::string> expected{"<postfield name=\"" + name + "\" value=\"$(" + name + ")\"/>",
                                          "<postfield name=\"h\" value=\"" + value + "\"/>"};
  EXPECT_EQ(ChildTexts(&go), expected);
  EXPECT_EQ(markup, expected);
  ASSERT_NE(go.firstChild, nullptr);
  // Beyond the markup text, the postfield's record also holds the full 3000-character name.
  EXPECT_EQ(std::string(go.firstChild->record->GetAttribute("name")), name);
}

// The tasks to pass over and the go being filled add nothing.
TEST(CollectPostfields, PassesOverTheGivenTasks) {
  CleanTree tree("<form><go><input name=\"a\"></go><go><input name=\"b\"></go><input name=\"c\"></form>");
  CXmlNode* form = tree.Find("form");
  ASSERT_NE(form, nullptr);
  CXmlNode* firstGo = form->firstChild;
  ASSERT_NE(firstGo, nullptr);
  // Only the first go is passed over, so its input a posts nothing, while b inside the second go
  // and c still do.
  std::unordered_set<const CXmlNode*> skip{firstGo};
  CXmlNode go("<go>");
  CollectPostfields(form->firstChild, &go, 0, &skip);
  EXPECT_EQ(ChildTexts(&go), (std::vector<std::string>{"<postfield name=\"b\" value=\"$(b)\"/>",
                                                       "<postfield name=\"c\" value=\"$(c)\"/>"}));
}

TEST(ReadColspan, ClampsIntoOneToSixtyFour) {
  struct Case {
    const char* text;
    int span;
  };
  // Leading space and a plus sign are read, trailing letters end the number, and non-numbers, zero
  // and negatives give 1. Anything above 64, including a count too long for any integer, gives 64.
  const Case cases[] = {{nullptr, 1},
                        {"", 1},
                        {"0", 1},
                        {"1", 1},
                        {"-5", 1},
                        {"2", 2},
                        {" 7", 7},
                        {"+3x", 3},
                        {"abc", 1},
                        {"63", 63},
                        {"64", 64},
                        {"200", 64},
                        {"99999999999999999999", 64}};
  // A null text is printed as "(none)", because a null char pointer cannot be streamed.
  for (const Case& c : cases) EXPECT_EQ(ReadColspan(c.text), c.span) << (c.text ? c.text : "(none)");
}

TEST(CountTableColumns, WidestDirectRowCountsClampedSpans) {
  struct Case {
    const char* page;
    int64_t columns;
  };
  // First table: the second row is 3 + 1 = 4, wider than the first row's 2. Second table: 100 is
  // clamped to 64, plus one plain cell, giving 65.
  const Case cases[] = {
      {"<table><tr><td>a</td><td>b</td></tr><tr><td colspan=\"3\">c</td><th>d</th></tr></table>", 4},
      {"<table><tr><td colspan=\"100\">a</td><td/></tr></table>", 65},
      {"<table></table>", 0},
      {"<table><tbody><tr><td>a</td></tr></tbody></table>", 0},  // rows in a row group are not direct
      {"<table><tr><b><td>a</td></b></tr></table>", 0},          // nor cells inside another element
  };
  for (const Case& c : cases) {
    CleanTree tree(c.page);
    CXmlNode* table = tree.Find("table");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(CountTableColumns(table), c.columns) << c.page;
  }
}

TEST(FormatSubmitLabel, FirstConversionTakesTheTitle) {
  EXPECT_EQ(FormatSubmitLabel("%s", "Go"), "Go");
  EXPECT_EQ(FormatSubmitLabel("> %s <", "Go"), "> Go <");
  // Only the first %s takes the title; later ones stay literal, "%%" becomes "%", and a lone
  // trailing % is kept.
  EXPECT_EQ(FormatSubmitLabel("%s%s", "Go"), "Go%s");
  EXPECT_EQ(FormatSubmitLabel("%%s %s %", "Go"), "%s Go %");
  EXPECT_EQ(FormatSubmitLabel("", "Go"), "");
  const std::string longTitle(2000, 't');
  EXPECT_EQ(FormatSubmitLabel("[%s]", longTitle.c_str()), "[" + longTitle + "]");
}

TEST(InsertedMarkup, OneTagIsATagAndAnythingElseText) {
  struct Case {
    const char* text;
    bool tag;
    const char* stored;
  };
  // Only text that is exactly one tag counts as a tag. Other markup is stored escaped, but "a<b>"
  // is stored unchanged because it is already read as text.
  const Case cases[] = {
      {"<br/>", true, "<br/>"},
      {"<img src=\"a>b\" alt=\"x\"/>", true, "<img src=\"a>b\" alt=\"x\"/>"},
      {"<b>x</b>", false, "&lt;b&gt;x&lt;/b&gt;"},
      {"<!-- note -->", false, "&lt;!-- note --&gt;"},
      {"<br/><br/>", false, "&lt;br/&gt;&lt;br/&gt;"},
      {"a<b>", false, "a<b>"},  // reads as text already; the walk escapes it
      {" | ", false, " | "},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    CInsertedMarkup markup(c.text);
    EXPECT_EQ(markup.IsTag(), c.tag) << c.text;
    EXPECT_EQ(markup.Text(), c.stored) << c.text;
    // MakeNode hands back a node owned here. It must agree with IsTag and never be a comment, even
    // for the comment-like text.
    std::unique_ptr<CXmlNode> node(markup.MakeNode());
    EXPECT_EQ(node->IsTag(), c.tag) << c.text;
    EXPECT_FALSE(node->IsComment()) << c.text;
  }
}

}  // namespace
