// "TGrains" starts a grain from a mono buffer at every trigger and pans it
// over its outputs. Grain records live inside the unit state: starting a
// grain allocates nothing.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::grain {

// TGrains inputs: 0 trigger, 1 buffer number, 2 rate, 3 centre position (s),
// 4 duration (s), 5 pan, 6 amplitude, 7 interpolation (below 2 none, 2 or 3
// linear, 4 or more cubic). Outputs: the channels panned over, 16 at most;
// outputs past the 16th stay silent.
struct TGrainsGrain {
  double phase;  // frames
  double rate;   // frames per sample
  double envelopeCoefficient;
  double e1;
  double e2;
  float gain1;
  float gain2;
  int32_t samplesLeft;
  int32_t bufferNumber;
  int32_t firstChannel;
  int32_t interpolation;
};

inline constexpr int32_t kTGrainsRecords = 64;
inline constexpr int32_t kTGrainsMaxChannels = 16;

struct TGrainsState : Unit {
  float previousTrigger;
  int32_t numActive;
  TGrainsGrain grains[kTGrainsRecords];
};

void TGrains_Ctor(Unit* unit);

}  // namespace orvane::grain
