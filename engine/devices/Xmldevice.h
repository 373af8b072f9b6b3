// Device profiles: the settings record the WML passes read, device groups
// and devices, the process-wide registry built from the configuration file,
// the user-agent lookup and the device-conditional regions of a page.
//
// The registry is an immutable snapshot. A load or reload builds a new
// snapshot and publishes it atomically; a conversion pins the snapshot it
// started with (PinDeviceRegistry) and every CDevice it holds points back
// into that snapshot, so a reload on another thread never frees what a
// running conversion reads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cardloom::detail {

class DeviceRegistry;
using CDeviceRegistry = DeviceRegistry;

// Capacities of the fixed fields (bytes, NUL included).
constexpr int kMarkerNameSize = 64;
constexpr int kXmlDeclarationSize = 128;
constexpr int kDocTypeSize = 256;
constexpr int kTagReplacementsSize = 1048;
constexpr int kShortSettingSize = 64;
constexpr int kMaxDeviceGroups = 100;
constexpr int kMaxDevices = 10000;

// The WML settings of a device or group. A new record holds the defaults.
struct CWmlSettings {
  char xmlDeclaration[kXmlDeclarationSize];
  char docType[kDocTypeSize];
  char tagReplacements[kTagReplacementsSize];
  int32_t tables;
  char rowSeparator[kShortSettingSize];
  char cellSeparator[kShortSettingSize];
  int32_t breakBeforeForm;
  int32_t breakAfterForm;
  char submitLabelFormat[kShortSettingSize];
  char ampersandReplacement[kShortSettingSize];
  int32_t dropComments;

  CWmlSettings();
};

// The process-wide record of defaults, never changed.
const CWmlSettings& DefaultWmlSettings();

class CDeviceGroup {
 public:
  std::string name;                        // as written in the file
  std::unique_ptr<CWmlSettings> settings;  // none until a settings key in its section
};

class CDevice {
 public:
  std::unique_ptr<CWmlSettings> settings;  // the device's own record, or none
  std::unique_ptr<std::string> name;       // none only for the built-in default device
  std::unique_ptr<std::string> userAgent;  // the USERAGENT pattern, or none
  int32_t wapDevice = 1;
  CDeviceGroup* group = nullptr;              // not owned
  const CDeviceRegistry* registry = nullptr;  // the snapshot this device belongs to

  // Sets the USERAGENT pattern (replacing an earlier one).
  void SetUserAgent(const char* pattern);

  // Own record, else the group's, else the process-wide defaults. Never null.
  const CWmlSettings* GetSettings() const;
  // Creates the own record (defaults plus the group's texts) when missing.
  CWmlSettings* EnsureOwnSettings();

  const char* GetName() const { return name ? name->c_str() : nullptr; }
};

// One immutable snapshot of the registry.
class DeviceRegistry {
 public:
  std::vector<std::unique_ptr<CDeviceGroup>> groups;  // at most kMaxDeviceGroups, file order
  std::vector<std::unique_ptr<CDevice>> devices;      // at most kMaxDevices, file order
  CDevice* defaultDevice = nullptr;                   // in `devices`, or `builtinDefault`
  std::unique_ptr<CDevice> builtinDefault;
  // Per device, in `devices` order: the letter pairs of its pattern's
  // literal parts (letters upper-cased), hashed into 256 bits. A user agent
  // that lacks one of them cannot match, which spares most devices the
  // match itself (all zero: no such test). The look-up reads this array
  // alone until a device passes its test, instead of visiting every device
  // record (thousands of scattered blocks). Filled by FinishDeviceRegistry.
  std::vector<std::array<uint64_t, 4>> userAgentFilters;
  char includeStart[kMarkerNameSize];
  char includeStop[kMarkerNameSize];
  char excludeStart[kMarkerNameSize];
  char excludeStop[kMarkerNameSize];
  int32_t defaultVisible = 1;

  // What the configuration file looked like when this snapshot was read.
  bool fileFound = false;
  int64_t fileSize = 0;
  int64_t fileMtimeNs = 0;
  uint64_t fileInode = 0;
  std::string filePath;

  DeviceRegistry();
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // First device whose pattern matches, else the default device. Never null
  // once the registry is complete (FinishDeviceRegistry); before that it
  // finds no device at all.
  CDevice* FindDeviceByUserAgent(const char* userAgent) const;
};

// Completes a registry after its file was applied: the built-in groups when
// the file defined none, and the built-in default device when no device is
// named DEFAULT.
void FinishDeviceRegistry(CDeviceRegistry& registry);

// A complete registry built from configuration text alone (no file, not
// published). For tools and tests that want a device set of their own.
std::shared_ptr<const CDeviceRegistry> MakeDeviceRegistry(const char* configText);

// A complete registry built from the configuration file at `path` (not
// published); it notes what the file looked like. A missing or unreadable
// file counts as an empty configuration.
std::shared_ptr<const CDeviceRegistry> ReadDeviceRegistry(const std::string& path);
// Whether the file a registry was read from is there now and differs in size,
// modification time or identity from what the registry noted (a file that
// has appeared since counts as changed).
bool DeviceRegistryFileChanged(const CDeviceRegistry& registry);

// --- The process-wide registry -------------------------------------------

// The snapshot of built-in groups and the built-in default device, made once.
const std::shared_ptr<const CDeviceRegistry>& BuiltinDeviceRegistry();

