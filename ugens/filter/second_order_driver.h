// One driver for the second-order sections whose coefficients follow their
// parameters with the per-group ramp: "LPF", "HPF", "BPF", "BRF", "RLPF",
// "RHPF", "MidEQ" (resonant_units.cpp) and "Resonz", "Ringz", "Formlet",
// "TwoPole", "TwoZero", "APF" (resonator_units.cpp). Each unit is a recipe:
//
//   struct Recipe {
//     static constexpr int kParams, kCoefs, kMems;  // inputs 1.. are the parameters
//     static constexpr uint32_t kZapMask;           // bit k: memory k is zapped when stored
//     static constexpr bool kOneSampleForm;         // a "_next_1" form (see Sos_Ctor)
//     static constexpr float kInitial[kParams];     // stored parameters at the start
//     // The coefficients for parameters p (oneSample: for the "_next_1" form).
//     static void Coefs(const Unit* unit, const float* p, double* c, bool oneSample);
//     // One sample: the output for input x, the memories m moved on.
//     static double Step(double x, const double* c, double* m);
//   };
//
// Include only from the files that instantiate the driver.
#pragma once

#include "ugens/filter/filter_shared.h"
#include "ugens/filter/second_order.h"

namespace orvane::filter {

template <class R>
using SosOf = SosState<R::kParams, R::kCoefs, R::kMems>;

// The parameters' first samples into p; true when one differs from the value
// stored (float inequality, so a stored NaN always differs).
template <class R>
inline bool Sos_ReadParams(const SosOf<R>* unit, float* p) {
  bool changed = false;
  for (int i = 0; i < R::kParams; ++i) {
    p[i] = In0(unit, 1 + i);
    changed |= p[i] != unit->mParam[i];
  }
  return changed;
}

template <class R>
inline void Sos_StoreMems(SosOf<R>* unit, const double* m) {
  for (int k = 0; k < R::kMems; ++k) unit->mMem[k] = (R::kZapMask >> k & 1u) ? Zap(m[k]) : m[k];
}

// The block form: changed parameters give new coefficients, reached by the
// per-group ramp; the exact new values are stored.
template <class R>
void Sos_next(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<SosOf<R>*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const RateInfo* rate = unit->mRate;
  float p[R::kParams];
  const bool changed = Sos_ReadParams<R>(unit, p);
  double m[R::kMems];
  for (int k = 0; k < R::kMems; ++k) m[k] = unit->mMem[k];
  if (changed) {
    double c1[R::kCoefs];
    R::Coefs(unit, p, c1, false);
    GroupRamp<R::kCoefs> ramp(unit->mCoef, c1, rate->mFilterSlope);
    RunGroups(
        rate, out, in, [&](double x) { return R::Step(x, ramp.c, m); }, NoGroupHook, [&](int32_t) { ramp.Advance(); });
    for (int k = 0; k < R::kCoefs; ++k) unit->mCoef[k] = c1[k];
    for (int i = 0; i < R::kParams; ++i) unit->mParam[i] = p[i];
  } else {
    double c[R::kCoefs];
    for (int k = 0; k < R::kCoefs; ++k) c[k] = unit->mCoef[k];
    RunGroups(
        rate, out, in, [&](double x) { return R::Step(x, c, m); }, NoGroupHook, NoGroupHook);
  }
  Sos_StoreMems<R>(unit, m);
}

// The one-sample form: changed parameters take effect at once.
template <class R>
void Sos_next_1(Unit* u, int32_t n) {
  auto* unit = static_cast<SosOf<R>*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  float p[R::kParams];
  if (Sos_ReadParams<R>(unit, p)) {
    R::Coefs(unit, p, unit->mCoef, true);
    for (int i = 0; i < R::kParams; ++i) unit->mParam[i] = p[i];
  }
  double c[R::kCoefs];
  for (int k = 0; k < R::kCoefs; ++k) c[k] = unit->mCoef[k];
  double m[R::kMems];
  for (int k = 0; k < R::kMems; ++k) m[k] = unit->mMem[k];
  for (int32_t j = 0; j < n; ++j) out[j] = static_cast<float>(R::Step(static_cast<double>(in[j]), c, m));
  Sos_StoreMems<R>(unit, m);
}

// Coefficients and memories 0, the parameters as the recipe starts them.
// With a one-sample form, that form serves a block length of 1 and computes
// output sample 0 (with the parameters' coefficients); without, output 0
// comes from the block form run for one sample under the rate override, with
// the zero coefficients, and the computed ones apply from the first block.
template <class R>
void Sos_Ctor(Unit* u) {
  auto* unit = static_cast<SosOf<R>*>(u);
  for (int i = 0; i < R::kParams; ++i) unit->mParam[i] = R::kInitial[i];
  for (int k = 0; k < R::kCoefs; ++k) unit->mCoef[k] = 0.0;
  for (int k = 0; k < R::kMems; ++k) unit->mMem[k] = 0.0;
  if constexpr (R::kOneSampleForm) {
    unit->mCalcFunc = unit->mBlockLength == 1 ? Sos_next_1<R> : Sos_next<R>;
    Sos_next_1<R>(unit, 1);
  } else {
    unit->mCalcFunc = Sos_next<R>;
    FirstSample_Grouped(unit, Sos_next<R>);
  }
}

// y2 <- y1, y1 <- y0 for the memories m[k], m[k + 1].
inline void Sos_Shift(double* m, int k, double y0) {
  m[k + 1] = m[k];
  m[k] = y0;
}

}  // namespace orvane::filter
