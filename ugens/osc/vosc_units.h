// The crossfading wavetable oscillators of the oscillator family: "VOsc" and
// "VOsc3" read the wavetables of a run of consecutively numbered buffers and
// blend the two on either side of a fractional buffer position; sweeping the
// position morphs the waveform. VOsc has one phase with frequency and phase
// inputs, VOsc3 sums three phases at three frequencies.
//
// A position x names the pair of buffers (b, b + 1), b its integer part, at
// the blend level x - b. A position that moves within a block is cut into
// segments at every integer it crosses, each rendered on its own pair. The
// table size is the one found at construction; a pair whose buffers differ
// from it renders a silent block.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::oscillators {

struct VOsc : Unit {
  double mFreqFactor;
  double mRadianFactor;
  int32_t mTableSize;  // samples, fixed at construction
  int32_t mMask;
  int32_t mPhase;
  float mPhaseIn;
  float mLastPos;
};

struct VOsc3 : Unit {
  double mFreqFactor;
  int32_t mTableSize;
  int32_t mMask;
  int32_t mPhase1;
  int32_t mPhase2;
  int32_t mPhase3;
  float mLastPos;
};

void VOsc_Ctor(Unit* unit);
void VOsc3_Ctor(Unit* unit);

}  // namespace orvane::oscillators
