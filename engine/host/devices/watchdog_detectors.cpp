/*
 * Turns the watchdog's periodic observations into verdicts on stalls and on delivery rate. Each
 * update() compares the new observation with the state kept from earlier ones, and the caller
 * reads the verdict afterwards. Neither class reads a clock or takes a lock, so calls must come
 * from one thread at a time, with times that do not run backwards.
 */
#include "engine/host/devices/watchdog_detectors.h"

namespace orvane {

void StallDetector::update(uint64_t count, int64_t nowMs) {
  if (!mArmed) {
    // The first look finds the device already running: no warm-up.
    mLastChangeMs = nowMs;
    // Backdating by the whole warm-up makes a check() at this same time healthy.
    mWarmupStartMs = nowMs - mWarmupMs;
    mArmed = true;
    mLastCount = count;
    return;
  }
  if (count == mLastCount) return;
  // Must precede the next line, which overwrites the time this test measures from.
  if (nowMs - mLastChangeMs >= mStallMs) mWarmupStartMs = nowMs;  // resumed after a stall
  mLastChangeMs = nowMs;
  mLastCount = count;
}

StallDetector::State StallDetector::check(int64_t nowMs) const {
  if (!mArmed || nowMs - mLastChangeMs >= mStallMs) return kStalled;
  if (nowMs - mWarmupStartMs < mWarmupMs) return kWarmingUp;
  return kHealthy;
}

void RateSkewDetector::update(uint64_t samples, double rateKHz, int64_t nowMs, uint32_t gaps, uint32_t pauses) {
  // Written as a negation so that NaN is caught too.
  if (!(rateKHz > 0.0)) {
    reset();
    return;
  }
  if (mHaveBaseline && nowMs - mLastMs <= mMaxGapMs && samples >= mLastSamples && rateKHz == mRateKHz &&
      gaps == mGaps) {
    const bool delivered = samples != mLastSamples;
    mLastSamples = samples;
    mLastMs = nowMs;
    if (!delivered || nowMs - mBaseMs < mWindowMs) return;
    // At 48 samples per ms, 504000 samples in 10000 ms give 504000 / 480000 = 1.05.
    const double ratio =
        static_cast<double>(samples - mBaseSamples) / (static_cast<double>(nowMs - mBaseMs) * mRateKHz);
    mLastRatio = ratio;
    const bool paused = pauses != mBasePauses;
    const bool judged = ratio > 1.0 + mTolerance || (ratio < 1.0 - mTolerance && !paused);
    mConsecutive = judged ? mConsecutive + 1 : 0;
    mBaseSamples = samples;
    mBaseMs = nowMs;
    mBasePauses = pauses;
    return;
  }
  mHaveBaseline = true;
  mBaseSamples = mLastSamples = samples;
  mBaseMs = mLastMs = nowMs;
  mRateKHz = rateKHz;
  mGaps = gaps;
  mBasePauses = pauses;
  mConsecutive = 0;
}

// The last ratio survives, so lastRatio() still reports the window before the reset.
void RateSkewDetector::reset() {
  mHaveBaseline = false;
  mConsecutive = 0;
}

}  // namespace orvane
