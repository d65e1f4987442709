#include "ugens/noise/noise_generators.h"

#include <bit>
#include <cmath>

#include "platform/float_to_int.h"
#include "server/hash_table.h"
#include "ugens/common/taus_random.h"
#include "ugens/noise/noise_shared.h"

namespace orvane::noise {

namespace {

// ===========================================================================
// WhiteNoise, ClipNoise: one draw per sample.

template <float (*Draw)(uint32_t)>
void Draw_next(Unit* unit, int32_t n) {
  Generator g(unit);
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) out[j] = Draw(TausRandom_Step(g.get()));
}

template <float (*Draw)(uint32_t)>
void Draw_Ctor(Unit* unit) {
  unit->mCalcFunc = Draw_next<Draw>;
  Draw_next<Draw>(unit, 1);
}

// ===========================================================================
// GrayNoise

void GrayNoise_next(Unit* u, int32_t n) {
  auto* unit = static_cast<GrayNoiseState*>(u);
  Generator g(unit);
  float* out = unit->mOutBuf[0];
  auto counter = static_cast<uint32_t>(unit->mCounter);
  constexpr float kScale = std::bit_cast<float>(0x30000000u);  // 2^-31
  for (int32_t j = 0; j < n; ++j) {
    counter ^= 1u << (TausRandom_Step(g.get()) & 31u);
    out[j] = static_cast<float>(static_cast<int32_t>(counter)) * kScale;
  }
  unit->mCounter = static_cast<int32_t>(counter);
}

// ===========================================================================
// PinkNoise

// The row a step's word updates: trailing zeros modulo 16, so row k about
// once in 2^(k+1) samples (a word of 0 counts 32 and picks row 0). The 17
// 19-bit values (16 rows and a fresh one) are added into the mantissa of a
// number in [2, 4): a sum of 2^23 or more carries into the exponent, so
// outputs reach up to 1.25 and their mean is about 0.0625.
void PinkNoise_next(Unit* u, int32_t n) {
  auto* unit = static_cast<PinkNoiseState*>(u);
  Generator g(unit);
  float* out = unit->mOutBuf[0];
  uint32_t total = unit->mTotal;
  for (int32_t j = 0; j < n; ++j) {
    const uint32_t r = TausRandom_Step(g.get());
    const int k = std::countr_zero(r) & (kPinkRows - 1);
    const uint32_t fresh = r >> 13;
    total = total + fresh - unit->mRows[k];
    unit->mRows[k] = fresh;
    const uint32_t bits = ((TausRandom_Step(g.get()) >> 13) + total) | 0x40000000u;
    out[j] = std::bit_cast<float>(bits) - 3.f;
  }
  unit->mTotal = total;
}

// ===========================================================================
// BrownNoise

// Steps in [-0.125, 0.125), reflected once at ±1.
void BrownNoise_next(Unit* u, int32_t n) {
  auto* unit = static_cast<BrownNoiseState*>(u);
  Generator g(unit);
  float* out = unit->mOutBuf[0];
  float level = unit->mLevel;
  for (int32_t j = 0; j < n; ++j) {
    const uint32_t r = TausRandom_Step(g.get());
    float z = (std::bit_cast<float>((r >> 9) | 0x3E800000u) - 0.375f) + level;
    if (z > 1.f)
      z = 2.f - z;
    else if (z < -1.f)
      z = -2.f - z;
    out[j] = z;
    level = z;
  }
  unit->mLevel = level;
}

// ===========================================================================
// Dust, Dust2

// An impulse where a uniform draw falls below density × sample duration,
// scaled from the draw to [0, 1) (Dust) or [-1, 1) (Dust2).
template <bool Bipolar>
void Dust_next(Unit* u, int32_t n) {
  auto* unit = static_cast<DustState*>(u);
  const float density = In0(unit, 0);
  if (density != unit->mDensity) {
    const float threshold = static_cast<float>(static_cast<double>(density) * unit->mRate->mSampleDur);
    unit->mThreshold = threshold;
    unit->mScale = threshold > 0.f ? (Bipolar ? 2.f : 1.f) / threshold : 0.f;
    unit->mDensity = density;
  }
  Generator g(unit);
  float* out = unit->mOutBuf[0];
  const float threshold = unit->mThreshold, scale = unit->mScale;
  for (int32_t j = 0; j < n; ++j) {
    const float z = TausRandom_NextUnit(g.get());
    out[j] = threshold > z ? (Bipolar ? z * scale - 1.f : z * scale) : 0.f;
  }
}

template <bool Bipolar>
void Dust_Ctor(Unit* u) {
  auto* unit = static_cast<DustState*>(u);
  unit->mDensity = unit->mThreshold = unit->mScale = 0.f;
  unit->mCalcFunc = Dust_next<Bipolar>;
  Dust_next<Bipolar>(unit, 1);
}

// ===========================================================================
// Crackle: y0 = |y1 p − y2 − 0.05|, in single precision.

void Crackle_next(Unit* u, int32_t n) {
  auto* unit = static_cast<CrackleState*>(u);
  float* out = unit->mOutBuf[0];
  const float p = In0(unit, 0);
  auto a = static_cast<float>(unit->mY1);
  auto b = static_cast<float>(unit->mY2);
  for (int32_t j = 0; j < n; ++j) {
    const float y0 = std::fabs((a * p - b) - 0.05f);
    b = a;
    a = y0;
    out[j] = y0;
  }
  unit->mY1 = a;
  unit->mY2 = b;
}

// ===========================================================================
// Logistic: y <- p y (1 − y)

inline double LogisticStep(double y, double p) { return (y * p) * (1.0 - y); }

// Once per sample.
void Logistic_next_i(Unit* u, int32_t n) {
  auto* unit = static_cast<LogisticState*>(u);
  float* out = unit->mOutBuf[0];
  const double p = In0(unit, 0);
  double y = unit->mY;
  for (int32_t j = 0; j < n; ++j) {
    y = LogisticStep(y, p);
    out[j] = static_cast<float>(y);
  }
  unit->mY = y;
}

// Once per hold of rate / frequency samples.
void Logistic_next(Unit* u, int32_t n) {
  auto* unit = static_cast<LogisticState*>(u);
  float* out = unit->mOutBuf[0];
  const double p = In0(unit, 0);
  const float freq = In0(unit, 1);
  const double rate = unit->mRate->mSampleRate;
  double y = unit->mY;
  Segments_Run(
      n, &unit->mCounter,
      [&] {
        y = LogisticStep(y, p);
        return Noise_SegmentLength(rate, freq, 1);
      },
      [&](int32_t first, int32_t count) {
        const auto v = static_cast<float>(y);
        for (int32_t j = first; j < first + count; ++j) out[j] = v;
      });
  unit->mY = y;
}

// ===========================================================================
// Hasher, MantissaMask: functions of the input's bits.

// Thomas Wang's integer hash of the bit pattern, as a number in [-1, 1).
void Hasher_next(Unit* unit, int32_t n) {
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) out[j] = TausRandom_Bipolar(Hash_Int32(std::bit_cast<uint32_t>(in[j])));
}

