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

#include "cardloom/convert.h"

namespace cardloom::detail {

class DeviceRegistry;
using CDeviceRegistry = DeviceRegistry;

// What distinguishes one caller of the pipeline from another.
struct CCallerProfile {
  bool trimInput;             // drop leading and trailing bytes of 0x20 and below
  bool selectDevice;          // select the device for the user agent (else the default device)
  bool checkReload;           // reload the configuration first when its file changed
  const char* lineBreakList;  // tags the serialiser puts on lines of their own (a name list)
};

// The parameters of a caller's preset.
const CCallerProfile& GetCallerProfile(Profile profile);
// The parameters the option flags (cardloom/convert.h) stand for.
CCallerProfile CallerProfileFor(unsigned flags);

// Convert with a registry snapshot of the caller's own instead of the
// process-wide one (null: the process-wide one); no reload check is made.
// For tools and tests.
std::string ConvertWithRegistry(std::string_view html, std::string_view userAgent, Profile profile,
                                std::shared_ptr<const CDeviceRegistry> registry);

}  // namespace cardloom::detail

namespace cardloom {

// The load test under the name the editor knows it by.
using CLoadTest = LoadTest;

}  // namespace cardloom
