// The sine and wavetable oscillators of the oscillator family: "SinOsc" and
// "SinOscFB" on the server's sine wavetable, "Osc", "OscN" and "COsc" on
// tables held in sound buffers, "Formant" on the plain sine table, and the
// recursive sine generators "FSinOsc" and "PSinGrain".
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "server/world.h"

namespace orvane::oscillators {

struct SinOsc : Unit {
  double mFreqFactor;
  double mRadianFactor;
  int32_t mMask;
  int32_t mPhase;
  float mPhaseIn;
};

struct SinOscFB : Unit {
  double mFreqFactor;
  double mRadianFactor;
  int32_t mMask;
  int32_t mPhase;
  float mPrevOut;
  float mFeedback;  // phase units per unit of output
};

// Osc and OscN.
struct Osc : Unit {
  SoundBuffer* mBuf;
  float mBufNum;
  double mFreqFactor;
  double mRadianFactor;
  int32_t mTableSize;  // samples, -1 until a table is seen
  int32_t mMask;
  int32_t mPhase;
  float mPhaseIn;
  // OscN: the phase bits below a point. 16, or 15 for a plain table of
  // 131072 points, whose cycle would not fit the 32-bit accumulator with 16.
  int32_t mPointShift;
};

struct COsc : Unit {
  SoundBuffer* mBuf;
  float mBufNum;
  double mFreqFactor;
  int32_t mTableSize;
  int32_t mMask;
  int32_t mPhase1;
  int32_t mPhase2;
};

struct Formant : Unit {
  int32_t mPhase1;  // fundamental
  int32_t mPhase2;  // formant
  int32_t mPhase3;  // window
  double mFreqFactor;
};

struct FSinOsc : Unit {
  double mB1;
  double mY1;
  double mY2;
  double mFreq;
};

// The grain's state is computed in single precision; the fields are wider
// than the values they hold.
struct PSinGrain : Unit {
  double mB1;
  double mY1;
  double mY2;
  double mLevel;
  double mSlope;
  double mCurve;
  int32_t mCounter;  // samples left
};

void SinOsc_Ctor(Unit* unit);
void SinOscFB_Ctor(Unit* unit);
void Osc_Ctor(Unit* unit);
void OscN_Ctor(Unit* unit);
void COsc_Ctor(Unit* unit);
void Formant_Ctor(Unit* unit);
void FSinOsc_Ctor(Unit* unit);
void PSinGrain_Ctor(Unit* unit);

}  // namespace orvane::oscillators
