#include "GoldenConvert.h"

#include <gtest/gtest.h>

#include "Pipeline.h"
#include "Xmldevice.h"
#include "cardloom.h"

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
  const auto registry = MakeDeviceRegistry(config.c_str());
  std::map<std::string, std::string> decks;
  for (const DeviceAgent& agent : kAgents) {
    const CDevice* device = registry->FindDeviceByUserAgent(agent.userAgent);
    EXPECT_STREQ(device->GetName(), agent.device) << "user agent " << agent.userAgent;
    for (auto [name, profile] :
         {std::pair{"editor", cardloom::Profile::Editor}, std::pair{"filter", cardloom::Profile::Filter}})
      decks[std::string(name) + "/" + agent.device] =
          cardloom::ConvertWithRegistry(html, agent.userAgent, profile, registry);
  }
  decks["loadtest/DEFAULT"] = cardloom::ConvertWithRegistry(html, "", cardloom::Profile::LoadTest, registry);
  return decks;
}

}  // namespace goldentest
