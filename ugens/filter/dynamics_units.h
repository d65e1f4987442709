// Units that measure a signal's level and act on it, in single precision:
// the compressor/expander "Compander" (its gain follows a separate control
// signal), the look-ahead peak limiter "Limiter" and normaliser
// "Normalizer", the peak follower "Amplitude", "DetectSilence" (ends its
// synth through a done action after a stretch of silence) and the running
// median "Median".
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::filter {

struct CompanderState : Unit {
  float mFollower;
  float mGain;
  float mClampTime;
  float mClampCoef;
  float mRelaxTime;
  float mRelaxCoef;
};

// Limiter and Normalizer: the input delayed by two look-ahead buffers of L
// samples, its gain ramped per buffer towards the level over the peaks.
struct LimiterState : Unit {
  float* mTable;  // 3 L floats (Limiter: rounded up to a power of two), or none
  float* mWrite;  // being filled
  float* mRead;   // being played
  float* mMiddle;
  int32_t mRotations;  // buffers filled, counted up to 2 (from then on the output plays)
  int32_t mPosition;
  int32_t mLength;  // L
  float mSlope;     // gain change per sample
  float mGain;
  float mBlockMax;  // peak of the buffer being filled
  float mPrevMax;   // peak of the buffer filled before
  float mInvLength;
};

struct AmplitudeState : Unit {
  float mFollower;
  float mAttackCoef;
  float mReleaseCoef;
  float mAttackTime;
  float mReleaseTime;
};

struct DetectSilenceState : Unit {
  float mThreshold;
  int32_t mCounter;  // silent samples in a row; -1 until a sound was heard
  int32_t mRequired;
};

inline constexpr int32_t kMedianMaxWindow = 32;

struct MedianState : Unit {
  float mValues[kMedianMaxWindow];  // ascending
  int32_t mAges[kMedianMaxWindow];
  int32_t mWindow;
};

void Compander_Ctor(Unit* unit);
void Limiter_Ctor(Unit* unit);
void Normalizer_Ctor(Unit* unit);
// Limiter's and Normalizer's: returns the look-ahead memory (none after a
// failed allocation).
void Limiter_Dtor(Unit* unit);
void Amplitude_Ctor(Unit* unit);
void DetectSilence_Ctor(Unit* unit);
void Median_Ctor(Unit* unit);

// The look-ahead in samples: ceil(seconds × rate), 1 when that is not
// positive (0, negative or NaN seconds), -1 when it cannot be a buffer
// length (infinite, or 2^31 samples and more).
int64_t Limiter_Length(float seconds, double sampleRate);

}  // namespace orvane::filter
