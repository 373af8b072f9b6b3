// The conversions the golden decks record: each caller profile for each
// device of a configuration, the devices chosen by user agent.
#pragma once

#include <map>
#include <string>

namespace goldentest {

// The decks of `html` by "<profile>/<device>": editor and filter for every
// device of examples/devices.cfg, and loadtest (which converts for the
// default device whatever the user agent) once. Fails the running test when
// a user agent no longer selects the device it stands for.
std::map<std::string, std::string> ConvertAllCombinations(const std::string& html, const std::string& config);

}  // namespace goldentest
