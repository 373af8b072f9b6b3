// Settings records, devices, the registry snapshot, the user-agent lookup
// and the process-wide registry with its load, free and reload.
#include "Xmldevice.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "TextUtil.h"

namespace cardloom::detail {

namespace {

void CopyField(char* field, size_t capacity, const char* value) {
  size_t n = std::strlen(value);
  if (n >= capacity) n = capacity - 1;
  std::memcpy(field, value, n);
  field[n] = '\0';
}

constexpr char kDefaultDocType[] =
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">";

}  // namespace

// --- Settings and devices ---------------------------------------------------

CWmlSettings::CWmlSettings() {
  CopyField(xmlDeclaration, sizeof xmlDeclaration, "<?xml version=\"1.0\"?>");
  CopyField(docType, sizeof docType, kDefaultDocType);
  tagReplacements[0] = '\0';
  tables = 1;
  rowSeparator[0] = '\0';
  CopyField(cellSeparator, sizeof cellSeparator, "<br/>");
  breakBeforeForm = 1;
  breakAfterForm = 1;
  CopyField(submitLabelFormat, sizeof submitLabelFormat, "%s");
  CopyField(ampersandReplacement, sizeof ampersandReplacement, ";");
  dropComments = 1;
}

const CWmlSettings& DefaultWmlSettings() {
  static const CWmlSettings defaults;
  return defaults;
}

const CWmlSettings* CDevice::GetSettings() const {
  if (settings) return settings.get();
  if (group && group->settings) return group->settings.get();
  return &DefaultWmlSettings();
}

CWmlSettings* CDevice::EnsureOwnSettings() {
  if (settings) return settings.get();
  settings = std::make_unique<CWmlSettings>();
  if (group && group->settings) {
    const CWmlSettings& from = *group->settings;
    CWmlSettings& to = *settings;
    std::memcpy(to.xmlDeclaration, from.xmlDeclaration, sizeof to.xmlDeclaration);
    std::memcpy(to.docType, from.docType, sizeof to.docType);
    std::memcpy(to.rowSeparator, from.rowSeparator, sizeof to.rowSeparator);
    std::memcpy(to.cellSeparator, from.cellSeparator, sizeof to.cellSeparator);
    std::memcpy(to.submitLabelFormat, from.submitLabelFormat, sizeof to.submitLabelFormat);
    std::memcpy(to.ampersandReplacement, from.ampersandReplacement, sizeof to.ampersandReplacement);
  }
  return settings.get();
}

// --- Wildcard match -----------------------------------------------------------

namespace {

inline unsigned char UpperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// Upper-cases the ASCII letters of `text` into `out` (n bytes, no NUL).
void UpperCopy(const char* text, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(UpperAscii(static_cast<unsigned char>(text[i])));
}

// First position at or after `from` where the segment occurs in the text,
// or npos. The text is upper-case already; the segment is folded here.
size_t FindSegment(const char* seg, size_t segLen, const char* text, size_t textLen, size_t from) {
  if (segLen == 0) return from;
  if (segLen > textLen - from) return static_cast<size_t>(-1);
  const unsigned char first = UpperAscii(static_cast<unsigned char>(seg[0]));
  const char* p = text + from;
  const char* last = text + (textLen - segLen);  // last possible start
  while (p <= last) {
    const void* hit = std::memchr(p, first, static_cast<size_t>(last - p) + 1);
    if (!hit) break;
    p = static_cast<const char*>(hit);
    if (EqualBytesNoCase(seg + 1, p + 1, segLen - 1)) return static_cast<size_t>(p - text);
    ++p;
  }
  return static_cast<size_t>(-1);
}

// The match of a pattern (any case) against an upper-cased, non-empty text.
bool MatchUpperText(const char* pattern, const char* text, size_t textLen) {
  const char* star = std::strchr(pattern, '*');
  if (!star) {
    size_t n = std::strlen(pattern);
    return (n == textLen && EqualBytesNoCase(pattern, text, n));
  }
  size_t pos = 0;
  const char* seg = pattern;
  for (;;) {
    star = std::strchr(seg, '*');
    if (!star) {
      // The last segment must end the text from the current position on.
      size_t n = std::strlen(seg);
      if (n > textLen - pos) return false;
      return EqualBytesNoCase(seg, text + textLen - n, n);
    }
    size_t n = static_cast<size_t>(star - seg);
    size_t at = FindSegment(seg, n, text, textLen, pos);
    if (at == static_cast<size_t>(-1)) return false;
    pos = at + n;
    seg = star + 1;
    if (*seg == '\0') return true;  // the pattern ends with a star
  }
}

inline unsigned PairBit(unsigned char a, unsigned char b) {
  return ((static_cast<uint32_t>(a) << 8 | b) * 0x9E3779B1u) >> 24;
}

// Sets the bits of every pair of adjacent bytes of an upper-case text; a
// star separates pieces and pairs no bytes.
void AddPairs(const unsigned char* text, size_t n, uint64_t pairs[4]) {
  for (size_t i = 1; i < n; ++i) {
    if (text[i] == '*' || text[i - 1] == '*') continue;
    unsigned bit = PairBit(text[i - 1], text[i]);
    pairs[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

// Upper-cased copy of a text, on the stack when it is short.
class UpperText {
 public:
  explicit UpperText(const char* text) : len_(std::strlen(text)) {
    if (len_ >= sizeof small_) {
      big_.reset(new char[len_ + 1]);
      data_ = big_.get();
    }
    UpperCopy(text, len_, data_);
    data_[len_] = '\0';
  }
  const char* data() const { return data_; }
  size_t size() const { return len_; }

 private:
  size_t len_;
  char small_[256];
  char* data_ = small_;
  std::unique_ptr<char[]> big_;
};

}  // namespace

void CDevice::SetUserAgent(const char* pattern) {
  userAgent = std::make_unique<std::string>(pattern);
}

bool MatchWildcard(const char* pattern, const char* text) {
  if (!pattern || !text || !*pattern || !*text) return false;
  UpperText upper(text);
  return MatchUpperText(pattern, upper.data(), upper.size());
}

// --- Registry snapshot --------------------------------------------------------

CDeviceRegistry::DeviceRegistry() {
  CopyField(includeStart, sizeof includeStart, "DINCL");
  CopyField(includeStop, sizeof includeStop, "/DINCL");
  CopyField(excludeStart, sizeof excludeStart, "DEXCL");
  CopyField(excludeStop, sizeof excludeStop, "/DEXCL");
}

CDevice* CDeviceRegistry::FindDeviceByUserAgent(const char* userAgent) const {
  if (!userAgent) return defaultDevice;
  if (*userAgent) {
    UpperText upper(userAgent);
    uint64_t present[4] = {0, 0, 0, 0};
    AddPairs(reinterpret_cast<const unsigned char*>(upper.data()), upper.size(), present);
    const size_t count = std::min(userAgentFilters.size(), devices.size());
    for (size_t i = 0; i < count; ++i) {
      const uint64_t* needed = userAgentFilters[i].data();
      if ((needed[0] & ~present[0]) | (needed[1] & ~present[1]) | (needed[2] & ~present[2]) |
          (needed[3] & ~present[3]))
        continue;  // a pair of the pattern is missing from the user agent
      CDevice* device = devices[i].get();
      const std::string* pattern = device->userAgent.get();
      if (pattern && !pattern->empty() && MatchUpperText(pattern->c_str(), upper.data(), upper.size()))
        return device;
    }
  }
  return defaultDevice;
}

void FinishDeviceRegistry(CDeviceRegistry& registry) {
  registry.userAgentFilters.assign(registry.devices.size(), {});
  for (size_t i = 0; i < registry.devices.size(); ++i) {
    const std::string* pattern = registry.devices[i]->userAgent.get();
    if (!pattern) continue;
    std::string upper(*pattern);
    UpperCopy(upper.data(), upper.size(), upper.data());
    AddPairs(reinterpret_cast<const unsigned char*>(upper.data()), upper.size(),
             registry.userAgentFilters[i].data());
  }
  if (registry.groups.empty()) {
    for (const char* name : {"WAP_SMALL", "WAP_MEDIUM", "WAP_LARGE"}) {
      auto group = std::make_unique<CDeviceGroup>();
      group->name = name;
      registry.groups.push_back(std::move(group));
    }
  }
  if (!registry.defaultDevice) {
    registry.builtinDefault = std::make_unique<CDevice>();
    registry.builtinDefault->group = registry.groups.front().get();
    registry.builtinDefault->registry = &registry;
    registry.defaultDevice = registry.builtinDefault.get();
  }
}

std::shared_ptr<const CDeviceRegistry> MakeDeviceRegistry(const char* configText) {
  auto registry = std::make_shared<CDeviceRegistry>();
  if (configText) {
    size_t n = std::strlen(configText);
    std::unique_ptr<char[]> text(new char[n + 1]);
    std::memcpy(text.get(), configText, n + 1);
    ParseConfigText(text.get(), *registry);
  }
  FinishDeviceRegistry(*registry);
  return registry;
}

// --- Configuration path ---------------------------------------------------------

namespace {

// An object inside the engine whose address tells the loader which module
// holds the engine. Internal linkage, so no other module can interpose it.
const char kModuleAnchor = 0;

std::string ModulePath() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(&kModuleAnchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) && map && map->l_name &&
      map->l_name[0] != '\0') {
    // A shared object (the main program's entry has an empty name).
    std::string path = map->l_name;
    if (path[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    return path;
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::string();
  return std::string(exe, static_cast<size_t>(n));
}

}  // namespace

std::string ConfigPathForModule(const std::string& modulePath) {
  std::string path = modulePath;
  size_t slash = path.rfind('/');
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot >= nameStart) path.resize(dot + 1);  // the dot stays
  path += ".cfg";
  return path;
}

std::string ConfigFilePath() {
  static const std::string path = [] {
    std::string module = ModulePath();
    return module.empty() ? module : ConfigPathForModule(module);
  }();
  return path;
}

// --- The process-wide registry ------------------------------------------------------

namespace {

// Size, modification time and file identity. The time stamp only moves once
// per clock tick, so two saves of the same size within one tick look alike;
// most editors save by writing a new file and renaming it over the old one,
// and the new file's inode number tells those saves apart.
struct FileStamp {
  bool found = false;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t inode = 0;
};

FileStamp StatConfigFile(const char* path) {
  FileStamp stamp;
  struct stat st;
  if (path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    stamp.found = true;
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    stamp.inode = static_cast<uint64_t>(st.st_ino);
  }
  return stamp;
}

}  // namespace

std::shared_ptr<const CDeviceRegistry> ReadDeviceRegistry(const std::string& path) {
  auto registry = std::make_shared<CDeviceRegistry>();
  registry->filePath = path;
  FileStamp stamp = StatConfigFile(path.c_str());
  if (stamp.found) {
    registry->fileFound = true;
    registry->fileSize = stamp.size;
    registry->fileMtimeNs = stamp.mtimeNs;
    registry->fileInode = stamp.inode;
    // A file that cannot be opened counts as an empty one.
    if (std::unique_ptr<char[]> text = ReadConfigFile(path.c_str())) ParseConfigText(text.get(), *registry);
  }
  FinishDeviceRegistry(*registry);
  return registry;
}

const std::shared_ptr<const CDeviceRegistry>& BuiltinDeviceRegistry() {
  static const std::shared_ptr<const CDeviceRegistry> builtin = MakeDeviceRegistry(nullptr);
  return builtin;
}

namespace {

// The published snapshot and the path override. Readers hold this lock
// only long enough to copy a shared pointer.
std::mutex g_stateMutex;
std::shared_ptr<const CDeviceRegistry> g_current;
std::shared_ptr<const std::string> g_pathOverride;

// Serialises loads so that two threads that see the same change do not
// both rebuild.
std::mutex g_loadMutex;

void Publish(std::shared_ptr<const CDeviceRegistry> registry) {
  std::shared_ptr<const CDeviceRegistry> old;
  {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    old = std::move(g_current);
    g_current = std::move(registry);
  }
  // `old` is released here, outside the lock; pinned copies keep it alive.
}

std::shared_ptr<const std::string> EffectivePath() {
  {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    if (g_pathOverride) return g_pathOverride;
  }
  static const std::shared_ptr<const std::string> defaultPath =
      std::make_shared<const std::string>(ConfigFilePath());
  return defaultPath;
}

bool StampDiffers(const CDeviceRegistry& registry, const std::string& path, const FileStamp& stamp) {
  return !registry.fileFound || registry.fileSize != stamp.size || registry.fileMtimeNs != stamp.mtimeNs ||
         registry.fileInode != stamp.inode || registry.filePath != path;
}

}  // namespace

bool DeviceRegistryFileChanged(const CDeviceRegistry& registry) {
  if (registry.filePath.empty()) return false;
  const FileStamp stamp = StatConfigFile(registry.filePath.c_str());
  return stamp.found && StampDiffers(registry, registry.filePath, stamp);
}

std::shared_ptr<const CDeviceRegistry> PinDeviceRegistry() {
  {
    std::lock_guard<std::mutex> lock(g_stateMutex);
    if (g_current) return g_current;
  }
  return BuiltinDeviceRegistry();
}

std::string CurrentConfigFilePath() {
  return *EffectivePath();
}

void SetConfigFilePath(const std::string& path) {
  std::shared_ptr<const std::string> value;
  if (!path.empty()) value = std::make_shared<const std::string>(path);
  std::lock_guard<std::mutex> lock(g_stateMutex);
  g_pathOverride = std::move(value);
}

void LoadDeviceProfiles() {
  std::lock_guard<std::mutex> lock(g_loadMutex);
  Publish(ReadDeviceRegistry(*EffectivePath()));
}

void FreeDeviceProfiles() {
  std::lock_guard<std::mutex> lock(g_loadMutex);
  Publish(BuiltinDeviceRegistry());
}

bool ReloadDeviceProfilesIfChanged() {
  std::shared_ptr<const std::string> path = EffectivePath();
  FileStamp stamp = StatConfigFile(path->c_str());
  if (!stamp.found) return false;  // a vanished file keeps what was loaded
  if (!StampDiffers(*PinDeviceRegistry(), *path, stamp)) return false;

  std::lock_guard<std::mutex> lock(g_loadMutex);
  // Another thread may have loaded the same change while this one waited.
  stamp = StatConfigFile(path->c_str());
  if (!stamp.found || !StampDiffers(*PinDeviceRegistry(), *path, stamp)) return false;
  Publish(ReadDeviceRegistry(*path));
  return true;
}

CDevice* FindDeviceByUserAgent(const char* userAgent) {
  return PinDeviceRegistry()->FindDeviceByUserAgent(userAgent);
}

}  // namespace cardloom::detail
