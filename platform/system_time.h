// The system's calendar time (the wall clock).
#pragma once

#include <cstdint>

namespace orvane {

// Time since 1970-01-01 00:00:00 UTC in units of 100 ns (CLOCK_REALTIME).
int64_t systemTime100ns() noexcept;

}  // namespace orvane
