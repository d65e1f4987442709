// The outcome of a device change, and who asked for it.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

enum class SwapOrigin : int32_t {
  User = 0,       // a client's switch, driver switch, system mode, input enabling
  Automatic = 1,  // a hot-plug return or a recovery re-open
};

struct SwapResult {
  bool success = false;
  int32_t kind = 0;  // 0 hot, 1 cold
  std::string error;
  std::string outputDevice;
  std::string inputDevice;
  double sampleRate = 0.0;
  int32_t bufferSize = 0;
  bool inputDropped = false;
  std::string inputError;
  bool intentOnly = false;  // a driver recorded without opening a device
};

}  // namespace orvane
