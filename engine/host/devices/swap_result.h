// The outcome of a device change, and who asked for it.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

enum class SwapOrigin : int32_t {
  User = 0,       // a client's switch, driver switch, system mode, input enabling
  Automatic = 1,  // a hot-plug return or a recovery re-open
};

// What a caller may act on in a change that did not run: Busy gives way to
// another change that holds the device, and is worth trying again.
enum class SwapRefusal : int32_t {
  None = 0,
  Busy = 1,
};

// The error text of a Busy refusal, as clients read it.
inline constexpr char kSwapBusyError[] = "swap already in progress";

struct SwapResult {
  bool success = false;
  int32_t kind = 0;  // 0 hot, 1 cold
  SwapRefusal refusal = SwapRefusal::None;
  std::string error;
  std::string outputDevice;
  std::string inputDevice;
  double sampleRate = 0.0;
  int32_t bufferSize = 0;
  bool inputDropped = false;
  std::string inputError;
  bool intentOnly = false;  // a driver recorded without opening a device

  // The answer of a change that found another one holding the device.
  void refuseAsBusy() {
    refusal = SwapRefusal::Busy;
    error = kSwapBusyError;
  }
};

}  // namespace orvane
