// Loading the configuration file, noticing its changes, and keeping pinned
// snapshots alive across reloads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Xmldevice.h"

using namespace cardloom::detail;

namespace {

// Each test gets a fresh temporary folder with the configuration path set to a file in it.
// TearDown frees the loaded profiles and clears the path, so the next test starts with nothing
// published.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place, so the pattern has to be a writable array and not a
    // string literal; dir_ is read from it only after the call succeeds.
    char pattern[] = "/tmp/cardloom-devices-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/profiles..cfg";
    SetConfigFilePath(path_);
  }
  void TearDown() override {
    // The unlink and rmdir results are not checked, since some tests have already removed the file
    // themselves.
    FreeDeviceProfiles();
    SetConfigFilePath("");
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  void Write(const std::string& text) {
    // "wb" truncates and rewrites the existing file in place, so the file stays the same one and
    // only its size or time stamp can show a change.
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
  }
  void SetMtime(time_t sec, long nsec) {
    // Both entries get the same value, which sets access and modification time together; the
    // nanosecond part lets a test change the time stamp by a single nanosecond.
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  static std::string FirstDeviceName() {
    // Gives "(none)" when the published registry has no devices, for example after a free or a
    // load without a file.
    auto r = PinDeviceRegistry();
    return r->devices.empty() ? std::string("(none)") : *r->devices[0]->name;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ConfigFile, LoadRecordsTheFile) {
  const std::string text = "DEVICE=A; USERAGENT=a*\n";
  Write(text);
  SetMtime(1000000000, 123456789);
  LoadDeviceProfiles();
  auto r = PinDeviceRegistry();
  EXPECT_TRUE(r->fileFound);
  EXPECT_EQ(r->fileSize, static_cast<int64_t>(text.size()));
  // The time is kept in nanoseconds: 1000000000 s and 123456789 ns give 1000000000123456789, which
  // still fits in int64_t.
  EXPECT_EQ(r->fileMtimeNs, 1000000000LL * 1000000000LL + 123456789LL);
  EXPECT_EQ(r->filePath, path_);
  EXPECT_STREQ(FindDeviceByUserAgent("a/1")->GetName(), "A");
  // Nothing changed: the same snapshot stays published.
  ReloadDeviceProfilesIfChanged();
  // Equal pins mean no new snapshot was built, so a check that finds nothing changed does not
  // reparse the file.
  EXPECT_EQ(PinDeviceRegistry(), r);
}

TEST_F(ConfigFile, SizeChangeReloads) {
  Write("DEVICE=A\n");
  SetMtime(1000, 0);
  LoadDeviceProfiles();
  Write("DEVICE=BB\n");
  // "DEVICE=A\n" is 9 bytes and "DEVICE=BB\n" is 10, so the size alone is different.
  SetMtime(1000, 0);  // same time stamp, only the size tells
  ReloadDeviceProfilesIfChanged();
  EXPECT_EQ(FirstDeviceName(), "BB");
}

TEST_F(ConfigFile, TimeOnlyChangeReloads) {
  Write("DEVICE=A\n");
  SetMtime(1000, 500);
  LoadDeviceProfiles();
  auto before = PinDeviceRegistry();
  Write("DEVICE=B\n");  // same size
  SetMtime(1000, 500);
  ReloadDeviceProfilesIfChanged();
  EXPECT_EQ(PinDeviceRegistry(), before);  // neither size nor time differ
  SetMtime(1000, 501);                     // one nanosecond later
  ReloadDeviceProfilesIfChanged();
  EXPECT_NE(PinDeviceRegistry(), before);
  EXPECT_EQ(FirstDeviceName(), "B");
}

TEST_F(ConfigFile, FileReplacedByRenameReloadsWithTheSameSizeAndTime) {
  Write("DEVICE=A\n");
  SetMtime(1000, 500);
  LoadDeviceProfiles();
  // Saved the way most editors save: a new file renamed over the old one,
  // here with the same size and time stamp, as two saves in one clock tick.
  const std::string saved = path_;
  // path_ is pointed at the new file so Write and SetMtime act on it, then set back so TearDown
  // removes the right file. Size and time end up identical, so the reload must notice something
  // else.
  path_ = saved + ".new";
  Write("DEVICE=B\n");
  SetMtime(1000, 500);
  ASSERT_EQ(std::rename(path_.c_str(), saved.c_str()), 0);
  path_ = saved;
  ReloadDeviceProfilesIfChanged();
  EXPECT_EQ(FirstDeviceName(), "B");
}

TEST_F(ConfigFile, DeletedFileKeepsTheRegistry) {
  Write("DEVICE=A; USERAGENT=a*\n");
  LoadDeviceProfiles();
  auto before = PinDeviceRegistry();
  // The reload check treats a vanished file as no change and keeps the published snapshot.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ReloadDeviceProfilesIfChanged();
  EXPECT_EQ(PinDeviceRegistry(), before);
  EXPECT_STREQ(FindDeviceByUserAgent("a")->GetName(), "A");
  // A load proper does forget it.
  LoadDeviceProfiles();
  EXPECT_FALSE(PinDeviceRegistry()->fileFound);
  EXPECT_EQ(FirstDeviceName(), "(none)");
}

TEST_F(ConfigFile, FileThatAppearsIsPickedUp) {
  LoadDeviceProfiles();
  auto before = PinDeviceRegistry();
  EXPECT_FALSE(before->fileFound);
  // Without a file the registry still holds the three built-in groups.
  EXPECT_EQ(before->groups.size(), 3u);
  ReloadDeviceProfilesIfChanged();
  EXPECT_EQ(PinDeviceRegistry(), before);
  Write("// only a comment\n");
  ReloadDeviceProfilesIfChanged();
  auto after = PinDeviceRegistry();
  EXPECT_NE(after, before);
  EXPECT_TRUE(after->fileFound);
  EXPECT_EQ(after->groups.size(), 3u);
  // "// only a comment\n" is 18 bytes. A file with no definitions still gets the built-in groups.
  EXPECT_EQ(after->fileSize, 18);
}

TEST_F(ConfigFile, ReloadAfterFreeAndWithoutLoad) {
  Write("DEVICE=A\n");
  // Never loaded: the first check loads.
  ReloadDeviceProfilesIfChanged();
  EXPECT_EQ(FirstDeviceName(), "A");
  FreeDeviceProfiles();
  EXPECT_EQ(FirstDeviceName(), "(none)");
  // After a free, a pin still yields a registry with only the built-in groups, and the next check
  // loads again as if nothing had been loaded.
  EXPECT_EQ(PinDeviceRegistry()->groups.size(), 3u);
  ReloadDeviceProfilesIfChanged();
  EXPECT_EQ(FirstDeviceName(), "A");
}

TEST_F(ConfigFile, PinnedSnapshotOutlivesReloadAndFree) {
  Write("DEVICE_GROUP=G\nXMLVERSION=<?xml old?>\nDEVICE=OLD; USERAGENT=*; GROUP=G\n");
  SetMtime(2000, 0);
  LoadDeviceProfiles();
  auto pinned = PinDeviceRegistry();
  // This pointer comes from the pinned snapshot and must stay usable after the reload and free
  // below, for as long as pinned is held.
  const CDevice* device = pinned->FindDeviceByUserAgent("x");
  // No SetMtime here: the new text is shorter than the old one, so the size change alone triggers
  // the reload.
  Write("DEVICE=NEW; USERAGENT=*\n");
  ReloadDeviceProfilesIfChanged();
  FreeDeviceProfiles();
  // Everything taken from the pinned snapshot is still there.
  EXPECT_STREQ(device->GetName(), "OLD");
  EXPECT_STREQ(device->GetSettings()->xmlDeclaration, "<?xml old?>");
  EXPECT_EQ(device->registry, pinned.get());
}

TEST_F(ConfigFile, DirectoryAtThePathIsNoFile) {
  // A directory at the path counts as no file for both load and reload. It is removed at the end
  // so TearDown can remove the folder.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  LoadDeviceProfiles();
  EXPECT_FALSE(PinDeviceRegistry()->fileFound);
  ReloadDeviceProfilesIfChanged();
  EXPECT_FALSE(PinDeviceRegistry()->fileFound);
  rmdir(path_.c_str());
}

TEST_F(ConfigFile, OtherPathIsAChange) {
  Write("DEVICE=A\n");
  SetMtime(3000, 0);
  LoadDeviceProfiles();
  const std::string other = dir_ + "/other.cfg";
  // A rename keeps the size and time, so only the path differs. The file is renamed back
  // afterwards so TearDown can unlink path_.
  std::rename(path_.c_str(), other.c_str());
  SetConfigFilePath(other);  // same size and time, other file
  ReloadDeviceProfilesIfChanged();
  EXPECT_EQ(PinDeviceRegistry()->filePath, other);
  std::rename(other.c_str(), path_.c_str());
}

TEST_F(ConfigFile, ReadConfigFile) {
  // A missing file gives null, while an empty file gives an empty string, so a caller can tell the
  // two apart.
  EXPECT_EQ(ReadConfigFile((dir_ + "/missing").c_str()), nullptr);
  Write("");
  auto empty = ReadConfigFile(path_.c_str());
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty.get(), "");
  // Longer than any block, with every byte value but NUL.
  std::string text;
  // Byte values cycle from 1 to 255 over 20000 bytes. NUL is left out because the result is
  // compared as a NUL-terminated string.
  for (int i = 0; i < 20000; ++i) text += static_cast<char>(1 + i % 255);
  Write(text);
  auto whole = ReadConfigFile(path_.c_str());
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::string(whole.get()), text);
}

}  // namespace
