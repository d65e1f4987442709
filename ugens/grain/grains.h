// "GrainIn", "GrainSin", "GrainFM" and "GrainBuf": each rising edge of the
// trigger (input 0) starts a grain that sounds, enveloped and panned, beside
// the grains still sounding, until its duration has run out. A grain sounds
// the unit's audio input (GrainIn), a sine (GrainSin), a frequency-modulated
// sine (GrainFM) or a mono sound buffer (GrainBuf).
//
// Inputs:
//   GrainIn   trigger, duration, signal, pan, envelope, maximum grains
//   GrainSin  trigger, duration, frequency, pan, envelope, maximum grains
//   GrainFM   trigger, duration, carrier, modulator, index, pan, envelope,
//             maximum grains
//   GrainBuf  trigger, duration, buffer, rate, start (0..1), interpolation,
//             pan, envelope, maximum grains
// The envelope is a world buffer number, or negative (or not a number) for
// the built-in sin^2 window. The maximum is read once at construction: the
// pool holds that many records, of which at most maximum - 1 sound at once;
// a maximum of 1 or less starts no grain. Parameters are read once, where a
// grain starts.
//
// The grain records of a unit live in one block of the real-time pool,
// allocated by the constructor. The sounding grains are the first records;
// an ended grain is replaced by the last one.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "ugens/grain/grain_shared.h"

namespace orvane::grain {

// What every grain holds.
struct GrainCore {
  GrainEnvelope envelope;
  int32_t counter;  // samples left
  int32_t firstChannel;
  int32_t secondChannel;
  float gain1;
  float gain2;
  float envelopeChoice;  // the envelope input as read: >= 0 a world buffer
};

struct GrainInGrain : GrainCore {};

struct GrainSinGrain : GrainCore {
  uint32_t phase;
  int32_t increment;  // phase units per sample
};

struct GrainFMGrain : GrainCore {
  uint32_t carrierPhase;
  uint32_t modulatorPhase;
  int32_t modulatorIncrement;
  float deviation;  // Hz: index x modulator frequency
  float carrierFrequency;
};

struct GrainBufGrain : GrainCore {
  double position;  // frames
  double rate;      // frames per sample
  int32_t bufferNumber;
  int32_t interpolation;
};

template <class Grain>
struct GrainState : Unit {
  int32_t numActive;
  int32_t maxGrains;  // records in `grains`; 0 when none were allocated
  float previousTrigger;
  double incrementFactor;  // sine phase units per sample for 1 Hz: 2^29 / sample rate
  Grain* grains;
};

using GrainInState = GrainState<GrainInGrain>;
using GrainSinState = GrainState<GrainSinGrain>;
using GrainFMState = GrainState<GrainFMGrain>;
using GrainBufState = GrainState<GrainBufGrain>;

void GrainIn_Ctor(Unit* unit);
void GrainSin_Ctor(Unit* unit);
void GrainFM_Ctor(Unit* unit);
void GrainBuf_Ctor(Unit* unit);

// The pool goes back to the real-time pool.
void GrainIn_Dtor(Unit* unit);
void GrainSin_Dtor(Unit* unit);
void GrainFM_Dtor(Unit* unit);
void GrainBuf_Dtor(Unit* unit);

}  // namespace orvane::grain
