// Converts a page for a device of its own set; exits 0 when the deck is one.
#include <cardloom/cardloom.h>

#include <cstdio>

int main() {
  const cardloom::DeviceSet devices = cardloom::DeviceSet::FromText("DEVICE=PHONE ; USERAGENT=Phone*\n");
  const cardloom::ConvertResult result = cardloom::Convert(
      {"<html><body><p>Hello</p></body></html>", "Phone/1.0"}, cardloom::Profile::Filter, devices);
  std::printf("cardloom %s: %zu bytes for %s\n", cardloom::Version(), result.deck.size(),
              result.deviceName.value_or("(default)").c_str());
  const bool ok =
      result.deviceName == "PHONE" && result.deck.find("<p>\r\nHello\r\n</p>") != std::string::npos;
  return ok ? 0 : 1;
}
