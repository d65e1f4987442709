// "Hilbert" (two outputs 90 degrees apart, from two chains of six first-order
// all-pass sections), "FreqShift" (the same chains and a table oscillator:
// every frequency of the input moved by a fixed amount) and "MoogFF" (a
// four-stage ladder low-pass with resonance feedback, bilinear transform).
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::filter {

inline constexpr int kAllpassSections = 6;

// The all-pass pole values of the two chains.
inline constexpr float kAllpassPoles[2 * kAllpassSections] = {
    0.3609f, 2.7412f, 11.1573f, 44.7581f, 179.6242f, 798.4578f,    // first chain
    1.2524f, 5.5671f, 22.3423f, 89.6271f, 364.7914f, 2770.1114f};  // second chain

// Hilbert computes in single precision from double-precision state.
struct HilbertState : Unit {
  double mCoef[2 * kAllpassSections];
  double mMem[2 * kAllpassSections];
};

// FreqShift computes in double precision from single-precision state.
struct FreqShiftState : Unit {
  float mCoef[2 * kAllpassSections];
  float mMem[2 * kAllpassSections];
  int32_t mPhase;  // the oscillator's 32-bit phase, one period per 2^29 (wraps)
  int32_t mMask;   // byte mask of the sine table's pairs
  double mFreqToPhase;
  double mRadToPhase;
  double mPhaseIn;  // the phase input last acted on
};

struct MoogFFState : Unit {
  float mCutoff;  // the cut-off b0 and a1 were made from
  float mK;
  double mB0;
  double mA1;
  double mS[4];
};

void Hilbert_Ctor(Unit* unit);
void FreqShift_Ctor(Unit* unit);
void MoogFF_Ctor(Unit* unit);

}  // namespace orvane::filter
