// Device-conditional regions: which devices a region concerns and what the
// open regions leave visible.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "TokenRecord.h"
#include "Xmldevice.h"

using namespace cardloom::detail;

namespace {

const char kDevices[] =
    "DEVICE_GROUP=SMALLSCREEN\n"
    "DEVICE=PHONEA; GROUP=SMALLSCREEN\n"
    "DEVICE=PHONEB; GROUP=SMALLSCREEN\n"
    "DEVICE=LONER\n"
    "DEVICE=PhoneC; GROUP=SMALLSCREEN\n";

class Regions : public ::testing::Test {
 protected:
  std::shared_ptr<const CDeviceRegistry> shown = MakeDeviceRegistry(kDevices);
  std::shared_ptr<const CDeviceRegistry> hidden =
      MakeDeviceRegistry((std::string(kDevices) + "DEFAULT_EXCLUDE=false\n").c_str());

  // Applies the steps ("+I list", "+E", "-I", ...; a list of "-" means no
  // DEVICE attribute) and gives the visibility for PHONEA, PHONEB, LONER,
  // PhoneC and the built-in default device, one digit each.
  static std::string Visibility(const std::vector<std::string>& steps, const CDeviceRegistry& registry) {
    CRegionControl control;
    for (const std::string& step : steps) {
      int kind = step[1] == 'I' ? 1 : 2;
      if (step[0] == '-') {
        control.CloseRegion(kind);
      } else {
        std::string list = step.size() > 3 ? step.substr(3) : std::string();
        control.OpenRegion(kind, step.size() > 3 ? list.c_str() : nullptr);
      }
    }
    std::string out;
    for (const auto& d : registry.devices) out += char('0' + control.IsVisible(d.get(), registry));
    out += char('0' + control.IsVisible(registry.defaultDevice, registry));
    return out;
  }
};

TEST_F(Regions, WhoSeesWhat) {
  struct {
    std::vector<std::string> steps;
    const char* shown;   // defaultVisible 1
    const char* hidden;  // defaultVisible 0
  } cases[] = {
      {{}, "11111", "00000"},
      // Include regions hide only when unmarked content is hidden.
      {{"+I PHONEA"}, "11111", "10001"},
      {{"+I PHONEA,SMALLSCREEN"}, "11111", "11011"},
      {{"+E SMALLSCREEN"}, "00100", "00000"},
      {{"+E SMALLSCREEN", "-E"}, "11111", "00000"},
      // WAP and star reach every device of a group, not a device without one.
      {{"+E WAP"}, "00100", "00000"},
      {{"+E *"}, "00100", "00000"},
      {{"+I WAP"}, "11111", "11011"},
      // Lists are upper-cased; names are compared as written in the file.
      {{"+E phonea"}, "01110", "00000"},
      {{"+E PhoneC"}, "11110", "00000"},
      // The nameless built-in device is concerned by every list.
      {{"+E NOBODY"}, "11110", "00000"},
      {{"+I NOBODY"}, "11111", "00001"},
      // A region without a list concerns every device.
      {{"+E"}, "00000", "00000"},
      {{"+I"}, "11111", "11111"},
      // The newest region that concerns a device decides.
      {{"+E SMALLSCREEN", "+I PHONEA"}, "10101", "10001"},
      {{"+E SMALLSCREEN", "+I PHONEA", "-I"}, "00100", "00000"},
      {{"+I PHONEA", "+E PHONEA"}, "01110", "00000"},
      // Closing the outer include region closes the exclude region inside it.
      {{"+I PHONEA", "+E PHONEA", "-I"}, "11111", "00000"},
      // Closing ends the newest region of its kind and all that came after.
      {{"+E PHONEA", "+I PHONEB", "+E PHONEB", "-E"}, "01111", "01001"},
      {{"+E PHONEA", "+I PHONEB", "+E PHONEB", "-E", "-E"}, "11111", "00000"},
      // A closing marker without an open region of its kind changes nothing.
      {{"-E"}, "11111", "00000"},
      {{"+I PHONEA", "-E"}, "11111", "10001"},
      // Separators: blank, comma, semicolon, and runs of them.
      {{"+E LONER; PHONEB"}, "10010", "00000"},
  };
  for (const auto& c : cases) {
    std::ostringstream steps;
    for (const auto& s : c.steps) steps << "[" << s << "]";
    EXPECT_EQ(Visibility(c.steps, *shown), c.shown) << steps.str();
    EXPECT_EQ(Visibility(c.steps, *hidden), c.hidden) << steps.str() << " hidden";
  }
}

// Markers as the tree builder passes them: records cut from comment text.
std::string MarkerVisibility(const std::vector<const char*>& markers, const CDeviceRegistry& r) {
  CRegionControl control;
  for (const char* text : markers) {
    CTokenRecord marker;
    marker.SetText(text, static_cast<unsigned>(std::strlen(text)), r);
    control.ProcessMarker(marker.GetName(), marker.IsRegionEndMarker(r), marker.GetAttribute("DEVICE"), r);
  }
  std::string out;
  for (const auto& d : r.devices) out += char('0' + control.IsVisible(d.get(), r));
  out += char('0' + control.IsVisible(r.defaultDevice, r));
  return out;
}

TEST_F(Regions, MarkerComments) {
  struct {
    std::vector<const char*> markers;
    const char* shown;
    const char* hidden;
  } cases[] = {
      {{"<!-- DINCL DEVICE=PHONEA -->"}, "11111", "10001"},
      {{"<!-- DINCL device=\"PHONEA\" -->"}, "11111", "10001"},
      {{"<!-- DEXCL DEVICE=SMALLSCREEN -->"}, "00100", "00000"},
      {{"<!-- DEXCL DEVICE=SMALLSCREEN -->", "<!--/DEXCL-->"}, "11111", "00000"},
      {{"<!--DEXCL DEVICE=\"WAP\"-->", "<!--/DEXCL -->"}, "11111", "00000"},
      // An unquoted list ends at the comma; a quoted one holds both entries.
      {{"<!-- DINCL DEVICE=PHONEA,SMALLSCREEN -->"}, "11111", "10001"},
      {{"<!-- DINCL DEVICE=\"PHONEA,SMALLSCREEN\" -->"}, "11111", "11011"},
      // A closing marker with a blank after "<!--" opens a region without a list.
      {{"<!-- DEXCL DEVICE=PHONEA -->", "<!-- /DEXCL -->"}, "00000", "00000"},
      {{"<!-- /DINCL -->"}, "11111", "11111"},
      // Closing the outer include region closes the exclude region inside it.
      {{"<!-- DINCL DEVICE=PHONEA -->", "<!-- DEXCL DEVICE=PHONEA -->"}, "01110", "00000"},
      {{"<!-- DINCL DEVICE=PHONEA -->", "<!-- DEXCL DEVICE=PHONEA -->", "<!--/DINCL-->"}, "11111", "00000"},
      // A first word that merely begins with a marker name does nothing.
      {{"<!-- DEXCLUDE DEVICE=PHONEA -->"}, "11111", "00000"},
      {{"<!-- DEXCL DEVICE=PHONEA -->", "<!--/DEXCLUDE-->"}, "01110", "00000"},
      // An ordinary comment is no marker.
      {{"<!-- DEXCL DEVICE=PHONEA -->", "<!-- note -->"}, "01110", "00000"},
  };
  for (const auto& c : cases) {
    std::string markers;
    for (const char* m : c.markers) markers += m;
    EXPECT_EQ(MarkerVisibility(c.markers, *shown), c.shown) << markers;
    EXPECT_EQ(MarkerVisibility(c.markers, *hidden), c.hidden) << markers << " hidden";
  }
}

TEST_F(Regions, MarkerNamesComeFromTheRegistry) {
  auto r = MakeDeviceRegistry((std::string(kDevices) +
                               "DEFAULT_EXCLUDE=false\nINCLUDE_TAG_START=IF\nINCLUDE_TAG_STOP=ENDIF\n"
                               "EXCLUDE_TAG_START=IFNOT\nEXCLUDE_TAG_STOP=/IFNOT\n")
                                  .c_str());
  EXPECT_EQ(MarkerVisibility({"<!-- IF DEVICE=PHONEA -->"}, *r), "10001");
  EXPECT_EQ(MarkerVisibility({"<!-- IF DEVICE=PHONEA -->", "<!--ENDIF-->"}, *r), "00000");
  EXPECT_EQ(MarkerVisibility({"<!-- IF DEVICE=PHONEA -->", "<!--/IFNOT-->"}, *r), "10001");
  // The default names mean nothing here.
  EXPECT_EQ(MarkerVisibility({"<!-- DINCL DEVICE=PHONEA -->"}, *r), "00000");
}

TEST_F(Regions, DeviceListIsUpperCasedWithSeparatorsAsCommas) {
  CRegionControl control;
  control.OpenRegion(1, "a;b c,d\t\xe9, ");
  control.OpenRegion(2, nullptr);
  control.OpenRegion(2, "");
  ASSERT_NE(control.openRegions, nullptr);
  EXPECT_STREQ(control.openRegions->deviceList, ",A,B,C,D,\xe9,,,");
  EXPECT_EQ(control.openRegions->kind, 1);
  CRegion* second = control.openRegions->next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->prev, control.openRegions);
  EXPECT_EQ(second->kind, 2);
  EXPECT_EQ(second->deviceList, nullptr);
  ASSERT_NE(second->next, nullptr);
  EXPECT_STREQ(second->next->deviceList, ",,");
  EXPECT_EQ(second->next->next, nullptr);
}

