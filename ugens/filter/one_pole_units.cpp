#include "ugens/filter/one_pole_units.h"

#include <cmath>

#include "ugens/filter/filter_shared.h"

namespace orvane::filter {

namespace {

using UseFirstRamp = CoefRamp<RampOrder::kUseFirst>;

// ===========================================================================
// OnePole, OneZero

// Which recursion a signed coefficient b takes: the memory m pulls towards
// itself for b >= 0 and towards its negation for b <= 0. A ramp between
// coefficients of opposite signs uses the mixed form for the whole block.
enum class SignForm { kPositive, kNegative, kMixed };

template <SignForm F>
inline double SignedStep(double x, double m, double b) {
  if constexpr (F == SignForm::kPositive) return x + b * (m - x);
  if constexpr (F == SignForm::kNegative) return x + b * (m + x);
  return (1.0 - std::fabs(b)) * x + b * m;
}

// OnePole's memory is its output; OneZero's its input.
enum class Memory { kOutput, kInput };

template <Memory M, SignForm F, class Coef>
double Signed_Run(const float* in, float* out, int32_t n, double m, Coef coef) {
  for (int32_t j = 0; j < n; ++j) {
    const double x = in[j];
    const double y = SignedStep<F>(x, m, coef.Take());
    out[j] = static_cast<float>(y);
    m = (M == Memory::kOutput) ? y : x;
  }
  return m;
}

template <Memory M, class Coef>
double Signed_Dispatch(SignForm form, const float* in, float* out, int32_t n, double m, Coef coef) {
  switch (form) {
    case SignForm::kPositive: return Signed_Run<M, SignForm::kPositive>(in, out, n, m, coef);
    case SignForm::kNegative: return Signed_Run<M, SignForm::kNegative>(in, out, n, m, coef);
    default: return Signed_Run<M, SignForm::kMixed>(in, out, n, m, coef);
  }
}

// "OnePole_next_k" and "OneZero_next": the coefficient input is stored at
// once; a change moves the running coefficient per sample, use first.
template <Memory M>
void Signed_next_k(Unit* u, int32_t n) {
  auto* unit = static_cast<OnePoleState*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const double b0 = unit->mB;
  const double b1 = In0(unit, 1);
  unit->mB = b1;
  double m;
  if (b1 != b0) {
    const SignForm form = (b0 >= 0.0 && b1 >= 0.0)   ? SignForm::kPositive
                          : (b0 <= 0.0 && b1 <= 0.0) ? SignForm::kNegative
                                                     : SignForm::kMixed;
    m = Signed_Dispatch<M>(form, in, out, n, unit->mMem, UseFirstRamp(b0, b1, unit->mRate->mSlopeFactor));
  } else {
    const SignForm form = b0 >= 0.0 ? SignForm::kPositive : SignForm::kNegative;
    m = Signed_Dispatch<M>(form, in, out, n, unit->mMem, FixedCoef{b0});
  }
  unit->mMem = (M == Memory::kOutput) ? Zap(m) : m;
}

// "OnePole_next_a": the coefficient's own samples, in the positive form
// whatever their sign (so −0.5 gives 1.5 x − 0.5 y here, 0.5 x − 0.5 y at
// control rate).
void OnePole_next_a(Unit* u, int32_t n) {
  auto* unit = static_cast<OnePoleState*>(u);
  const float* in = unit->mInBuf[0];
  const float* coef = unit->mInBuf[1];
  float* out = unit->mOutBuf[0];
  double y = unit->mMem;
  for (int32_t j = 0; j < n; ++j) {
    const double x = in[j];
    y = SignedStep<SignForm::kPositive>(x, y, coef[j]);
    out[j] = static_cast<float>(y);
  }
  unit->mMem = Zap(y);
}

// ===========================================================================
// FOS, SOS: coefficients per sample from one of three sources.

// The same coefficients for every sample.
template <int K>
struct ConstCoefs {
  double c[K];
  void At(int32_t, double* out) const {
    for (int k = 0; k < K; ++k) out[k] = c[k];
  }
};

// The first samples of inputs first .. first + K − 1.
template <int K>
ConstCoefs<K> InputValues(const Unit* unit, int32_t first) {
  ConstCoefs<K> c;
  for (int k = 0; k < K; ++k) c.c[k] = In0(unit, first + k);
  return c;
}

// Sample j of the audio-rate inputs first .. first + K − 1.
template <int K>
struct AudioCoefs {
  const Unit* unit;
  int32_t first;
  void At(int32_t j, double* out) const {
    for (int k = 0; k < K; ++k) out[k] = unit->mInBuf[first + k][j];
  }
};

// From the stored values towards the inputs' values, by (new − old) × step
// per sample, use first.
template <int K>
struct UseFirstRamps {
  double c[K];
  double d[K];
  UseFirstRamps(const double* from, const double* to, double slope) {
    for (int k = 0; k < K; ++k) {
      c[k] = from[k];
      d[k] = (to[k] - from[k]) * slope;
    }
  }
  void At(int32_t, double* out) {
    for (int k = 0; k < K; ++k) {
      out[k] = c[k];
      c[k] += d[k];
    }
  }
};

// y0 = x + b1 y1; out = a0 y0 + a1 y1.
inline double FosStep(double x, const double* c, double* y1) {
  const double y0 = x + c[2] * *y1;
  const double out = c[0] * y0 + c[1] * *y1;
  *y1 = y0;
  return out;
}

template <class Coefs>
void Fos_Run(FOSState* unit, int32_t n, Coefs coefs) {
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  double y1 = unit->mY1;
  double c[3];
  for (int32_t j = 0; j < n; ++j) {
    coefs.At(j, c);
    out[j] = static_cast<float>(FosStep(in[j], c, &y1));
  }
  unit->mY1 = Zap(y1);
}

void FOS_next_1(Unit* u, int32_t n) {
  auto* unit = static_cast<FOSState*>(u);
  Fos_Run(unit, n, InputValues<3>(unit, 1));
}

void FOS_next_a(Unit* u, int32_t n) {
  auto* unit = static_cast<FOSState*>(u);
  Fos_Run(unit, n, AudioCoefs<3>{unit, 1});
}

// The ramp's step uses the slope factor narrowed to single precision.
void FOS_next_k(Unit* u, int32_t n) {
  auto* unit = static_cast<FOSState*>(u);
  const ConstCoefs<3> next = InputValues<3>(unit, 1);
  const UseFirstRamps<3> ramp(unit->mCoef, next.c, static_cast<float>(unit->mRate->mSlopeFactor));
  for (int k = 0; k < 3; ++k) unit->mCoef[k] = next.c[k];
  Fos_Run(unit, n, ramp);
}

// y0 = x + b1 y1 + b2 y2; out = a0 y0 + a1 y1 + a2 y2.
inline double SosStep(double x, const double* c, double* y) {
  const double y0 = x + c[3] * y[0] + c[4] * y[1];
  const double out = c[0] * y0 + c[1] * y[0] + c[2] * y[1];
  y[1] = y[0];
  y[0] = y0;
  return out;
}

inline void Sos_Store(SOSState* unit, const double* y) {
  unit->mY[0] = Zap(y[0]);
  unit->mY[1] = Zap(y[1]);
}

template <class Coefs>
void Sos_Run(SOSState* unit, int32_t n, Coefs coefs) {
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  double y[2] = {unit->mY[0], unit->mY[1]};
  double c[5];
  for (int32_t j = 0; j < n; ++j) {
    coefs.At(j, c);
    out[j] = static_cast<float>(SosStep(in[j], c, y));
  }
  Sos_Store(unit, y);
}

void SOS_next_1(Unit* u, int32_t n) {
  auto* unit = static_cast<SOSState*>(u);
  Sos_Run(unit, n, InputValues<5>(unit, 1));
}

void SOS_next_a(Unit* u, int32_t n) {
  auto* unit = static_cast<SOSState*>(u);
  Sos_Run(unit, n, AudioCoefs<5>{unit, 1});
}

// The stored coefficients, in three-sample groups.
void SOS_next_i(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<SOSState*>(u);
  double y[2] = {unit->mY[0], unit->mY[1]};
  const double* c = unit->mCoef;
  RunGroups(
      unit->mRate, unit->mOutBuf[0], unit->mInBuf[0], [&](double x) { return SosStep(x, c, y); }, NoGroupHook,
      NoGroupHook);
  Sos_Store(unit, y);
}

// Towards the inputs' values by the per-group ramp, without a change test
// (the increments are 0 when nothing changed); the inputs' values are stored.
void SOS_next_k(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<SOSState*>(u);
  const RateInfo* rate = unit->mRate;
  const ConstCoefs<5> next = InputValues<5>(unit, 1);
  GroupRamp<5> ramp(unit->mCoef, next.c, rate->mFilterSlope);
  double y[2] = {unit->mY[0], unit->mY[1]};
  RunGroups(
      rate, unit->mOutBuf[0], unit->mInBuf[0], [&](double x) { return SosStep(x, ramp.c, y); }, NoGroupHook,
      [&](int32_t) { ramp.Advance(); });
  for (int k = 0; k < 5; ++k) unit->mCoef[k] = next.c[k];
  Sos_Store(unit, y);
}

bool AllInputsAt(const Unit* unit, int32_t first, int32_t count, int32_t rate) {
  for (int32_t i = first; i < first + count; ++i) {
    if (unit->mInput[i]->mCalcRate != rate) return false;
  }
  return true;
}

// ===========================================================================
// Integrator, Decay: y = y × c + x

// y = y × c + x per sample (c = 1 gives y + x exactly: y × 1 is y).
template <class Coef>
double Leaky_Run(const float* in, float* out, int32_t n, double y, Coef coef) {
  for (int32_t j = 0; j < n; ++j) {
    y = y * coef.Take() + static_cast<double>(in[j]);
    out[j] = static_cast<float>(y);
  }
  return y;
}

// A coefficient of 0 passes the input (also an infinite memory: 0 × inf is
// not formed).
inline double Pass_Run(const float* in, float* out, int32_t n, double y) {
  for (int32_t j = 0; j < n; ++j) {
    y = in[j];
    out[j] = in[j];
  }
  return y;
}

inline double Leaky_Fixed(const float* in, float* out, int32_t n, double y, double b) {
  return b == 0.0 ? Pass_Run(in, out, n, y) : Leaky_Run(in, out, n, y, FixedCoef{b});
}

// "Integrator_next_k": a changed coefficient is stored and ramped, use first.
void Integrator_next_k(Unit* u, int32_t n) {
  auto* unit = static_cast<OnePoleState*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const double b1 = In0(unit, 1);
  double y;
  if (b1 != unit->mB) {
    y = Leaky_Run(in, out, n, unit->mMem, UseFirstRamp(unit->mB, b1, unit->mRate->mSlopeFactor));
    unit->mB = b1;
  } else {
    y = Leaky_Fixed(in, out, n, unit->mMem, unit->mB);
  }
  unit->mMem = Zap(y);
}

void Integrator_next_i(Unit* u, int32_t n) {
  auto* unit = static_cast<OnePoleState*>(u);
  unit->mMem = Zap(Leaky_Fixed(unit->mInBuf[0], unit->mOutBuf[0], n, unit->mMem, unit->mB));
}

void Decay_next(Unit* u, int32_t n) {
  auto* unit = static_cast<DecayState*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const float time = In0(unit, 1);
  double y;
  if (time != unit->mDecayTime) {
    const double b1 = DecayCoef(unit, time);
    y = Leaky_Run(in, out, n, unit->mY1, UseFirstRamp(unit->mB, b1, unit->mRate->mSlopeFactor));
    unit->mDecayTime = time;
    unit->mB = b1;
  } else {
    y = Leaky_Fixed(in, out, n, unit->mY1, unit->mB);
  }
  unit->mY1 = Zap(y);
}

// Decay minus attack. The coefficients stored are the running values after
// the last increment; the memories are stored as they are.
template <class Coef>
void Decay2_Run(Decay2State* unit, int32_t n, Coef& bd, Coef& ba) {
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  double yd = unit->mYd, ya = unit->mYa;
  for (int32_t j = 0; j < n; ++j) {
    const double x = in[j];
    yd = yd * bd.Take() + x;
    ya = ya * ba.Take() + x;
    out[j] = static_cast<float>(yd - ya);
  }
  unit->mYd = yd;
  unit->mYa = ya;
}

void Decay2_next(Unit* u, int32_t n) {
  auto* unit = static_cast<Decay2State*>(u);
  const float attack = In0(unit, 1);
  const float decay = In0(unit, 2);
  if (attack != unit->mAttackTime || decay != unit->mDecayTime) {
    unit->mAttackTime = attack;
    unit->mDecayTime = decay;
    const double slope = unit->mRate->mSlopeFactor;
    UseFirstRamp bd(unit->mBd, DecayCoef(unit, decay), slope);
    UseFirstRamp ba(unit->mBa, DecayCoef(unit, attack), slope);
    Decay2_Run(unit, n, bd, ba);
    unit->mBd = bd.value;
    unit->mBa = ba.value;
  } else {
    FixedCoef bd{unit->mBd}, ba{unit->mBa};
    Decay2_Run(unit, n, bd, ba);
  }
}

// ===========================================================================
// LeakDC: y = x − x1 + b y

template <class Coef>
void LeakDC_Run(LeakDCState* unit, int32_t n, Coef coef) {
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  double x1 = unit->mX1, y = unit->mY1;
  for (int32_t j = 0; j < n; ++j) {
    const double x = in[j];
    y = (x - x1) + coef.Take() * y;
    x1 = x;
    out[j] = static_cast<float>(y);
  }
  unit->mX1 = x1;
  unit->mY1 = Zap(y);
}

void LeakDC_next_1(Unit* u, int32_t n) {
  auto* unit = static_cast<LeakDCState*>(u);
  unit->mB = In0(unit, 1);
  LeakDC_Run(unit, n, FixedCoef{unit->mB});
}

void LeakDC_next_k(Unit* u, int32_t n) {
  auto* unit = static_cast<LeakDCState*>(u);
  const double b1 = In0(unit, 1);
  if (b1 == unit->mB) {
    if (n % 4 == 0)
      LeakDC_next_i_4(unit, n);
    else
      LeakDC_next_i(unit, n);
    return;
  }
  const UseFirstRamp ramp(unit->mB, b1, unit->mRate->mSlopeFactor);
  unit->mB = b1;
  LeakDC_Run(unit, n, ramp);
}

// ===========================================================================
// Constructors

UnitCalcFunc Fos_Choose(const Unit* unit) {
  if (unit->mBlockLength == 1) return FOS_next_1;
  if (AllInputsAt(unit, 1, 3, kCalcRate_Audio)) return FOS_next_a;
  return FOS_next_k;
}

UnitCalcFunc Sos_Choose(const Unit* unit) {
  if (unit->mBlockLength == 1) return SOS_next_1;
  if (AllInputsAt(unit, 1, 5, kCalcRate_Audio)) return SOS_next_a;
  if (AllInputsAt(unit, 1, 5, kCalcRate_Scalar)) return SOS_next_i;
  return SOS_next_k;
}

}  // namespace

void LeakDC_next_i(Unit* u, int32_t n) {
  auto* unit = static_cast<LeakDCState*>(u);
  LeakDC_Run(unit, n, FixedCoef{unit->mB});
}

void LeakDC_next_i_4(Unit* u, int32_t n) {
  auto* unit = static_cast<LeakDCState*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const double b = unit->mB;
  double x1 = unit->mX1, y = unit->mY1;
  for (int32_t j = 0; j < n; j += 4) {
    const double x0 = in[j], xa = in[j + 1], xb = in[j + 2], xc = in[j + 3];
    const double y0 = (x0 - x1) + b * y;
    const double ya = (xa - x0) + b * y0;
    const double yb = (xb - xa) + b * ya;
    y = (xc - xb) + b * yb;
    out[j] = static_cast<float>(y0);
    out[j + 1] = static_cast<float>(ya);
    out[j + 2] = static_cast<float>(yb);
    out[j + 3] = static_cast<float>(y);
    x1 = xc;
  }
  unit->mX1 = x1;
  unit->mY1 = Zap(y);
}

void OnePole_Ctor(Unit* u) {
  auto* unit = static_cast<OnePoleState*>(u);
  unit->mB = In0(unit, 1);
  unit->mMem = 0.0;
  unit->mCalcFunc = unit->mInput[1]->mCalcRate == kCalcRate_Audio ? OnePole_next_a : Signed_next_k<Memory::kOutput>;
  OnePole_next_a(unit, 1);
}

void OneZero_Ctor(Unit* u) {
  auto* unit = static_cast<OnePoleState*>(u);
  unit->mB = In0(unit, 1);
  unit->mMem = In0(unit, 0);
  unit->mCalcFunc = Signed_next_k<Memory::kInput>;
  Signed_next_k<Memory::kInput>(unit, 1);
}

void FOS_Ctor(Unit* u) {
  auto* unit = static_cast<FOSState*>(u);
  unit->mY1 = 0.0;
  for (int k = 0; k < 3; ++k) unit->mCoef[k] = In0(unit, 1 + k);
  unit->mCalcFunc = Fos_Choose(unit);
  FOS_next_1(unit, 1);
}

void SOS_Ctor(Unit* u) {
  auto* unit = static_cast<SOSState*>(u);
  unit->mY[0] = unit->mY[1] = 0.0;
  for (int k = 0; k < 5; ++k) unit->mCoef[k] = In0(unit, 1 + k);
  unit->mCalcFunc = Sos_Choose(unit);
  SOS_next_1(unit, 1);
}

// Output 0 is the input (y1 = 0); no calculation runs.
void Integrator_Ctor(Unit* u) {
  auto* unit = static_cast<OnePoleState*>(u);
  unit->mB = In0(unit, 1);
  unit->mMem = 0.0;
  unit->mCalcFunc = unit->mInput[1]->mCalcRate == kCalcRate_Scalar ? Integrator_next_i : Integrator_next_k;
  unit->mOutBuf[0][0] = In0(unit, 0);
}

// x1 = the first input, so output 0 is 0.
void LeakDC_Ctor(Unit* u) {
  auto* unit = static_cast<LeakDCState*>(u);
  unit->mB = 0.0;
  unit->mY1 = 0.0;
  unit->mX1 = In0(unit, 0);
  if (unit->mBlockLength == 1)
    unit->mCalcFunc = LeakDC_next_1;
  else if (unit->mInput[1]->mCalcRate != kCalcRate_Scalar)
    unit->mCalcFunc = LeakDC_next_k;
  else
    unit->mCalcFunc = unit->mBlockLength % 4 == 0 ? LeakDC_next_i_4 : LeakDC_next_i;
  LeakDC_next_1(unit, 1);
}

// The first sample computes the coefficient; the memory starts again from 0.
void Decay_Ctor(Unit* u) {
  auto* unit = static_cast<DecayState*>(u);
  unit->mDecayTime = kUnset;
  unit->mB = 0.0;
  unit->mY1 = 0.0;
  unit->mCalcFunc = Decay_next;
  Decay_next(unit, 1);
  unit->mY1 = 0.0;
}

// Output 0 is 0 (both paths equal the input); both memories start from 0.
void Decay2_Ctor(Unit* u) {
  auto* unit = static_cast<Decay2State*>(u);
  unit->mAttackTime = In0(unit, 1);
  unit->mDecayTime = In0(unit, 2);
  unit->mBa = DecayCoef(unit, unit->mAttackTime);
  unit->mBd = DecayCoef(unit, unit->mDecayTime);
  unit->mYa = unit->mYd = 0.0;
  unit->mCalcFunc = Decay2_next;
  Decay2_next(unit, 1);
  unit->mYa = unit->mYd = 0.0;
}

}  // namespace orvane::filter
