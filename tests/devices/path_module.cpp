// A loadable module holding the engine; tells where the engine looks for
// its configuration when it lives in a shared object.
#include <string>

#include "Xmldevice.h"

using namespace cardloom::detail;

extern "C" __attribute__((visibility("default"))) const char* PathModuleConfigPath() {
  static const std::string path = ConfigFilePath();
  return path.c_str();
}
