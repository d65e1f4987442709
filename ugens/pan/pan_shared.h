// What every unit of the pan family shares (internal to ugens/pan/):
// angles and equal-power positions read from the
// interface's sine table, and the gain ramp with the kernels that apply it.
//
// A gain that changes moves linearly from its stored value to its new value
// over one call: sample j uses start + j × step, with step = (new - stored) ×
// the slope factor of the unit's rate record, formed in single precision. The
// vector forms (blocks of a multiple of 16) use the four-lane kernels; their
// ramps advance by four steps per group, so they agree with the plain forms
// up to rounding.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/float_to_int.h"
#include "server/graph.h"
#include "server/graph_def.h"
#include "server/plugin_interface.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/common/unit_interface.h"

namespace orvane::pan {

// ---------------------------------------------------------------------------
// The sine table: one period in sineTableSize points (8192), plus the point
// that closes it.

inline int32_t TableMask() { return UnitInterface_Get()->sineTableSize - 1; }
inline int32_t TableQuarter() { return UnitInterface_Get()->sineTableSize >> 2; }
inline float TableSin(int32_t k) { return UnitInterface_Get()->sineTable[k]; }
inline float TableCos(int32_t k) { return UnitInterface_Get()->sineTable[(k + TableQuarter()) & TableMask()]; }

// The table index of x when `pointsPerUnit` points make one unit of x:
// truncated, then wrapped into the table (a negative index wraps too; NaN
// gives index 0).
inline int32_t AngleIndex(float x, float pointsPerUnit) { return truncToInt32(x * pointsPerUnit) & TableMask(); }

// The equal-power index of a position p (-1 left .. 1 right): 0 .. a quarter
// of the table, clamped; NaN gives 0. The pair (sin of the quarter minus k,
// sin of k) is (1, 0) at -1, (0.70710677, 0.70710677) at 0, (0, 1) at 1.
inline int32_t EqualPowerIndex(float p) {
  const float eighth = static_cast<float>(UnitInterface_Get()->sineTableSize >> 3);
  const float x = p * eighth + eighth + 0.5f;
  if (!(x > 0.f)) return 0;
  if (x >= static_cast<float>(TableQuarter())) return TableQuarter();
  return truncToInt32(x);
}

// ---------------------------------------------------------------------------
// Gains over one call

struct GainRamp {
  float start;
  float step;  // 0: the gain holds
  float At(int32_t j) const { return start + static_cast<float>(j) * step; }
};

inline GainRamp Hold(float gain) { return {gain, 0.f}; }

// From the stored gain to the new one over the unit's block. A stored gain
// that is not finite (after a NaN or infinite input) is left at once, so that
// it does not poison every later ramp.
inline GainRamp Move(const Unit* unit, float from, float to) {
  if (!std::isfinite(from)) return Hold(to);
  return {from, (to - from) * static_cast<float>(unit->mRate->mSlopeFactor)};
}

// The kernels below take their signal inputs as Signals: the plain forms read
// them sample by sample (a one-value wire as its value); the vector forms
// read blocks and are chosen only when every signal input is audio rate
// (VectorForm).

// out[j] = in[j] × gain(j). Vector: n a multiple of 16.
template <bool Vector>
void ScaleInto(float* out, Signal in, GainRamp g, int32_t n) {
  if constexpr (Vector) {
    if (g.step != 0.f)
      Vec_MulRamp(out, in.data, Ramp{g.start, g.step}, static_cast<uint32_t>(n));
    else if (n == 64)
      Vec_MulScalar64(out, in.data, g.start);
    else
      Vec_MulScalar(out, in.data, g.start, static_cast<uint32_t>(n));
  } else if (g.step != 0.f) {
    for (int32_t j = 0; j < n; ++j) out[j] = in[j] * g.At(j);
  } else {
    for (int32_t j = 0; j < n; ++j) out[j] = in[j] * g.start;
  }
}

// out0[j] = in[j] × g0(j), out1[j] = in[j] × g1(j), each sample read once
// before either output is written (an output may share the input's block).
template <bool Vector>
void ScalePair(float* out0, float* out1, Signal in, GainRamp g0, GainRamp g1, int32_t n);

// out[j] = a[j] × ga(j) + b[j] × gb(j) (out may be a or b).
template <bool Vector>
void MixInto(float* out, Signal a, GainRamp ga, Signal b, GainRamp gb, int32_t n) {
  if constexpr (Vector) {
    if (ga.step == 0.f && gb.step == 0.f)
      Vec_MixScaled(out, a.data, ga.start, b.data, gb.start, static_cast<uint32_t>(n));
    else
      Vec_MixRamped(out, a.data, Ramp{ga.start, ga.step}, b.data, Ramp{gb.start, gb.step}, static_cast<uint32_t>(n));
  } else {
    for (int32_t j = 0; j < n; ++j) out[j] = a[j] * ga.At(j) + b[j] * gb.At(j);
  }
}

// Whether the unit runs the vector forms: its block length is a multiple of
// 16 and its signal inputs first .. first+count-1 are audio rate.
inline bool VectorForm(const Unit* unit, uint32_t first, uint32_t count) {
  if (unit->mBlockLength % 16 != 0) return false;
  for (uint32_t i = first; i < first + count; ++i)
    if (!IsAudioInput(unit, i)) return false;
  return true;
}

}  // namespace orvane::pan
