// Raising a peak that several threads may raise at once (the metrics of the
// shared segment): a compare-and-exchange loop that only ever moves the value
// up, so a smaller value never overwrites a larger one written meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane {

inline void raise_peak(std::atomic<uint32_t>& peak, uint32_t value) {
  uint32_t cur = peak.load(std::memory_order_relaxed);
  while (value > cur && !peak.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {}
}

}  // namespace orvane
