// The band-limited oscillators of the oscillator family: "Blip" (an impulse
// train of N harmonics), "Saw" and "Pulse" (the train integrated with a leak,
// once, or as the difference of two trains a width apart).
//
// All three evaluate the Dirichlet kernel B = sin(Q theta) / sin theta =
// 1 + 2 (cos 2 theta + ... + cos 2N theta), Q = 2N + 1, on the interface's
// sine and cosecant tables. One fundamental cycle is 2^28 phase units, half
// of the 8192-entry tables, so the table angle is theta. N stays below half
// the sample rate over the frequency: no harmonic passes the Nyquist
// frequency. A change of N fades from the old kernel to the new one over one
// block.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::oscillators {

struct Blip : Unit {
  int32_t mPhase;
  int32_t mNumHarm;  // harmonic-count input last seen, truncated
  int32_t mN;
  float mFreq;
  float mScale;  // 0.5 / N
  double mFreqFactor;
};

struct Saw : Unit {
  int32_t mPhase;
  int32_t mN;
  float mFreq;
  float mScale;
  float mY1;  // integrator
  double mFreqFactor;
};

struct Pulse : Unit {
  int32_t mPhase;
  int32_t mPhaseOff;  // width in phase units
  int32_t mN;
  float mFreq;
  float mScale;
  float mY1;
  double mFreqFactor;
};

void Blip_Ctor(Unit* unit);
void Saw_Ctor(Unit* unit);
void Pulse_Ctor(Unit* unit);

}  // namespace orvane::oscillators
