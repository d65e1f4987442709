#include "platform/waitable_timer.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "platform/performance_counter.h"

namespace orvane {

namespace {

int64_t ticksToNanos(int64_t ticks) {
  const int64_t frequency = performanceFrequency();
  if (frequency == 1'000'000'000) return ticks;
  return static_cast<int64_t>(static_cast<__int128>(ticks) * 1'000'000'000 / frequency);
}

}  // namespace

bool waitUntilCounter(int64_t deadline, const std::atomic<bool>* cancel) noexcept {
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return false;
    const int64_t remaining = ticksToNanos(deadline - performanceCounter());
    // CLOCK_MONOTONIC, which the sleep runs on, is slewed against the
    // counter by time synchronisation: a sleep often ends a few microseconds
    // short of the counter's deadline. Sleeping again for those would wake
    // the thread twice per deadline; that close counts as reached.
    if (remaining <= kTimerEarlyWakeNanos) return true;
    // The counter (CLOCK_MONOTONIC_RAW) cannot be slept on; CLOCK_MONOTONIC
    // runs at the same pace to within the slew of time synchronisation, which
    // is negligible over one slice, and every slice is measured afresh.
    const int64_t step = std::min(remaining, kTimerCancelCheckNanos);
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const int64_t nanos = until.tv_nsec + step;
    until.tv_sec += static_cast<time_t>(nanos / 1'000'000'000);
    until.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
  }
}

}  // namespace orvane
