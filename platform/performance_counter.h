// The machine's high-resolution counter for measuring intervals.
//
// On Linux it is CLOCK_MONOTONIC_RAW, the clock Ableton Link reads, so that
// host times computed by the clock and by Link agree. The counter never jumps
// and is not slewed by time synchronisation.
#pragma once

#include <cstdint>

namespace orvane {

// Counter ticks since an arbitrary origin (nanoseconds here).
int64_t performanceCounter() noexcept;

// Ticks per second of performanceCounter().
int64_t performanceFrequency() noexcept;

}  // namespace orvane
