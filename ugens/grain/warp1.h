// "Warp1": a sound buffer played through a stream of overlapping grains per
// output channel. Each grain starts reading where the pointer points and
// reads at the frequency scale; each channel schedules its next grain from
// the grain size and the overlap count, the size varied at random by the
// window ratio. Output c reads channel c of the buffer.
//
// Inputs: 0 buffer number (negative counts as 0), 1 pointer (0..1 of the
// buffer), 2 frequency scale, 3 window size (s), 4 envelope (a world buffer
// number; negative for the built-in window), 5 overlaps, 6 window random
// ratio, 7 interpolation (1 or less none, 2 or 3 linear, 4 or more cubic).
// Inputs 1 to 7 are read where a grain starts.
//
// At most 16 outputs (the grains of 16 channels live in the unit record; a
// unit with more is refused and silent) and 63 grains per channel at once.
// A buffer without data, or with fewer channels than the unit has outputs,
// makes the block silent and the unit done.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "ugens/grain/grain_shared.h"

namespace orvane::grain {

inline constexpr int32_t kWarp1Channels = 16;
inline constexpr int32_t kWarp1Grains = 64;  // records per channel; 63 sound at most

struct Warp1Grain {
  double position;  // frames
  double rate;      // frames per sample
  GrainEnvelope envelope;
  int32_t counter;  // samples left
  int32_t interpolation;
  float envelopeChoice;  // the envelope input truncated to a whole number
};

struct Warp1State : Unit {
  float bufferNumber;  // the number last looked up
  SoundBuffer* buffer;
  int32_t numActive[kWarp1Channels];
  int32_t countdown[kWarp1Channels];  // samples to the channel's next grain, at least 1
  Warp1Grain grains[kWarp1Channels][kWarp1Grains];
};

void Warp1_Ctor(Unit* unit);

}  // namespace orvane::grain
