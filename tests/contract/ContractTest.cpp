// The public contract as a program outside the engine sees it: only
// <cardloom/...> headers are included here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cardloom/cardloom.h"

namespace {

// Two groups, SMALL with tables off and COLOUR with an XML declaration, then PHONE, chosen for
// agents matching "Phone*", in SMALL, and DEFAULT in COLOUR.
constexpr char kConfig[] =
    "DEVICE_GROUP=SMALL\n"
    "TABLES=false\n"
    "DEVICE_GROUP=COLOUR\n"
    "XMLVERSION=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "DEVICE=PHONE ; USERAGENT=Phone* ; GROUP=SMALL\n"
    "DEVICE=DEFAULT ; GROUP=COLOUR\n";

// Leading spaces and a trailing newline give trimming something to remove; the br and the two
// cells give the line-break flags something to change.
constexpr char kPage[] =
    "  <html><head><title>T</title></head><body><p>a<br>b</p>"
    "<table><tr><td>1</td><td>2</td></tr></table></body></html>\n";

// Drops every CR and LF so that two decks differing only in line breaks compare equal.
std::string WithoutLineEnds(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// The string is the three parts joined by dots, and CARDLOOM_VERSION packs them into one number,
// e.g. 1.2.3 gives 10203.
TEST(ContractVersion, MacrosAndFunctionAgree) {
  EXPECT_STREQ(cardloom::Version(), CARDLOOM_VERSION_STRING);
  EXPECT_EQ(std::to_string(CARDLOOM_VERSION_MAJOR) + "." + std::to_string(CARDLOOM_VERSION_MINOR) + "." +
                std::to_string(CARDLOOM_VERSION_PATCH),
            CARDLOOM_VERSION_STRING);
  EXPECT_EQ(CARDLOOM_VERSION,
            CARDLOOM_VERSION_MAJOR * 10000 + CARDLOOM_VERSION_MINOR * 100 + CARDLOOM_VERSION_PATCH);
}

// Each profile must carry its preset flags and convert exactly as those flags passed directly;
// options built with no arguments use the filter preset.
TEST(ContractOptions, ProfilesAreThePresetsAndFlagsCombine) {
  const auto devices = cardloom::DeviceSet::FromText(kConfig);
  using cardloom::Profile;
  const struct {
    Profile profile;
    unsigned flags;
  } presets[] = {{Profile::Editor, cardloom::kEditorFlags},
                 {Profile::LoadTest, cardloom::kLoadTestFlags},
                 {Profile::Filter, cardloom::kFilterFlags}};
  for (const auto& preset : presets) {
    EXPECT_EQ(cardloom::ConvertOptions(preset.profile).flags, preset.flags);
    EXPECT_EQ(cardloom::Convert(kPage, "Phone/1", preset.profile, devices),
              cardloom::Convert(kPage, "Phone/1", cardloom::ConvertOptions(preset.flags), devices));
  }
  EXPECT_EQ(cardloom::ConvertOptions().flags, cardloom::kFilterFlags);

  // Each flag does its own part: trimming, device choice, lines of their own.
  const auto deck = [&](unsigned flags, const char* agent = "Phone/1") {
    return cardloom::Convert(kPage, agent, cardloom::ConvertOptions(flags), devices);
  };
  const std::string plain = deck(0);
  EXPECT_EQ(deck(cardloom::kSelectDevice, ""), plain);  // the default device either way
  EXPECT_NE(deck(cardloom::kSelectDevice), plain);      // PHONE: no tables, another declaration
  // The br flag adds only line ends: with them stripped, the deck equals the plain one.
  EXPECT_EQ(WithoutLineEnds(deck(cardloom::kLineBreakAroundBr)), WithoutLineEnds(plain));
  EXPECT_EQ(plain.find("\r\n<br/>\r\n"), std::string::npos);
  EXPECT_NE(deck(cardloom::kLineBreakAroundBr).find("\r\n<br/>\r\n"), std::string::npos);
  EXPECT_EQ(plain.find("</td>\r\n<td>"), std::string::npos);
  EXPECT_NE(deck(cardloom::kLineBreakAroundTd).find("</td>\r\n<td>"), std::string::npos);
  const std::string both = deck(cardloom::kLineBreakAroundBr | cardloom::kLineBreakAroundTd);
  EXPECT_NE(both.find("\r\n<br/>\r\n"), std::string::npos);
  EXPECT_NE(both.find("</td>\r\n<td>"), std::string::npos);
  // A WML page keeps its own declaration only when nothing comes before it,
  // as after trimming.
  const std::string wml =
      "\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<wml><card id=\"c\" title=\"t\"><p>x</p></card></wml>\r\n";
  const cardloom::DeviceSet builtIn;
  // Without trimming the CRLF before the page's declaration is content, so its UTF-8 declaration
  // is not kept; with kTrimInput it is.
  EXPECT_EQ(cardloom::Convert(wml, "", cardloom::ConvertOptions(0), builtIn).find("UTF-8"),
            std::string::npos);
  EXPECT_NE(cardloom::Convert(wml, "", cardloom::ConvertOptions(cardloom::kTrimInput), builtIn).find("UTF-8"),
            std::string::npos);
}

// The result pairs the deck with the chosen device's name; the deck must equal what the plain
// string call returns.
TEST(ContractConvert, ResultNamesTheDeviceAndEqualsThePlainCall) {
  const auto devices = cardloom::DeviceSet::FromText(kConfig);
  const cardloom::ConvertResult phone =
      cardloom::Convert({kPage, "Phone/2"}, cardloom::Profile::Filter, devices);
  EXPECT_EQ(phone.deviceName, "PHONE");
  EXPECT_EQ(phone.deck, cardloom::Convert(kPage, "Phone/2", cardloom::Profile::Filter, devices));
  // Options written as {} select a device, so an unmatched agent reports DEFAULT.
  EXPECT_EQ(cardloom::Convert({kPage, "Other"}, {}, devices).deviceName, "DEFAULT");
  // Without device selection, the default device whatever the agent.
  EXPECT_EQ(cardloom::Convert({kPage, "Phone/2"}, cardloom::Profile::LoadTest, devices).deviceName,
            "DEFAULT");
  // The built-in default device has no name.
  EXPECT_FALSE(cardloom::Convert({kPage, "Phone/2"}, {}, cardloom::DeviceSet()).deviceName.has_value());
  // Text after a NUL byte is not converted.
  const std::string withNul = std::string("<p>a</p>") + '\0' + "<p>b</p>";
  EXPECT_EQ(cardloom::Convert(withNul, "", {}, devices), cardloom::Convert("<p>a</p>", "", {}, devices));
}

// The load test always converts for the default device; RunOnceKeep returns the deck and RunOnce
// returns only its length.
TEST(ContractConvert, LoadTestConvertsForTheDefaultDevice) {
  const auto devices = cardloom::DeviceSet::FromText(kConfig);
  cardloom::LoadTest test(kPage, devices);
  const std::string deck = test.RunOnceKeep();
  EXPECT_EQ(deck, cardloom::Convert(kPage, "Phone/1", cardloom::Profile::LoadTest, devices));
  EXPECT_EQ(test.RunOnce(), deck.size());
  EXPECT_NE(deck.find("ISO-8859-1"), std::string::npos);  // DEFAULT's group
}

// Find matches an agent against the patterns and otherwise returns the default, the empty agent
// included; Devices and Groups come in file order.
TEST(ContractDevices, LookupEnumerationAndSettings) {
  const auto devices = cardloom::DeviceSet::FromText(kConfig);
  const cardloom::Device phone = devices.Find("Phone/1.0");
  EXPECT_EQ(phone.name, "PHONE");
  EXPECT_EQ(phone.group, "SMALL");
  EXPECT_EQ(phone.userAgentPattern, "Phone*");
  EXPECT_FALSE(phone.isDefault);
  EXPECT_FALSE(phone.settings.tables);
  EXPECT_EQ(phone.settings.cellSeparator, "<br/>");

  const cardloom::Device other = devices.Find("Something else");
  EXPECT_EQ(other.name, "DEFAULT");
  EXPECT_TRUE(other.isDefault);
  EXPECT_EQ(other.settings.xmlDeclaration, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>");
  EXPECT_EQ(devices.Find("").name, "DEFAULT");
  EXPECT_EQ(devices.DefaultDevice().name, "DEFAULT");

  ASSERT_EQ(devices.Devices().size(), 2u);
  EXPECT_EQ(devices.Devices()[0].name, "PHONE");
  ASSERT_EQ(devices.Groups().size(), 2u);
  EXPECT_EQ(devices.Groups()[0].name, "SMALL");
  EXPECT_FALSE(devices.Groups()[0].settings.tables);
  EXPECT_TRUE(devices.Groups()[1].settings.tables);
  // A set made from text has no source path.
  EXPECT_EQ(devices.SourcePath(), "");

  // The built-in set: three groups, an unnamed default device, no devices of a file.
  cardloom::DeviceSet builtIn;
  EXPECT_TRUE(builtIn.Devices().empty());
  EXPECT_EQ(builtIn.Groups().size(), 3u);
  EXPECT_FALSE(builtIn.Find("Phone/1").name.has_value());
  EXPECT_TRUE(builtIn.Find("Phone/1").isDefault);
  EXPECT_EQ(builtIn.Find("x").group, "WAP_SMALL");
  EXPECT_FALSE(builtIn.ReloadIfChanged());  // not read from a file
}

// Each test gets its own folder and config path; TearDown unloads the process-wide set and clears
// the configured path, so global state does not carry over to later tests.
class ContractFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cardloom-contract-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/devices.cfg";
  }
  void TearDown() override {
    cardloom::UnloadDevices();
    cardloom::SetConfigurationPath("");
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Writes the file anew under another inode, as editors save.
  void Write(const std::string& text) {
    const std::string temp = path_ + ".new";
    FILE* f = std::fopen(temp.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    // rename replaces the file in one step, so a reader sees either the old or the new file,
    // whole.
    ASSERT_EQ(std::rename(temp.c_str(), path_.c_str()), 0);
  }
  std::string dir_, path_;
};

// The message must be the path, a colon and the system's reason; a folder throws even with
// UseBuiltIns, which only covers a missing file.
TEST_F(ContractFile, FromFileReportsWhatCannotBeRead) {
  try {
    cardloom::DeviceSet::FromFile(path_);
    FAIL() << "a missing file must throw";
  } catch (const cardloom::Error& e) {
    EXPECT_EQ(std::string(e.what()), path_ + ": No such file or directory");
  }
  EXPECT_THROW(cardloom::DeviceSet::FromFile(dir_), cardloom::Error);
  EXPECT_THROW(cardloom::DeviceSet::FromFile(dir_, cardloom::IfMissing::UseBuiltIns), cardloom::Error);
  // Missing but allowed: the built-in set, which notices the file once it appears.
  cardloom::DeviceSet later = cardloom::DeviceSet::FromFile(path_, cardloom::IfMissing::UseBuiltIns);
  EXPECT_FALSE(later.Find("Phone/1").name.has_value());
  EXPECT_FALSE(later.ReloadIfChanged());
  Write(kConfig);
  EXPECT_TRUE(later.ReloadIfChanged());
  EXPECT_EQ(later.Find("Phone/1").name, "PHONE");
  EXPECT_EQ(later.SourcePath(), path_);
}

// A copy taken before the reload keeps the old devices, and a file that disappears leaves the
// reloaded set as it was.
TEST_F(ContractFile, ReloadIfChangedReplacesOnlyThisHandlesSnapshot) {
  Write(kConfig);
  cardloom::DeviceSet set = cardloom::DeviceSet::FromFile(path_);
  const cardloom::DeviceSet held = set;
  EXPECT_FALSE(set.ReloadIfChanged());
  Write("DEVICE=OTHER ; USERAGENT=Phone*\n");
  EXPECT_TRUE(set.ReloadIfChanged());
  EXPECT_EQ(set.Find("Phone/1").name, "OTHER");
  EXPECT_EQ(held.Find("Phone/1").name, "PHONE");
  unlink(path_.c_str());
  EXPECT_FALSE(set.ReloadIfChanged());  // a vanished file keeps the set
  EXPECT_EQ(set.Find("Phone/1").name, "OTHER");
}

TEST_F(ContractFile, ProcessWideSetLoadsReloadsAndUnloads) {
  EXPECT_EQ(cardloom::ConfigurationPath(), cardloom::DefaultConfigurationPath());
  EXPECT_EQ(cardloom::ConfigurationPathForModule("/x/Deckferry.so"), "/x/Deckferry..cfg");
  // A dot in a folder name is not an extension, so ".cfg" is just appended.
  EXPECT_EQ(cardloom::ConfigurationPathForModule("/x.d/cardloom"), "/x.d/cardloom.cfg");
  cardloom::SetConfigurationPath(path_);
  EXPECT_EQ(cardloom::ConfigurationPath(), path_);
  Write(kConfig);
  // Loads the configured file as the process-wide set; CurrentDevices then gives a handle to that
  // snapshot.
  cardloom::LoadDevices();
  const cardloom::DeviceSet pinned = cardloom::CurrentDevices();
  EXPECT_EQ(pinned.Find("Phone/1").name, "PHONE");
  EXPECT_FALSE(cardloom::ReloadDevicesIfChanged());
  EXPECT_EQ(cardloom::Convert({kPage, "Phone/1"}).deviceName, "PHONE");

  Write("DEVICE=OTHER ; USERAGENT=Phone*\n");
  // The filter's preset reloads before converting; the explicit flags without it do not.
  EXPECT_EQ(
      cardloom::Convert({kPage, "Phone/1"}, cardloom::ConvertOptions(cardloom::kSelectDevice)).deviceName,
      "PHONE");
  EXPECT_EQ(cardloom::Convert({kPage, "Phone/1"}, cardloom::Profile::Filter).deviceName, "OTHER");
  EXPECT_EQ(pinned.Find("Phone/1").name, "PHONE");  // a handle keeps its snapshot

  // After unloading, the current set is the built-in one, whose default device has no name.
  cardloom::UnloadDevices();
  EXPECT_FALSE(cardloom::CurrentDevices().Find("Phone/1").name.has_value());
}

// Four threads each run 50 conversions and lookups on one shared set; each writes only its own
// slot of same, and all are joined before the counts are read.
TEST(ContractThreads, ConversionsAndLookupsOnManyThreadsAgree) {
  const auto devices = cardloom::DeviceSet::FromText(kConfig);
  const std::string want = cardloom::Convert(kPage, "Phone/1", {}, devices);
  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        same[t] += cardloom::Convert(kPage, "Phone/1", {}, devices) == want &&
                   devices.Find("Phone/9").name == "PHONE";
    });
  for (auto& thread : threads) thread.join();
  for (int count : same) EXPECT_EQ(count, 50);
}

}  // namespace
