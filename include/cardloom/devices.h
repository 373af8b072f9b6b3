// Device sets: the telephones a conversion can be made for, read from a
// device configuration file (see examples/devices.cfg), and the user-agent
// lookup that picks one of them.
//
// A DeviceSet is an immutable snapshot behind a cheap handle: copies share
// it, and it stays valid and unchanged for as long as any handle holds it,
// whatever reloads happen meanwhile. Const members may be called from any
// number of threads at once; ReloadIfChanged and assignment change the
// handle and need the caller's exclusion like any other object.
//
// Besides sets of its own, a process has one process-wide set, which the
// products load from the file beside their module and reload when it
// changes; Convert uses it unless it is given a set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cardloom/error.h"

namespace cardloom {

namespace detail {
class DeviceRegistry;
}  // namespace detail

// The WML settings of a device (its own, else its group's, else the defaults).
struct DeviceSettings {
  std::string xmlDeclaration;        // the deck's first line (XMLVERSION)
  std::string docType;               // the document type declaration (DOCTYPE)
  std::string tagReplacements;       // ",name=before|after,..." (TAG_REPLACE)
  bool tables = true;                // tables kept as WML tables (TABLES)
  std::string rowSeparator;          // markup written after each table row
  std::string cellSeparator;         // markup written between table cells
  bool breakBeforeForm = true;       // a break before each form's fields
  bool breakAfterForm = true;        // a break after each form's fields
  std::string submitLabelFormat;     // printf-like label of submit buttons ("%s")
  std::string ampersandReplacement;  // what a stray "&" in a link becomes
  bool dropComments = true;          // comments left out of the deck
};

// A device of a set, as a value: copying it out does not keep the set alive.
struct Device {
  std::optional<std::string> name;              // as in the file; none for the built-in default device
  std::optional<std::string> group;             // its group's name; none when it has no group
  std::optional<std::string> userAgentPattern;  // its USERAGENT pattern ("*" wildcards), if any
  bool isDefault = false;                       // the device chosen when no pattern matches
  DeviceSettings settings;                      // what a conversion for it reads
};

// A device group of a set, as a value.
struct DeviceGroup {
  std::string name;         // as in the file
  DeviceSettings settings;  // the group's settings, else the defaults
};

// How DeviceSet::FromFile treats a path where no file is.
enum class IfMissing {
  Throw,        // throw cardloom::Error
  UseBuiltIns,  // give the built-in set, as a product does without a configuration
};

// An immutable set of devices with a default device.
class DeviceSet {
 public:
  // The built-in set: three groups and the built-in default device. Never throws but bad_alloc.
  DeviceSet();

  // The set that configuration text describes. Unknown keys and malformed
  // lines are ignored; text after a NUL byte is not read.
  static DeviceSet FromText(std::string_view configText);
  // The set that a configuration file describes, remembering the file so
  // that ReloadIfChanged can notice changes. Throws cardloom::Error when the
  // path names a folder or a file that cannot be opened, and when no file is
  // there unless `ifMissing` is UseBuiltIns.
  static DeviceSet FromFile(const std::string& path, IfMissing ifMissing = IfMissing::Throw);

  // For a set read from a file: reads the file again when its size,
  // modification time or identity changed since (or it appeared), and gives
  // true when this handle now holds the new set. A vanished file keeps the
  // set as it is. Gives false for a set not read from a file. Other handles
  // keep the snapshot they hold.
  bool ReloadIfChanged();

  // The device for a user agent: the first device in file order whose
  // pattern matches it (ASCII letters compared without case), else the
  // default device. An empty user agent gives the default device.
  Device Find(std::string_view userAgent) const;
  // The device chosen when no pattern matches.
  Device DefaultDevice() const;
  // The devices of the file, in file order (the built-in default device,
  // present when the file names no DEFAULT device, is not among them).
  std::vector<Device> Devices() const;
  // The device groups, in file order (the three built-in groups when the
  // file defines none).
  std::vector<DeviceGroup> Groups() const;
  // The file this set was read from, or empty.
  std::string SourcePath() const;

  // The snapshot behind the handle, for the engine's own use. Never null.
  const std::shared_ptr<const detail::DeviceRegistry>& Registry() const noexcept { return registry_; }
  // A handle on an engine snapshot (null gives the built-in set).
  explicit DeviceSet(std::shared_ptr<const detail::DeviceRegistry> registry);

 private:
  std::shared_ptr<const detail::DeviceRegistry> registry_;
};

// --- The process-wide set ------------------------------------------------------

// Loads the process-wide set from ConfigurationPath(); a missing or
// unreadable file gives the built-in set. Conversions already running keep
// the set they started with.
void LoadDevices();
// Makes the built-in set the process-wide one again.
void UnloadDevices();
// Loads the process-wide set again when its file changed since it was
// loaded (size, modification time or identity) or has appeared; a vanished
// file keeps the set. Gives true when it loaded. One stat call when nothing
// changed; safe from any number of threads.
bool ReloadDevicesIfChanged();
// The process-wide set as it is now, as a handle of its own.
DeviceSet CurrentDevices();

// Where LoadDevices and ReloadDevicesIfChanged read: the path given to
// SetConfigurationPath, else DefaultConfigurationPath().
std::string ConfigurationPath();
// Overrides ConfigurationPath (an empty path restores the default).
void SetConfigurationPath(const std::string& path);
// The configuration file beside the module that holds the engine: the
// executable, or the shared object when the engine is linked into one.
std::string DefaultConfigurationPath();
// The configuration path for a module path: the file name is kept up to its
// last dot, dot included, and ".cfg" appended; a name without a dot just gets
// ".cfg" (Deckferry.so -> Deckferry..cfg, cardloom -> cardloom.cfg).
std::string ConfigurationPathForModule(const std::string& modulePath);

}  // namespace cardloom