TEST_F(Regions, MatchesDeviceWholeEntriesOnly) {
  const CDeviceRegistry& r = *shown;
  const CDevice* phoneA = r.devices[0].get();
  const CDevice* loner = r.devices[2].get();
  struct {
    const char* list;
    int phoneA;
    int loner;
  } cases[] = {
      {"PHONE", 0, 0},  // a prefix of a name is no entry
      {"PHONEAB", 0, 0}, {"XPHONEA", 0, 0},  {"SMALL", 0, 0},   {"SMALLSCREENS", 0, 0},
      {"LONER", 0, 1},   {"X,PHONEA", 1, 0}, {"WAPX,**", 0, 0},
  };
  for (const auto& c : cases) {
    CRegionControl control;
    control.OpenRegion(1, c.list);
    EXPECT_EQ(control.openRegions->MatchesDevice(phoneA), c.phoneA) << c.list;
    EXPECT_EQ(control.openRegions->MatchesDevice(loner), c.loner) << c.list;
  }
  // A device whose stored name is empty has the key ",,".
  auto empty = MakeDeviceRegistry("DEVICE=");
  CRegionControl control;
  control.OpenRegion(2, "A");
  control.OpenRegion(2, "A,,B");
  EXPECT_EQ(control.openRegions->MatchesDevice(empty->devices[0].get()), 0);
  EXPECT_EQ(control.openRegions->next->MatchesDevice(empty->devices[0].get()), 1);
}

