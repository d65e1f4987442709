// The watchdog's two judges of the audio thread, fed by its ticks with the
// process counter, the delivered sample position and the steady time in
// milliseconds.
//
// StallDetector: no counter change for stallMs is a stall; once the counter
// moves again, the next warmupMs are a warm-up in which the device is not
// yet judged healthy (the rate-skew check waits for it).
//
// RateSkewDetector: over windows of windowMs, compares the samples delivered
// with the nominal rate; counts windows in a row whose ratio lies further
// than the tolerance from 1. A gap between two observations longer than
// maxGapMs (the watchdog was held up), a change of nominal rate, a sample
// position that went backwards or a gap the engine re-anchored the clock
// over starts a new window instead of a ratio. Time the device spent in a
// pause or a stall is not slow delivery: the device lost that time, the
// clock follows it (re-anchored over a long one, riding over a short one),
// and counting it would take a few short pauses in a row (a JACK server held
// up 100 ms every second) for a device far off its rate. A window therefore
// closes only on an observation that saw samples delivered, never while the
// device is held up, and one in which the callbacks paused is not judged
// slow; it is still judged fast (pauses only lower its ratio), so that a
// device racing ahead is found however its thread is scheduled. Regular
// callbacks at another rate pause nowhere and are judged in every window.
#pragma once

#include <cstdint>

namespace orvane {

class StallDetector {
 public:
  enum State : int { kHealthy = 0, kWarmingUp = 1, kStalled = 2 };

  explicit StallDetector(int64_t stallMs) : mStallMs(stallMs), mWarmupMs(stallMs) {}

  void update(uint64_t count, int64_t nowMs);
  // kStalled also before the first update.
  [[nodiscard]] State check(int64_t nowMs) const;

 private:
  int64_t mStallMs;
  int64_t mWarmupMs;
  uint64_t mLastCount = 0;
  int64_t mLastChangeMs = 0;
  int64_t mWarmupStartMs = 0;
  bool mArmed = false;
};

class RateSkewDetector {
 public:
  RateSkewDetector(int64_t windowMs, int64_t maxGapMs, double tolerance, int32_t requiredCount)
      : mWindowMs(windowMs), mMaxGapMs(maxGapMs), mTolerance(tolerance), mRequiredCount(requiredCount) {}

  // samples: the delivered sample position; rateKHz: nominal samples per
  // millisecond (0 or less closes the window); gaps: the engine's count of
  // gaps it re-anchored the clock over, pauses: its count of pauses of the
  // callbacks, short ones included; both read after samples.
  void update(uint64_t samples, double rateKHz, int64_t nowMs, uint32_t gaps, uint32_t pauses);
  void reset();

  // Windows in a row out of tolerance, and whether that is enough to act.
  [[nodiscard]] int32_t consecutive() const { return mConsecutive; }
  [[nodiscard]] bool tripped() const { return mConsecutive >= mRequiredCount; }
  // Delivered / nominal of the last complete window (1 before any).
  [[nodiscard]] double lastRatio() const { return mLastRatio; }

 private:
  int64_t mWindowMs;
  int64_t mMaxGapMs;
  double mTolerance;
  int32_t mRequiredCount;
  bool mHaveBaseline = false;
  uint64_t mBaseSamples = 0;
  int64_t mBaseMs = 0;
  uint64_t mLastSamples = 0;
  int64_t mLastMs = 0;
  double mRateKHz = 0.0;
  uint32_t mGaps = 0;
  uint32_t mBasePauses = 0;  // the pause count at the window's start
  int32_t mConsecutive = 0;
  double mLastRatio = 1.0;
};

}  // namespace orvane
