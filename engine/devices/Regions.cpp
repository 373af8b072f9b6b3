// Device-conditional regions: the open regions of one document and the
// visibility of content for the document's device.
//
// Every operation is linear over a whole page however the markers nest:
// regions are appended at the newest end, a closing marker walks back only
// over regions it then destroys, and each region's visibility for the
// document's device is worked out once and kept in the region.
#include <cstring>

#include "Xmldevice.h"

namespace cardloom::detail {

namespace {

// True when `name` (len bytes) occurs in the list as a whole entry, that
// is, as "," + name + ",".
bool ListHasEntry(const char* list, const char* name, size_t len) {
  const char* p = list;
  while ((p = std::strchr(p, ',')) != nullptr) {
    if (std::strncmp(p + 1, name, len) == 0 && p[1 + len] == ',') return true;
    ++p;
  }
  return false;
}

inline bool IsListSeparator(unsigned char c) {
  return c <= 32 || c == ',' || c == ';';
}

}  // namespace

CRegion::~CRegion() {
  if (prev) {
    prev->next = nullptr;
    prev = nullptr;
  }
  // Later regions go one by one, detached first, so a long chain never
  // nests destructor calls.
  CRegion* later = next;
  next = nullptr;
  while (later) {
    CRegion* following = later->next;
    later->next = nullptr;
    later->prev = nullptr;
    delete later;
    later = following;
  }
  delete[] deviceList;
}

bool CRegion::MatchesDevice(const CDevice* device) const {
  if (!deviceList) return true;
  if (!device) return false;
  // A device without a name has the empty key, which every list holds.
  if (!device->name) return true;
  if (ListHasEntry(deviceList, device->name->data(), device->name->size())) return true;
  if (!device->group) return false;
  const std::string& group = device->group->name;
  if (ListHasEntry(deviceList, group.data(), group.size())) return true;
  if (device->wapDevice == 1 && ListHasEntry(deviceList, "WAP", 3)) return true;
  if (ListHasEntry(deviceList, "*", 1)) return true;
  return false;
}

CRegionControl::~CRegionControl() {
  delete openRegions;
}

void CRegionControl::OpenRegion(int32_t kind, const char* deviceValue) {
  visibleCache = 0;
  answerKnown = 0;
  if (kind != 1 && kind != 2) return;
  auto* region = new CRegion;
  region->kind = kind;
  if (deviceValue) {
    size_t n = std::strlen(deviceValue);
    char* list = new char[n + 3];
    list[0] = ',';
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(deviceValue[i]);
      if (IsListSeparator(c))
        c = ',';
      else if (c >= 'a' && c <= 'z')
        c = static_cast<unsigned char>(c - 32);
      list[i + 1] = static_cast<char>(c);
    }
    list[n + 1] = ',';
    list[n + 2] = '\0';
    region->deviceList = list;
  }
  region->prev = newestRegion;
  if (newestRegion)
    newestRegion->next = region;
  else
    openRegions = region;
  newestRegion = region;
  ++openCount[kind];
}

void CRegionControl::CloseRegion(int32_t kind) {
  visibleCache = 0;
  answerKnown = 0;
  if ((kind != 1 && kind != 2) || openCount[kind] == 0) return;
  CRegion* region = newestRegion;
  while (region->kind != kind) region = region->prev;
  // The region and everything opened after it end here.
  for (CRegion* r = region; r; r = r->next) --openCount[r->kind];
  newestRegion = region->prev;
  if (region == openRegions) openRegions = nullptr;
  delete region;  // detaches itself from the older regions
}

bool CRegionControl::WorkOutVisibility(const CDevice* device, const CDeviceRegistry& registry) {
  if (device != cacheDevice || &registry != cacheRegistry) {
    // What the regions hold was worked out for another device.
    for (CRegion* r = openRegions; r; r = r->next) r->visibleHere = -1;
    cacheDevice = device;
    cacheRegistry = &registry;
  }
  // Walk back to the newest region whose answer is known, then forward,
  // so that each region is matched once for this device.
  CRegion* known = newestRegion;
  while (known && known->visibleHere < 0) known = known->prev;
  int32_t r = known ? known->visibleHere : (registry.defaultVisible ? 1 : 0);
  for (CRegion* region = known ? known->next : openRegions; region; region = region->next) {
    if (region->MatchesDevice(device)) r = region->kind == 1 ? 1 : 0;
    region->visibleHere = r;
  }
  visibleCache = r;
  answerKnown = 1;
  return r != 0;
}

}  // namespace cardloom::detail
