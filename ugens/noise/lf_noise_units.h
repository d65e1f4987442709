// Low-frequency noise: random values at a rate set by the frequency input
// (input 0, read once per block), held ("LFClipNoise": ±1, "LFNoise0":
// [-1, 1)), joined by straight lines ("LFNoise1") or by parabolas through
// the midpoints between them ("LFNoise2"). A frequency change takes effect at
// the next segment.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::noise {

// LFClipNoise, LFNoise0.
struct LFNoise0State : Unit {
  float mLevel;
  int32_t mCounter;  // output samples left in the segment
};

struct LFNoise1State : Unit {
  float mLevel;
  float mSlope;
  int32_t mCounter;
};

struct LFNoise2State : Unit {
  float mLevel;
  float mSlope;
  float mCurve;  // change of slope per sample
  float mNextValue;
  float mNextMidpoint;  // where the segment ends
  int32_t mCounter;
};

void LFClipNoise_Ctor(Unit* unit);
void LFNoise0_Ctor(Unit* unit);
void LFNoise1_Ctor(Unit* unit);
void LFNoise2_Ctor(Unit* unit);

}  // namespace orvane::noise
