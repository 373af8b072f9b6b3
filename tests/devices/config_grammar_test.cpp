// The configuration grammar: how text becomes entries and what each entry
// does to a registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Xmldevice.h"
#include "registry_dump.h"

using namespace cardloom::detail;

namespace {

// Each case pairs a description, which is printed when the case fails, with configuration text and
// the exact DumpText output that text must give.
struct GrammarCase {
  const char* what;
  const char* text;
  // An empty dump means every entry was ignored or only restated a default, as with the
  // DEFAULT_EXCLUDE cases that end up showing.
  const char* dump;  // DumpText of the text
};

// In this table, whenever the text defines a group, the dump ends with a "builtin device
// group=[...]" line naming the first group defined. A text without groups has no such line.
const GrammarCase kGrammarCases[] = {
    {"keys in any case", "device_Group=G\ndeViCe=D\ngroup=g",
     "group [G]\ndevice [D] group=[G]\nbuiltin device group=[G]\n"},
    {"blanks before = leave the key, blanks after stay in the value", "DEVICE  = X", "device [ X]\n"},
    {"tab between key and = makes no entry", "DEVICE\t=X\nDEVICE=Y", "device [Y]\n"},
    {"blank inside a key makes an unknown key", "DEV ICE=X", ""},
    {"semicolons separate entries, text without = between them is ignored",
     "DEVICE=A ; junk ; USERAGENT=a*;;GROUP=none", "device [A] ua=[a*]\n"},
    {"quotes keep semicolons and //", "DEVICE=A\nUSERAGENT=\"x;y//z\"", "device [A] ua=[x;y//z]\n"},
    {"blanks and a // comment after an unquoted value go", "DEVICE=A   // the first one\nDEVICE=B",
     "device [A]\ndevice [B]\n"},
    {"a comment after a value holds no entries", "DEVICE=A //;DEVICE=EVIL\nDEVICE=B",
     "device [A]\ndevice [B]\n"},
    {"// after a backslash still starts a comment", "DEVICE=A\\//x\nDEVICE=B", "device [A]\ndevice [B]\n"},
    {"quoted value without closing quote runs to the line end", "DEVICE=\"A;B // C\nDEVICE=D",
     "device [A;B // C]\ndevice [D]\n"},
    {"a tab ends a quoted value", "DEVICE=\"A\tB\"", "device [A]\n"},
    {"after a closing quote the line is read for further entries", "DEVICE=\"A\" DEVICE=B; junk // DEVICE=C",
     "device [A]\ndevice [B]\n"},
    {"an escaped quote does not close", "DEVICE=\"say \\\"hi\\\"\"", "device [say \"hi\"]\n"},
    {"escapes", "DEVICE=a\\;b\\\\c\\x\\td", "device [a;b\\cx\td]\n"},
    {"a semicolon after a doubled backslash still counts as escaped", "DEVICE=a\\\\;b", "device [a\\;b]\n"},
    {"trailing backslash is dropped", "DEVICE=ab\\", "device [ab]\n"},
    {"an escaped line end at the end is trimmed", "DEVICE=ab\\n", "device [ab]\n"},
    {"escaped line ends inside stay", "DEVICE=a\\r\\nb", "device [a\r\nb]\n"},
    {"empty key, lone = and empty values", "=x\n=\nDEVICE=\nDEVICE=\"\"", "device []\ndevice []\n"},
    {"comment lines and lines without =", "// DEVICE=X\nno entry here\n  //x=y\nDEVICE=Y", "device [Y]\n"},
    {"// inside a key comments out the line", "DEV//ICE=X\nDEVICE=Y", "device [Y]\n"},
    {"CR LF line ends", "DEVICE_GROUP=G\r\nTABLES=false\r\nDEVICE=D\r\nGROUP=G\r\n",
     "group [G] { tables=0 }\ndevice [D] group=[G]\nbuiltin device group=[G]\n"},
    {"bytes from 0x80 up are ordinary", "DEVICE=\xE9t\xE9\nUSERAGENT=\xFF*",
     "device [\xE9t\xE9] ua=[\xFF*]\n"},
    {"settings keys before the first section are ignored",
     "TABLES=false\nXMLVERSION=x\nDOCTYPE=y\nTAG_REPLACE=a=b", ""},
    {"USERAGENT and GROUP outside a device section are ignored",
     "USERAGENT=x\nDEVICE_GROUP=G\nUSERAGENT=y\nGROUP=G", "group [G]\nbuiltin device group=[G]\n"},
    {"later USERAGENT replaces, GROUP unknown changes nothing",
     "DEVICE_GROUP=G\nDEVICE=D\nGROUP=G\nUSERAGENT=a\nUSERAGENT=b\nGROUP=missing",
     "group [G]\ndevice [D] ua=[b] group=[G]\nbuiltin device group=[G]\n"},
    {"GROUP joins the first group of that name, in any case",
     "DEVICE_GROUP=Small\nTABLES=false\nDEVICE_GROUP=SMALL\nDEVICE=D\nGROUP=small",
     "group [Small] { tables=0 }\ngroup [SMALL]\ndevice [D] group=[Small]\n"
     "builtin device group=[Small]\n"},
    {"GROUP cannot name a built-in group", "DEVICE=D\nGROUP=WAP_SMALL", "device [D]\n"},
    {"TABLES is 1 only for true in any case",
     "DEVICE_GROUP=A\nTABLES=TRUE\nDEVICE_GROUP=B\nTABLES=yes\nDEVICE_GROUP=C\nTABLES=false\nTABLES=True",
     "group [A] { }\ngroup [B] { tables=0 }\ngroup [C] { }\nbuiltin device group=[A]\n"},
    {"settings keys in a device section make its own record from its group's texts",
     "DEVICE_GROUP=G\nXMLVERSION=<?xml g?>\nTABLES=false\nTAG_REPLACE=b=<i>|</i>\n"
     "DEVICE=D\nGROUP=G\nDOCTYPE=<!DOCTYPE d>",
     "group [G] { xml=[<?xml g?>] tags=[,b=<i>|</i>,] tables=0 }\n"
     "device [D] group=[G] own{ xml=[<?xml g?>] doctype=[<!DOCTYPE d>] }\n"
     "builtin device group=[G]\n"},
    {"a settings key before GROUP gives a record without the group's texts",
     "DEVICE_GROUP=G\nXMLVERSION=<?xml g?>\nDEVICE=D\nTABLES=false\nGROUP=G",
     "group [G] { xml=[<?xml g?>] }\ndevice [D] group=[G] own{ tables=0 }\n"
     "builtin device group=[G]\n"},
    {"TAG_REPLACE adds commas, drops blanks, an escaped comma is a plain one, a later one replaces",
     "DEVICE=D\nTAG_REPLACE=x=y\nTAG_REPLACE=h1=<b> | </b>,  hr=<br/>\\,p=<p/>",
     "device [D] own{ tags=[,h1=<b>|</b>,hr=<br/>,p=<p/>,] }\n"},
    {"DEFAULT in any case makes the default device, the last one wins",
     "DEVICE=Default\nDEVICE=X\nDEVICE=dEfAuLt\nDEVICE=Y",
     "device [Default]\ndevice [X]\ndevice [dEfAuLt] DEFAULT\ndevice [Y]\n"},
    {"DEFAULT_EXCLUDE false in any case hides", "DEFAULT_EXCLUDE=FaLsE", "defaultVisible 0\n"},
    {"DEFAULT_EXCLUDE with any other value shows", "DEFAULT_EXCLUDE=false\nDEFAULT_EXCLUDE=no", ""},
    {"DEFAULT_EXCLUDE empty shows", "DEFAULT_EXCLUDE=false\nDEFAULT_EXCLUDE=", ""},
    {"marker names", "INCLUDE_TAG_START=IN\nINCLUDE_TAG_STOP=/IN\nEXCLUDE_TAG_START=EX\nEXCLUDE_TAG_STOP=/EX",
     "markers [IN][/IN][EX][/EX]\n"},
    {"marker names are case-sensitive values", "include_tag_start=wapOnly",
     "markers [wapOnly][/DINCL][DEXCL][/DEXCL]\n"},
    {"only comments and blank lines", "// nothing\n\n   \r\n\t// more\n", ""},
    {"unknown keys are ignored", "COLOUR=red\nDEVICE=D\nSIZE=4", "device [D]\n"},
};

// The cases are all checked in one loop rather than one test each, so a failure shows the
// description and the raw text to tell which rule broke.
TEST(ConfigGrammar, EntriesAndTheirEffects) {
  for (const GrammarCase& c : kGrammarCases) {
    EXPECT_EQ(DumpText(c.text), c.dump) << c.what << "\n--- text:\n" << c.text;
  }
}

// Most grammar features appear together here: ";"-separated entries on one line, a quoted value
// with escaped quotes, a trailing // comment and a device named DEFAULT that catches unmatched
// user agents.
TEST(ConfigGrammar, ExampleFileOfThirteenLines) {
  const char* text =
      "// Device profiles\n"
      "DEFAULT_EXCLUDE=true\n"
      "DEVICE_GROUP=SMALLSCREEN\n"
      "TABLES=false\n"
      "TAG_REPLACE=h1=<b>|</b>, h2=<b>|</b>, hr=<br/>\n"
      "DEVICE_GROUP=COLOUR\n"
      "XMLVERSION=\"<?xml version=\\\"1.0\\\" encoding=\\\"ISO-8859-1\\\"?>\"\n"
      "DEVICE=PHONEA ; USERAGENT=PhoneA* ; GROUP=SMALLSCREEN\n"
      "DEVICE=PHONEB\n"
      "USERAGENT=*PhoneB/2.*   // any firmware 2.x\n"
      "GROUP=COLOUR\n"
      "DEVICE=DEFAULT\n"
      "GROUP=SMALLSCREEN\n";
  auto registry = MakeDeviceRegistry(text);
  EXPECT_EQ(DumpRegistry(*registry),
            "group [SMALLSCREEN] { tags=[,h1=<b>|</b>,h2=<b>|</b>,hr=<br/>,] tables=0 }\n"
            "group [COLOUR] { xml=[<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>] }\n"
            "device [PHONEA] ua=[PhoneA*] group=[SMALLSCREEN]\n"
            "device [PHONEB] ua=[*PhoneB/2.*] group=[COLOUR]\n"
            "device [DEFAULT] group=[SMALLSCREEN] DEFAULT\n");

  // What the lookup and the settings give for it.
  const CDevice* a = registry->FindDeviceByUserAgent("PhoneA/1.0");
  // The name is checked for null first so that a missing match fails here instead of inside the
  // string comparison.
  ASSERT_NE(a->GetName(), nullptr);
  EXPECT_STREQ(a->GetName(), "PHONEA");
  // PHONEA has no settings keys of its own, so it uses its group's record by pointer. It gets no
  // copy, which is why the pointers compare equal.
  EXPECT_EQ(a->GetSettings(), registry->groups[0]->settings.get());
  EXPECT_EQ(a->GetSettings()->tables, 0);
  // The leading star in "*PhoneB/2.*" lets the pattern match in the middle of the agent string,
  // after "Mozilla ".
  const CDevice* b = registry->FindDeviceByUserAgent("Mozilla PhoneB/2.5 (x)");
  EXPECT_STREQ(b->GetName(), "PHONEB");
  EXPECT_STREQ(b->GetSettings()->xmlDeclaration, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>");
  // COLOUR sets only XMLVERSION, so tables keeps the default value 1.
  EXPECT_EQ(b->GetSettings()->tables, 1);
  // "PhoneB/3.0" fails the "2.*" part and matches no other pattern, so the lookup falls back to
  // the DEFAULT device, which shares SMALLSCREEN's record.
  const CDevice* other = registry->FindDeviceByUserAgent("PhoneB/3.0");
  EXPECT_STREQ(other->GetName(), "DEFAULT");
  EXPECT_EQ(other->GetSettings(), registry->groups[0]->settings.get());
}

// The process-wide record holds the values used when no group or device record sets them.
// DumpSettings prints only the fields that differ from it, which is why group dumps show just the
// changed keys.
TEST(ConfigGrammar, DefaultSettingsRecord) {
  const CWmlSettings& d = DefaultWmlSettings();
  EXPECT_STREQ(d.xmlDeclaration, "<?xml version=\"1.0\"?>");
  EXPECT_STREQ(d.docType,
               "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
               "\"http://www.wapforum.org/DTD/wml_1.1.xml\">");
  EXPECT_STREQ(d.tagReplacements, "");
  EXPECT_EQ(d.tables, 1);
  EXPECT_STREQ(d.rowSeparator, "");
  EXPECT_STREQ(d.cellSeparator, "<br/>");
  EXPECT_EQ(d.breakBeforeForm, 1);
  EXPECT_EQ(d.breakAfterForm, 1);
  EXPECT_STREQ(d.submitLabelFormat, "%s");
  EXPECT_STREQ(d.ampersandReplacement, ";");
  EXPECT_EQ(d.dropComments, 1);
  // A new record is the same as the process-wide one.
  EXPECT_EQ(DumpSettings(CWmlSettings()), "{ }");
}

// Texts stored in fixed-size fields keep their first size - 1 bytes, leaving room for the NUL, so
// a 2000-byte value is cut without overrunning the field.
TEST(ConfigGrammar, ValuesAreCutToTheirFields) {
  const std::string longText(2000, 'x');
  std::string text = "INCLUDE_TAG_START=" + longText + "\nDEVICE=D\nXMLVERSION=" + longText +
                     "\nDOCTYPE=" + longText + "\nUSERAGENT=" + longText;
  auto r = MakeDeviceRegistry(text.c_str());
  // The marker name is cut to kMarkerNameSize - 1 characters, just as the settings texts below are
  // cut to their own sizes.
  EXPECT_EQ(std::string(r->includeStart), longText.substr(0, kMarkerNameSize - 1));
  const CWmlSettings* s = r->devices[0]->GetSettings();
  EXPECT_EQ(std::string(s->xmlDeclaration), longText.substr(0, kXmlDeclarationSize - 1));
  EXPECT_EQ(std::string(s->docType), longText.substr(0, kDocTypeSize - 1));
  // Names and patterns have no limit.
  EXPECT_EQ(*r->devices[0]->userAgent, longText);
}

// The list is stored as ",e1,e2,...,". When it does not fit, only whole entries are kept rather
// than cutting one in the middle, and the closing comma is always kept.
TEST(ConfigGrammar, TagReplacementListKeepsWholeEntriesWhenTooLong) {
  // Entries of 10 characters plus a comma: "e000=<b/>|" ...
  std::string value;
  // Each entry is joined with ", "; the blanks are stripped, so every entry costs 10 characters
  // plus one comma.
  for (int i = 0; i < 200; ++i) {
    char entry[16];
    // "e%03d" gives e000 to e199. With "=<b/>|" that makes 10 characters, which fits the 16-byte
    // buffer with its NUL.
    std::snprintf(entry, sizeof entry, "e%03d=<b/>|", i);
    value += std::string(i ? ", " : "") + entry;  // blanks do not count
  }
  auto r = MakeDeviceRegistry(("DEVICE=D\nTAG_REPLACE=" + value).c_str());
  const std::string list = r->devices[0]->GetSettings()->tagReplacements;
  // Whatever is dropped, the list must never reach the field size, because one byte is needed for
  // the NUL.
  ASSERT_LE(list.size(), static_cast<size_t>(kTagReplacementsSize - 1));
  // 1 + 11 * n <= 1047 gives 95 whole entries.
  EXPECT_EQ(list.size(), 1u + 11u * 95u);
  EXPECT_EQ(list.front(), ',');
  EXPECT_EQ(list.back(), ',');
  // The last 12 bytes are the separating comma, entry e094 (the 95th, counting from e000) and the
  // closing comma.
  EXPECT_EQ(list.substr(list.size() - 12), ",e094=<b/>|,");

  // A list that fits exactly, closing comma included, is kept whole.
  std::string exact(kTagReplacementsSize - 3, 'a');
  r = MakeDeviceRegistry(("DEVICE=D\nTAG_REPLACE=" + exact).c_str());
  EXPECT_EQ(std::string(r->devices[0]->GetSettings()->tagReplacements), "," + exact + ",");
  // One byte more and the only entry does not fit at all.
  r = MakeDeviceRegistry(("DEVICE=D\nTAG_REPLACE=" + exact + "a").c_str());
  // With one byte more, the single entry would need the whole field including the NUL's byte, so
  // it is dropped and only the leading comma remains.
  EXPECT_STREQ(r->devices[0]->GetSettings()->tagReplacements, ",");
}

// The loop runs from 0 through kMaxDeviceGroups inclusive, so it defines one group more than the
// table holds. G99 is expected as the last group kept.
TEST(ConfigGrammar, GroupAndDeviceTablesStopAtTheirCapacity) {
  std::string text;
  for (int i = 0; i <= kMaxDeviceGroups; ++i) text += "DEVICE_GROUP=G" + std::to_string(i) + "\n";
  // Settings of the ignored 101st group must not land in the 100th.
  text += "TABLES=false\n";
  // kMaxDevices - 1 numbered devices plus LAST fill the table exactly, so the DEFAULT device after
  // them is one over capacity.
  for (int i = 0; i < kMaxDevices - 1; ++i) text += "DEVICE=D" + std::to_string(i) + "\n";
  text += "DEVICE=LAST\nUSERAGENT=last*\n";
  // Each key after the dropped DEFAULT must be ignored. If any of them reached LAST, LAST would
  // get a group, a record or a different pattern.
  text += "DEVICE=DEFAULT\nUSERAGENT=over*\nGROUP=G0\nXMLVERSION=over\n";
  auto r = MakeDeviceRegistry(text.c_str());
  ASSERT_EQ(r->groups.size(), static_cast<size_t>(kMaxDeviceGroups));
  EXPECT_EQ(r->groups.back()->name, "G99");
  // G99 had no settings keys, so it has no record of its own.
  EXPECT_EQ(r->groups.back()->settings, nullptr);
  ASSERT_EQ(r->devices.size(), static_cast<size_t>(kMaxDevices));
  const CDevice& last = *r->devices.back();
  EXPECT_STREQ(last.GetName(), "LAST");
  ASSERT_NE(last.userAgent, nullptr);
  EXPECT_EQ(*last.userAgent, "last*");
  // LAST's group and record stay null because the GROUP and XMLVERSION lines belonged to the
  // dropped device.
  EXPECT_EQ(last.group, nullptr);
  EXPECT_EQ(last.settings, nullptr);
  // The ignored DEFAULT device did not become the default one.
  EXPECT_EQ(r->defaultDevice, r->builtinDefault.get());
  // "over the top" would match the dropped "over*" pattern, so getting the default here shows that
  // pattern never entered the table. "last one" still matches "last*".
  EXPECT_EQ(r->FindDeviceByUserAgent("over the top"), r->defaultDevice);
  EXPECT_EQ(r->FindDeviceByUserAgent("last one"), &last);
}

// The cases show StripWhitespace removing blanks and control bytes in place, closing up the text
// after them.
TEST(ConfigGrammar, StripWhitespace) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"   \t\r\n", ""},
      {"a b\tc\r\nd", "abcd"},
      {" ,h1=<b> | </b> , ", ",h1=<b>|</b>,"},
      {"\x01x\x1f\x20y\x7f\x80", "xy\x7f\x80"},  // 127 and 128 stay
  };
  for (const auto& c : cases) {
    // The string is stripped through data(), and its size() stays the old length. Only the NUL
    // that StripWhitespace writes marks the new end, so the result is compared through c_str().
    std::string buffer = c.in;
    StripWhitespace(buffer.data());
    EXPECT_STREQ(buffer.c_str(), c.out) << "input: " << c.in;
  }
}

// Each ending is parsed from a fresh registry, so no state from an earlier ending carries over.
TEST(ConfigGrammar, ParseWritesOnlyInsideTheText) {
  // Every way of ending the text: inside a key, after =, in a quote, after
  // a backslash, in a comment. The parse must stop at the NUL.
  const char* endings[] = {"KEY",    "KEY=", "KEY=\"",       "KEY=\"abc\\", "KEY=abc\\", "KEY=a//",
                           "KEY=a/", "//",   "DEVICE=\"x\"", ";",           "=",         "\\"};
  for (const char* ending : endings) {
    // The buffer holds the text, its NUL and one '#' guard byte. A parse that wrote past the NUL
    // would change the guard, while a parse that only read past it goes undetected here.
    std::vector<char> buffer(std::strlen(ending) + 2, '#');
    std::memcpy(buffer.data(), ending, std::strlen(ending) + 1);
    CDeviceRegistry registry;
    ParseConfigText(buffer.data(), registry);
    EXPECT_EQ(buffer.back(), '#') << ending;
  }
}

}  // namespace
