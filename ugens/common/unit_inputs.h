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
