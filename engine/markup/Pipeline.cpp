// The conversion sequence: reload check, root, device, parse, clean-up,
// transform, write pass, delivery.
#include "Pipeline.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "BlockPool.h"
#include "XmlNode.h"
#include "XmlObject.h"
#include "XmlParser.h"
#include "Xmldevice.h"

namespace cardloom {
namespace {

// Tags the serialiser puts on lines of their own, per caller. Only the
// editor's view breaks around br; the filter does not break around td.
constexpr char kEditorBreaks[] = "br\0wml\0card\0table\0tr\0td\0select\0p\0input\0postfield\0go\0do\0";
constexpr char kLoadTestBreaks[] = "wml\0card\0table\0tr\0td\0select\0p\0input\0postfield\0go\0do\0";
constexpr char kFilterBreaks[] = "wml\0card\0table\0tr\0select\0p\0input\0postfield\0go\0do\0";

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
              const std::shared_ptr<const CDeviceRegistry>& registry, std::string& output) {
  // The whole tree is built in the arena: the tree, and any subtree the
  // steps delete, go with the arena without being visited.
  cardloom_pool::Arena arena(/*ownsWholeTrees=*/true);
  {
    // Every record built during the conversion reads the region markers of
    // the pinned snapshot, and the root's variables hold the same snapshot.
    CRegistryScope scope(registry.get());
    CXmlNode root;
    root.variables = new CWorkingVariables;
    root.variables->registry = registry;
    if (caller.selectDevice) root.SelectDevice(userAgent);

    ParseMarkupWithoutNul(&root, input.data(), static_cast<unsigned>(input.size()));
    root.PrepareXhtml();
    root.XHtmlToWml();
    root.WriteText(output, caller.lineBreakList);
    root.ReleaseSubtree();
  }
}

std::string ConvertPinned(std::string_view html, std::string_view userAgent, const CCallerProfile& caller,
                          const std::shared_ptr<const CDeviceRegistry>& registry) {
  std::string agent(userAgent);
  std::string deck;
  RunSteps(ParsedText(html, caller), caller, agent.c_str(), registry, deck);
  return deck;
}

}  // namespace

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

std::string Convert(std::string_view html, std::string_view userAgent, Profile profile) {
  const CCallerProfile& caller = GetCallerProfile(profile);
  if (caller.checkReload) ReloadDeviceProfilesIfChanged();
  // Held from start to end: the device, its settings and the region markers
  // all come from this one snapshot, whatever a reload does meanwhile.
  std::shared_ptr<const CDeviceRegistry> pin = PinDeviceRegistry();
  return ConvertPinned(html, userAgent, caller, pin);
}

std::string ConvertWithRegistry(std::string_view html, std::string_view userAgent, Profile profile,
                                std::shared_ptr<const CDeviceRegistry> registry) {
  if (!registry) registry = PinDeviceRegistry();
  return ConvertPinned(html, userAgent, GetCallerProfile(profile), registry);
}

// --- Load test ------------------------------------------------------------------------

CLoadTest::CLoadTest(std::string_view html) : page_(ParsedText(html, kLoadTestProfile)) {}

size_t CLoadTest::RunOnce() {
  return RunOnceKeep().size();
}

std::string CLoadTest::RunOnceKeep() {
  std::string scratch;
  std::shared_ptr<const CDeviceRegistry> pin = PinDeviceRegistry();
  RunSteps(page_, kLoadTestProfile, "", pin, scratch);
  return scratch;
}

}  // namespace cardloom
