// The exception contract of Cardloom.
//
// - Conversions (Convert, LoadTest) never throw for any input: malformed,
//   huge or deeply nested markup gives a deck. They throw std::bad_alloc
//   only when memory runs out.
// - Device sets: DeviceSet::FromFile throws cardloom::Error when the file
//   cannot be read; reading configuration text never fails (an unknown or
//   malformed line is ignored). Only std::bad_alloc otherwise.
// - Calls marked noexcept never throw; every other call may throw
//   std::bad_alloc.
// A call that throws leaves the objects it was given as they were.
#pragma once

#include <stdexcept>
#include <string>

namespace cardloom {

// A file that could not be read; what() names the file and the reason
// ("devices.cfg: No such file or directory").
class Error : public std::runtime_error {
 public:
  // An error whose what() is `message`.
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace cardloom
