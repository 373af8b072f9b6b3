// The registry: wildcard match, lookup order, settings inheritance and the
// built-in groups and default device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Xmldevice.h"
#include "registry_dump.h"

using namespace cardloom::detail;

namespace {

struct WildcardCase {
  const char* pattern;
  const char* text;
  int expected;
};

const WildcardCase kWildcardCases[] = {
    {nullptr, "x", 0},
    {"x", nullptr, 0},
    {"", "x", 0},
    {"*", "", 0},
    {"", "", 0},
    {"*", "a", 1},
    {"**", "a", 1},
    // Without a star: the whole text, in any case.
    {"ABC", "abc", 1},
    {"abc", "ABC", 1},
    {"ABC", "ABCD", 0},
    {"ABC", "xABC", 0},
    // A first segment is not tied to the start of the text.
    {"ABC*", "xxabcyy", 1},
    {"ABC*", "ab", 0},
    {"NOKIA*", "Mozilla/4.0 Nokia7110/1.0", 1},
    {"nokia*", "xNOKIA", 1},
    {"*phone*", "PHONxE", 0},
    {"A*B", "a*b", 1},
    // A last segment must end the text.
    {"*ABC", "xxabc", 1},
    {"*ABC", "abcx", 0},
    {"*UP.BROWSER/3.1", "UP.Browser/3.1 UP.Browser/3.1", 1},
    {"*UP.BROWSER/3.1", "UP.Browser/3.1 UP.Browser/3.2", 0},
    {"A*B", "xAyB", 1},
    {"A*B", "AB", 1},
    {"A*B", "BA", 0},
    {"A*B", "A", 0},
    {"A*A", "A", 0},
    {"AB*B", "AB", 0},
    {"a**b", "ab", 1},
    {"*a*b*c", "xcbacbc", 1},
    {"*AB*AB", "ABAB", 1},
    {"*AB*AB", "AB", 0},
    {"*A*B*", "BxA", 0},
    // The first occurrence counts; a later segment is searched after it.
    {"*AB*BC*", "ABC", 0},
    {"*AB*BC*", "ABXBC", 1},
    // Only ASCII letters fold.
    {"@", "`", 0},
    {"[*", "[x", 1},
    {"\xE9*", "\xC9", 0},
    {"\xE9*", "\xE9", 1},
    // Long texts use the heap copy.
    {"*END",
     "x............................................................................"
     "......................................................................................"
     "......................................................................................"
     "end",
     1},
};

TEST(MatchWildcard, Table) {
  for (const auto& c : kWildcardCases) {
    EXPECT_EQ(MatchWildcard(c.pattern, c.text), c.expected)
        << "pattern " << (c.pattern ? c.pattern : "(none)") << " text " << (c.text ? c.text : "(none)");
  }
}

TEST(MatchWildcard, LookupAgreesWithTheMatch) {
  // The lookup skips devices by the letter pairs of their patterns before
  // matching; it must find exactly what the match finds.
  for (const auto& c : kWildcardCases) {
    if (!c.pattern) continue;
    CDeviceRegistry registry;
    auto device = std::make_unique<CDevice>();
    device->name = std::make_unique<std::string>("D");
    device->SetUserAgent(c.pattern);
    registry.devices.push_back(std::move(device));
    FinishDeviceRegistry(registry);
    const CDevice* expected = c.expected ? registry.devices[0].get() : registry.defaultDevice;
    EXPECT_EQ(registry.FindDeviceByUserAgent(c.text), expected) << c.pattern;
  }
}

const char kLookupConfig[] =
    "DEVICE_GROUP=SMALL\n"
    "TABLES=false\n"
    "TAG_REPLACE=h1=<b>|</b>\n"
    "DEVICE=FIRST; USERAGENT=*Phone*\n"
    "DEVICE=SECOND; USERAGENT=Phone2*; GROUP=SMALL\n"
    "DEVICE=NOUA; GROUP=SMALL\n"
    "DEVICE=OWN; USERAGENT=Own*; GROUP=SMALL; XMLVERSION=<?xml own?>\n"
    "DEVICE=LAST; USERAGENT=Unique*\n";

TEST(DeviceLookup, FileOrderDecidesAndEveryLookupGivesADevice) {
  auto r = MakeDeviceRegistry(kLookupConfig);
  const CDevice* builtin = r->builtinDefault.get();
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(r->defaultDevice, builtin);
  struct {
    const char* userAgent;
    const char* device;  // null: the built-in default device
  } cases[] = {
      {"Phone2/1.0", "FIRST"},  // both match: the earlier one wins
      {"xx PHONE yy", "FIRST"},
      {"UNIQUE/7", "LAST"},  // the last device, as the only match
      {"NOUA", nullptr},     // no pattern: never found
      {"", nullptr},
      {nullptr, nullptr},
      {"Mozilla/5.0", nullptr},
  };
  for (const auto& c : cases) {
    const CDevice* d = r->FindDeviceByUserAgent(c.userAgent);
    ASSERT_NE(d, nullptr);
    if (c.device)
      EXPECT_STREQ(d->GetName(), c.device) << (c.userAgent ? c.userAgent : "(none)");
    else
      EXPECT_EQ(d, builtin) << (c.userAgent ? c.userAgent : "(none)");
  }
  for (const auto& d : r->devices) EXPECT_EQ(d->registry, r.get());
  EXPECT_EQ(builtin->registry, r.get());
}

TEST(DeviceLookup, SettingsInheritance) {
  auto r = MakeDeviceRegistry(kLookupConfig);
  const CWmlSettings* group = r->groups[0]->settings.get();
  ASSERT_NE(group, nullptr);
  // Group member without a record of its own reads the group's record.
  EXPECT_EQ(r->devices[1]->GetSettings(), group);
  // A device in no group reads the defaults.
  EXPECT_EQ(r->devices[0]->GetSettings(), &DefaultWmlSettings());
  // The built-in default device joins the first group of the file.
  EXPECT_EQ(r->builtinDefault->group, r->groups[0].get());
  EXPECT_EQ(r->builtinDefault->GetSettings(), group);
  // A device with its own record does not take the group's tables flag or
  // tag replacements.
  const CDevice* own = r->FindDeviceByUserAgent("own/1");
  EXPECT_STREQ(own->GetName(), "OWN");
  EXPECT_EQ(own->GetSettings(), own->settings.get());
  EXPECT_EQ(own->GetSettings()->tables, 1);
  EXPECT_STREQ(own->GetSettings()->tagReplacements, "");
  EXPECT_STREQ(own->GetSettings()->xmlDeclaration, "<?xml own?>");
}

TEST(DeviceLookup, EnsureOwnSettingsCopiesTheGroupsTextsOnly) {
  CDeviceGroup group;
  group.name = "G";
  group.settings = std::make_unique<CWmlSettings>();
  CWmlSettings& g = *group.settings;
  std::strcpy(g.xmlDeclaration, "x");
  std::strcpy(g.docType, "d");
  std::strcpy(g.tagReplacements, ",a=b,");
  g.tables = 0;
  std::strcpy(g.rowSeparator, "r");
  std::strcpy(g.cellSeparator, "c");
  g.breakBeforeForm = 0;
  g.breakAfterForm = 0;
  std::strcpy(g.submitLabelFormat, "s");
  std::strcpy(g.ampersandReplacement, "&amp;");
  g.dropComments = 0;

  CDevice device;
  device.group = &group;
  EXPECT_EQ(device.GetSettings(), &g);
  CWmlSettings* s = device.EnsureOwnSettings();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(device.GetSettings(), s);
  EXPECT_EQ(DumpSettings(*s), "{ xml=[x] doctype=[d] row=[r] cell=[c] submit=[s] amp=[&amp;] }");

  // A second call leaves the record as it is.
  std::strcpy(s->xmlDeclaration, "changed");
  EXPECT_EQ(device.EnsureOwnSettings(), s);
  EXPECT_STREQ(s->xmlDeclaration, "changed");

  // Without a group, or with a group without record: plain defaults.
  CDevice lone;
  EXPECT_EQ(DumpSettings(*lone.EnsureOwnSettings()), "{ }");
  CDeviceGroup bare;
  CDevice member;
  member.group = &bare;
  EXPECT_EQ(member.GetSettings(), &DefaultWmlSettings());
  EXPECT_EQ(DumpSettings(*member.EnsureOwnSettings()), "{ }");
}

TEST(DeviceLookup, BuiltInsWithoutConfiguration) {
  FreeDeviceProfiles();
  for (const auto& r : {MakeDeviceRegistry(nullptr), MakeDeviceRegistry(""), PinDeviceRegistry()}) {
    EXPECT_EQ(DumpRegistry(*r),
              "group [WAP_SMALL]\ngroup [WAP_MEDIUM]\ngroup [WAP_LARGE]\n"
              "builtin device group=[WAP_SMALL]\n");
    EXPECT_STREQ(r->includeStart, "DINCL");
    EXPECT_STREQ(r->includeStop, "/DINCL");
    EXPECT_STREQ(r->excludeStart, "DEXCL");
    EXPECT_STREQ(r->excludeStop, "/DEXCL");
    EXPECT_EQ(r->defaultVisible, 1);
    const CDevice* d = r->FindDeviceByUserAgent("Nokia7110/1.0");
    EXPECT_EQ(d, r->defaultDevice);
    EXPECT_EQ(d->GetName(), nullptr);
    EXPECT_EQ(d->GetSettings(), &DefaultWmlSettings());
    EXPECT_EQ(d->wapDevice, 1);
  }
  EXPECT_EQ(FindDeviceByUserAgent("x"), PinDeviceRegistry()->defaultDevice);
}

TEST(DeviceLookup, BuiltInGroupsOnlyWhenTheFileDefinesNone) {
  // A DEFAULT device in the file: no built-in device; a group: no built-in groups.
  auto r = MakeDeviceRegistry("DEVICE=default\nDEVICE_GROUP=G");
  EXPECT_EQ(DumpRegistry(*r), "group [G]\ndevice [default] DEFAULT\n");
  EXPECT_EQ(r->builtinDefault, nullptr);
  EXPECT_EQ(r->FindDeviceByUserAgent("anything"), r->devices[0].get());
}

}  // namespace
