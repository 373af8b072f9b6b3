/*
 * Loads a filter module shared library, checks that it exports the three required entry points,
 * and asks it to register through GetFilterVersion before keeping its handle, procedure pointers,
 * flags and description. The extension entry points are looked up too but may be absent, and each
 * wrapper returns false when its entry point is missing. Unload calls TerminateFilter before
 * closing the library and then clears all state. Load and the destructor both go through Unload,
 * so a second Load replaces the module already held. DefaultFilterPath places the module name
 * beside the running executable.
 */
#include "FilterModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace deckferry {

FilterModule::~FilterModule() {
  Unload();
}

bool FilterModule::Load(const std::string& path, std::string& error) {
  Unload();
  // Checking for the file first gives a plain "not found" message instead of whatever dlerror
  // reports.
  if (access(path.c_str(), F_OK) != 0) {
    error = "filter module " + path + " not found";
    return false;
  }
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at the
  // first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = "cannot load filter module " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  auto getVersion = reinterpret_cast<PFN_GetFilterVersion>(dlsym(handle, "GetFilterVersion"));
  auto proc = reinterpret_cast<PFN_HttpFilterProc>(dlsym(handle, "HttpFilterProc"));
  auto terminate = reinterpret_cast<PFN_TerminateFilter>(dlsym(handle, "TerminateFilter"));
  if (getVersion == nullptr || proc == nullptr || terminate == nullptr) {
    error = "filter module " + path + " lacks GetFilterVersion, HttpFilterProc or TerminateFilter";
    dlclose(handle);
    return false;
  }
  HTTP_FILTER_VERSION version;
  std::memset(&version, 0, sizeof version);
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  // A module that declines still gets TerminateFilter before its library is closed.
  if (getVersion(&version) == FILTER_FALSE) {
    error = "filter module " + path + " declined to register (GetFilterVersion gave FALSE)";
    terminate(0);
    dlclose(handle);
    return false;
  }
  // Forces a terminator so copying the description into description_ stays inside the array.
  version.lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
  handle_ = handle;
  httpFilterProc_ = proc;
  terminateFilter_ = terminate;
  setCaptureLimit_ =
      reinterpret_cast<PFN_DeckferrySetCaptureLimit>(dlsym(handle, "DeckferrySetCaptureLimit"));
  setCaptureBudget_ =
      reinterpret_cast<PFN_DeckferrySetCaptureBudget>(dlsym(handle, "DeckferrySetCaptureBudget"));
  reloadConfiguration_ =
      reinterpret_cast<PFN_DeckferryReloadConfiguration>(dlsym(handle, "DeckferryReloadConfiguration"));
  getStatistics_ = reinterpret_cast<PFN_DeckferryGetStatistics>(dlsym(handle, "DeckferryGetStatistics"));
  flags_ = version.dwFlags;
  description_ = version.lpszFilterDesc;
  return true;
}

bool FilterModule::SetCaptureLimit(uint32_t bytes, uint32_t& inForce) const {
  if (setCaptureLimit_ == nullptr) return false;
  inForce = setCaptureLimit_(bytes);
  return true;
}

bool FilterModule::SetCaptureBudget(uint64_t bytes, uint64_t& inForce) const {
  if (setCaptureBudget_ == nullptr) return false;
  inForce = setCaptureBudget_(bytes);
  return true;
}

bool FilterModule::ReloadConfiguration() const {
  return reloadConfiguration_ != nullptr && reloadConfiguration_() != FILTER_FALSE;
}

bool FilterModule::Statistics(DECKFERRY_STATISTICS& stats) const {
  if (getStatistics_ == nullptr) return false;
  std::memset(&stats, 0, sizeof stats);
  // The struct is zeroed and cb set to its size before the module fills it.
  stats.cb = sizeof stats;
  return getStatistics_(&stats) != FILTER_FALSE;
}

void FilterModule::Unload() {
  if (handle_ == nullptr) return;
  // TerminateFilter must run before dlclose, because its code is gone once the library is closed.
  terminateFilter_(0);
  dlclose(handle_);
  handle_ = nullptr;
  httpFilterProc_ = nullptr;
  terminateFilter_ = nullptr;
  setCaptureLimit_ = nullptr;
  setCaptureBudget_ = nullptr;
  reloadConfiguration_ = nullptr;
  getStatistics_ = nullptr;
  flags_ = 0;
  description_.clear();
}

std::string DefaultFilterPath() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return "Deckferry.so";
    // readlink writes no terminator and silently truncates, so a result that fills the buffer is
    // not trusted. The buffer doubles instead, for example from 4096 to 8192, up to 1 MiB.
    if (static_cast<size_t>(n) < buffer.size()) {
      std::string exe(buffer.data(), static_cast<size_t>(n));
      const size_t slash = exe.rfind('/');
      if (slash == std::string::npos) return "Deckferry.so";
      return exe.substr(0, slash + 1) + "Deckferry.so";
    }
    if (buffer.size() >= (1u << 20)) return "Deckferry.so";
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace deckferry
