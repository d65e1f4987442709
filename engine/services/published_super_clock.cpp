/*
 * Holds one global clock pointer and changes it by compare-and-exchange, so neither call
 * overwrites another clock's entry.
 */
#include "engine/services/published_super_clock.h"

namespace orvane {

std::atomic<SuperClock*> gPublishedSuperClock{nullptr};

bool SuperClock_Publish(SuperClock* clock) {
  SuperClock* expected = nullptr;
  // Also false when this same clock is already published.
  return gPublishedSuperClock.compare_exchange_strong(expected, clock, std::memory_order_acq_rel);
}

void SuperClock_Unpublish(SuperClock* clock) {
  SuperClock* expected = clock;
  gPublishedSuperClock.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

}  // namespace orvane
