// What the groups of the low-frequency, line and envelope family share
// (internal to ugens/lf/): sample counts from
// durations, and the block forms with their fills.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {
struct PluginInterface;
}

namespace orvane::lf {

// A duration in samples from a product of seconds and a rate: truncated toward
// zero as the float-to-int helper does, but saturated at INT32_MAX above the
// int32 range (a day-long line stays long instead of becoming the helper's
// INT32_MIN), and 0 for NaN.
int32_t DurationSamples(double x);

// The block forms of the lines and converters: exactly 64 samples, a
// multiple of 16, anything else (one sample at a time).
enum class Form : uint8_t { kPlain, kSimd, kSimd64 };

inline Form Form_Of(const Unit* unit) {
  if (unit->mBlockLength == 64) return Form::kSimd64;
  return (unit->mBlockLength & 15) == 0 ? Form::kSimd : Form::kPlain;
}

// value in samples 0 .. n-1 of out.
template <Form F>
inline void Fill(float* out, float value, int32_t n) {
  if constexpr (F == Form::kSimd64) {
    const Vec4 v = Vec4_Splat(value);
    Vec4_Store(out, v);
    Vec_Fill64Tail(out + 4, v);
  } else if constexpr (F == Form::kSimd) {
    Vec_Fill(out, Vec4_Splat(value), static_cast<uint32_t>(n));
  } else {
    for (int32_t i = 0; i < n; ++i) out[i] = value;
  }
}

// The function of the unit's form among the three.
inline UnitCalcFunc Form_Pick(const Unit* unit, UnitCalcFunc plain, UnitCalcFunc simd, UnitCalcFunc simd64) {
  switch (Form_Of(unit)) {
    case Form::kSimd64: return simd64;
    case Form::kSimd: return simd;
    default: return plain;
  }
}

// x^n for n >= 0 by repeated squaring, in double (the geometric fills'
// advance over a whole block).
double Math_PowBySquaring(double x, int32_t n);

}  // namespace orvane::lf
