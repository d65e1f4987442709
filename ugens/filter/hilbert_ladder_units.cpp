#include "ugens/filter/hilbert_ladder_units.h"

#include <bit>
#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "ugens/common/unit_interface.h"
#include "ugens/filter/filter_shared.h"

namespace orvane::filter {

namespace {

constexpr int kChain = kAllpassSections;
constexpr int kBoth = 2 * kAllpassSections;

// A section's coefficient for pole p with x = 15π / sample rate.
inline double AllpassCoef(double x, double p) { return (x * p - 1.0) / (x * p + 1.0); }

// Six sections in order: t = u − c s; the output c t + s feeds the next
// section; s <- t.
template <class T>
inline T AllpassChain(T u, const T* c, T* s) {
  for (int k = 0; k < kChain; ++k) {
    const T t = u - c[k] * s[k];
    u = c[k] * t + s[k];
    s[k] = t;
  }
  return u;
}

inline float ZapFloat(float v) {
  const float a = std::fabs(v);
  return (a > 1e-15f && a < 1e15f) ? v : 0.f;
}

// ===========================================================================
// Hilbert

void Hilbert_next(Unit* u, int32_t n) {
  auto* unit = static_cast<HilbertState*>(u);
  const float* in = unit->mInBuf[0];
  float* out0 = unit->mOutBuf[0];
  float* out1 = unit->mOutBuf[1];
  float c[kBoth], s[kBoth];
  for (int k = 0; k < kBoth; ++k) {
    c[k] = static_cast<float>(unit->mCoef[k]);
    s[k] = static_cast<float>(unit->mMem[k]);
  }
  for (int32_t j = 0; j < n; ++j) {
    const float x = in[j];
    const float y0 = AllpassChain(x, c, s);
    const float y1 = AllpassChain(x, c + kChain, s + kChain);
    out0[j] = y0;
    out1[j] = y1;
  }
  for (int k = 0; k < kBoth; ++k) unit->mMem[k] = ZapFloat(s[k]);
}

// ===========================================================================
// FreqShift

// The sine table at 32-bit phase theta (one period per 2^29): the pair
// (2a − b, b − a) of entry (theta >> 16) mod size, interpolated with the
// phase's next 16 bits placed in a mantissa (1 + fraction).
inline float SineAt(const float* table, uint32_t theta, uint32_t mask) {
  const float* pair = reinterpret_cast<const float*>(reinterpret_cast<const char*>(table) + ((theta >> 13) & mask));
  const float f = std::bit_cast<float>(0x3F800000u + ((theta & 0xFFFFu) << 7));
  return pair[0] + pair[1] * f;
}

inline uint32_t PhaseSteps(double x) { return static_cast<uint32_t>(truncToInt32(x)); }

// The phase offset of a sample: from the phase input's own samples ...
struct AudioPhase {
  const float* phase;
  double toPhase;
  uint32_t At(int32_t j) const { return PhaseSteps(phase[j] * toPhase); }
  void Next() {}
};
// ... from a single-precision ramp from the stored phase to the input's ...
struct RampPhase {
  float p;
  float step;
  double toPhase;
  uint32_t At(int32_t) const { return PhaseSteps(static_cast<double>(p) * toPhase); }
  void Next() { p += step; }
};
// ... or none (carried by the accumulator).
struct NoPhase {
  uint32_t At(int32_t) const { return 0; }
  void Next() {}
};

// The accumulator's increment per sample.
struct AudioFreq {
  const float* freq;
  double toPhase;
  uint32_t At(int32_t j) const { return PhaseSteps(freq[j] * toPhase); }
};
struct ConstFreq {
  uint32_t inc;
  uint32_t At(int32_t) const { return inc; }
};

// Output = cos θ × H1 + sin θ × H2, the chains in double precision.
template <class Phase, class Freq>
void FreqShift_Run(FreqShiftState* unit, int32_t n, Phase phase, Freq freq) {
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const float* table = UnitInterface_Get()->sineWavetable;
  const auto mask = static_cast<uint32_t>(unit->mMask);
  const uint32_t quarter = PhaseSteps(unit->mRadToPhase * 1.5707963267948966);
  double c[kBoth], s[kBoth];
  for (int k = 0; k < kBoth; ++k) {
    c[k] = unit->mCoef[k];
    s[k] = unit->mMem[k];
  }
  auto acc = static_cast<uint32_t>(unit->mPhase);
  for (int32_t j = 0; j < n; ++j) {
    const double x = in[j];
    const auto h1 = static_cast<float>(AllpassChain(x, c, s));
    const auto h2 = static_cast<float>(AllpassChain(x, c + kChain, s + kChain));
    const uint32_t theta = acc + phase.At(j);
    // Read before out[j]: the output may share the frequency's block.
    const uint32_t inc = freq.At(j);
    out[j] = SineAt(table, theta + quarter, mask) * h1 + SineAt(table, theta, mask) * h2;
    acc += inc;
    phase.Next();
  }
  for (int k = 0; k < kBoth; ++k) unit->mMem[k] = static_cast<float>(Zap(s[k]));
  unit->mPhase = static_cast<int32_t>(acc);
}

void FreqShift_next_aa(Unit* u, int32_t n) {
  auto* unit = static_cast<FreqShiftState*>(u);
  FreqShift_Run(unit, n, AudioPhase{unit->mInBuf[2], unit->mRadToPhase},
                AudioFreq{unit->mInBuf[1], unit->mFreqToPhase});
}

void FreqShift_next_ak(Unit* u, int32_t n) {
  auto* unit = static_cast<FreqShiftState*>(u);
  const float phaseIn = In0(unit, 2);
  const auto stored = static_cast<float>(unit->mPhaseIn);
  const float step = static_cast<float>(unit->mRate->mSlopeFactor) * (phaseIn - stored);
  FreqShift_Run(unit, n, RampPhase{stored, step, unit->mRadToPhase}, AudioFreq{unit->mInBuf[1], unit->mFreqToPhase});
  unit->mPhaseIn = phaseIn;
}

void FreqShift_next_ka(Unit* u, int32_t n) {
  auto* unit = static_cast<FreqShiftState*>(u);
  FreqShift_Run(unit, n, AudioPhase{unit->mInBuf[2], unit->mRadToPhase},
                ConstFreq{PhaseSteps(In0(unit, 1) * unit->mFreqToPhase)});
}

// A phase change is spread over the block through the accumulator, which
// thus carries the phase offset itself.
void FreqShift_next_kk(Unit* u, int32_t n) {
  auto* unit = static_cast<FreqShiftState*>(u);
  const float phaseIn = In0(unit, 2);
  const double phaseChange = (phaseIn - unit->mPhaseIn) * unit->mRate->mSlopeFactor * unit->mRadToPhase;
  unit->mPhaseIn = phaseIn;
  const uint32_t inc = PhaseSteps(In0(unit, 1) * unit->mFreqToPhase) + PhaseSteps(phaseChange);
  FreqShift_Run(unit, n, NoPhase{}, ConstFreq{inc});
}

// ===========================================================================
// MoogFF

constexpr double kPiFloat = 3.1415927410125732;  // π in single precision

// The running feedback gain (single precision): constant, or moving from the
// stored value to the new one, use first.
struct FixedK {
  float k;
  float Take() const { return k; }
};
struct RampK {
  float k;
  float step;
  float Take() {
    const float v = k;
    k += step;
    return v;
  }
};

template <class K>
void MoogFF_Run(MoogFFState* unit, int32_t n, K kk) {
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const double b0 = unit->mB0, a1 = unit->mA1;
  const double b4 = b0 * b0 * b0 * b0;
  double s1 = unit->mS[0], s2 = unit->mS[1], s3 = unit->mS[2], s4 = unit->mS[3];
  if (In0(unit, 3) > 0.f) s1 = s2 = s3 = s4 = 0.0;
  for (int32_t j = 0; j < n; ++j) {
    const double k = kk.Take();
    const double x = in[j];
    const double o = ((((b0 * s1 + s2) * b0 + s3) * b0 + s4) + b4 * x) / (1.0 + k * b4);
    out[j] = static_cast<float>(o);
    const double u = (x - k * o) * b0;
    const double v = (u + s1) * b0;
    const double w = v + s2;
    const double wb = w * b0;
    const double n4 = (wb + s3) * b0 - o * a1;
    const double n1 = u - (u + s1) * a1;
    const double n2 = v - w * a1;
    const double n3 = wb - (wb + s3) * a1;
    s1 = n1;
    s2 = n2;
    s3 = n3;
    s4 = n4;
  }
  unit->mS[0] = Zap(s1);
  unit->mS[1] = Zap(s2);
  unit->mS[2] = Zap(s3);
  unit->mS[3] = Zap(s4);
}

void MoogFF_next(Unit* u, int32_t n) {
  auto* unit = static_cast<MoogFFState*>(u);
  float k = In0(unit, 2);
  if (k > 4.f) k = 4.f;
  if (k < 0.f) k = 0.f;
  const float cutoff = In0(unit, 1);
  if (cutoff != unit->mCutoff) {
    const RateInfo* rate = unit->mRate;
    const double T = rate->mSampleDur;
    double wc = 2.0 * std::tan(T * kPiFloat * static_cast<double>(cutoff)) * rate->mSampleRate;
    if (wc < 0.0) wc = 0.0;
    const double g = T * wc;
    unit->mB0 = g / (g + 2.0);
    unit->mA1 = (g - 2.0) / (g + 2.0);
    unit->mCutoff = cutoff;
  }
  if (k != unit->mK) {
    const RampK ramp{unit->mK, (k - unit->mK) * static_cast<float>(unit->mRate->mSlopeFactor)};
    unit->mK = k;
    MoogFF_Run(unit, n, ramp);
  } else {
    MoogFF_Run(unit, n, FixedK{k});
  }
}

}  // namespace

void Hilbert_Ctor(Unit* u) {
  auto* unit = static_cast<HilbertState*>(u);
  const double x = 47.1238899230957 / unit->mRate->mSampleRate;  // 15π in single precision
  for (int k = 0; k < kBoth; ++k) {
    unit->mCoef[k] = AllpassCoef(x, kAllpassPoles[k]);
    unit->mMem[k] = 0.0;
  }
  unit->mCalcFunc = Hilbert_next;
  Hilbert_next(unit, 1);
}

// Output 0 comes from the constant-phase form, whichever form runs later.
void FreqShift_Ctor(Unit* u) {
  auto* unit = static_cast<FreqShiftState*>(u);
  const RateInfo* rate = unit->mRate;
  const double size = UnitInterface_Get()->sineTableSize;
  unit->mPhase = 0;
  unit->mMask = 8 * (UnitInterface_Get()->sineTableSize - 1);
  unit->mRadToPhase = size * 10430.378350470453;  // 65536 / 2π per entry
  unit->mFreqToPhase = size * rate->mSampleDur * 65536.0;
  unit->mPhaseIn = In0(unit, 2);
  const bool freqAudio = unit->mInput[1]->mCalcRate == kCalcRate_Audio;
  const bool phaseAudio = unit->mInput[2]->mCalcRate == kCalcRate_Audio;
  if (freqAudio)
    unit->mCalcFunc = phaseAudio ? FreqShift_next_aa : FreqShift_next_ak;
  else
    unit->mCalcFunc = phaseAudio ? FreqShift_next_ka : FreqShift_next_kk;
  if (unit->mCalcFunc == FreqShift_next_kk)
    unit->mPhase = truncToInt32(static_cast<double>(In0(unit, 2)) * unit->mRadToPhase);
  const double x = 47.12388980384689 / rate->mSampleRate;  // 15π
  for (int k = 0; k < kBoth; ++k) {
    unit->mCoef[k] = static_cast<float>(AllpassCoef(x, kAllpassPoles[k]));
    unit->mMem[k] = 0.f;
  }
  FreqShift_next_kk(unit, 1);
}

// The cut-off starts unset, so the first sample makes b0 and a1; k is
// stored as given (the calculation limits it to 0 .. 4).
void MoogFF_Ctor(Unit* u) {
  auto* unit = static_cast<MoogFFState*>(u);
  unit->mCutoff = kUnset;
  unit->mK = In0(unit, 2);
  unit->mB0 = unit->mA1 = 0.0;
  for (double& s : unit->mS) s = 0.0;
  unit->mCalcFunc = MoogFF_next;
  MoogFF_next(unit, 1);
}

}  // namespace orvane::filter
