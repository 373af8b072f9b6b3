// The conversion pipeline: markup text and a user agent in, WML text out.
// Written once and shared by the three callers (the editor's WML view, its
// load test, the web-server filter), which differ only in the parameters of
// CCallerProfile. cardloom::Convert (cardloom.h) is the public entry point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cardloom.h"

class CDeviceRegistry;

namespace cardloom {

// What distinguishes one caller of the pipeline from another.
struct CCallerProfile {
  bool trimInput;             // drop leading and trailing bytes of 0x20 and below
  bool selectDevice;          // select the device for the user agent (else the default device)
  bool checkReload;           // reload the configuration first when its file changed
  const char* lineBreakList;  // tags the serialiser puts on lines of their own (a name list)
};

const CCallerProfile& GetCallerProfile(Profile profile);

// Convert with a registry snapshot of the caller's own instead of the
// process-wide one; no reload check is made. For tools and tests.
std::string ConvertWithRegistry(std::string_view html, std::string_view userAgent, Profile profile,
                                std::shared_ptr<const CDeviceRegistry> registry);

// The editor's load test: the page is trimmed and kept once, and every
// repetition converts it for the default device, writes the deck into a
// scratch buffer and throws it away. The parse only reads the page, so
// every repetition converts the same text.
class CLoadTest {
 public:
  explicit CLoadTest(std::string_view html);
  CLoadTest(const CLoadTest&) = delete;
  CLoadTest& operator=(const CLoadTest&) = delete;

  // One repetition; returns the length of the deck it wrote.
  size_t RunOnce();
  // One repetition that keeps the deck.
  std::string RunOnceKeep();

 private:
  std::string page_;  // trimmed and cut at a NUL, as the load test converts it
};

}  // namespace cardloom
