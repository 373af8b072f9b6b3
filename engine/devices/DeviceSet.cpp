// The public device sets (cardloom/devices.h) over the registry snapshots.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Xmldevice.h"
#include "cardloom/devices.h"

namespace cardloom {

using namespace detail;  // this file implements the contract over the engine

namespace {

// The text of a fixed settings field, which may fill its whole capacity.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // strnlen stops at N when a field has no NUL, so a field filled to its capacity of N bytes still
  // gives N bytes rather than running past it.
  return std::string(field, strnlen(field, N));
}

DeviceSettings SettingsOf(const CWmlSettings& s) {
  DeviceSettings out;
  out.xmlDeclaration = FieldText(s.xmlDeclaration);
  out.docType = FieldText(s.docType);
  out.tagReplacements = FieldText(s.tagReplacements);
  out.tables = s.tables != 0;
  out.rowSeparator = FieldText(s.rowSeparator);
  out.cellSeparator = FieldText(s.cellSeparator);
  out.breakBeforeForm = s.breakBeforeForm != 0;
  out.breakAfterForm = s.breakAfterForm != 0;
  out.submitLabelFormat = FieldText(s.submitLabelFormat);
  out.ampersandReplacement = FieldText(s.ampersandReplacement);
  out.dropComments = s.dropComments != 0;
  return out;
}

// A device without a name, group or user-agent pattern leaves that member empty; isDefault
// compares addresses, so only the registry's own defaultDevice object counts, not another device
// named alike.
Device DeviceOf(const CDevice& device, const CDeviceRegistry& registry) {
  Device out;
  if (device.name) out.name = *device.name;
  if (device.group) out.group = device.group->name;
  if (device.userAgent) out.userAgentPattern = *device.userAgent;
  out.isDefault = &device == registry.defaultDevice;
  out.settings = SettingsOf(*device.GetSettings());
  return out;
}

}  // namespace

DeviceSet::DeviceSet() : registry_(BuiltinDeviceRegistry()) {}

// A null snapshot falls back to the built-in registry, so registry_ is never null for the
// dereferences below.
DeviceSet::DeviceSet(std::shared_ptr<const detail::DeviceRegistry> registry)
    : registry_(registry ? std::move(registry) : BuiltinDeviceRegistry()) {}

DeviceSet DeviceSet::FromText(std::string_view configText) {
  const std::string text(configText);  // NUL-terminated; the reader stops at a NUL inside
  return DeviceSet(MakeDeviceRegistry(text.c_str()));
}

// A missing file (ENOENT) is let through unless ifMissing is Throw, and ReadDeviceRegistry then
// gets the path as it is; any other stat error, a directory or a file that cannot be opened throws
// with the system's message. The open only tests readability: the file is closed at once and read
// again by ReadDeviceRegistry.
DeviceSet DeviceSet::FromFile(const std::string& path, IfMissing ifMissing) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error != ENOENT || ifMissing == IfMissing::Throw) throw Error(path + ": " + std::strerror(error));
  } else if (S_ISDIR(st.st_mode)) {
    throw Error(path + ": " + std::strerror(EISDIR));
  } else if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
  } else {
    throw Error(path + ": " + std::strerror(errno));
  }
  return DeviceSet(ReadDeviceRegistry(path));
}

// The check and the reread use this set's own snapshot and path; the old registry is replaced, not
// changed, so a snapshot already held elsewhere stays as it was.
bool DeviceSet::ReloadIfChanged() {
  if (!DeviceRegistryFileChanged(*registry_)) return false;
  registry_ = ReadDeviceRegistry(registry_->filePath);
  return true;
}

Device DeviceSet::Find(std::string_view userAgent) const {
  // Copied so that the look-up gets a NUL-terminated user agent.
  const std::string agent(userAgent);
  return DeviceOf(*registry_->FindDeviceByUserAgent(agent.c_str()), *registry_);
}

Device DeviceSet::DefaultDevice() const {
  return DeviceOf(*registry_->defaultDevice, *registry_);
}

std::vector<Device> DeviceSet::Devices() const {
  std::vector<Device> out;
  out.reserve(registry_->devices.size());
  for (const auto& device : registry_->devices) out.push_back(DeviceOf(*device, *registry_));
  return out;
}

std::vector<DeviceGroup> DeviceSet::Groups() const {
  std::vector<DeviceGroup> out;
  out.reserve(registry_->groups.size());
  for (const auto& group : registry_->groups)
    out.push_back({group->name, SettingsOf(group->settings ? *group->settings : DefaultWmlSettings())});
  return out;
}

std::string DeviceSet::SourcePath() const {
  return registry_->filePath;
}

// --- The process-wide set ------------------------------------------------------

void LoadDevices() {
  LoadDeviceProfiles();
}

void UnloadDevices() {
  FreeDeviceProfiles();
}

bool ReloadDevicesIfChanged() {
  return ReloadDeviceProfilesIfChanged();
}

DeviceSet CurrentDevices() {
  // The set holds the snapshot pinned at this call; later process-wide reloads do not change it.
  return DeviceSet(PinDeviceRegistry());
}

std::string ConfigurationPath() {
  return CurrentConfigFilePath();
}

void SetConfigurationPath(const std::string& path) {
  SetConfigFilePath(path);
}

std::string DefaultConfigurationPath() {
  return ConfigFilePath();
}

std::string ConfigurationPathForModule(const std::string& modulePath) {
  return ConfigPathForModule(modulePath);
}

}  // namespace cardloom
