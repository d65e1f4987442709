// The demand-rate protocol, written once for the demand family (internal to
// ugens/demand/).
//
// A demand-rate unit is never run by its synth's block loop; a consumer pulls
// it by calling its calculation function with the 1-based sample position
// n >= 1 at which it wants the next value, and resets it with n = 0. A pulled
// unit writes one value into its one-value output; NaN (kEnd) means its stream
// has ended. Reading an input at position n is Unit_DemandInput: a demand
// source is pulled with n, an audio-rate input gives sample n - 1, anything
// else its first value.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "server/graph.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"

namespace orvane {
struct PluginInterface;
}

namespace orvane::demand {

// The end-of-stream value: the quiet NaN 0x7FC00000.
inline const float kEnd = std::bit_cast<float>(0x7FC00000u);

// The unit feeding input k when it runs at demand rate, else none.
inline Unit* Demand_Source(const Unit* unit, uint32_t k) {
  Unit* from = unit->mInput[k]->mFromUnit;
  return (from && from->mCalcRate == kCalcRate_Demand) ? from : nullptr;
}

inline bool Demand_IsStream(const Unit* unit, uint32_t k) { return Demand_Source(unit, k) != nullptr; }

// Resets input k when it is a demand stream; nothing otherwise.
inline void Demand_ResetInput(Unit* unit, uint32_t k) {
  if (Unit* from = Demand_Source(unit, k)) from->mCalcFunc(from, 0);
}

// Pulls input k once (position 1) when it is a demand stream, then takes its
// first value (constructors and the control-rate forms).
inline float Demand_PullOnce(Unit* unit, uint32_t k) {
  if (Unit* from = Demand_Source(unit, k)) from->mCalcFunc(from, 1);
  return unit->mInBuf[k][0];
}

// Input k at position n (n = 0 resets a demand source and reads sample 0).
inline float Demand_Read(Unit* unit, uint32_t k, int32_t n) {
  return Unit_DemandInput(unit, static_cast<int32_t>(k), n);
}

// A count of repetitions or a length as it is held: floor(x + 0.5), 0 for
// NaN; an infinite value stays infinite (the stream never ends).
inline double Demand_Length(float x) {
  if (std::isnan(x)) return 0.0;
  return std::floor(static_cast<double>(x) + 0.5);
}

// The lengths' counters compare against a double and step without ever
// overflowing: at INT32_MAX they stay (a length that large never ends).
inline void Demand_Count(int32_t* count) {
  if (*count < INT32_MAX) ++*count;
}

// floor(x + 0.5) as an integer (the index inputs); NaN and out-of-range
// values give INT32_MIN.
inline int32_t Demand_RoundIndex(float x) { return floorToInt32(static_cast<double>(x) + 0.5); }

// The generator of the unit's synth, stepped in place: a pull may pull other
// streams of the same synth that draw too, so no local copy is held.
inline TausRandom* Demand_Random(const Unit* unit) { return unit->mParent->mRGen; }

// The done action of input k's first value, truncated.
void Demand_DoneAction(Unit* unit, uint32_t k);

}  // namespace orvane::demand
