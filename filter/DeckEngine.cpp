/*
 * Wraps Cardloom's device loading, reloading and conversion. The two configuration calls turn any
 * exception into false or nothing, while conversion lets exceptions pass.
 */
#include "DeckEngine.h"

#include "cardloom/cardloom.h"

bool DeckEngineLoadConfiguration() {
  try {
    cardloom::LoadDevices();
    return true;
  } catch (...) {
    return false;
  }
}

void DeckEngineReloadIfChanged() {
  try {
    cardloom::ReloadDevicesIfChanged();
  } catch (...) {
    // The configuration in force stays.
  }
}

std::string DeckEngineConvert(std::string_view body, std::string_view userAgent) {
  return cardloom::Convert(body, userAgent, cardloom::Profile::Filter);
}
