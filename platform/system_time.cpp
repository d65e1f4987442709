/*
 * Joins the clock's seconds and nanoseconds into one count, dropping the remainder below 100 ns: 2
 * s and 350 ns give 20,000,003.
 */
#include "platform/system_time.h"

#include <ctime>

namespace orvane {

int64_t systemTime100ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

}  // namespace orvane
