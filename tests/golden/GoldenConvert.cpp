/*
 * Converts one page under the editor and filter profiles for each user agent of kAgents, plus once
 * under the load-test profile with an empty agent, keying each deck "<profile>/<device>". One
 * device set, parsed from the configuration text, serves every conversion. Each agent's chosen
 * device is checked before its decks are made, and a mismatch fails the test without stopping the
 * conversions.
 */
#include "GoldenConvert.h"

#include <gtest/gtest.h>

#include "cardloom/cardloom.h"

namespace goldentest {

namespace {

// A user agent that selects each device of examples/devices.cfg.
struct DeviceAgent {
  const char* device;
  const char* userAgent;
};
constexpr DeviceAgent kAgents[] = {
    {"DEFAULT", ""},
    {"NOKIA7110", "Nokia7110/1.0 (04.94)"},
    {"UPBROWSER", "UP.Browser/3.1-UPG1 UP.Link/3.2"},
};

}  // namespace

std::map<std::string, std::string> ConvertAllCombinations(const std::string& html,
                                                          const std::string& config) {
  const auto devices = cardloom::DeviceSet::FromText(config);
  std::map<std::string, std::string> decks;
  for (const DeviceAgent& agent : kAgents) {
    EXPECT_EQ(devices.Find(agent.userAgent).name, agent.device) << "user agent " << agent.userAgent;
    for (auto [name, profile] :
         {std::pair{"editor", cardloom::Profile::Editor}, std::pair{"filter", cardloom::Profile::Filter}})
      decks[std::string(name) + "/" + agent.device] =
          cardloom::Convert(html, agent.userAgent, profile, devices);
  }
  // The load-test key names DEFAULT because it is written literally here, not looked up.
  decks["loadtest/DEFAULT"] = cardloom::Convert(html, "", cardloom::Profile::LoadTest, devices);
  return decks;
}

}  // namespace goldentest
