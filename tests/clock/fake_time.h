// Hand-driven time sources for clocks under test.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "clock/super_clock.h"

namespace orvane::test {

// Wall clock in 100 ns units since 1970; performance counter in
// microseconds (frequency 1e6), so Link time equals `micros`.
struct FakeTime {
  std::atomic<int64_t> system100ns{17000000000000000};  // 2023-11-14
  std::atomic<int64_t> micros{10000000};

  ClockTimeSources sources() {
    ClockTimeSources s;
    s.context = this;
    s.systemTime100ns = [](void* c) { return static_cast<FakeTime*>(c)->system100ns.load(); };
    s.performanceCounter = [](void* c) { return static_cast<FakeTime*>(c)->micros.load(); };
    s.performanceFrequency = 1000000;
    return s;
  }

  // Moves both clocks on together.
  void advanceMicros(int64_t delta) {
    micros += delta;
    system100ns += delta * 10;
  }
};

inline std::unique_ptr<SuperClock> makeClock(FakeTime& time) {
  SuperClock::Options options;
  options.timeSources = time.sources();
  return std::make_unique<SuperClock>(std::move(options));
}

}  // namespace orvane::test
