// Fuzzes the configuration reader: arbitrary bytes as configuration text,
// then lookups, settings and regions on the registry they give.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Xmldevice.h"

using namespace cardloom::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';

  CDeviceRegistry registry;
  ParseConfigText(text.get(), registry);
  FinishDeviceRegistry(registry);

  // The input's first line as a user agent, then every pattern against
  // itself and against the input.
  std::string firstLine(reinterpret_cast<const char*>(data),
                        strnlen(reinterpret_cast<const char*>(data), size));
  firstLine = firstLine.substr(0, firstLine.find('\n'));
  const CDevice* found = registry.FindDeviceByUserAgent(firstLine.c_str());
  if (!found || !found->GetSettings()) __builtin_trap();
  if (registry.FindDeviceByUserAgent(nullptr) != registry.defaultDevice) __builtin_trap();

  // The lookup gives the first device whose pattern matches, as the plain
  // match judges it.
  const CDevice* firstMatch = nullptr;
  size_t checked = 0;
  for (const auto& device : registry.devices) {
    if (++checked > 64) break;
    if (device->userAgent && MatchWildcard(device->userAgent->c_str(), firstLine.c_str())) {
      firstMatch = device.get();
      break;
    }
  }
  if (firstMatch && found != firstMatch) __builtin_trap();
  if (!firstMatch && registry.devices.size() <= 64 && found != registry.defaultDevice) __builtin_trap();

  checked = 0;
  for (const auto& device : registry.devices) {
    if (++checked > 64) break;
    const CWmlSettings* s = device->GetSettings();
    if (std::strlen(s->xmlDeclaration) >= sizeof s->xmlDeclaration ||
        std::strlen(s->docType) >= sizeof s->docType ||
        std::strlen(s->tagReplacements) >= sizeof s->tagReplacements)
      __builtin_trap();
    if (device->userAgent) {
      MatchWildcard(device->userAgent->c_str(), device->userAgent->c_str());
      MatchWildcard(device->userAgent->c_str(), firstLine.c_str());
    }
  }

  // Regions whose lists are the device and group names of the file.
  CRegionControl control;
  checked = 0;
  for (const auto& device : registry.devices) {
    if (++checked > 16) break;
    control.OpenRegion(checked % 2 ? 1 : 2, device->GetName());
    if (device->group) control.OpenRegion(2, device->group->name.c_str());
    control.IsVisible(device.get(), registry);
    control.IsVisible(registry.defaultDevice, registry);
  }
  control.CloseRegion(1);
  control.IsVisible(registry.defaultDevice, registry);
  return 0;
}
