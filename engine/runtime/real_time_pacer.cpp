#include "engine/runtime/real_time_pacer.h"

#include "platform/performance_counter.h"
#include "platform/waitable_timer.h"

namespace orvane {

void RealTimePacer::restart() {
  mDeadline = static_cast<double>(performanceCounter());
  mStarted = true;
  mFramesSinceProbe = 0.0;
  mProbeSkipped = 0.0;
  (void)takeHolding();
}

void RealTimePacer::arrived() {
  if (mProbeSkipped <= 0.0) return;
  // A renderer that keeps its own time comes back at its next period, which
  // is never before the end of the frames it delivered; a racing one comes
  // back at once. Half the skipped wait leaves room for a late wake-up.
  const auto now = static_cast<double>(performanceCounter());
  if (now < mProbeEnd - mProbeSkipped / 2.0) mEarly.fetch_add(1, std::memory_order_relaxed);
  mProbes.fetch_add(1, std::memory_order_relaxed);
  mProbeSkipped = 0.0;
}

RealTimePacer::Holding RealTimePacer::takeHolding() {
  Holding h;
  h.paced = mPaced.exchange(0, std::memory_order_relaxed);
  h.heldBack = mHeldBack.exchange(0, std::memory_order_relaxed);
  h.probes = mProbes.exchange(0, std::memory_order_relaxed);
  h.early = mEarly.exchange(0, std::memory_order_relaxed);
  return h;
}

bool RealTimePacer::waitAfter(int32_t frames, double rate, const std::atomic<bool>* cancel) {
  if (!mStarted) restart();
  if (frames < 1 || !(rate >= 1.0)) return true;
  const double period = static_cast<double>(frames) * static_cast<double>(performanceFrequency()) / rate;
  const auto now = static_cast<double>(performanceCounter());
  if (now - (mDeadline + period) > kMaxBehindPeriods * period)
    mDeadline = now;
  else
    mDeadline += period;
  if (mProbing) mPaced.fetch_add(1, std::memory_order_relaxed);
  if (mDeadline <= now) return true;
  if (mProbing) {
    mHeldBack.fetch_add(1, std::memory_order_relaxed);
    mFramesSinceProbe += frames;
    if (mProbeSkipped <= 0.0 && mFramesSinceProbe >= rate / kProbesPerSecond) {
      // This wait is skipped, the schedule kept: the next frames wait for
      // these too, so a racing renderer is a buffer ahead for one callback
      // only, and the clock never drifts for the probes.
      mFramesSinceProbe = 0.0;
      mProbeEnd = mDeadline;
      mProbeSkipped = mDeadline - now;
      return true;
    }
  }
  return waitUntilCounter(static_cast<int64_t>(mDeadline), cancel);
}

}  // namespace orvane
