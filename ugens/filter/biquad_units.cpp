#include "ugens/filter/biquad_units.h"

#include <cmath>

#include "ugens/filter/filter_shared.h"

namespace orvane::filter {

namespace {

// ===========================================================================
// The core

inline double Biquad_Step(double x, const BiquadCoefs& c, double* y1, double* y2) {
  const double y0 = x + c.b1 * *y1 + c.b2 * *y2;
  const double out = c.a0 * y0 + c.a1 * *y1 + c.a2 * *y2;
  *y2 = *y1;
  *y1 = y0;
  return out;
}

// The rate's block (groups, then remainder) with fixed coefficients; y1 and
// y2 move on in place, unzapped.
void Biquad_Run(const RateInfo* rate, float* out, const float* in, double* y1, double* y2, const BiquadCoefs& c) {
  RunGroups(
      rate, out, in, [&](double x) { return Biquad_Step(x, c, y1, y2); }, NoGroupHook, NoGroupHook);
}

// The same with every coefficient advanced by its increment after each
// group; the remainder uses the coefficients reached.
void Biquad_RunRamped(const RateInfo* rate, float* out, const float* in, double* y1, double* y2, BiquadCoefs c,
                      const BiquadCoefs& d) {
  RunGroups(
      rate, out, in, [&](double x) { return Biquad_Step(x, c, y1, y2); }, NoGroupHook,
      [&](int32_t) {
        c.a0 += d.a0;
        c.a1 += d.a1;
        c.a2 += d.a2;
        c.b1 += d.b1;
        c.b2 += d.b2;
      });
}

// ===========================================================================
// Recipes: the coefficients for parameters p (frequency, width, gain).

struct Angle {
  double w0, cs, sn;
  Angle(const Unit* unit, float freq) : w0(AngleTwoPi(unit, freq)), cs(std::cos(w0)), sn(std::sin(w0)) {}
};

// α from a reciprocal Q.
inline double AlphaRq(const Angle& a, float rq) { return a.sn * 0.5 * static_cast<double>(rq); }

// α from a bandwidth in octaves (ln 2 / 2 = 0.34657359027997).
inline double AlphaOctaves(const Angle& a, float bw) {
  return a.sn * std::sinh(0.34657359027997 * static_cast<double>(bw) * a.w0 / a.sn);
}

// The shared denominator of the five units with the feedback pair
// b1 = 2 cs r, b2 = −(1 − α) r, r = 1 / (1 + α).
struct Normalised {
  double r, b1, b2;
  Normalised(const Angle& a, double alpha) : r(1.0 / (1.0 + alpha)), b1(2.0 * a.cs * r), b2(-(1.0 - alpha) * r) {}
};

struct BLowPass_Recipe {
  static constexpr int kParams = 2;
  static constexpr bool kFixedForm = true;
  BiquadCoefs operator()(const Unit* unit, const float* p) const {
    const Angle a(unit, p[0]);
    const Normalised n(a, AlphaRq(a, p[1]));
    const double a0 = (1.0 - a.cs) * 0.5 * n.r;
    return {a0, (1.0 - a.cs) * n.r, a0, n.b1, n.b2};
  }
};

struct BHiPass_Recipe {
  static constexpr int kParams = 2;
  static constexpr bool kFixedForm = true;
  BiquadCoefs operator()(const Unit* unit, const float* p) const {
    const Angle a(unit, p[0]);
    const Normalised n(a, AlphaRq(a, p[1]));
    const double a0 = (1.0 + a.cs) * 0.5 * n.r;
    return {a0, -(1.0 + a.cs) * n.r, a0, n.b1, n.b2};
  }
};

struct BBandPass_Recipe {
  static constexpr int kParams = 2;
  static constexpr bool kFixedForm = false;
  BiquadCoefs operator()(const Unit* unit, const float* p) const {
    const Angle a(unit, p[0]);
    const double alpha = AlphaOctaves(a, p[1]);
    const Normalised n(a, alpha);
    return {alpha * n.r, 0.0, -alpha * n.r, n.b1, n.b2};
  }
};

struct BBandStop_Recipe {
  static constexpr int kParams = 2;
  static constexpr bool kFixedForm = false;
  BiquadCoefs operator()(const Unit* unit, const float* p) const {
    const Angle a(unit, p[0]);
    const Normalised n(a, AlphaOctaves(a, p[1]));
    return {n.r, -2.0 * a.cs * n.r, n.r, n.b1, n.b2};
  }
};

struct BAllPass_Recipe {
  static constexpr int kParams = 2;
  static constexpr bool kFixedForm = false;
  BiquadCoefs operator()(const Unit* unit, const float* p) const {
    const Angle a(unit, p[0]);
    const double alpha = AlphaRq(a, p[1]);
    const Normalised n(a, alpha);
    return {(1.0 - alpha) * n.r, -2.0 * a.cs * n.r, 1.0, n.b1, n.b2};
  }
};

// 10^(dB / 40): the amplitude square root of the cookbook's A.
inline double GainA(float dB) { return std::pow(10.0, static_cast<double>(dB) * 0.025); }

struct BPeakEQ_Recipe {
  static constexpr int kParams = 3;
  static constexpr bool kFixedForm = false;
  BiquadCoefs operator()(const Unit* unit, const float* p) const {
    const Angle a(unit, p[0]);
    const double alpha = AlphaRq(a, p[1]);
    const double A = GainA(p[2]);
    const double r = 1.0 / (1.0 + alpha / A);
    return {(1.0 + alpha * A) * r, -2.0 * a.cs * r, (1.0 - alpha * A) * r, 2.0 * a.cs * r, -(1.0 - alpha / A) * r};
  }
};

// The shelves' A, α (from the reciprocal slope rs) and S2 = 2 √A α. A
// negative root argument gives NaN, which flows on.
struct Shelf {
  double A, S2;
  Shelf(const Angle& a, float rs, float dB) : A(GainA(dB)) {
    const double alpha = a.sn * 0.5 * std::sqrt((1.0 / A + A) * (static_cast<double>(rs) - 1.0) + 2.0);
    S2 = 2.0 * std::sqrt(A) * alpha;
  }
};

struct BLowShelf_Recipe {
  static constexpr int kParams = 3;
  static constexpr bool kFixedForm = false;
  BiquadCoefs operator()(const Unit* unit, const float* p) const {
    const Angle a(unit, p[0]);
    const Shelf s(a, p[1], p[2]);
    const double A = s.A, cs = a.cs, S2 = s.S2;
    const double r = 1.0 / ((A + 1.0) + (A - 1.0) * cs + S2);
    return {A * ((A + 1.0) - (A - 1.0) * cs + S2) * r, 2.0 * A * ((A - 1.0) - (A + 1.0) * cs) * r,
            A * ((A + 1.0) - (A - 1.0) * cs - S2) * r, 2.0 * ((A - 1.0) + (A + 1.0) * cs) * r,
            -((A + 1.0) + (A - 1.0) * cs - S2) * r};
  }
};

struct BHiShelf_Recipe {
  static constexpr int kParams = 3;
  static constexpr bool kFixedForm = false;
  BiquadCoefs operator()(const Unit* unit, const float* p) const {
    const Angle a(unit, p[0]);
    const Shelf s(a, p[1], p[2]);
    const double A = s.A, cs = a.cs, S2 = s.S2;
    const double r = 1.0 / ((A + 1.0) - (A - 1.0) * cs + S2);
    return {A * ((A + 1.0) + (A - 1.0) * cs + S2) * r, -2.0 * A * ((A - 1.0) + (A + 1.0) * cs) * r,
            A * ((A + 1.0) + (A - 1.0) * cs - S2) * r, -2.0 * ((A - 1.0) - (A + 1.0) * cs) * r,
            -((A + 1.0) - (A - 1.0) * cs - S2) * r};
  }
};

// ===========================================================================
// Forms

inline void Biquad_StoreMems(BiquadCore* unit, double y1, double y2) {
  unit->mY1 = Zap(y1);
  unit->mY2 = Zap(y2);
}

// "BLowPass_next_ii" (serving "BHiPass" too): the constructor's coefficients
// for the synth's life.
void BLowPass_next_ii(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<BiquadCore*>(u);
  double y1 = unit->mY1, y2 = unit->mY2;
  Biquad_Run(unit->mRate, unit->mOutBuf[0], unit->mInBuf[0], &y1, &y2, unit->mCoef);
  Biquad_StoreMems(unit, y1, y2);
}

// "_next_kk" / "_next_kkk": the parameters' first samples; a change moves the
// coefficients by the per-group ramp and stores the exact new ones.
template <class R>
void Biquad_next_k(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<BiquadState<R::kParams>*>(u);
  float p[R::kParams];
  bool changed = false;
  for (int i = 0; i < R::kParams; ++i) {
    p[i] = In0(unit, 1 + i);
    changed |= p[i] != unit->mParam[i];
  }
  const RateInfo* rate = unit->mRate;
  double y1 = unit->mY1, y2 = unit->mY2;
  if (changed) {
    const BiquadCoefs c0 = unit->mCoef;
    const BiquadCoefs c1 = R()(unit, p);
    const double s = rate->mFilterSlope;
    const BiquadCoefs d{(c1.a0 - c0.a0) * s, (c1.a1 - c0.a1) * s, (c1.a2 - c0.a2) * s, (c1.b1 - c0.b1) * s,
                        (c1.b2 - c0.b2) * s};
    for (int i = 0; i < R::kParams; ++i) unit->mParam[i] = p[i];
    Biquad_RunRamped(rate, unit->mOutBuf[0], unit->mInBuf[0], &y1, &y2, c0, d);
    unit->mCoef = c1;
  } else {
    Biquad_Run(rate, unit->mOutBuf[0], unit->mInBuf[0], &y1, &y2, unit->mCoef);
  }
  Biquad_StoreMems(unit, y1, y2);
}

// "_next_aa" / "_next_aaa": every parameter read at the first sample of each
// group, new coefficients made when one differs from the values in force;
// the remainder samples keep the last group's.
template <class R>
void Biquad_next_a(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<BiquadState<R::kParams>*>(u);
  const float* params[R::kParams];
  for (int i = 0; i < R::kParams; ++i) params[i] = unit->mInBuf[1 + i];
  BiquadCoefs c = unit->mCoef;
  double y1 = unit->mY1, y2 = unit->mY2;
  RunGroups(
      unit->mRate, unit->mOutBuf[0], unit->mInBuf[0], [&](double x) { return Biquad_Step(x, c, &y1, &y2); },
      [&](int32_t j) {
        float p[R::kParams];
        bool changed = false;
        for (int i = 0; i < R::kParams; ++i) {
          p[i] = params[i][j];
          changed |= p[i] != unit->mParam[i];
        }
        if (!changed) return;
        c = R()(unit, p);
        for (int i = 0; i < R::kParams; ++i) unit->mParam[i] = p[i];
      },
      NoGroupHook);
  unit->mCoef = c;
  Biquad_StoreMems(unit, y1, y2);
}

template <class R>
void Biquad_Ctor(Unit* u) {
  auto* unit = static_cast<BiquadState<R::kParams>*>(u);
  bool allAudio = true, allScalar = true;
  for (int i = 1; i <= R::kParams; ++i) {
    allAudio &= unit->mInput[i]->mCalcRate == kCalcRate_Audio;
    allScalar &= unit->mInput[i]->mCalcRate == kCalcRate_Scalar;
  }
  // The audio form looks at its parameters only at the start of a group: a
  // block without groups (a length of 1 or 2) would never look at them, so
  // there the control form reads them once per block instead.
  if (allAudio && unit->mRate->mFilterLoops > 0)
    unit->mCalcFunc = Biquad_next_a<R>;
  else if (R::kFixedForm && allScalar)
    unit->mCalcFunc = BLowPass_next_ii;
  else
    unit->mCalcFunc = Biquad_next_k<R>;
  for (int i = 0; i < R::kParams; ++i) unit->mParam[i] = In0(unit, 1 + i);
  unit->mCoef = R()(unit, unit->mParam);
  unit->mY1 = 0.0;
  unit->mY2 = 0.0;
  // The parameters equal the stored ones: output 0 is a0 × input 0.
  FirstSample_Grouped(unit, Biquad_next_k<R>);
}

}  // namespace

void BLowPass_Ctor(Unit* unit) { Biquad_Ctor<BLowPass_Recipe>(unit); }
void BHiPass_Ctor(Unit* unit) { Biquad_Ctor<BHiPass_Recipe>(unit); }
void BBandPass_Ctor(Unit* unit) { Biquad_Ctor<BBandPass_Recipe>(unit); }
void BBandStop_Ctor(Unit* unit) { Biquad_Ctor<BBandStop_Recipe>(unit); }
void BPeakEQ_Ctor(Unit* unit) { Biquad_Ctor<BPeakEQ_Recipe>(unit); }
void BAllPass_Ctor(Unit* unit) { Biquad_Ctor<BAllPass_Recipe>(unit); }
void BLowShelf_Ctor(Unit* unit) { Biquad_Ctor<BLowShelf_Recipe>(unit); }
void BHiShelf_Ctor(Unit* unit) { Biquad_Ctor<BHiShelf_Recipe>(unit); }

}  // namespace orvane::filter
