// Device-conditional regions: the open regions of one document and the
// visibility of content for the document's device.
//
// Every operation is linear over a whole page however the markers nest:
// regions are appended at the newest end, a closing marker walks back only
// over regions it then destroys, and each region's visibility for the
// document's device is worked out once and kept in the region.
#include <cstring>

#include "Xmldevice.h"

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

CPreProcObj::~CPreProcObj() {
  if (prev) {
    prev->next = nullptr;
    prev = nullptr;
  }
  // Later regions go one by one, detached first, so a long chain never
  // nests destructor calls.
  CPreProcObj* later = next;
  next = nullptr;
  while (later) {
    CPreProcObj* following = later->next;
    later->next = nullptr;
    later->prev = nullptr;
    delete later;
    later = following;
  }
  delete[] deviceList;
}

int CPreProcObj::MatchesDevice(const CDevice* device) const {
  if (!deviceList) return 1;
  if (!device) return 0;
  // A device without a name has the empty key, which every list holds.
  if (!device->name) return 1;
  if (ListHasEntry(deviceList, device->name->data(), device->name->size())) return 1;
  if (!device->group) return 0;
  const std::string& group = device->group->name;
  if (ListHasEntry(deviceList, group.data(), group.size())) return 1;
  if (device->wapDevice == 1 && ListHasEntry(deviceList, "WAP", 3)) return 1;
  if (ListHasEntry(deviceList, "*", 1)) return 1;
  return 0;
}

CPrePocessControl::~CPrePocessControl() {
  delete openRegions;
}

void CPrePocessControl::OpenRegion(int32_t kind, const char* deviceValue) {
  visibleCache = 0;
  answerKnown = 0;
  if (kind != 1 && kind != 2) return;
  auto* region = new CPreProcObj;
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

void CPrePocessControl::CloseRegion(int32_t kind) {
  visibleCache = 0;
  answerKnown = 0;
  if ((kind != 1 && kind != 2) || openCount[kind] == 0) return;
  CPreProcObj* region = newestRegion;
  while (region->kind != kind) region = region->prev;
  // The region and everything opened after it end here.
  for (CPreProcObj* r = region; r; r = r->next) --openCount[r->kind];
  newestRegion = region->prev;
  if (region == openRegions) openRegions = nullptr;
  delete region;  // detaches itself from the older regions
}

int CPrePocessControl::WorkOutVisibility(const CDevice* device, const CDeviceRegistry& registry) {
  if (device != cacheDevice || &registry != cacheRegistry) {
    // What the regions hold was worked out for another device.
    for (CPreProcObj* r = openRegions; r; r = r->next) r->visibleHere = -1;
    cacheDevice = device;
    cacheRegistry = &registry;
  }
  // Walk back to the newest region whose answer is known, then forward,
  // so that each region is matched once for this device.
  CPreProcObj* known = newestRegion;
  while (known && known->visibleHere < 0) known = known->prev;
  int32_t r = known ? known->visibleHere : (registry.defaultVisible ? 1 : 0);
  for (CPreProcObj* region = known ? known->next : openRegions; region; region = region->next) {
    if (region->MatchesDevice(device)) r = region->kind == 1 ? 1 : 0;
    region->visibleHere = r;
  }
  visibleCache = r;
  answerKnown = 1;
  return r;
}
