// The part of the clock that its members read back: the time sources and the
// current ClockState. The Link session's callbacks run on Link's thread until
// Link is destroyed, so they hold this rather than the SuperClock facade.
#pragma once

#include <atomic>
#include <cstdint>

#include "clock/clock_state.h"
#include "clock/time_bases.h"

namespace orvane {

class ClockCore {
 public:
  explicit ClockCore(const ClockTimeSources& sources);

  ClockCore(const ClockCore&) = delete;
  ClockCore& operator=(const ClockCore&) = delete;

  const ClockTimeSources& sources() const { return mSources; }
  int64_t systemTime100ns() const;
  int64_t performanceCounter() const;
  int64_t performanceFrequency() const;

  // NTP seconds, unrounded, and NTP microseconds, rounded.
  double wallClockNow() const { return ntpSecondsFromSystemTime(systemTime100ns()); }
  int64_t wallClockNtpMicros() const { return ntpMicrosFromSystemTime(systemTime100ns()); }

  // Never null: the private copy until a block is attached.
  ClockState* sharedState() const { return mCurrent.load(std::memory_order_acquire); }
  void attachSharedState(ClockState* block);

 private:
  ClockTimeSources mSources;
  ClockState mPrivate = kInitialClockState;
  std::atomic<ClockState*> mCurrent;
};

}  // namespace orvane
