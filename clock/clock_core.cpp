#include "clock/clock_core.h"

#include "platform/performance_counter.h"
#include "platform/system_time.h"

namespace orvane {

ClockCore::ClockCore(const ClockTimeSources& sources) : sources_(sources), current_(&private_) {}

int64_t ClockCore::systemTime100ns() const {
  if (sources_.systemTime100ns != nullptr) return sources_.systemTime100ns(sources_.context);
  return orvane::systemTime100ns();
}

int64_t ClockCore::performanceCounter() const {
  if (sources_.performanceCounter != nullptr) return sources_.performanceCounter(sources_.context);
  return orvane::performanceCounter();
}

int64_t ClockCore::performanceFrequency() const {
  if (sources_.performanceFrequency > 0) return sources_.performanceFrequency;
  return orvane::performanceFrequency();
}

void ClockCore::attachSharedState(ClockState* block) {
  ClockState* current = current_.load(std::memory_order_acquire);
  if (block == nullptr || block == current) return;
  storeField(block->tempo, loadField(current->tempo));
  storeField(block->beatZeroNtp, loadField(current->beatZeroNtp));
  storeField(block->transportNtp, loadField(current->transportNtp));
  storeField(block->playing, loadField(current->playing));
  storeField(block->flags, loadField(current->flags));
  current_.store(block, std::memory_order_release);
}

}  // namespace orvane
