// Granular delays. "GrainTap" reads grains out of a buffer whose size is a
// power of two, at random delays and pitch ratios, relative to a write phase
// that runs on by one block per block (it never writes the buffer);
// "PitchShift" shifts the pitch of its input with four overlapping grains
// read from its own delay memory; "TGrains" starts a grain from a mono
// buffer at every trigger and pans it over its outputs.
//
// GrainTap and PitchShift draw from the synth's random generator. Grain
// records live inside the unit state: starting a grain allocates nothing.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {
struct SoundBuffer;
}

namespace orvane::delay {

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

}  // namespace orvane::delay
