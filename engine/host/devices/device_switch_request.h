// The arguments of "/orvane/devices/switch" as a client sends them, and the
// check of the numbers among them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/host/control/control_args.h"

namespace orvane {

struct DeviceSwitchRequest {
  std::string output;       // empty: keep the open output device
  double sampleRate = 0.0;  // 0: keep the current rate
  int32_t bufferSize = 0;   // 0: keep the current size
  std::string input;        // empty: no change of input device; "__none__": inputs off
};

// Reads s output, a rate of any number kind ('f', 'i', 'd' or 'h'), i
// buffer size, s input, each optional by position (a lone f 48000 or i 48000
// is the rate; a buffer size follows a rate).
[[nodiscard]] DeviceSwitchRequest readDeviceSwitchRequest(ControlArgs& args);

// The largest rate and buffer size a switch asks a device for; beyond them
// no device runs, and a huge size would only reach the device layer's
// allocations.
inline constexpr double kMaxSwitchSampleRate = 1'000'000.0;
inline constexpr int32_t kMaxSwitchBufferSize = 65536;

// Why the request's rate or buffer size cannot be asked of a device (a rate
// that is not a number, negative, above 0 but below the engine's lowest
// (kMinSampleRate) or above the largest; a negative or too
// large buffer size), or empty when both may be.
[[nodiscard]] std::string deviceSwitchNumbersError(const DeviceSwitchRequest& request);

}  // namespace orvane
