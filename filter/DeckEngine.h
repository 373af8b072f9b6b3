// The conversion engine as the filter uses it. Everything the filter asks of
// Cardloom goes through these three calls, so that the rest of the filter
// depends on the engine's conversion alone and not on how it is built.
#pragma once

#include <string>
#include <string_view>

// Reads the device configuration beside the module (without a file: the
// built-in default device). Gives false when that failed; the configuration
// in force then stays. Never throws.
bool DeckEngineLoadConfiguration();

// Reads the configuration again when its file changed since it was read.
// Never throws.
void DeckEngineReloadIfChanged();

// Converts a captured page for the user agent (empty: the default device)
// with the filter's settings. Throws on failure (memory).
std::string DeckEngineConvert(std::string_view body, std::string_view userAgent);