void MantissaMask_next(Unit* unit, int32_t n) {
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  // The bits dropped, as a shift count taken modulo 32 (23 kept: none).
  const uint32_t drop = 23u - static_cast<uint32_t>(truncToInt32(In0(unit, 1)));
  const uint32_t mask = 0xFFFFFFFFu << (drop & 31u);
  for (int32_t j = 0; j < n; ++j) out[j] = std::bit_cast<float>(std::bit_cast<uint32_t>(in[j]) & mask);
}

}  // namespace

void WhiteNoise_Ctor(Unit* unit) { Draw_Ctor<TausRandom_Bipolar>(unit); }
void ClipNoise_Ctor(Unit* unit) { Draw_Ctor<TausRandom_Sign>(unit); }

void GrayNoise_Ctor(Unit* u) {
  auto* unit = static_cast<GrayNoiseState*>(u);
  unit->mCounter = 0;
  unit->mCalcFunc = GrayNoise_next;
  GrayNoise_next(unit, 1);
}

void PinkNoise_Ctor(Unit* u) {
  auto* unit = static_cast<PinkNoiseState*>(u);
  {
    Generator g(unit);
    uint32_t total = 0;
    for (uint32_t& row : unit->mRows) {
      row = TausRandom_Step(g.get()) >> 13;
      total += row;
    }
    unit->mTotal = total;
  }
  unit->mCalcFunc = PinkNoise_next;
  PinkNoise_next(unit, 1);
}

// Output 0 is the starting level itself.
void BrownNoise_Ctor(Unit* u) {
  auto* unit = static_cast<BrownNoiseState*>(u);
  unit->mLevel = TausRandom_NextBipolar(unit->mParent->mRGen);
  unit->mOutBuf[0][0] = unit->mLevel;
  unit->mCalcFunc = BrownNoise_next;
}

void Dust_Ctor(Unit* unit) { Dust_Ctor<false>(unit); }
void Dust2_Ctor(Unit* unit) { Dust_Ctor<true>(unit); }

void Crackle_Ctor(Unit* u) {
  auto* unit = static_cast<CrackleState*>(u);
  unit->mY1 = TausRandom_NextFraction(unit->mParent->mRGen);
  unit->mY2 = 0.0;
  unit->mCalcFunc = Crackle_next;
  Crackle_next(unit, 1);
}

// Every sample iterates when the rate cannot change (a constant parameter)
// and the frequency reaches the sample rate. Output 0 is one iteration from
// the initial value; no calculation runs.
void Logistic_Ctor(Unit* u) {
  auto* unit = static_cast<LogisticState*>(u);
  const bool everySample =
      unit->mInput[0]->mCalcRate == kCalcRate_Scalar && static_cast<double>(In0(unit, 1)) >= unit->mRate->mSampleRate;
  unit->mCalcFunc = everySample ? Logistic_next_i : Logistic_next;
  unit->mCounter = 0;
  unit->mY = LogisticStep(In0(unit, 2), In0(unit, 0));
  unit->mOutBuf[0][0] = static_cast<float>(unit->mY);
}

void Hasher_Ctor(Unit* unit) {
  unit->mCalcFunc = Hasher_next;
  Hasher_next(unit, 1);
}

void MantissaMask_Ctor(Unit* unit) {
  unit->mCalcFunc = MantissaMask_next;
  MantissaMask_next(unit, 1);
}

}  // namespace orvane::noise
