// "GrainTap" reads grains out of a buffer whose size is a power of two, at
// random delays and pitch ratios, relative to a write phase that runs on by
// one block per block (it never writes the buffer). It draws from the
// synth's random generator; grain records live inside the unit state:
// starting a grain allocates nothing.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {
struct SoundBuffer;
}

namespace orvane::grain {

// GrainTap inputs: 0 buffer number, 1 grain duration (s), 2 pitch ratio,
// 3 pitch dispersion, 4 time dispersion (s), 5 overlap.
struct GrainTapGrain {
  float position;  // samples behind the write phase
  float step;      // added per sample
  float level;
  float slope;
  float curve;  // a parabola: rises from 0 to 1 and back over the grain
  int32_t samplesLeft;
  GrainTapGrain* next;
};

inline constexpr int32_t kGrainTapGrains = 32;

struct GrainTapState : Unit {
  float bufferNumber;
  SoundBuffer* buffer;
  float maxDelay;        // samples
  int32_t bufferLength;  // samples, as found at construction
  uint32_t writePhase;
  int32_t untilNextGrain;  // samples
  GrainTapGrain grains[kGrainTapGrains];
  GrainTapGrain* active;
  GrainTapGrain* free;
};

void GrainTap_Ctor(Unit* unit);

}  // namespace orvane::grain