TEST_F(Regions, AnswersFollowMarkersAndDevices) {
  const CDeviceRegistry& r = *shown;
  const CDevice* phoneA = r.devices[0].get();
  const CDevice* loner = r.devices[2].get();
  CRegionControl control;
  control.OpenRegion(2, "PHONEA");
  // Asked again and again without a marker: the same answer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(control.IsVisible(phoneA, r), 0);
  EXPECT_EQ(control.visibleCache, 0);
  // Another device between two questions gets its own answer.
  EXPECT_EQ(control.IsVisible(loner, r), 1);
  EXPECT_EQ(control.visibleCache, 1);
  EXPECT_EQ(control.IsVisible(phoneA, r), 0);
  // A marker resets the answer, even one that changes nothing.
  control.OpenRegion(1, "NOBODY");
  EXPECT_EQ(control.visibleCache, 0);
  EXPECT_EQ(control.IsVisible(phoneA, r), 0);
  control.CloseRegion(2);
  EXPECT_EQ(control.IsVisible(phoneA, r), 1);
  EXPECT_EQ(control.openRegions, nullptr);
  // Another registry with other defaults gets its own answer.
  EXPECT_EQ(control.IsVisible(hidden->devices[0].get(), *hidden), 0);
  EXPECT_EQ(control.IsVisible(phoneA, r), 1);
}

TEST_F(Regions, DestroyingARegionDetachesItAndEndsTheLaterOnes) {
  auto* first = new CRegion;
  auto* second = new CRegion;
  auto* third = new CRegion;
  first->next = second;
  second->prev = first;
  second->next = third;
  third->prev = second;
  delete second;  // takes third with it
  EXPECT_EQ(first->next, nullptr);
  delete first;
}

TEST_F(Regions, DeepNestingStaysLinear) {
  // Many open regions, each followed by questions: every region is matched
  // once, and the control frees the whole chain without deep recursion.
  const CDeviceRegistry& r = *shown;
  const CDevice* phoneA = r.devices[0].get();
  CRegionControl control;
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) {
    control.OpenRegion(i % 2 ? 1 : 2, i % 3 ? "PHONEB" : "PHONEA");
    // The newest region naming PHONEA is the one opened at i - i % 3.
    ASSERT_EQ(control.IsVisible(phoneA, r), (i - i % 3) % 2) << i;
  }
  // Closing markers of a kind that is not open cost nothing.
  control.CloseRegion(1);
  for (int i = 0; i < depth; ++i) control.CloseRegion(1);
  EXPECT_EQ(control.IsVisible(phoneA, r), 0);  // region 0 excludes PHONEA
  control.CloseRegion(2);
  EXPECT_EQ(control.openRegions, nullptr);
  EXPECT_EQ(control.IsVisible(phoneA, r), 1);
  for (int i = 0; i < depth; ++i) control.OpenRegion(1, nullptr);
  // The destructor frees the rest.
}

}  // namespace
