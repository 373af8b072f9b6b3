// The region control's reading of a marker comment.
#include "TextUtil.h"
#include "Xmldevice.h"

namespace cardloom::detail {

void CRegionControl::ProcessMarker(const char* name, bool closing, const char* deviceValue,
                                   const CDeviceRegistry& registry) {
  visibleCache = 0;
  answerKnown = 0;
  if (!name) return;
  // The record's name is the marker's first word without a leading "/", so
  // an opening and a closing marker of the default names share one name.
  int32_t kind;
  if (EqualsNoCase(name, registry.includeStart) || EqualsNoCase(name, registry.includeStop))
    kind = 1;
  else if (EqualsNoCase(name, registry.excludeStart) || EqualsNoCase(name, registry.excludeStop))
    kind = 2;
  else
    return;  // a longer first word that merely begins with a marker name
  if (closing)
    CloseRegion(kind);
  else
    OpenRegion(kind, deviceValue);
}

}  // namespace cardloom::detail
