// The conversion sequence: reload check, root, device, parse, clean-up,
// transform, write pass, delivery.
#include "Pipeline.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "BlockPool.h"
#include "TokenRecord.h"
#include "TreeBuilder.h"
#include "XmlNode.h"
#include "Xmldevice.h"
#include "cardloom/version.h"

namespace cardloom {

using namespace detail;  // this file implements the contract over the engine
namespace {

// Tags the serialiser puts on lines of their own, per caller. Only the
// editor's view breaks around br; the filter does not break around td.
constexpr char kEditorBreaks[] = "br\0wml\0card\0table\0tr\0td\0select\0p\0input\0postfield\0go\0do\0";
constexpr char kLoadTestBreaks[] = "wml\0card\0table\0tr\0td\0select\0p\0input\0postfield\0go\0do\0";
constexpr char kFilterBreaks[] = "wml\0card\0table\0tr\0select\0p\0input\0postfield\0go\0do\0";

constexpr char kBrOnlyBreaks[] = "br\0wml\0card\0table\0tr\0select\0p\0input\0postfield\0go\0do\0";

constexpr CCallerProfile kEditorProfile{true, true, true, kEditorBreaks};
constexpr CCallerProfile kLoadTestProfile{true, false, false, kLoadTestBreaks};
constexpr CCallerProfile kFilterProfile{false, true, true, kFilterBreaks};

std::string_view TrimmedInput(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  return text.substr(begin, end - begin);
}

// The text a conversion parses: the input, trimmed when the caller trims,
// up to its first NUL byte (a body holding a NUL is converted only up to
// it). The parse reads the caller's text where it lies: the tree keeps
// copies of every token, so no copy of the page is made.
std::string_view ParsedText(std::string_view html, const CCallerProfile& caller) {
  std::string_view input = caller.trimInput ? TrimmedInput(html) : html;
  const void* nul = std::memchr(input.data(), 0, input.size());
  if (nul) input = input.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - input.data()));
  // The parse counts its bytes in 32 bits.
  return input.substr(0, std::min<size_t>(input.size(), UINT_MAX));
}

// The conversion of `input` from the root to the written deck (device,
// parse, clean-up, transform, write pass); the deck replaces the content of
// `output`.
//
// Memory. Every node and record of the conversion comes from one arena,
// opened before the root and closed after it: the tree lies in memory in
// the order it was built, and its blocks go back in one piece. The deck is
// written in one walk into chunks, which are copied into `output` at its
// exact size and given back one by one as they are copied: the tree and the
// deck are held together, the deck at most once plus one chunk.
void RunSteps(std::string_view input, const CCallerProfile& caller, const char* userAgent,
              const std::shared_ptr<const CDeviceRegistry>& registry, std::string& output,
              std::optional<std::string>* deviceName = nullptr) {
  // The whole tree is built in the arena: the tree, and any subtree the
  // steps delete, go with the arena without being visited.
  pool::Arena arena(/*ownsWholeTrees=*/true);
  {
    // The root's variables hold the pinned snapshot, whose region markers
    // every record the parse builds reads.
    CXmlNode root;
    root.variables = new CWorkingVariables;
    root.variables->registry = registry;
    if (caller.selectDevice) root.SelectDevice(userAgent);
    if (deviceName) {
      // Noted now: the deck assembly drops the variables at its end.
      const CDevice* device = root.GetVariables()->device;
      if (device && device->GetName()) *deviceName = device->GetName();
    }

    ParseMarkupWithoutNul(&root, input.data(), static_cast<unsigned>(input.size()));
    root.PrepareXhtml();
    root.XHtmlToWml();
    root.WriteText(output, caller.lineBreakList);
    root.ReleaseSubtree();
  }
}

