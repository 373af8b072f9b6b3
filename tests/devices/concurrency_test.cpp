// Readers on several threads select devices and read settings and marker
// names while another thread rewrites the configuration file and reloads.
// Every reader must see one file version whole, never a mixture, and never
// memory that a reload freed. Run under ThreadSanitizer by CI.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Xmldevice.h"

using namespace cardloom::detail;

namespace {

constexpr int kVersions = 300;
constexpr int kReaders = 4;
// Readers go on until the writer is done, at least kMinReads and at most
// kMaxReads times each.
constexpr int kMinReads = 2000;
constexpr int kMaxReads = 500000;

int DeviceCount(int version) {
  return 1 + version % 7;
}

// Version v: marker name MARKv, DeviceCount(v) devices Dv_i in group Gv,
// whose record holds the version in its XML declaration.
std::string VersionText(int version) {
  std::string v = std::to_string(version);
  std::string text = "INCLUDE_TAG_START=MARK" + v + "\n";
  text += "DEFAULT_EXCLUDE=" + std::string(version % 2 ? "false" : "true") + "\n";
  text += "DEVICE_GROUP=G" + v + "\nXMLVERSION=<?xml v" + v + "?>\n";
  for (int i = 0; i < DeviceCount(version); ++i)
    text += "DEVICE=D" + v + "_" + std::to_string(i) + "; USERAGENT=ua" + std::to_string(i) + "*; GROUP=G" +
            v + "\n";
  return text;
}

void WriteVersion(const std::string& path, int version) {
  const std::string temp = path + ".new";
  const std::string text = VersionText(version);
  FILE* f = std::fopen(temp.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
  // A distinct time stamp for every version, however fast they come.
  timespec times[2] = {{1000 + version, 0}, {1000 + version, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
  ASSERT_EQ(std::rename(temp.c_str(), path.c_str()), 0);
}

// Checks that a snapshot is one version whole; gives the version.
int CheckSnapshot(const CDeviceRegistry& r) {
  int version = std::atoi(r.includeStart + 4);
  EXPECT_EQ(std::strncmp(r.includeStart, "MARK", 4), 0);
  const std::string v = std::to_string(version);
  EXPECT_EQ(static_cast<int>(r.devices.size()), DeviceCount(version)) << v;
  EXPECT_EQ(r.defaultVisible, version % 2 ? 0 : 1) << v;
  EXPECT_EQ(r.groups.size(), 1u);
  if (!r.groups.empty()) {
    EXPECT_EQ(r.groups[0]->name, "G" + v);
  }

  const int pick = version % DeviceCount(version);
  const CDevice* d = r.FindDeviceByUserAgent(("UA" + std::to_string(pick) + "/1.0").c_str());
  EXPECT_EQ(std::string(d->GetName() ? d->GetName() : "(none)"), "D" + v + "_" + std::to_string(pick));
  EXPECT_EQ(std::string(d->GetSettings()->xmlDeclaration), "<?xml v" + v + "?>");
  EXPECT_EQ(d->registry, &r);

  // The regions read the snapshot's default visibility.
  CRegionControl control;
  control.OpenRegion(1, ("D" + v + "_0").c_str());
  EXPECT_EQ(control.IsVisible(d, r), pick == 0 ? 1 : r.defaultVisible);
  return version;
}

TEST(RegistryConcurrency, ReadersSeeWholeSnapshotsWhileReloading) {
  char pattern[] = "/tmp/cardloom-tsan-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/profiles..cfg";
  WriteVersion(path, 0);
  SetConfigFilePath(path);
  LoadDeviceProfiles();

  std::atomic<bool> go{false};
  std::atomic<bool> writerDone{false};
  std::atomic<int> readersDone{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      int last = 0;
      for (int i = 0; i < kMaxReads && (i < kMinReads || !writerDone.load()); ++i) {
        // Half the readers check the file as every filter conversion does.
        if (t % 2) ReloadDeviceProfilesIfChanged();
        std::shared_ptr<const CDeviceRegistry> pinned = PinDeviceRegistry();
        int version = CheckSnapshot(*pinned);
        EXPECT_GE(version, last) << "a reader saw an older registry after a newer one";
        last = version;
      }
      readersDone.fetch_add(1);
    });
  }

  go.store(true);
  for (int version = 1; version < kVersions; ++version) {
    WriteVersion(path, version);
    ReloadDeviceProfilesIfChanged();
    EXPECT_EQ(CheckSnapshot(*PinDeviceRegistry()), version);
  }
  writerDone.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(readersDone.load(), kReaders);
  EXPECT_EQ(CheckSnapshot(*PinDeviceRegistry()), kVersions - 1);

  FreeDeviceProfiles();
  SetConfigFilePath("");
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
