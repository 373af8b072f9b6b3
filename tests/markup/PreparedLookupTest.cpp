// Shortcuts that must answer exactly as the plain paths they stand in for:
// prepared name sets against the list search, the one-measurement shape test
// against IsComment / IsTag, and the store copy of a freshly built record
// against splitting its text again.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "MarkupTestUtil.h"
#include "TextUtil.h"
#include "TokenRecord.h"
#include "XmlNode.h"
#include "Xmldevice.h"

using namespace cardloom::detail;

using markup_test::Add;
using markup_test::Attrs;
using markup_test::NameOf;
using markup_test::Record;

namespace {

TEST(NameSet, AgreesWithListSearch) {
  // Lists written as literals keep their closing empty name through the
  // literal's own NUL.
  const char* lists[] = {
      "br\0wml\0\0",
      "em\0strong\0b\0i\0u\0big\0small\0br\0img\0anchor\0a\0table\0input\0select\0fieldset\0do\0",
      "a\0A\0ab\0abc\0",  // repeated names and prefixes of one another
      "\xe9t\xe9\0x\0",   // bytes above 0x7F are compared as they are
      // names about eight bytes long, where the packed key ends
      "optgroup\0blockquote\0blockquo\0noscript-x\0",
      "",
      nullptr,
  };
  const char* names[] = {"br",         "BR",        "Br",        "b",          "bR ",        "wml",
                         "w",          "",          "strong",    "STRONG",     "str",        "a",
                         "AB",         "abcd",      "abc",       "do",         "doo",        "x",
                         "X",          "\xe9t\xe9", "\xc9T\xc9", "table",      "tablE",      "fieldset",
                         "optgroup",   "OPTGROUP",  "optgrou",   "optgroupx",  "blockquote", "BlockQuote",
                         "blockquotf", "blockquot", "blockquo",  "noscript-x", "noscript-X", "noscript-xy",
                         nullptr};
  for (const char* list : lists) {
    CNameSet set(list);
    for (const char* name : names) {
      EXPECT_EQ(set.Contains(name), IsInNameList(name, list) != 0)
          << (name ? name : "(null)") << " in " << (list ? list : "(null)");
    }
  }
}

TEST(NameSet, IndexIsTheFirstEqualName) {
  CNameSet set("p\0Td\0td\0table\0");
  EXPECT_EQ(set.IndexOf("p"), 0);
  EXPECT_EQ(set.IndexOf("TD"), 1);
  EXPECT_EQ(set.IndexOf("table"), 3);
  EXPECT_EQ(set.IndexOf("tab"), -1);
  EXPECT_EQ(set.IndexOf(""), -1);
}

TEST(NameSet, ManyNamesStillAnswerExactly) {
  std::string list;
  for (int i = 0; i < 300; ++i) list += "n" + std::to_string(i) + '\0';
  list += '\0';
  CNameSet set(list.c_str());
  for (int i = 0; i < 300; ++i) EXPECT_EQ(set.IndexOf(("N" + std::to_string(i)).c_str()), i);
  EXPECT_FALSE(set.Contains("n300"));
  EXPECT_FALSE(set.Contains("n"));
}

TEST(RecordShape, AgreesWithSeparateTests) {
  const char* texts[] = {"<!---->",      "<!-->", "<>",    "< >", "<br/>", "</p>", "<!-- x -->",
                         "<!-- x ->",    "<a",    "Hello", "<",   "",      "<p>x", "x<p>",
                         "<!DOCTYPE x>", "<?x?>", "<p>",   "</>", "<//>",  "<a/>", "<img src=x />"};
  for (const char* t : texts) {
    std::unique_ptr<CTokenRecord> r(Record(t));
    const CTokenRecord::Shape shape = r->GetShape();
    EXPECT_EQ(shape == CTokenRecord::Shape::kComment, r->IsComment()) << t;
    EXPECT_EQ(shape == CTokenRecord::Shape::kTag, r->IsTag()) << t;
    const CTokenRecord::TagFacts facts = r->GetTagFacts();
    EXPECT_EQ(facts.tag, r->IsTag()) << t;
    EXPECT_EQ(facts.start, r->IsStartTag()) << t;
    EXPECT_EQ(facts.contentless, r->IsContentless()) << t;
  }
  // The shape follows the text as it stands after an edit in place.
  std::unique_ptr<CTokenRecord> r(Record("<p> "));
  EXPECT_EQ(r->GetShape(), CTokenRecord::Shape::kText);
  r->ShrinkText(0, 3);
  EXPECT_EQ(r->GetShape(), CTokenRecord::Shape::kTag);
  EXPECT_TRUE(r->GetTagFacts().start);
  EXPECT_EQ(r->GetTextLength(), 3u);
}

// The noted length and shape follow every member that changes the text.
TEST(RecordFacts, FollowEveryTextEdit) {
  auto expectFresh = [](const CTokenRecord& r, const char* what) {
    std::unique_ptr<CTokenRecord> fresh(Record(r.GetText() ? r.GetText() : ""));
    EXPECT_EQ(r.GetTextLength(), r.GetText() ? std::strlen(r.GetText()) : 0u) << what;
    if (!r.GetText()) return;
    EXPECT_EQ(r.GetShape(), fresh->GetShape()) << what;
    EXPECT_EQ(r.IsEndTag(), fresh->IsEndTag()) << what;
    EXPECT_EQ(r.GetTagFacts().start, fresh->GetTagFacts().start) << what;
    EXPECT_EQ(r.IsContentless(), fresh->IsContentless()) << what;
  };
  std::unique_ptr<CTokenRecord> r(Record(" <br>\n\n"));
  expectFresh(*r, "built");
  r->CollapseTextWhitespace();
  EXPECT_STREQ(r->GetText(), " <br> ");
  expectFresh(*r, "collapsed");
  r->ShrinkText(1, 5);
  EXPECT_STREQ(r->GetText(), "<br>");
  expectFresh(*r, "shrunk");
  r->MakeEmpty();
  EXPECT_STREQ(r->GetText(), "<br/>");
  expectFresh(*r, "made empty");
  r->ReplaceText("</p>");
  expectFresh(*r, "replaced in place");
  r->ReplaceText("<!-- a much longer comment than before -->");
  expectFresh(*r, "replaced by a block");
  r->ShrinkText(7, 100);  // clipped to the text
  EXPECT_STREQ(r->GetText(), "much longer comment than before -->");
  expectFresh(*r, "clipped");
  r->ShrinkText(5, 2);
  EXPECT_STREQ(r->GetText(), "");
  expectFresh(*r, "emptied");
  r->ReplaceText(nullptr);
  expectFresh(*r, "cleared");
  r->ShrinkText(0, 1);  // no text: nothing happens
  EXPECT_EQ(r->GetText(), nullptr);
}

// Everything a record shows: text, name, attributes and what it writes.
std::string Show(const CTokenRecord& r) {
  std::string out = std::string(r.GetText() ? r.GetText() : "(null)") + "|" + NameOf(r) + "|" + Attrs(r);
  char written[512];
  out += "|";
  out += r.WriteTo(written);
  return out;
}

TEST(DuplicateAsBuilt, SameAsSplittingAgain) {
  CDeviceRegistry reg;
  const char* texts[] = {"<p>",
                         "</TD>",
                         "<a href=\"x.html\" NAME=a name=b title='q' x>",
                         "<img src=a.gif alt=\"\" />",
                         "plain text & more",
                         "<!-- a comment -->",
                         "<!-- DINCL DEVICE=\"A\" -->",
                         "<!DOCTYPE html>",
                         "<br>",
                         ""};
  for (const char* t : texts) {
    CTokenRecord token;
    token.SetText(t, static_cast<unsigned>(std::strlen(t)), reg);
    std::unique_ptr<CTokenRecord> fast(token.DuplicateAsBuilt(reg));
    std::unique_ptr<CTokenRecord> plain(token.Duplicate(reg));
    EXPECT_EQ(Show(*fast), Show(*plain)) << t;

    // The copy owns its bytes: editing it leaves the source alone and grows
    // where needed.
    const std::string before = Show(token);
    if (fast->GetName()) {
      fast->SetAttribute("id", "a-long-identifier-value");
      fast->MakeEmpty();
      EXPECT_STREQ(fast->GetAttribute("id"), "a-long-identifier-value") << t;
    }
    EXPECT_EQ(Show(token), before) << t;
  }
}

TEST(DuplicateAsBuilt, EditedRecordIsSplitFromItsText) {
  CDeviceRegistry reg;
  const std::string t = "<font size=3 color=red>";
  for (int edit = 0; edit < 4; ++edit) {
    CTokenRecord token;
    token.SetText(t.data(), static_cast<unsigned>(t.size()), reg);
    switch (edit) {
      case 0:
        token.SetName("b");
        break;
      case 1:
        token.SetAttribute("size", "7");
        break;
      case 2:
        token.RetainAttributes("color\0");
        break;
      case 3:
        token.ClearAttributes();
        break;
    }
    std::unique_ptr<CTokenRecord> fast(token.DuplicateAsBuilt(reg));
    std::unique_ptr<CTokenRecord> plain(token.Duplicate(reg));
    EXPECT_EQ(Show(*fast), Show(*plain)) << "edit " << edit;
    EXPECT_EQ(NameOf(*fast), "font") << "edit " << edit;
    EXPECT_EQ(Attrs(*fast), "size=\"3\" color=\"red\"") << "edit " << edit;
  }
}

// The children of a node by their texts, each checked to point back at it.
std::string Children(const CXmlNode* n) {
  std::string out;
  const CXmlNode* prev = nullptr;
  for (const CXmlNode* c = n->firstChild; c; c = c->nextSibling) {
    EXPECT_EQ(c->parent, n) << c->GetText();
    EXPECT_EQ(c->prevSibling, prev) << c->GetText();
    out += c->GetText();
    prev = c;
  }
  return out;
}

// Moving all children behind a node splices the list in one step; the tree
// and the last-child caches must end as moving them one by one leaves them.
TEST(MoveChildrenAfter, SpliceKeepsLinksAndCaches) {
  for (int targetIsLast = 0; targetIsLast < 2; ++targetIsLast) {
    CXmlNode root;
    Add(&root, "a");
    CXmlNode* b = Add(&root, "<b>");
    Add(b, "x");
    Add(b, "y");
    if (!targetIsLast) Add(&root, "c");
    ASSERT_NE(root.LastChild(), nullptr);  // primes the root's cache
    ASSERT_STREQ(b->LastChild()->GetText(), "y");
    b->MoveChildrenAfter(b);
    EXPECT_EQ(b->firstChild, nullptr);
    EXPECT_EQ(b->LastChild(), nullptr);
    EXPECT_EQ(Children(&root), targetIsLast ? "a<b>xy" : "a<b>xyc");
    EXPECT_STREQ(root.LastChild()->GetText(), targetIsLast ? "y" : "c");
    // Later appends land at the true ends of both lists.
    Add(&root, "z");
    Add(b, "w");
    EXPECT_EQ(Children(&root), targetIsLast ? "a<b>xyz" : "a<b>xycz");
    EXPECT_EQ(Children(b), "w");
  }
}

TEST(MoveChildrenAfter, TargetInAnotherParent) {
  CXmlNode root;
  CXmlNode* p = Add(&root, "<p>");
  CXmlNode* q = Add(&root, "<q>");
  CXmlNode* t = Add(q, "t");
  Add(q, "u");
  Add(p, "1");
  Add(p, "2");
  p->MoveChildrenAfter(t);
  EXPECT_EQ(Children(p), "");
  EXPECT_EQ(Children(q), "t12u");
  EXPECT_STREQ(q->LastChild()->GetText(), "u");
}

}  // namespace
