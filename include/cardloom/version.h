// Cardloom's version, as the headers give it at compile time and as the
// library gives it at run time.
#pragma once

// The parts of the version (semantic versioning).
#define CARDLOOM_VERSION_MAJOR 0
#define CARDLOOM_VERSION_MINOR 1
#define CARDLOOM_VERSION_PATCH 0

// The version as one number, major * 10000 + minor * 100 + patch, for #if tests.
#define CARDLOOM_VERSION \
  (CARDLOOM_VERSION_MAJOR * 10000 + CARDLOOM_VERSION_MINOR * 100 + CARDLOOM_VERSION_PATCH)

// The version as text, "major.minor.patch".
#define CARDLOOM_VERSION_STRING "0.1.0"

namespace cardloom {

// The version of the library linked in, "major.minor.patch" (which may differ
// from CARDLOOM_VERSION_STRING when the headers come from another build). Never throws.
const char* Version() noexcept;

}  // namespace cardloom
