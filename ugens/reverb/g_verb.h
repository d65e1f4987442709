// "GVerb": a stereo room reverb. The input passes a one-pole bandwidth
// damper and a diffuser into a tap line (early reflections) and a
// four-line feedback delay network with damped lines and a Householder-like
// mixing matrix; each side diffuses the network's sum through three
// allpass diffusers of its own.
//
// Sizes are bounded so that no parameter can make the unit read outside its
// memory: the room is clamped to [1, maximum room − 1] at construction as at
// every change; line, tap and diffuser lengths are kept within 1 and their
// ring's capacity; the line capacity is computed in 64 bits and a capacity
// beyond kGVerbMaxLineSamples fails like an allocation.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::reverb {

inline constexpr int32_t kGVerbTapLineSamples = 44000;
inline constexpr int64_t kGVerbMaxLineSamples = int64_t{1} << 26;

// A ring of samples; lines are read `length` samples back from the index.
struct GVerbDelayLine {
  int32_t mCapacity;
  int32_t mIndex;
  float* mSamples;
};

struct GVerbDamper {
  float mCoef;
  float mState;
};

struct GVerbDiffuser {
  int32_t mLength;
  float mCoef;
  int32_t mIndex;
  float* mSamples;
};

// A value that moves linearly within one block to its target, never past it.
struct GVerbRamp {
  float mValue;
  float mSlope;
  float mTarget;
};

struct GVerbState : Unit {
  // The parameters as last applied (the room after its clamp).
  float mRoomSize, mRevTime, mDamping, mSpread, mBandwidth, mDry, mEarly, mTail;
  float mMaxRoomSize;
  float mMaxDelay;
  float mLargestDelay;  // L
  GVerbDamper mInputDamper;
  GVerbDelayLine mLines[4];
  GVerbRamp mLineGain[4];
  int32_t mLineLength[4];
  GVerbDamper mLineDamper[4];
  double mAlpha;
  GVerbDiffuser mInputDiffuser;
  GVerbDiffuser mLeftDiffusers[3];
  GVerbDiffuser mRightDiffusers[3];
  GVerbDelayLine mTapLine;
  int32_t mTaps[4];
  GVerbRamp mTapGain[4];
  GVerbRamp mDryLevel, mEarlyLevel, mTailLevel;
};

// Inputs: signal, room size (m), reverb time (s), damping, input bandwidth,
// spread, dry, early and tail levels, maximum room size (m). Two outputs.
void GVerb_Ctor(Unit* unit);
// Frees whatever the constructor allocated.
void GVerb_Dtor(Unit* unit);

// The odd-divisor prime test; numbers below 2 are not prime.
bool GVerb_IsPrime(int32_t n);
// The largest prime <= n (2 for n below 3): the first line's length.
int32_t GVerb_PrimeAtMost(int32_t n);

}  // namespace orvane::reverb
