#include "DeckEngine.h"

#include "Xmldevice.h"
#include "cardloom.h"

bool DeckEngineLoadConfiguration() {
  try {
    LoadDeviceProfiles();
    return true;
  } catch (...) {
    return false;
  }
}

void DeckEngineReloadIfChanged() {
  try {
    ReloadDeviceProfilesIfChanged();
  } catch (...) {
    // The configuration in force stays.
  }
}

std::string DeckEngineConvert(std::string_view body, std::string_view userAgent) {
  return cardloom::Convert(body, userAgent, cardloom::Profile::Filter);
}
