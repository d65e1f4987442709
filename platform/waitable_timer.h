// Sleeping until a deadline of the performance counter, for threads that
// pace themselves (the headless driver renders one block per block period).
//
// The wait is for an absolute deadline (clock_nanosleep with TIMER_ABSTIME on
// CLOCK_MONOTONIC), so a wait cut short by a signal resumes towards the same
// deadline instead of sleeping its whole length again, and a late wake-up in
// one period is not carried into the next.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane {

// Longest single sleep: a waiter looks at its cancel flag at least this often.
inline constexpr int64_t kTimerCancelCheckNanos = 20'000'000;

// A wait that ends this close before its deadline counts as reached.
inline constexpr int64_t kTimerEarlyWakeNanos = 100'000;

// Sleeps until performanceCounter() reaches deadline (in its ticks), or to
// within kTimerEarlyWakeNanos of it. True when
// the deadline was reached (at once when it has passed); false when cancel
// became true first.
bool waitUntilCounter(int64_t deadline, const std::atomic<bool>* cancel = nullptr) noexcept;

}  // namespace orvane
