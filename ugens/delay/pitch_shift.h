// "PitchShift" shifts the pitch of its input with four overlapping grains
// read from its own delay memory. It draws from the synth's random
// generator; grain records live inside the unit state: starting a grain
// allocates nothing.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::delay {

// PitchShift inputs: 0 signal, 1 window size (s), 2 pitch ratio, 3 pitch
// dispersion, 4 time dispersion (s). `memory` comes first after the Unit
// header, where DelayLine_Dtor releases it.
struct PitchShiftGrain {
  float position;
  float step;
  float level;
  float slope;
};

struct PitchShiftState : Unit {
  float* memory;  // `length` floats from the real-time pool
  PitchShiftGrain grains[4];
  float slope;  // 2 / frame size
  uint32_t writePhase;
  uint32_t length;  // a power of two
  uint32_t mask;
  int32_t counter;  // samples until the next grain starts
  int32_t stage;    // the grain started last
  uint32_t samplesOutput;
  int32_t frameSize;  // a multiple of 4
};

void PitchShift_Ctor(Unit* unit);

}  // namespace orvane::delay
