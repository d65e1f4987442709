// What every unit of the trigger family shares (internal to ugens/trigger/):
// the rising-trigger test, the reading of an
// input sample by sample, sample counts made from seconds, and the
// constructor step that computes the first output sample without keeping
// the state it leaves.
//
// Inputs read sample by sample: a unit at audio rate reads such an input as a
// block of the call's length. A wire that is not audio rate holds one value
// only, so it is read as that value at every sample (Signal below) instead
// of past its end. The forms the units offer for inputs read once per call
// are then the per-sample forms with a constant input; where the results
// differ (a reset tested at the end of the call, a scalar reset that never
// fires), the units choose their form by the input's rate.
//
// The units are registered so that an output may take the block of one of
// the unit's inputs: every calculation reads sample i of its inputs before it
// writes sample i, and reads no input sample after writing it.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/float_to_int.h"
#include "server/graph.h"
#include "server/graph_def.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_inputs.h"

namespace orvane {
struct PluginInterface;
}

namespace orvane::trigger {

// A rising trigger: above 0 after a value at or below 0.
inline bool Rising(float x, float previous) { return x > 0.f && previous <= 0.f; }

inline bool AudioUnit(const Unit* unit) { return unit->mCalcRate == kCalcRate_Audio; }

// Walks samples 0 .. count-1 of a trigger input: body(i, x, rising) for
// each, with the previous trigger carried from `previous`; returns the last
// trigger value (the next call's previous).
template <class Body>
inline float WalkTrigger(const Signal& trig, float previous, int32_t count, Body&& body) {
  for (int32_t i = 0; i < count; ++i) {
    const float x = trig[i];
    body(i, x, Rising(x, previous));
    previous = x;
  }
  return previous;
}

// The samples at which a trigger is tested: every sample of an audio-rate
// trigger, the first only of a trigger of one value.
inline int32_t TriggerTests(const Signal& trig, int32_t n) { return trig.mask ? n : 1; }

// The samples a trigger holds its output for, from a computed length `x`:
// truncated; NaN and values at or below 0 give 0, values beyond the 64-bit
// range its top.
inline int64_t HoldSamples(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 9.2e18) return INT64_MAX;
  return truncToInt64(x);
}

// Runs the unit's calculation function for one sample (its output sample 0)
// and puts the unit's own state back as it was.
template <class State>
void FirstSample(State* unit) {
  static_assert(std::is_trivially_copyable_v<State> && std::is_base_of_v<Unit, State>);
  constexpr size_t kOwn = sizeof(State) - sizeof(Unit);
  unsigned char saved[kOwn > 0 ? kOwn : 1];
  unsigned char* own = reinterpret_cast<unsigned char*>(unit) + sizeof(Unit);
  if constexpr (kOwn > 0) std::memcpy(saved, own, kOwn);
  unit->mCalcFunc(unit, 1);
  if constexpr (kOwn > 0) std::memcpy(own, saved, kOwn);
}

// The unit's own state cleared and its calculation function set.
template <class State>
State* StartUnit(Unit* u, UnitCalcFunc calc) {
  auto* unit = static_cast<State*>(u);
  std::memset(reinterpret_cast<unsigned char*>(unit) + sizeof(Unit), 0, sizeof(State) - sizeof(Unit));
  unit->mCalcFunc = calc;
  return unit;
}

// Writes `value` to samples 0 .. n-1 of `out` (the vector fill for blocks of
// a multiple of 16).
inline void FillBlock(float* out, float value, int32_t n) {
  if (n > 0 && n % 16 == 0) {
    Vec_Fill(out, Vec4_Splat(value), static_cast<uint32_t>(n));
  } else {
    for (int32_t i = 0; i < n; ++i) out[i] = value;
  }
}

// Units with a trigger (input 0) and a reset (input 1), per sample: a rising
// reset sets the level to onReset() (when the reset is used at all), else a
// rising trigger to onTrigger(level); the level is the output.
template <class State, class OnReset, class OnTrigger>
void TriggerResetWalk(State* unit, int32_t n, bool useReset, OnReset&& onReset, OnTrigger&& onTrigger) {
  float* out = unit->mOutBuf[0];
  const Signal trig = InputSignal(unit, 0);
  const Signal reset = InputSignal(unit, 1);
  float prev = unit->mPrevTrig, prevReset = unit->mPrevReset, level = unit->mLevel;
  for (int32_t i = 0; i < n; ++i) {
    const float x = trig[i];
    const float r = reset[i];
    if (useReset && Rising(r, prevReset))
      level = onReset();
    else if (Rising(x, prev))
      level = onTrigger(level);
    out[i] = level;
    prev = x;
    prevReset = r;
  }
  unit->mPrevTrig = prev;
  unit->mPrevReset = prevReset;
  unit->mLevel = level;
}

}  // namespace orvane::trigger
