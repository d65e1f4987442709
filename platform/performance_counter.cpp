/*
 * Reads the raw monotonic clock and flattens its seconds and nanoseconds into one 64-bit
 * nanosecond count.
 */
#include "platform/performance_counter.h"

#include <ctime>

namespace orvane {

int64_t performanceCounter() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t performanceFrequency() noexcept { return 1000000000LL; }

}  // namespace orvane
