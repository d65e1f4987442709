// What every unit of the filter family shares (internal to ugens/filter/):
// the bits naming the inputs a unit reads
// sample by sample, and the family's arithmetic conventions:
//
// - State in double precision, samples in and out as floats.
// - Zap: a memory is stored back only if 1e-15 < |v| < 1e15, else 0, so that
//   denormals and blown-up (infinite, NaN) filters return to rest by the end
//   of the block.
// - Change detection: a parameter's first sample is compared with the value
//   the coefficients were made from by float inequality; a stored NaN always
//   counts as a change, so constructors store NaN to force the first
//   computation.
// - Coefficient moves inside a block: per sample (CoefRamp, increment first
//   or use first) or per three-sample group (GroupRamp with RunGroups over
//   the rate record's mFilterLoops, mFilterRemain and mFilterSlope). In both
//   the running value is accumulated; the exact new value is what is stored.
// - The first output sample is computed by the constructor; units driven by
//   the group counts run it under FirstSampleGuard, which makes the shared
//   rate record describe one sample and restores it on every way out.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "server/graph.h"
#include "server/world.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_inputs.h"

namespace orvane {
struct PluginInterface;
}

namespace orvane::filter {

// ---------------------------------------------------------------------------
// What a unit may read

// Bit i: input i is read sample by sample when the unit runs at audio rate
// (the family's admission rule is Unit_Admit, ugens/common/unit_admission.h).
inline constexpr uint32_t kBlockIn0 = Unit_BlockIn(0);
inline constexpr uint32_t kBlockIn1 = Unit_BlockIn(1);

// ---------------------------------------------------------------------------
// Numbers

// The stored value that makes the first comparison see a change.
inline constexpr float kUnset = std::numeric_limits<float>::quiet_NaN();

// The memory as it is stored at the end of a block.
inline double Zap(double v) {
  const double a = std::fabs(v);
  return (a > 1e-15 && a < 1e15) ? v : 0.0;
}

// The feedback coefficient that takes the fall whose logarithm is given off
// in `time` seconds at the unit's rate; 0 for a time of 0 (no exponential).
// Negative and NaN times flow through the formula.
inline double FallCoef(const Unit* unit, float time, double logFall) {
  if (time == 0.f) return 0.0;
  return std::exp(logFall / (static_cast<double>(time) * unit->mRate->mSampleRate));
}

// 60 dB: the lags, decays and resonators.
inline double DecayCoef(const Unit* unit, float time) { return FallCoef(unit, time, kLog001); }

// A frequency as an angle per sample: with the rate's radians per sample ...
inline double AngleRps(const Unit* unit, float freq) {
  return static_cast<double>(freq) * unit->mRate->mRadiansPerSample;
}

// ... or as f × 2π × sample duration (the cookbook filters).
inline constexpr double kTwoPi = 6.283185307179586;
inline double AngleTwoPi(const Unit* unit, float freq) {
  return static_cast<double>(freq) * kTwoPi * unit->mRate->mSampleDur;
}

// ---------------------------------------------------------------------------
// Coefficients across a block

// A coefficient that does not move.
struct FixedCoef {
  double value;
  double Take() { return value; }
};

enum class RampOrder { kIncrementFirst, kUseFirst };

// A coefficient moving from `from` to `to` over the block, by
// (to - from) × slope factor per sample. Increment first: the first sample
// already uses one step and the last of a full block lands on `to` (up to the
// accumulated rounding). Use first: the first sample uses `from`.
template <RampOrder Order>
struct CoefRamp {
  double value;
  double step;

  CoefRamp(double from, double to, double slopeFactor) : value(from), step((to - from) * slopeFactor) {}

  double Take() {
    if constexpr (Order == RampOrder::kIncrementFirst) {
      value += step;
      return value;
    } else {
      const double v = value;
      value += step;
      return v;
    }
  }
};

using LagRamp = CoefRamp<RampOrder::kIncrementFirst>;

// K coefficients moving by one increment after each three-sample group:
// (new - old) × the rate's group slope.
template <int K>
struct GroupRamp {
  double c[K];
  double d[K];

  GroupRamp(const double* from, const double* to, double groupSlope) {
    for (int k = 0; k < K; ++k) {
      c[k] = from[k];
      d[k] = (to[k] - from[k]) * groupSlope;
    }
  }

  void Advance() {
    for (int k = 0; k < K; ++k) c[k] += d[k];
  }
};

inline void NoGroupHook(int32_t /*first*/) {}

// The block of the unit's rate record: mFilterLoops groups of three samples,
// then mFilterRemain single samples, each out[j] = step(in[j]) (sample j is
// read before it is written, so out may be in). beforeGroup(j) runs before
// the group that starts at sample j, afterGroup(j) after it; the remainder
// samples run with whatever the last group left.
template <class Step, class Before, class After>
inline void RunGroups(const RateInfo* rate, float* out, const float* in, Step&& step, Before&& beforeGroup,
                      After&& afterGroup) {
  int32_t j = 0;
  for (int32_t g = rate->mFilterLoops; g > 0; --g, j += 3) {
    beforeGroup(j);
    out[j] = static_cast<float>(step(static_cast<double>(in[j])));
    out[j + 1] = static_cast<float>(step(static_cast<double>(in[j + 1])));
    out[j + 2] = static_cast<float>(step(static_cast<double>(in[j + 2])));
    afterGroup(j);
  }
  for (int32_t r = rate->mFilterRemain; r > 0; --r, ++j) out[j] = static_cast<float>(step(static_cast<double>(in[j])));
}

// ---------------------------------------------------------------------------
// First sample

// Makes the unit's rate record describe one sample (no groups, remainder 1)
// while a constructor computes output sample 0, and restores it. Every unit
// of the rate shares the record, so nothing else may run meanwhile.
class FirstSampleGuard {
 public:
  explicit FirstSampleGuard(Unit* unit)
      : mRate(unit->mRate), mLoops(mRate->mFilterLoops), mRemain(mRate->mFilterRemain) {
    mRate->mFilterLoops = 0;
    mRate->mFilterRemain = 1;
  }
  ~FirstSampleGuard() {
    mRate->mFilterLoops = mLoops;
    mRate->mFilterRemain = mRemain;
  }
  FirstSampleGuard(const FirstSampleGuard&) = delete;
  FirstSampleGuard& operator=(const FirstSampleGuard&) = delete;

 private:
  RateInfo* mRate;
  int32_t mLoops;
  int32_t mRemain;
};

// Output sample 0 by a calculation function driven by the group counts.
inline void FirstSample_Grouped(Unit* unit, UnitCalcFunc calc) {
  FirstSampleGuard guard(unit);
  calc(unit, 1);
}

}  // namespace orvane::filter
