// How a unit reads its inputs, for every family: the value of an input, its
// rate, and an input read once per sample whatever its rate.
//
// A wire that is not audio rate holds one float, not a block: a Signal holds
// such a value over the block instead of reading past it. Everything here is
// inline and runs inside calculation functions: no allocation, no locks.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {

// The value of input i (its first sample).
inline float In0(const Unit* unit, uint32_t i) { return unit->mInBuf[i][0]; }

// The first samples of a one-output unit's inputs as the call found them.
// The colouring may put the output on the block of an input whose last
// reader the unit is, so once the call has written its first output sample,
// In0 of that input reads the output instead. A unit that reads an input's
// first sample again after writing output (at a segment, a trigger, a reset
// in its constructor) takes this at the start of the call and reads through
// it: the shared input's first sample is the output's first sample as it was
// before the call wrote it.
struct FirstSamples {
  const float* out = nullptr;  // the output's block
  float held = 0.f;            // its first sample when the call began

  static FirstSamples Take(const Unit* unit) {
    FirstSamples f;
    if (unit->mNumOutputs == 0) return f;
    f.out = unit->mOutBuf[0];
    f.held = f.out[0];
    return f;
  }
  float operator()(const Unit* unit, uint32_t i) const {
    const float* in = unit->mInBuf[i];
    return in == out ? held : in[0];
  }
};

inline bool IsAudioInput(const Unit* unit, uint32_t i) { return unit->mInput[i]->mCalcRate == kCalcRate_Audio; }
inline bool IsScalarInput(const Unit* unit, uint32_t i) { return unit->mInput[i]->mCalcRate == kCalcRate_Scalar; }

// An input read once per sample: an audio wire gives sample j, any other
// wire its one value.
struct Signal {
  const float* data;
  uint32_t mask;  // all ones for a block, 0 for a held value

  float operator[](int32_t j) const { return data[static_cast<uint32_t>(j) & mask]; }
  bool isBlock() const { return mask != 0; }
};

inline Signal InputSignal(const Unit* unit, uint32_t i) {
  return Signal{unit->mInBuf[i], IsAudioInput(unit, i) ? ~0u : 0u};
}

}  // namespace orvane
