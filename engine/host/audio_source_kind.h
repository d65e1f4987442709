// Which source renders the engine's blocks: the device callback of an open
// audio device, the timer-driven headless driver, or nobody (no device, or
// the host pumps blocks itself).
#pragma once

#include <cstdint>

namespace orvane {

enum class AudioSourceKind : int32_t {
  None = 0,
  RealCallback = 1,  // the device callback of an open audio device
  Headless = 2,      // the timer-driven headless driver
};

}  // namespace orvane
