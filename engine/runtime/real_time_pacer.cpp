/*
 * Advances one running deadline by each block's duration, so a late block shortens the next wait
 * instead of adding drift.
 */
#include "engine/runtime/real_time_pacer.h"

#include "platform/performance_counter.h"
#include "platform/waitable_timer.h"

namespace orvane {

void RealTimePacer::restart() {
  mDeadline = static_cast<double>(performanceCounter());
  mStarted = true;
}

bool RealTimePacer::waitAfter(int32_t frames, double rate, const std::atomic<bool>* cancel) {
  if (!mStarted) restart();
  if (frames < 1 || !(rate >= 1.0)) return true;
  const double period = static_cast<double>(frames) * static_cast<double>(performanceFrequency()) / rate;
  const auto now = static_cast<double>(performanceCounter());
  // With 480 frames at 48000 a period is 10 ms: lateness up to 80 ms is caught up, more is
  // forgiven.
  if (now - (mDeadline + period) > kMaxBehindPeriods * period)
    mDeadline = now;
  else
    mDeadline += period;
  if (mDeadline <= now) return true;
  return waitUntilCounter(static_cast<int64_t>(mDeadline), cancel);
}

}  // namespace orvane
