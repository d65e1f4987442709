#include "engine/services/app_name.h"

#include <algorithm>
#include <cstring>

namespace orvane {
namespace {

// The name is set once by the host at boot, before other threads read it; a
// fixed buffer keeps app_name()'s pointer valid for the life of the process.
char gAppName[256] = "Orvane";

}  // namespace

const char* app_name() { return gAppName; }

void set_app_name(const std::string& name) {
  if (name.empty()) return;
  const size_t n = std::min(name.size(), sizeof gAppName - 1);
  std::memcpy(gAppName, name.data(), n);
  gAppName[n] = '\0';
}

}  // namespace orvane