ConvertResult ConvertPinned(const Page& page, const CCallerProfile& caller,
                            const std::shared_ptr<const CDeviceRegistry>& registry) {
  std::string agent(page.userAgent);
  ConvertResult result;
  RunSteps(ParsedText(page.html, caller), caller, agent.c_str(), registry, result.deck, &result.deviceName);
  return result;
}

std::string ConvertPinnedDeck(std::string_view html, std::string_view userAgent, const CCallerProfile& caller,
                              const std::shared_ptr<const CDeviceRegistry>& registry) {
  std::string agent(userAgent);
  std::string deck;
  RunSteps(ParsedText(html, caller), caller, agent.c_str(), registry, deck);
  return deck;
}

// The process-wide snapshot to convert against, after the reload check the
// caller asks for. Held from start to end: the device, its settings and the
// region markers all come from this one snapshot, whatever a reload does
// meanwhile.
std::shared_ptr<const CDeviceRegistry> PinForConversion(const CCallerProfile& caller) {
  if (caller.checkReload) ReloadDeviceProfilesIfChanged();
  return PinDeviceRegistry();
}

}  // namespace

namespace detail {

const CCallerProfile& GetCallerProfile(Profile profile) {
  switch (profile) {
    case Profile::Editor:
      return kEditorProfile;
    case Profile::LoadTest:
      return kLoadTestProfile;
    case Profile::Filter:
      break;
  }
  return kFilterProfile;
}

CCallerProfile CallerProfileFor(unsigned flags) {
  const bool br = (flags & kLineBreakAroundBr) != 0;
  const bool td = (flags & kLineBreakAroundTd) != 0;
  const char* breaks = br ? (td ? kEditorBreaks : kBrOnlyBreaks) : (td ? kLoadTestBreaks : kFilterBreaks);
  return {(flags & kTrimInput) != 0, (flags & kSelectDevice) != 0, (flags & kReloadDevices) != 0, breaks};
}

}  // namespace detail

ConvertResult Convert(const Page& page, const ConvertOptions& options) {
  const CCallerProfile caller = CallerProfileFor(options.flags);
  return ConvertPinned(page, caller, PinForConversion(caller));
}

ConvertResult Convert(const Page& page, const ConvertOptions& options, const DeviceSet& devices) {
  return ConvertPinned(page, CallerProfileFor(options.flags), devices.Registry());
}

std::string Convert(std::string_view html, std::string_view userAgent, const ConvertOptions& options) {
  const CCallerProfile caller = CallerProfileFor(options.flags);
  return ConvertPinnedDeck(html, userAgent, caller, PinForConversion(caller));
}

std::string Convert(std::string_view html, std::string_view userAgent, const ConvertOptions& options,
                    const DeviceSet& devices) {
  return ConvertPinnedDeck(html, userAgent, CallerProfileFor(options.flags), devices.Registry());
}

namespace detail {

std::string ConvertWithRegistry(std::string_view html, std::string_view userAgent, Profile profile,
                                std::shared_ptr<const CDeviceRegistry> registry) {
  if (!registry) registry = PinDeviceRegistry();
  return ConvertPinnedDeck(html, userAgent, GetCallerProfile(profile), registry);
}

}  // namespace detail

// --- Load test ------------------------------------------------------------------------

LoadTest::LoadTest(std::string_view html) : page_(ParsedText(html, kLoadTestProfile)) {}

LoadTest::LoadTest(std::string_view html, DeviceSet devices)
    : page_(ParsedText(html, kLoadTestProfile)), devices_(std::move(devices)) {}

size_t LoadTest::RunOnce() {
  return RunOnceKeep().size();
}

std::string LoadTest::RunOnceKeep() {
  std::string scratch;
  std::shared_ptr<const CDeviceRegistry> pin = devices_ ? devices_->Registry() : PinDeviceRegistry();
  RunSteps(page_, kLoadTestProfile, "", pin, scratch);
  return scratch;
}

const char* Version() noexcept {
  return CARDLOOM_VERSION_STRING;
}

}  // namespace cardloom
