// "SPLimiter" (mono) and "SPLimiter2" (stereo): brick-wall peak limiters
// with look-ahead. The signal is delayed by n samples while the gain is
// computed from the undelayed peak: the smallest required gain of the last
// n + 1 samples (a monotonic queue), an instant attack, a release that slows
// eightfold as the reduction grows, then three running means of m samples,
// whose window fits inside the look-ahead. So a sample leaves the delay
// multiplied by a gain no larger than the one it required.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::splimiter {

inline constexpr int32_t kMinLookahead = 4;
inline constexpr int32_t kMaxLookahead = 65536;

struct LimiterState {
  float* mDelay[2];    // one per channel, n samples each (the mono unit has only the first)
  float* mGainRing;    // c required gains of the sliding-minimum queue
  int32_t* mTimeRing;  // c sample times matching them
  float* mMeanRing[3];
  double mSum[3];
  int32_t mMeanIndex[3];
  int32_t m;  // mean length, max(1, c / 3)
  double mSampleRate;
  int32_t n;  // look-ahead in samples
  int32_t mChannels;
  int32_t c;  // queue capacity, n + 3
  int32_t mDelayIndex;
  int32_t mHead, mTail, mCount;
  uint32_t t;  // sample counter (wraps)
  float g;     // release-smoothed gain
  float mOutputGain;
  float e;  // envelope of the gain reduction
  // This block's coefficients.
  float mThreshold, mRelease, mReleaseSlow, mEnvCoeff;
};

struct SPLimiterUnit : Unit {
  LimiterState mState;
  void* mBlock;  // every ring, in one real-time block; none after a failure
};

// Inputs: signal, threshold, look-ahead (s, construction only), release (s).
void SPLimiter_Ctor(Unit* unit);
// Inputs: left, right, threshold, look-ahead, release. Outputs: left, right,
// and the gain when there is a third.
void SPLimiter2_Ctor(Unit* unit);
void SPLimiter_Dtor(Unit* unit);

// The look-ahead in samples for a time and rate: floor(s × rate + 0.5) within
// 4 .. 65536; 4 when either is not above 0 (NaN included).
int32_t SPLimiter_LookaheadSamples(float seconds, double sampleRate);

// The state's coefficients from a threshold and a release time.
void SPLimiter_Coefficients(LimiterState* s, float threshold, float release);
// One sample's gain for its peak value (>= 0).
float SPLimiter_GainStep(LimiterState* s, float peak);
// The state that the first block starts from.
void SPLimiter_Reset(LimiterState* s);

}  // namespace orvane::splimiter
