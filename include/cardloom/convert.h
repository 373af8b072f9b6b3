// Conversion: a page written for desktop browsers in, a WML 1.1 deck for
// the device its user agent selects out.
//
// Every call here is safe from any number of threads at once and needs no
// set-up: without a loaded configuration the process-wide set holds the
// built-in devices. A conversion reads one device set from start to end, so
// a reload never changes a conversion half-way. Conversions never throw but
// std::bad_alloc (see cardloom/error.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cardloom/devices.h"

namespace cardloom {

// --- Option flags (ConvertOptions::flags), combined with | ----------------------

// Drop the page's leading and trailing bytes of 0x20 and below.
inline constexpr unsigned kTrimInput = 1u << 0;
// Convert for the device the user agent selects (without it: the default device).
inline constexpr unsigned kSelectDevice = 1u << 1;
// Before converting against the process-wide set, reload it when its file
// changed (ReloadDevicesIfChanged). Ignored when a set is given.
inline constexpr unsigned kReloadDevices = 1u << 2;
// Put every br element on a line of its own in the deck.
inline constexpr unsigned kLineBreakAroundBr = 1u << 3;
// Put every td element on a line of its own in the deck (wml, card, table,
// tr, select, p, input, postfield, go and do always are).
inline constexpr unsigned kLineBreakAroundTd = 1u << 4;

// The editor's view of a page: trimmed, for the device, br and td on lines of their own.
inline constexpr unsigned kEditorFlags =
    kTrimInput | kSelectDevice | kReloadDevices | kLineBreakAroundBr | kLineBreakAroundTd;
// The editor's load test: trimmed, for the default device, td on lines of its own.
inline constexpr unsigned kLoadTestFlags = kTrimInput | kLineBreakAroundTd;
// The web-server filter: the body as captured, for the device.
inline constexpr unsigned kFilterFlags = kSelectDevice | kReloadDevices;

// The three callers of the engine, each a preset of the flags.
enum class Profile {
  Editor,    // kEditorFlags
  LoadTest,  // kLoadTestFlags
  Filter,    // kFilterFlags
};

// How to convert.
struct ConvertOptions {
  // The option flags; the filter's preset by default.
  unsigned flags = kFilterFlags;

  // The filter's preset.
  constexpr ConvertOptions() = default;
  // Exactly these flags.
  constexpr explicit ConvertOptions(unsigned optionFlags) : flags(optionFlags) {}
  // A caller's preset (implicit, so that a Profile stands wherever options do).
  constexpr ConvertOptions(Profile profile)
      : flags(profile == Profile::Editor     ? kEditorFlags
              : profile == Profile::LoadTest ? kLoadTestFlags
                                             : kFilterFlags) {}
};

// What a conversion is given besides its options.
struct Page {
  std::string_view html;       // the page's bytes (converted up to a NUL byte, if any)
  std::string_view userAgent;  // the requesting device's User-Agent header, or empty
};

// A deck and the facts about it.
struct ConvertResult {
  std::string deck;                       // WML 1.1 text with CR LF line ends, as written
  std::optional<std::string> deviceName;  // the device it was made for; none for the built-in default
};

// Converts a page for the device its user agent selects in the process-wide set.
ConvertResult Convert(const Page& page, const ConvertOptions& options = {});
// Converts a page for the device its user agent selects in `devices`.
ConvertResult Convert(const Page& page, const ConvertOptions& options, const DeviceSet& devices);

// The deck alone, against the process-wide set.
std::string Convert(std::string_view html, std::string_view userAgent, const ConvertOptions& options = {});
// The deck alone, against `devices`.
std::string Convert(std::string_view html, std::string_view userAgent, const ConvertOptions& options,
                    const DeviceSet& devices);

// The editor's load test: the page is trimmed and kept once, and every run
// converts it with kLoadTestFlags for the default device, writes the deck
// and (RunOnce) throws it away.
class LoadTest {
 public:
  // Runs against the process-wide set as it is at each run.
  explicit LoadTest(std::string_view html);
  // Runs against `devices`.
  LoadTest(std::string_view html, DeviceSet devices);

  // One run; gives the length of the deck it wrote.
  std::size_t RunOnce();
  // One run that keeps the deck.
  std::string RunOnceKeep();

 private:
  std::string page_;                  // trimmed and cut at a NUL
  std::optional<DeviceSet> devices_;  // none: the process-wide set
};

}  // namespace cardloom
