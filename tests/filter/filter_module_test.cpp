// The built module as a server loads it: its exports, what it hides, and a
// WAP request through it with the configuration file beside the module.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "FakeServer.h"
#include "FilterApi.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names of the symbols a 64-bit ELF file defines in its dynamic symbol
// table with global or weak binding: what another module can link to.
std::set<std::string> ExportedSymbols(const std::string& image) {
  std::set<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr ehdr;
  std::memcpy(&ehdr, image.data(), sizeof ehdr);
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64) return names;
  for (unsigned i = 0; i < ehdr.e_shnum; ++i) {
    Elf64_Shdr symtab;
    // Section header i sits at e_shoff + i * e_shentsize.
    std::memcpy(&symtab, image.data() + ehdr.e_shoff + i * ehdr.e_shentsize, sizeof symtab);
    if (symtab.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strtab;
    // A dynamic symbol table's sh_link is the index of its string table.
    std::memcpy(&strtab, image.data() + ehdr.e_shoff + symtab.sh_link * ehdr.e_shentsize, sizeof strtab);
    // The condition stops before a partial entry at the end of the section.
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= symtab.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, image.data() + symtab.sh_offset + off, sizeof sym);
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      const unsigned type = ELF64_ST_TYPE(sym.st_info);
      // Undefined entries are imports from other libraries; local ones cannot be linked to.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_GNU_IFUNC) continue;
      // st_name is an offset into the string table; the name is read up to its terminating NUL.
      names.insert(image.data() + strtab.sh_offset + sym.st_name);
    }
  }
  return names;
}

class FilterModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the module in a folder of its own, so that its
    // configuration file beside it concerns this test alone.
    dir_ = fs::temp_directory_path() / ("deckferry_module_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    module_ = dir_ / "Deckferry.so";
    // Overwriting covers a copy left behind by an earlier run with the same process id.
    fs::copy_file(DECKFERRY_MODULE, module_, fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
  fs::path module_;
};

TEST_F(FilterModuleTest, ExportsTheFilterInterfaceAndNothingElse) {
  // The sets are compared exactly, so an extra export fails as surely as a missing one.
  const std::set<std::string> expected = {"GetFilterVersion",          "HttpFilterProc",
                                          "TerminateFilter",           "DeckferrySetCaptureLimit",
                                          "DeckferrySetCaptureBudget", "DeckferryReloadConfiguration",
                                          "DeckferryGetStatistics"};
  EXPECT_EQ(ExportedSymbols(ReadFile(module_)), expected);
}

TEST_F(FilterModuleTest, ConvertsForTheDeviceInTheConfigurationBesideIt) {
  {
    // The file is closed at the end of this scope, before the module is loaded.
    std::ofstream cfg(dir_ / "Deckferry..cfg", std::ios::binary);
    cfg << "DEVICE=PHONEA\nUSERAGENT=PhoneA*\n"
           "XMLVERSION=\"<?xml version=\\\"1.0\\\" encoding=\\\"ISO-8859-1\\\"?>\"\n";
  }
  // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here with dlerror's
  // message. RTLD_LOCAL keeps the module's symbols out of the global namespace.
  void* handle = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto getVersion = reinterpret_cast<PFN_GetFilterVersion>(dlsym(handle, "GetFilterVersion"));
  auto proc = reinterpret_cast<PFN_HttpFilterProc>(dlsym(handle, "HttpFilterProc"));
  auto terminate = reinterpret_cast<PFN_TerminateFilter>(dlsym(handle, "TerminateFilter"));
  auto limit = reinterpret_cast<PFN_DeckferrySetCaptureLimit>(dlsym(handle, "DeckferrySetCaptureLimit"));
  ASSERT_TRUE(getVersion && proc && terminate && limit);

  HTTP_FILTER_VERSION version{};
  // Set the way a server would before calling GetFilterVersion.
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  EXPECT_EQ(getVersion(&version), FILTER_TRUE);
  EXPECT_STREQ(version.lpszFilterDesc, "Deckferry, v1.0.3");
  EXPECT_EQ(version.dwFlags, SF_NOTIFY_ORDER_LOW | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_SEND_RESPONSE |
                                 SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST |
                                 SF_NOTIFY_END_OF_NET_SESSION);
  // Checked before any conversion, while the limit is still the default.
  EXPECT_EQ(limit(0), DECKFERRY_DEFAULT_CAPTURE_LIMIT);

  const std::string page = "<html><body><p>Hello</p></body></html>";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + page;
  {
    FakeConnection conn(proc);
    conn.Request("text/vnd.wap.wml", "PhoneA/3.1");
    // The server sees text/html added after the WAP type in the Accept header.
    EXPECT_EQ(conn.accept(), "text/vnd.wap.wml, text/html");
    conn.Send(response);
    // The converted response is already with the client before Close.
    const size_t end = conn.client.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << conn.client;
    const std::string body = conn.client.substr(end + 4);
    EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << body;
    EXPECT_NE(conn.client.find("Content-Type: text/vnd.wap.wml\r\n"), std::string::npos);
    EXPECT_NE(conn.client.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    conn.Close();
  }
  auto statistics = reinterpret_cast<PFN_DeckferryGetStatistics>(dlsym(handle, "DeckferryGetStatistics"));
  ASSERT_NE(statistics, nullptr);
  DECKFERRY_STATISTICS stats{};
  // cb carries the struct's size into the call.
  stats.cb = sizeof stats;
  EXPECT_EQ(statistics(&stats), FILTER_TRUE);
  EXPECT_EQ(stats.converted, 1u);
  // The conversion above is counted, and no bytes are reported as captured.
  EXPECT_EQ(stats.capturedBytes, 0u);
  EXPECT_EQ(stats.captureBudget, DECKFERRY_DEFAULT_CAPTURE_BUDGET);
  {
    FakeConnection browser(proc);
    // A request that accepts only HTML gets the response byte for byte unchanged.
    browser.Request("text/html");
    browser.Send(response);
    EXPECT_EQ(browser.client, response);
    browser.Close();
  }
  EXPECT_EQ(terminate(0), FILTER_TRUE);
  EXPECT_EQ(dlclose(handle), 0);
}

// A change that leaves the file's size and time as they were goes unseen
// by the check before each conversion; asking for a reload reads it.
TEST_F(FilterModuleTest, ReadsItsConfigurationAgainWhenAsked) {
  const fs::path cfg = dir_ / "Deckferry..cfg";
  auto write = [&](const char* encoding) {
    // Truncating keeps the same file; only its contents change.
    std::ofstream out(cfg, std::ios::binary | std::ios::trunc);  // in place: same file
    out << "DEVICE=PHONEA\nUSERAGENT=PhoneA*\nXMLVERSION=\"<?xml version=\\\"1.0\\\" encoding=\\\""
        << encoding << "\\\"?>\"\n";
  };
  write("ISO-8859-1");
  // Saved so the timestamp can be put back after the second write.
  const auto stamp = fs::last_write_time(cfg);
  void* handle = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto getVersion = reinterpret_cast<PFN_GetFilterVersion>(dlsym(handle, "GetFilterVersion"));
  auto proc = reinterpret_cast<PFN_HttpFilterProc>(dlsym(handle, "HttpFilterProc"));
  auto reload =
      reinterpret_cast<PFN_DeckferryReloadConfiguration>(dlsym(handle, "DeckferryReloadConfiguration"));
  ASSERT_TRUE(getVersion && proc && reload);
  HTTP_FILTER_VERSION version{};
  ASSERT_EQ(getVersion(&version), FILTER_TRUE);

  auto declaration = [&] {
    FakeConnection conn(proc);
    conn.Request("text/vnd.wap.wml", "PhoneA/3.1");
    conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><p>x</p></html>");
    conn.Close();
    const size_t start = conn.client.find("\r\n\r\n");
    return start == std::string::npos
               ? conn.client
               : conn.client.substr(start + 4, conn.client.find('>', start) - start - 3);
  };
  EXPECT_NE(declaration().find("ISO-8859-1"), std::string::npos);
  // "ISO-8859-2" is as long as "ISO-8859-1", so the size is unchanged; with the old time restored,
  // the check sees no change.
  write("ISO-8859-2");
  fs::last_write_time(cfg, stamp);
  EXPECT_NE(declaration().find("ISO-8859-1"), std::string::npos) << "the change was seen without a reload";
  // An explicit reload rereads the file whatever its size and time.
  EXPECT_EQ(reload(), FILTER_TRUE);
  EXPECT_NE(declaration().find("ISO-8859-2"), std::string::npos);
  EXPECT_EQ(dlclose(handle), 0);
}

}  // namespace