// The current snapshot; never null (a snapshot of built-in groups and the
// built-in default device when nothing was loaded). Hold the pointer for as
// long as devices or settings taken from it are used.
std::shared_ptr<const CDeviceRegistry> PinDeviceRegistry();

// The configuration path beside the module that contains the engine: the
// executable, or the shared object when the engine lives in one.
std::string ConfigFilePath();
// The configuration path for a module path: the file name keeps everything
// up to its last dot, dot included, then ".cfg" is appended; a name without
// a dot just gets ".cfg" (Deckferry.so -> Deckferry..cfg, cardloom ->
// cardloom.cfg). The folder part is never touched.
std::string ConfigPathForModule(const std::string& modulePath);
// Where LoadDeviceProfiles and ReloadDeviceProfilesIfChanged look now: the
// path SetConfigFilePath gave, else ConfigFilePath().
std::string CurrentConfigFilePath();
// Overrides where LoadDeviceProfiles and ReloadDeviceProfilesIfChanged look
// (an empty path restores the default beside the module).
void SetConfigFilePath(const std::string& path);

// Builds a snapshot from the configuration file and publishes it.
void LoadDeviceProfiles();
// Publishes the snapshot of built-ins again; pinned snapshots stay valid.
void FreeDeviceProfiles();
// One stat of the configuration file; loads again when its size or
// modification time differs from the current snapshot's, or when it appeared.
// A file that disappeared leaves the current snapshot in place. True when it loaded.
bool ReloadDeviceProfilesIfChanged();
// Looks up in the current snapshot. The device stays valid only until the
// next load, reload or free: callers on several threads pin a snapshot and
// use CDeviceRegistry::FindDeviceByUserAgent instead.
CDevice* FindDeviceByUserAgent(const char* userAgent);

// Whether `pattern` ("*" matches any run of bytes) matches the whole `text`,
// ASCII letters compared without case; null or empty texts never match.
bool MatchWildcard(const char* pattern, const char* text);

// --- The configuration reader ----------------------------------------------

// The whole file as text ending in NUL, or an empty pointer when it cannot be opened.
std::unique_ptr<char[]> ReadConfigFile(const char* path);
// Applies the text (modified in place) to a registry under construction.
void ParseConfigText(char* text, CDeviceRegistry& registry);
void StripWhitespace(char* text);

// --- Device-conditional regions --------------------------------------------

class CRegion {
 public:
  int32_t kind = 0;            // 1 include region, 2 exclude region
  char* deviceList = nullptr;  // ",A,B," upper-cased, or none (new[]-allocated)
  CRegion* next = nullptr;     // owned
  CRegion* prev = nullptr;
  // Visibility once this region and all older ones are taken into account,
  // for the control's cached device: -1 not yet known, else 0 or 1.
  int32_t visibleHere = -1;

  CRegion() = default;
  CRegion(const CRegion&) = delete;
  CRegion& operator=(const CRegion&) = delete;
  ~CRegion();

  // Whether the region's device list names the device, its group, WAP (for
  // a WAP device) or "*"; a region without a list names every device.
  bool MatchesDevice(const CDevice* device) const;
};

class CRegionControl {
 public:
  CRegion* openRegions = nullptr;  // owned, oldest first
  int32_t visibleCache = 0;        // 1 when the last answer since the last marker was "visible"

  // Bookkeeping that keeps every marker and every question cheap however
  // many regions are open: the newest region, how many of each kind are
  // open, and the device and registry that the regions' visibleHere and
  // the answer cache were computed for.
  CRegion* newestRegion = nullptr;
  int32_t openCount[3] = {0, 0, 0};
  int32_t answerKnown = 0;  // the cached answer (visibleCache) holds
  const CDevice* cacheDevice = nullptr;
  const CDeviceRegistry* cacheRegistry = nullptr;

  CRegionControl() = default;
  CRegionControl(const CRegionControl&) = delete;
  CRegionControl& operator=(const CRegionControl&) = delete;
  ~CRegionControl();

  // A marker comment, in document order: opens or closes a region by the
  // marker's element name (compared with the names of `registry`, ignoring
  // case), whether it is a closing marker, and its DEVICE value (null: none).
  void ProcessMarker(const char* name, bool closing, const char* deviceValue,
                     const CDeviceRegistry& registry);
  // Whether content at this point stays in for the device. Between
  // two markers the last answer holds; every token asks, so that case is
  // answered inline.
  bool IsVisible(const CDevice* device, const CDeviceRegistry& registry) {
    if (answerKnown && device == cacheDevice && &registry == cacheRegistry) return visibleCache != 0;
    return WorkOutVisibility(device, registry);
  }
  // IsVisible when its last answer does not hold.
  bool WorkOutVisibility(const CDevice* device, const CDeviceRegistry& registry);

  // The two halves of ProcessMarker. OpenRegion appends a region of the kind
  // with the list built from the DEVICE value (none: no list); CloseRegion
  // ends the newest open region of the kind and every region opened after it.
  void OpenRegion(int32_t kind, const char* deviceValue);
  void CloseRegion(int32_t kind);
};

}  // namespace cardloom::detail

// The names the products used for the process-wide set before the public
// contract (<cardloom/devices.h>); they go once filter/ and editor/ use it.
using cardloom::detail::FreeDeviceProfiles;
using cardloom::detail::LoadDeviceProfiles;
using cardloom::detail::PinDeviceRegistry;
using cardloom::detail::ReloadDeviceProfilesIfChanged;
using cardloom::detail::SetConfigFilePath;
