// Where the configuration file lies: beside the executable, or beside the
// shared object that holds the engine.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "Xmldevice.h"

using namespace cardloom::detail;

namespace {

// The rule cuts the file name after its last dot and appends ".cfg", or appends ".cfg" when the
// name has no dot. For example, "libx.so.1" becomes "libx.so..cfg". Dots in folder names do not
// count.
TEST(ConfigPath, NameRule) {
  struct {
    const char* module;
    const char* config;
  } cases[] = {
      {"/srv/filters/Deckferry.so", "/srv/filters/Deckferry..cfg"},
      {"C:/Tools/CardloomEdit.exe", "C:/Tools/CardloomEdit..cfg"},
      {"/usr/bin/cardloom", "/usr/bin/cardloom.cfg"},
      {"/opt/app.d/cardloom", "/opt/app.d/cardloom.cfg"},  // never into the folder
      {"/lib/libx.so.1", "/lib/libx.so..cfg"},
      {"/home/u/.hidden", "/home/u/..cfg"},
      {"/home/u/name.", "/home/u/name..cfg"},
      {"plain", "plain.cfg"},
      {"Deckferry.dll", "Deckferry..cfg"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigPathForModule(c.module), c.config) << c.module;
}

TEST(ConfigPath, BesideTheExecutable) {
  char exe[4096];
  // readlink does not add a NUL, so the path is built from the returned length n.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string self(exe, static_cast<size_t>(n));
  EXPECT_EQ(ConfigFilePath(), ConfigPathForModule(self));
  // The expected "devices_test.cfg" implies the test executable's name has no dot.
  EXPECT_EQ(ConfigFilePath(), self.substr(0, self.rfind('/')) + "/devices_test.cfg");
}

TEST(ConfigPath, BesideTheSharedObjectThatHoldsTheEngine) {
  // DEVICES_PATH_MODULE gives the path of a shared object that holds its own copy of the engine
  // and reports that copy's path through PathModuleConfigPath.
  const std::string module = DEVICES_PATH_MODULE;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using PathFunction = const char* (*)();
  auto path = reinterpret_cast<PathFunction>(dlsym(handle, "PathModuleConfigPath"));
  ASSERT_NE(path, nullptr) << dlerror();
  EXPECT_EQ(std::string(path()), module.substr(0, module.rfind('/')) + "/PathModule..cfg");
  // The executable's own engine still looks beside the executable.
  EXPECT_NE(ConfigFilePath(), std::string(path()));
  dlclose(handle);
}

}  // namespace
