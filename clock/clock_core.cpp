/*
 * Reads time from the supplied sources or, where one is absent, from the platform, and moves the
 * clock's published state from its private record to an attached block through one atomic pointer.
 */
#include "clock/clock_core.h"

#include "platform/performance_counter.h"
#include "platform/system_time.h"

namespace orvane {

ClockCore::ClockCore(const ClockTimeSources& sources) : mSources(sources), mCurrent(&mPrivate) {}

int64_t ClockCore::systemTime100ns() const {
  if (mSources.systemTime100ns != nullptr) return mSources.systemTime100ns(mSources.context);
  return orvane::systemTime100ns();
}

int64_t ClockCore::performanceCounter() const {
  if (mSources.performanceCounter != nullptr) return mSources.performanceCounter(mSources.context);
  return orvane::performanceCounter();
}

int64_t ClockCore::performanceFrequency() const {
  // Zero or below means no frequency was supplied, so a replaced counter needs its own frequency
  // too.
  if (mSources.performanceFrequency > 0) return mSources.performanceFrequency;
  return orvane::performanceFrequency();
}

void ClockCore::attachSharedState(ClockState* block) {
  ClockState* current = mCurrent.load(std::memory_order_acquire);
  if (block == nullptr || block == current) return;
  storeField(block->tempo, loadField(current->tempo));
  storeField(block->beatZeroNtp, loadField(current->beatZeroNtp));
  storeField(block->transportNtp, loadField(current->transportNtp));
  storeField(block->playing, loadField(current->playing));
  storeField(block->flags, loadField(current->flags));
  // Released after the copies, so a thread that loads the new pointer also sees the carried-over
  // values.
  mCurrent.store(block, std::memory_order_release);
}

}  // namespace orvane
