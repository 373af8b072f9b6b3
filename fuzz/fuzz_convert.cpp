// The whole conversion on arbitrary bytes, for each caller profile, with a
// registry that has tag replacements, a self-naming replacement and regions.
// Every input must yield a deck that opens with the XML declaration and is
// identical when converted twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cardloom/cardloom.h"

namespace {

const cardloom::DeviceSet& FuzzDevices() {
  static const cardloom::DeviceSet devices = cardloom::DeviceSet::FromText(
      "DEVICE_GROUP=SMALL\n"
      "TAG_REPLACE=h1=<big>|</big>,big=<b>|</b>,b=<b>|</b>,hr=<br/>,i=|\n"
      "DEVICE=PHONEA\nUSERAGENT=PhoneA*\nGROUP=SMALL\n"
      "DEVICE=PHONEB\nUSERAGENT=*PhoneB*\nXMLVERSION=<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  return devices;
}

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_convert: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the profile and the user agent.
  const auto profile = static_cast<cardloom::Profile>(data[0] % 3);
  const char* agents[] = {"", "PhoneA/1.0", "Some PhoneB browser", "Mozilla/5.0"};
  const std::string_view agent = agents[(data[0] >> 2) % 4];
  const std::string_view html(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string deck = cardloom::Convert(html, agent, profile, FuzzDevices());
  Check(deck.rfind("<?xml", 0) == 0, "the deck does not open with the XML declaration");
  Check(deck == cardloom::Convert(html, agent, profile, FuzzDevices()),
        "two conversions of the same input differ");
  return 0;
}
