// The region control's reading of a marker comment.
#include "XmlObject.h"
#include "Xmldevice.h"

namespace {

bool EqualsIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

}  // namespace

void CPrePocessControl::ProcessMarker(const CXmlObject* marker, const CDeviceRegistry& registry) {
  visibleCache = 0;
  answerKnown = 0;
  const char* name = marker ? marker->GetName() : nullptr;
  if (!name) return;
  // The record's name is the marker's first word without a leading "/", so
  // an opening and a closing marker of the default names share one name.
  int32_t kind;
  if (EqualsIgnoringCase(name, registry.includeStart) || EqualsIgnoringCase(name, registry.includeStop))
    kind = 1;
  else if (EqualsIgnoringCase(name, registry.excludeStart) || EqualsIgnoringCase(name, registry.excludeStop))
    kind = 2;
  else
    return;  // a longer first word that merely begins with a marker name
  if (marker->IsRegionEndMarker(registry))
    CloseRegion(kind);
  else
    OpenRegion(kind, marker->GetAttribute("DEVICE"));
}
