/*
 * Checks how CTokenRecord classifies a token's text as comment, start tag, end tag or plain text,
 * and how it splits a tag into a name and an attribute list. It also covers region-marker comments
 * matched against a CDeviceRegistry's names, and the editing calls that change name and attributes
 * while leaving the raw text alone. The writer cases confirm that WriteTo rebuilds named tags from
 * the split parts, copies everything else, and agrees with GetTextSize. Most records come from
 * Record in the test utilities and are owned by unique_ptr.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "MarkupTestUtil.h"
#include "TextUtil.h"
#include "TokenRecord.h"
#include "Xmldevice.h"

using namespace cardloom::detail;

using markup_test::Attrs;
using markup_test::NameOf;
using markup_test::Record;

namespace {

// The unique_ptr takes the heap record that Record returns and deletes it when each case's scope
// ends.
std::unique_ptr<CTokenRecord> Make(const std::string& text) {
  return std::unique_ptr<CTokenRecord>(Record(text));
}

// --- Classification -----------------------------------------------------------------

TEST(RecordClassification, TableOfShapes) {
  // name is compared with NameOf's rendering: "(null)" stands for a record with no name, while ""
  // is a name that is present but empty.
  struct Case {
    const char* text;
    bool comment, tag, start, contentless;
    const char* name;  // "(null)" for none
  } cases[] = {
      {"<!---->", true, false, false, false, "(null)"},
      {"<!-->", false, true, true, true, ""},
      {"<>", false, false, false, false, "(null)"},
      {"< >", false, true, true, false, ""},
      {"<br/>", false, true, true, true, "br"},
      {"</br>", false, true, false, true, "br"},
      {"<p>", false, true, true, false, "p"},
      {"</p>", false, true, false, true, "p"},
      {"<?xml version=\"1.0\"?>", false, true, true, true, "?xml"},
      {"<!DOCTYPE wml PUBLIC \"a\" \"b\">", false, true, true, true, "DOCTYPE"},
      {"<a", false, false, false, false, "(null)"},
      {"Hello", false, false, false, false, "(null)"},
      {"<", false, false, false, false, "(null)"},
      {"<a-b>", false, true, true, false, "a"},
      {"<% Response.Write x %>", false, true, true, false, "Response.Write"},
      {"<!-- note -->", true, false, false, false, "(null)"},
      {"<!-- a > b", false, false, false, false, "(null)"},
      {"<A HREF=X>", false, true, true, false, "A"},
      {"<\x01\xC3p>", false, true, true, false, "p"},  // control and high bytes skipped before a name
      {"<p\xC3x>", false, true, true, false, "p"},     // a high byte ends a name
  };
  // Each row also requires GetText to return the input unchanged, so classification never rewrites
  // the stored text. For example, "<!-->" lacks a closing "-->" and so counts as a contentless
  // start tag with an empty name rather than a comment. "<a" with no ">" stays plain text.
  for (const Case& c : cases) {
    auto r = Make(c.text);
    EXPECT_EQ(r->IsComment(), c.comment) << c.text;
    EXPECT_EQ(r->IsTag(), c.tag) << c.text;
    EXPECT_EQ(r->IsStartTag(), c.start) << c.text;
    EXPECT_EQ(r->IsContentless(), c.contentless) << c.text;
    EXPECT_EQ(NameOf(*r), c.name) << c.text;
    EXPECT_STREQ(r->GetText(), c.text);
  }
}

// A default record has no text: every predicate is false, the region kind is 0 and the size is 0.
// WriteTo writes only a terminator over the "xyz" filler.
TEST(RecordClassification, EmptyRecordIsNothing) {
  CTokenRecord r;
  EXPECT_FALSE(r.IsTag());
  EXPECT_FALSE(r.IsComment());
  EXPECT_FALSE(r.IsStartTag());
  EXPECT_FALSE(r.IsContentless());
  EXPECT_FALSE(r.IsEmptyElement());
  EXPECT_EQ(static_cast<int>(r.GetRegionMarkerKind()), 0);
  EXPECT_EQ(r.GetTextSize(), 0);
  char out[4] = "xyz";
  r.WriteTo(out);
  EXPECT_STREQ(out, "");
}

// Each name is checked both ways. "<br>" is void but not a style tag, "<b>" is a style tag but not
// void, and "<bold>" and "<brr>" are neither. Case differs freely in the passing names ("<B>",
// "<Center>", "<BR>").
TEST(RecordClassification, StyleAndVoidElementsByName) {
  for (const char* t : {"<B>", "<font color=red>", "</marquee>", "<Center>", "<blinking>"})
    EXPECT_TRUE(Make(t)->IsStyleTag()) << t;
  for (const char* t : {"<p>", "<bold>", "<a>", "<br>"}) EXPECT_FALSE(Make(t)->IsStyleTag()) << t;
  // Declarations such as "<!DOCTYPE x>" and "<?xml?>" count as empty elements alongside void tags.
  for (const char* t :
       {"<BR>", "<img src=x>", "<postfield/>", "<SetVar>", "<!DOCTYPE x>", "<?xml?>", "<wbr>"})
    EXPECT_TRUE(Make(t)->IsEmptyElement()) << t;
  for (const char* t : {"<p>", "<brr>", "<b>", "text"}) EXPECT_FALSE(Make(t)->IsEmptyElement()) << t;
}

// --- Region markers ----------------------------------------------------------------------

TEST(RegionMarkers, DefaultNames) {
  // A default registry supplies the built-in marker names used by the rows, DINCL and DEXCL with
  // their slash-led stop forms.
  CDeviceRegistry reg;
  // kind is GetRegionMarkerKind's value: 1 for an opening marker, 2 for a closing one, 0
  // otherwise. name and attrs show that a marker comment is split into a name and attributes as a
  // tag would be.
  struct Case {
    const char* text;
    int kind;
    bool endMarker;
    const char* name;
    const char* attrs;
  } cases[] = {
      {"<!-- DINCL DEVICE=\"A\" -->", 1, false, "DINCL", "DEVICE=\"A\""},
      {"<!--/DINCL-->", 2, true, "DINCL", ""},
      {"<!-- /DINCL -->", 2, false, "DINCL", ""},
      {"<!--DEXCL DEVICE=\"X,Y\"-->", 1, false, "DEXCL", "DEVICE=\"X,Y\""},
      {"<!--   /DEXCL-->", 2, false, "DEXCL", ""},
      {"<!-- DINCLUDE -->", 1, false, "DINCLUDE", ""},
      {"<!-- dincl -->", 0, false, "(null)", ""},  // exact case
      {"<!-- note -->", 0, false, "(null)", ""},
      {"<!--\tDINCL -->", 0, false, "(null)", ""},  // only spaces are skipped
      {"<DINCL>", 0, false, "DINCL", ""},           // a tag, not a comment
  };
  // SetText is given the registry so the split uses its names. IsRegionEndMarker is true only for
  // "<!--/DINCL-->", where the slash follows "<!--" directly; with spaces before the slash the
  // kind is still 2 but the predicate is false. "<!-- DINCLUDE -->" is kind 1 with the whole word
  // as its name.
  for (const Case& c : cases) {
    auto r = std::make_unique<CTokenRecord>();
    r->SetText(c.text, static_cast<unsigned>(std::strlen(c.text)), reg);
    EXPECT_EQ(static_cast<int>(r->GetRegionMarkerKind(reg)), c.kind) << c.text;
    EXPECT_EQ(r->IsRegionEndMarker(reg), c.endMarker) << c.text;
    EXPECT_EQ(NameOf(*r), c.name) << c.text;
    EXPECT_EQ(Attrs(*r), c.attrs) << c.text;
  }
}

// The marker names are the registry's char fields, filled with strcpy, so each must fit its array.
// Empty exclude names match nothing, and replacing includeStart means DINCL is no longer
// recognised.
TEST(RegionMarkers, ConfiguredNamesAndEmptyNames) {
  CDeviceRegistry reg;
  std::strcpy(reg.includeStart, "ONLY");
  std::strcpy(reg.includeStop, "END-ONLY");
  std::strcpy(reg.excludeStart, "");  // an empty name never matches
  std::strcpy(reg.excludeStop, "");
  auto kind = [&reg](const char* text) {
    CTokenRecord r;
    r.SetText(text, static_cast<unsigned>(std::strlen(text)), reg);
    return std::make_pair(static_cast<int>(r.GetRegionMarkerKind(reg)), NameOf(r));
  };
  EXPECT_EQ(kind("<!-- ONLY DEVICE=WAP -->"), std::make_pair(1, std::string("ONLY")));
  // END-ONLY is matched as the stop name, yet the name kept is "END", because the name split stops
  // at "-" just as "<a-b>" yields "a".
  EXPECT_EQ(kind("<!--END-ONLY-->"), std::make_pair(2, std::string("END")));
  EXPECT_EQ(kind("<!-- DINCL -->"), std::make_pair(0, std::string("(null)")));
  EXPECT_EQ(kind("<!-- anything -->"), std::make_pair(0, std::string("(null)")));
}

TEST(RegionMarkers, RecordsGivenNoNamesReadTheBuiltInOnes) {
  CDeviceRegistry reg;
  std::strcpy(reg.includeStart, "MINE");
  const char* text = "<!-- MINE -->";
  CTokenRecord r;
  r.SetText(text, static_cast<unsigned>(std::strlen(text)), reg);
  EXPECT_EQ(NameOf(r), "MINE");
  EXPECT_EQ(static_cast<int>(r.GetRegionMarkerKind(reg)), 1);
  // Duplicate(reg) re-splits with the registry's names and keeps MINE. Duplicate() with no
  // registry uses the built-in names, under which the same text is an ordinary comment.
  std::unique_ptr<CTokenRecord> copy(r.Duplicate(reg));
  EXPECT_EQ(NameOf(*copy), "MINE");
  // Without names a copy is split with the built-in ones, for which it is a plain comment.
  std::unique_ptr<CTokenRecord> plain(r.Duplicate());
  EXPECT_EQ(NameOf(*plain), "(null)");
  EXPECT_EQ(static_cast<int>(plain->GetRegionMarkerKind()), 0);
  const char* builtIn = "<!-- DINCL DEVICE=\"A\" -->";
  CTokenRecord d;
  // SetText without a registry also uses the built-in names, so DINCL is recognised here.
  d.SetText(builtIn, static_cast<unsigned>(std::strlen(builtIn)));
  EXPECT_EQ(NameOf(d), "DINCL");
  EXPECT_EQ(static_cast<int>(d.GetRegionMarkerKind()), 1);
}

// --- Tag interior ----------------------------------------------------------------------------

TEST(TagInterior, NameAndAttributeTable) {
  // attrs is the Attrs rendering: name="value" pairs in the record's order, joined by single
  // spaces, with every value quoted whether or not the source quoted it.
  struct Case {
    const char* tag;
    const char* name;
    const char* attrs;
  } cases[] = {
      {"<option selected value=1>", "option", "selected=\"\" value=\"1\""},
      {"<input checked name=\"x\">", "input", "checked=\"\" name=\"x\""},
      {"<td width=50%>", "td", "width=\"50\""},
      {"<font color=#ff0000>", "font", "color=\"\" ff0000=\"\""},
      {"<input checked/>", "input", "checked/=\"\""},
      {"<br clear=all/>", "br", "clear=\"all\""},
      {"<A HREF=X>", "A", "HREF=\"X\""},
      {"<a b=1 B=2>", "a", "B=\"2\""},
      {"<a b=1 c=2 B=3>", "a", "B=\"3\" c=\"2\""},
      {"<a href=/x>", "a", "href=\"\" x=\"\""},
      {"<a title=\"x  y\">", "a", "title=\"x  y\""},
      {"<a href = \"x\" >", "a", "href=\"x\""},
      {"<a b=\"1\"c=2>", "a", "b=\"1\" c=\"2\""},
      {"<a b=c d>", "a", "b=\"c\" d=\"\""},
      {"<a b c>", "a", "b=\"\" c=\"\""},
      {"<a\tb=x\r\nc=y>", "a", "b=\"x\" c=\"y\""},
      {"<img src=\"a.gif\" alt=\"\">", "img", "src=\"a.gif\" alt=\"\""},
      {"<a x=a.b.c>", "a", "x=\"a.b.c\""},
      {"<a x=a:b;c>", "a", "x=\"a:b;c\""},
      {"<a b=\"it's\">", "a", "b=\"it's\""},
      {"<a id='x'>", "a", "id=\"\" x'=\"\""},   // single quotes are the tokenizer's to rewrite
      {"<a b=x\xC3y>", "a", "b=\"x\" y=\"\""},  // a high byte ends an unquoted value
      {"<a b=\xC3\xA9x>", "a", "b=\"x\""},      // and is skipped like a blank after "="
      {"<a b=\">", "a", "b=\"\""},              // an opening quote and nothing else
      {"<a b =>", "a", "b=\"\""},
      {"<a-b>", "a", "b=\"\""},
      {"<p/>", "p", ""},
      {"</p class=x>", "p", "class=\"x\""},
      {"<a --x>", "a", "x=\"\""},
      {"<?xml version=\"1.0\" encoding='x'?>", "?xml", "version=\"1.0\" encoding=\"\" x'?=\"\""},
      {"<% Response.Write x %>", "Response.Write", "x=\"\" %=\"\""},
  };
  // Names match without regard to case, and a repeat overwrites both value and spelling at the
  // first one's position: "<a b=1 c=2 B=3>" gives B="3" before c. Unquoted values end at some
  // characters, and what follows may become a valueless attribute. "width=50%" keeps just "50",
  // while "color=#ff0000" gives an empty color plus an attribute named ff0000.
  for (const Case& c : cases) {
    auto r = Make(c.tag);
    EXPECT_EQ(NameOf(*r), c.name) << c.tag;
    EXPECT_EQ(Attrs(*r), c.attrs) << c.tag;
  }
}

// Builds 300 attributes a0 to a299, then repeats A7, a299 and A0. The count stays 300, so repeats
// add nothing and no cap below 300 applies. A0 ends with an empty value because its last
// occurrence had none.
TEST(TagInterior, ManyAttributesKeepFirstPlaceAndLastSpelling) {
  std::string tag = "<x";
  for (int i = 0; i < 300; ++i) tag += " a" + std::to_string(i) + "=" + std::to_string(i);
  tag += " A7=late a299=last A0>";
  auto r = Make(tag);
  ASSERT_EQ(r->GetAttributeCount(), 300);
  EXPECT_STREQ(r->GetAttributeName(0), "A0");
  EXPECT_STREQ(r->GetAttributeValue(0), "");
  EXPECT_STREQ(r->GetAttributeName(7), "A7");
  EXPECT_STREQ(r->GetAttributeValue(7), "late");
  EXPECT_STREQ(r->GetAttributeValue(299), "last");
  EXPECT_STREQ(r->GetAttributeValue(150), "150");
  EXPECT_STREQ(r->GetAttribute("a150"), "150");
}

TEST(TagInterior, TextStopsAtEmbeddedNul) {
  CTokenRecord r;
  // The given length includes the NUL, but the record stops there: only "<a x=1>" is kept and
  // split.
  r.SetText("<a x=1>\0<b>", 11);
  EXPECT_STREQ(r.GetText(), "<a x=1>");
  EXPECT_EQ(NameOf(r), "a");
  EXPECT_EQ(Attrs(r), "x=\"1\"");
  // The tag after the NUL is never seen, so the kept text "ab" is plain and has no name or
  // attributes.
  r.SetText("ab\0<c d=e>", 10);
  EXPECT_STREQ(r.GetText(), "ab");
  EXPECT_EQ(r.GetName(), nullptr);
  EXPECT_EQ(r.GetAttributeCount(), 0);
}

TEST(TagInterior, ReusedRecordForgetsEarlierTokens) {
  CTokenRecord r;
  const char* texts[] = {"<a href=\"long value here\" b c d e f>",
                         "x",
                         "<p>",
                         "<!-- c -->",
                         "<img src=a alt=b width=1 height=2 border=0 class=k>",
                         "</p>"};
  // Each SetText on the same record replaces the name and attributes, so a short end tag after a
  // long attribute list keeps none of them.
  for (const char* t : texts) r.SetText(t, static_cast<unsigned>(std::strlen(t)));
  EXPECT_STREQ(r.GetText(), "</p>");
  EXPECT_EQ(NameOf(r), "p");
  EXPECT_EQ(r.GetAttributeCount(), 0);
  // Set from a piece of its own text.
  r.SetText("<a href=x>tail", 14);
  // The source points into the record's own text, so SetText must read it before replacing the old
  // text. The result "href=x>" does not start with "<" and gets no name.
  r.SetText(r.GetText() + 3, 7);
  EXPECT_STREQ(r.GetText(), "href=x>");
  EXPECT_EQ(r.GetName(), nullptr);
  r.SetText("<b c=d>", 7);
  // The source here is a value in the attribute storage; a length of 1 takes just "d".
  r.SetText(r.GetAttributeValue(0), 1);
  EXPECT_STREQ(r.GetText(), "d");
}

TEST(Accessors, IndexOutsideTheListGivesNull) {
  auto r = Make("<a x=1 y=2>");
  // Null is expected for negative indexes, for the count itself and beyond, and at both int32
  // extremes, so callers can probe without checking the count first.
  for (int32_t i : {-1, -2, 2, 3, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(r->GetAttributeName(i), nullptr) << i;
    EXPECT_EQ(r->GetAttributeValue(i), nullptr) << i;
  }
  EXPECT_STREQ(r->GetAttributeName(1), "y");
  EXPECT_STREQ(r->GetAttributeValue(1), "2");
  EXPECT_EQ(Make("text")->GetAttributeName(0), nullptr);
}

// --- Editing ------------------------------------------------------------------------------------

TEST(SetName, StripsOneLeadingSlashAndKeepsText) {
  struct Case {
    const char* start;
    const char* newName;
    const char* expected;
  } cases[] = {
      {"<td>", "/td", "td"}, {"<td>", "", ""},   {"<b>", "strong", "strong"}, {"<strong>", "b", "b"},
      {"<x>", "//y", "/y"},  {"text", "p", "p"}, {"<td>", "/", ""},           {"text", "", ""},
  };
  // SetName drops exactly one leading slash: "//y" becomes "/y" and "/" becomes empty. It also
  // names a plain text record, and GetText never changes.
  for (const Case& c : cases) {
    auto r = Make(c.start);
    r->SetName(c.newName);
    EXPECT_EQ(NameOf(*r), c.expected) << c.start << " <- " << c.newName;
    EXPECT_STREQ(r->GetText(), c.start);
  }
  auto r = Make("<Abc>");
  // The new name points into the current one, and the expected "bc" shows it is read before the
  // old name is replaced. SetName(nullptr) then leaves the record with no name.
  r->SetName(r->GetName() + 1);  // from its own name
  EXPECT_EQ(NameOf(*r), "bc");
  r->SetName(nullptr);
  EXPECT_EQ(r->GetName(), nullptr);
}

TEST(SetAttribute, ReplacesInPlaceOrAppends) {
  auto r = Make("<a href=\"x\" class=c>");
  // Matching ignores case: the existing href keeps its place but takes the new spelling "HREF".
  // Names not present are appended in call order.
  r->SetAttribute("HREF", "y");
  EXPECT_EQ(Attrs(*r), "HREF=\"y\" class=\"c\"");
  r->SetAttribute("class", "a much longer value than before");
  EXPECT_EQ(Attrs(*r), "HREF=\"y\" class=\"a much longer value than before\"");
  r->SetAttribute("title", "t");
  r->SetAttribute("id", "");
  EXPECT_EQ(Attrs(*r), "HREF=\"y\" class=\"a much longer value than before\" title=\"t\" id=\"\"");
  r->SetAttribute("title", nullptr);  // a null value does nothing
  EXPECT_STREQ(r->GetAttribute("TITLE"), "t");
  EXPECT_EQ(r->GetAttribute("missing"), nullptr);
  // Values and names taken from the record itself.
  r->SetAttribute("Class", r->GetAttribute("class") + 2);
  EXPECT_STREQ(r->GetAttribute("class"), "much longer value than before");
  r->SetAttribute("copy", r->GetAttribute("href"));
  EXPECT_STREQ(r->GetAttribute("copy"), "y");
  r->SetAttribute(r->GetAttributeName(2), "T2");
  EXPECT_STREQ(r->GetAttribute("title"), "T2");
  // Many appends to a record that had none.
  auto e = Make("<e>");
  // Starting with no attributes, 100 appends show the list grows past its initial size; the lookup
  // of "N57" ignores case.
  for (int i = 0; i < 100; ++i) e->SetAttribute(("n" + std::to_string(i)).c_str(), std::to_string(i).c_str());
  ASSERT_EQ(e->GetAttributeCount(), 100);
  EXPECT_STREQ(e->GetAttribute("N57"), "57");
}

TEST(RetainAttributes, KeepsListedInOrder) {
  auto r = Make("<a class=k href=h style=s>");
  // Listed names each end with a NUL, and the literal's extra NUL closes the list. Survivors keep
  // their record order rather than list order, which is why "HREF" comes before "id" below.
  r->RetainAttributes("href\0");
  EXPECT_EQ(Attrs(*r), "href=\"h\"");
  auto s = Make("<a class=k HREF=h style=s id=i>");
  s->RetainAttributes("id\0href\0");
  EXPECT_EQ(Attrs(*s), "HREF=\"h\" id=\"i\"");
  s->RetainAttributes("title\0");
  EXPECT_EQ(s->GetAttributeCount(), 0);
  // Once nothing survives the attribute pointer is null, yet a later SetAttribute still appends. A
  // null list removes everything.
  EXPECT_EQ(s->attributes, nullptr);
  s->SetAttribute("title", "again");
  EXPECT_EQ(Attrs(*s), "title=\"again\"");
  auto t = Make("<a x=1>");
  t->RetainAttributes(nullptr);
  EXPECT_EQ(t->GetAttributeCount(), 0);
}

TEST(ClearAttributes, RemovesEveryAttributeAfterEdits) {
  auto r = Make("<a x=1 y=2>");
  r->SetAttribute("z", "3");
  r->SetAttribute("x", "a longer value");
  // After edits and a clear, the writer rebuilds from the name alone, "<a>", which gives a size of
  // 3.
  r->ClearAttributes();
  EXPECT_EQ(r->GetAttributeCount(), 0);
  EXPECT_EQ(r->GetAttributeName(0), nullptr);
  EXPECT_EQ(r->GetTextSize(), 3);
}

TEST(NormaliseBooleanAttribute, Table) {
  struct Case {
    const char* tag;
    const char* expected;  // value afterwards, or null when absent
  } cases[] = {
      {"<select>", nullptr},
      {"<select multiple>", "true"},
      {"<select multiple=TRUE>", "true"},
      {"<select MULTIPLE=False>", "false"},
      {"<select multiple=yes>", "false"},
      {"<select multiple=\"a very long value\">", "false"},
  };
  for (const Case& c : cases) {
    auto r = Make(c.tag);
    // An absent attribute stays absent. An empty value or any casing of "true" becomes "true", and
    // anything else, even "yes", takes the given "false". Only the value is rewritten, so the
    // spelling MULTIPLE survives.
    r->NormaliseBooleanAttribute("multiple", "false");
    const char* v = r->GetAttribute("multiple");
    if (!c.expected) {
      EXPECT_EQ(v, nullptr) << c.tag;
    } else {
      EXPECT_STREQ(v, c.expected) << c.tag;
    }
  }
  auto r = Make("<select MULTIPLE>");
  r->NormaliseBooleanAttribute("multiple", "false");
  EXPECT_EQ(Attrs(*r), "MULTIPLE=\"true\"");  // only the value changes
}

TEST(EnforceAttributeValue, Table) {
  const char* allowed = "left\0center\0right\0";
  struct Case {
    const char* tag;
    int force;
    const char* expected;
  } cases[] = {
      {"<p align=CENTER>", 0, "center"},
      {"<p align=justify>", 0, "left"},
      {"<p align=\"Right\">", 1, "right"},
      {"<p>", 0, nullptr},
      {"<p>", 1, "left"},
      {"<p align>", 0, "left"},
  };
  for (const Case& c : cases) {
    auto r = Make(c.tag);
    // The value is lower-cased and looked up in the NUL-separated allowed list; a miss or an empty
    // value gives the default. An absent attribute is added with the default only when force is
    // nonzero, and force never overrides an allowed value such as "Right".
    r->EnforceAttributeValue("align", allowed, "left", c.force);
    const char* v = r->GetAttribute("align");
    if (!c.expected) {
      EXPECT_EQ(v, nullptr) << c.tag;
    } else {
      EXPECT_STREQ(v, c.expected) << c.tag;
    }
  }
  // Exact bytes after lower-casing: an upper-case allowed value never matches.
  auto r = Make("<p mode=WRAP>");
  r->EnforceAttributeValue("mode", "WRAP\0", "nowrap", false);
  EXPECT_STREQ(r->GetAttribute("mode"), "nowrap");
}

TEST(MakeEmpty, TurnsStartTagIntoEmptyElementTag) {
  auto r = Make("<br>");
  // MakeEmpty puts "/" before the closing ">" of the raw text, after which the record counts as
  // contentless yet is still a start tag.
  r->MakeEmpty();
  EXPECT_STREQ(r->GetText(), "<br/>");
  EXPECT_TRUE(r->IsContentless());
  EXPECT_TRUE(r->IsStartTag());
  char out[32];
  EXPECT_STREQ(r->WriteTo(out), "<br/>");

  auto s = Make("<br >");
  s->MakeEmpty();
  EXPECT_STREQ(s->GetText(), "<br />");
  // The raw text keeps the space of "<br />", but the writer rebuilds from the name and so leaves
  // it out.
  EXPECT_STREQ(s->WriteTo(out), "<br/>");

  auto t = Make("<img src=x>");
  t->MakeEmpty();
  t->MakeEmpty();  // grows again beyond the spare byte
  EXPECT_STREQ(t->GetText(), "<img src=x//>");
  EXPECT_EQ(Attrs(*t), "src=\"x\"");
  // Two calls leave two slashes in the raw text, while the split attributes are unchanged and the
  // writer emits a single "/".
  EXPECT_STREQ(t->WriteTo(out), "<img src=\"x\"/>");

  CTokenRecord empty;
  empty.MakeEmpty();  // no text: nothing to do
  EXPECT_EQ(empty.GetText(), nullptr);
}

TEST(MakeEndTag, NewRecordFromName) {
  auto r = Make("<Td width=5>");
  // MakeEndTag returns a new record the caller owns, built from the name with its case kept and
  // with no attributes.
  std::unique_ptr<CTokenRecord> end(r->MakeEndTag());
  EXPECT_STREQ(end->GetText(), "</Td>");
  EXPECT_EQ(NameOf(*end), "Td");
  EXPECT_TRUE(end->IsContentless());
  EXPECT_FALSE(end->IsStartTag());
  r->SetName(std::string(300, 'q').c_str());
  std::unique_ptr<CTokenRecord> longEnd(r->MakeEndTag());
  // A 300-byte name is written in full, and a text record without a name gives "</>".
  EXPECT_EQ(std::string(longEnd->GetText()), "</" + std::string(300, 'q') + ">");
  auto text = Make("plain");
  std::unique_ptr<CTokenRecord> none(text->MakeEndTag());
  EXPECT_STREQ(none->GetText(), "</>");
}

TEST(Duplicate, RebuildsFromRawTextOnly) {
  auto r = Make("<a href=x>");
  r->SetAttribute("href", "edited");
  r->SetName("b");
  // Duplicate re-splits only the raw text, which SetAttribute and SetName left untouched, so those
  // edits are lost. The copy also has its own text buffer.
  std::unique_ptr<CTokenRecord> copy(r->Duplicate());
  EXPECT_STREQ(copy->GetText(), "<a href=x>");
  EXPECT_EQ(NameOf(*copy), "a");
  EXPECT_EQ(Attrs(*copy), "href=\"x\"");
  EXPECT_NE(copy->GetText(), r->GetText());
  CTokenRecord empty;
  std::unique_ptr<CTokenRecord> none(empty.Duplicate());
  EXPECT_EQ(none->GetText(), nullptr);
}

// A text collapses alike wherever the record keeps it: in the block it was
// created in, in a store of its own (a reused record), or in a block of its
// own after ReplaceText. Texts on both sides of sixteen bytes, changed and
// unchanged ones.
TEST(CollapseTextWhitespace, SameResultWhereverTheTextIsKept) {
  const char* const texts[] = {"",
                               " ",
                               "\n",
                               "ab",
                               "a b",
                               "a  b",
                               " \t\r\n ",
                               "\n  Home\n",
                               "fifteen bytes!!",
                               "sixteen bytes!!!",
                               "   sixteen byte ",
                               "a longer text with  two gaps\n  and a line break"};
  for (const char* t : texts) {
    std::string expected = t;
    // The expected text is CollapseWhitespace's in-place result, cut at the first NUL because the
    // call may shorten the string.
    CollapseWhitespace(expected.data());
    expected.resize(std::strlen(expected.c_str()));
    std::unique_ptr<CTokenRecord> created(CTokenRecord::Create(t, static_cast<unsigned>(std::strlen(t))));
    CTokenRecord reused;
    reused.SetText("<b>", 3);
    reused.SetText(t, static_cast<unsigned>(std::strlen(t)));
    CTokenRecord replaced;
    replaced.SetText("x", 1);
    replaced.ReplaceText(t);
    // Each text is checked in three records: one from Create, one reused after holding "<b>", and
    // one that got its text through ReplaceText.
    for (CTokenRecord* r : {created.get(), &reused, &replaced}) {
      r->CollapseTextWhitespace();
      EXPECT_EQ(std::string(r->GetText()), expected) << '"' << t << '"';
      // GetTextLength must follow the collapsed text, not the length first given.
      EXPECT_EQ(r->GetTextLength(), expected.size()) << '"' << t << '"';
      EXPECT_FALSE(r->IsTag());
    }
  }
}

TEST(ReplaceText, KeepsNameAndAttributes) {
  auto r = Make("<a href=x>");
  // ReplaceText swaps only the raw text: the name and attributes from the first split stay, for
  // both a shorter and a longer text.
  r->ReplaceText("<a>");
  EXPECT_STREQ(r->GetText(), "<a>");
  EXPECT_EQ(Attrs(*r), "href=\"x\"");
  r->ReplaceText("<a with a text much longer than before>");
  EXPECT_STREQ(r->GetText(), "<a with a text much longer than before>");
  EXPECT_EQ(NameOf(*r), "a");
  // A null text leaves no text and a size of 0, even though the name and attributes remain.
  r->ReplaceText(nullptr);
  EXPECT_EQ(r->GetText(), nullptr);
  EXPECT_EQ(r->GetTextSize(), 0);
}

// --- Record writer and size --------------------------------------------------------------------

TEST(RecordWriter, RebuildsTagsAndCopiesTheRest) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"<A HREF=\"x\" target=_top>", "<A HREF=\"x\" target=\"_top\">"},
      {"<input checked>", "<input checked=\"\">"},
      {"<!DOCTYPE wml PUBLIC \"a\"  \"b\">", "<!DOCTYPE wml PUBLIC \"a\"  \"b\">"},
      {"<?xml version='1.0'?>", "<?xml version='1.0'?>"},
      {"</p >", "</p>"},
      {"</P class=x>", "</P class=\"x\">"},
      {"<br/>", "<br/>"},
      {"<br />", "<br/>"},
      {"</br/>", "<br/>"},
      {"<p>", "<p>"},
      {"<!-- c -->", "<!-- c -->"},
      {"Hello & <world", "Hello & <world"},
      {"<% Response.Write x %>", "<Response.Write x=\"\" %=\"\">"},
      {"<a b=1 B=2>", "<a B=\"2\">"},
      {"< >", "<>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = Make(c.text);
    char out[128];
    // Pre-filling with 'Z' means a missing terminator would break the string comparison. WriteTo
    // returns the buffer start, WriteToEnd returns the position just past the last byte, and that
    // length must equal GetTextSize.
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(r->WriteTo(out), out);
    EXPECT_STREQ(out, c.written) << c.text;
    EXPECT_EQ(r->GetTextSize(), static_cast<int64_t>(std::strlen(c.written))) << c.text;
    EXPECT_EQ(r->WriteToEnd(out), out + std::strlen(c.written));
  }
}

TEST(RecordWriter, SizeOfAnchorIsTwelve) {
  // The rebuilt anchor is identical to its source, so the size is the source's 12 bytes.
  EXPECT_EQ(Make("<a href=\"x\">")->GetTextSize(), 12);
}

TEST(RecordWriter, EditedRecordsAreWrittenAsEdited) {
  auto r = Make("<P Align=Left>");
  r->SetName("p");
  r->SetAttribute("align", "left");
  r->SetAttribute("id", "k");
  char out[64];
  // The written form uses the new name, the new spelling of align and the appended id: 23 bytes in
  // all.
  EXPECT_STREQ(r->WriteTo(out), "<p align=\"left\" id=\"k\">");
  EXPECT_EQ(r->GetTextSize(), 23);
}

// A text record whose text comes to look like a tag (a title trimmed in
// place) has no name to rebuild from: it is written as it stands.
TEST(RecordWriter, TagShapedTextWithoutNameIsWrittenVerbatim) {
  // The leading blanks stop the split from treating this as a tag, so the record has no name.
  auto r = Make("  <a title=\"x>  ");
  ASSERT_EQ(r->GetName(), nullptr);
  // With a length of 16, ShrinkText(2, 14) keeps bytes 2 to 13, the 12 bytes "<a title="x>", which
  // IsTag then reports as a tag.
  r->ShrinkText(2, r->GetTextLength() - 2);
  ASSERT_STREQ(r->GetText(), "<a title=\"x>");
  ASSERT_TRUE(r->IsTag());
  char out[64];
  EXPECT_STREQ(r->WriteTo(out), "<a title=\"x>");
  EXPECT_EQ(r->GetTextSize(), 12);
  // Without a name, the style and void checks fail even though the text looks like an anchor tag.
  EXPECT_FALSE(r->IsStyleTag());
  EXPECT_FALSE(r->IsEmptyElement());
}

}  // namespace
