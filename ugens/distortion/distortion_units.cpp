#include "ugens/distortion/distortion_units.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/float_to_int.h"
#include "server/graph.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"

namespace orvane {

namespace {

inline float Param(const Unit* unit, uint32_t k) { return unit->mInBuf[k][0]; }

// The decimators' phase steps by the block's ratio: a ratio that is not
// finite (a NaN or infinite rate) holds the phase for that block, and a
// phase that is no longer finite starts again at 0, so that the unit runs on
// as soon as its rate is a number again instead of holding (or giving NaN)
// for the synth's life.
inline float Decimator_Ratio(float ratio) { return std::isfinite(ratio) ? ratio : 0.f; }
inline float Decimator_Phase(float phase) { return std::isfinite(phase) ? phase : 0.f; }

// ===========================================================================
// CrossoverDistortion: inputs 0 in, 1 amp, 2 smooth.

struct CrossoverState : Unit {
  float mAmp, mSmooth, mKnee;
};

// The knee factor 1 / |smooth × amp|; infinite for a smooth or amp of 0.
float Crossover_Knee(float smooth, float amp) {
  return static_cast<float>(1.0 / std::fabs(static_cast<double>(smooth) * static_cast<double>(amp)));
}

void CrossoverDistortion_next(Unit* u, int32_t n) {
  auto* unit = static_cast<CrossoverState*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const float newAmp = Param(unit, 1), newSmooth = Param(unit, 2);
  float a = unit->mAmp, s = unit->mSmooth, k = unit->mKnee;
  float da = 0.f, ds = 0.f, dk = 0.f;
  if (newAmp != a || newSmooth != s) {
    const float knee = Crossover_Knee(newSmooth, newAmp);
    const auto f = static_cast<float>(unit->mRate->mSlopeFactor);
    da = (newAmp - a) * f;
    ds = (newSmooth - s) * f;
    // A ramp from or to an infinite knee would be NaN all the way: it jumps.
    if (std::isfinite(knee) && std::isfinite(k))
      dk = (knee - k) * f;
    else
      k = knee;
    unit->mAmp = newAmp;
    unit->mSmooth = newSmooth;
    unit->mKnee = knee;
  }
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    const float d = std::fabs(x) - a;
    float y = d;
    // An infinite knee (smooth 0) closes the dead zone to 0 instead of NaN.
    if (d < 0.f) y = std::isinf(k) ? 0.f : (d * k + 1.f) * s * d;
    out[i] = x < 0.f ? -y : y;
    if (a != newAmp || s != newSmooth) {
      a += da;
      s += ds;
      k += dk;
    }
  }
}

void CrossoverDistortion_Ctor(Unit* u) {
  auto* unit = static_cast<CrossoverState*>(u);
  unit->mAmp = Param(unit, 1);
  unit->mSmooth = Param(unit, 2);
  unit->mKnee = 1.f / std::fabs(unit->mSmooth * unit->mAmp);
  unit->mCalcFunc = CrossoverDistortion_next;
  CrossoverDistortion_next(unit, 1);
}

// ===========================================================================
// SmoothDecimator: inputs 0 in, 1 rate (Hz), 2 smoothing.

constexpr int32_t kRingSize = 8;

struct SmoothDecimatorState : Unit {
  float mPhase;
  float* mRing;  // the last eight held samples
  int32_t mWrite;
};

void SmoothDecimator_next(Unit* u, int32_t n) {
  auto* unit = static_cast<SmoothDecimatorState*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  float* ring = unit->mRing;
  const float r = Param(unit, 1) / static_cast<float>(unit->mRate->mSampleRate);
  // An infinite rate is above the sample rate: every sample is taken.
  const float ratio =
      std::isinf(r) && r > 0.f ? 1.f : Decimator_Ratio((std::fabs(r) + 1.f - std::fabs(r - 1.f)) * 0.5f);
  const float smoothing = Param(unit, 2);
  float phase = unit->mPhase;
  int32_t p = unit->mWrite;
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    phase += ratio;
    if (phase >= 1.f) {
      p = (p + 1) & (kRingSize - 1);
      ring[p] = x;
      phase -= 1.f;
    }
    const float y3 = ring[p], y2 = ring[(p - 1) & (kRingSize - 1)], y1 = ring[(p - 2) & (kRingSize - 1)],
                y0 = ring[(p - 3) & (kRingSize - 1)];
    const float t = phase;
    const float c = y1 + t * (y2 - y0) * 0.5f + t * t * (2.f * y0 - 5.f * y1 + 4.f * y2 - y3) * 0.5f +
                    t * t * t * (3.f * (y1 - y2) + y3 - y0) * 0.5f;
    out[i] = y0 + smoothing * (c - y0);
  }
  unit->mPhase = Decimator_Phase(phase);
  unit->mWrite = p;
}

void SmoothDecimator_Ctor(Unit* u) {
  auto* unit = static_cast<SmoothDecimatorState*>(u);
  unit->mPhase = 0.f;
  unit->mWrite = 0;
  unit->mRing = static_cast<float*>(UnitInterface_Get()->rtAlloc(unit->mWorld, sizeof(float) * kRingSize));
  if (!unit->mRing) {
    Unit_AllocFailed(unit, "SmoothDecimator_Ctor");
    return;
  }
  for (int32_t i = 0; i < kRingSize; ++i) unit->mRing[i] = 0.f;
  unit->mCalcFunc = SmoothDecimator_next;
  SmoothDecimator_next(unit, 1);
}

void SmoothDecimator_Dtor(Unit* unit) {
  UnitInterface_Get()->rtFree(unit->mWorld, static_cast<SmoothDecimatorState*>(unit)->mRing);
}

// ===========================================================================
// Decimator: inputs 0 in, 1 rate (Hz), 2 bits.

struct DecimatorState : Unit {
  float mPhase;
  float mHeld;
};

void Decimator_next(Unit* u, int32_t n) {
  auto* unit = static_cast<DecimatorState*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const float rate = Param(unit, 1);
  const auto whole = static_cast<float>(truncToInt32(static_cast<float>(unit->mRate->mSampleRate)));
  const float ratio = rate >= whole ? 1.f : Decimator_Ratio(rate / whole);
  const float bits = Param(unit, 2);
  float step = 0.f, scale = 1.f;
  // Bits outside 1 .. 31 (NaN included) quantise nothing.
  if (bits >= 1.f && bits < 31.f) {
    step = std::pow(0.5f, bits - 0.999f);
    scale = 1.f / step;
  }
  float phase = unit->mPhase, held = unit->mHeld;
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    phase += ratio;
    if (phase >= 1.f) {
      phase -= 1.f;
      const double g = x < 0.f ? -1.0 : 1.0;
      double whole_part;
      const double m = std::modf((static_cast<double>(x) + static_cast<double>(step) * g * 0.5) * scale, &whole_part);
      held = x - static_cast<float>(m * step);
    }
    out[i] = held;
  }
  unit->mPhase = Decimator_Phase(phase);
  unit->mHeld = held;
}

void Decimator_Ctor(Unit* u) {
  auto* unit = static_cast<DecimatorState*>(u);
  unit->mPhase = 0.f;
  unit->mHeld = 0.f;
  unit->mCalcFunc = Decimator_next;
  Decimator_next(unit, 1);
}

// ===========================================================================
// SineShaper: inputs 0 in, 1 limit.

void SineShaper_next(Unit* unit, int32_t n) {
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const float limit = Param(unit, 1);
  const float inverse = 1.f / limit;
  for (int32_t i = 0; i < n; ++i) out[i] = std::sin(inverse * in[i]) * limit;
}

void SineShaper_Ctor(Unit* unit) {
  unit->mCalcFunc = SineShaper_next;
  SineShaper_next(unit, 1);
}

// ===========================================================================
// Disintegrator: inputs 0 in, 1 probability, 2 multiplier.

// A generator of the family's own: the standard library's takes a lock.
constexpr TausRandom kDrawsStart{0x1234567u, 0x89ABCDEFu, 0x7654321u};
TausRandom gDraws = kDrawsStart;

struct DisintegratorState : Unit {
  float mPrevious;
  bool mActive;
};

void Disintegrator_next(Unit* u, int32_t n) {
  auto* unit = static_cast<DisintegratorState*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const float threshold = Param(unit, 1) * 32767.f;
  const float multiplier = Param(unit, 2);
  float previous = unit->mPrevious;
  bool active = unit->mActive;
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    // A decision at each sign change holds for the half-wave that follows.
    if ((previous > 0.f && x < 0.f) || (previous < 0.f && x > 0.f))
      active = threshold > static_cast<float>(Disintegrator_Draw());
    previous = x;
    out[i] = active ? x * multiplier : x;
  }
  unit->mPrevious = previous;
  unit->mActive = active;
}

void Disintegrator_Ctor(Unit* u) {
  auto* unit = static_cast<DisintegratorState*>(u);
  unit->mPrevious = 0.f;
  unit->mActive = false;
  unit->mCalcFunc = Disintegrator_next;
  Disintegrator_next(unit, 1);
}

// ===========================================================================

constexpr uint32_t kIn0 = Unit_BlockIn(0);

constexpr UnitRow kDistortionRows[] = {
    {"CrossoverDistortion",
     "CrossoverDistortion_Ctor",
     sizeof(CrossoverState),
     CrossoverDistortion_Ctor,
     {3, 1, kIn0, false}},
    {"SmoothDecimator",
     "SmoothDecimator_Ctor",
     sizeof(SmoothDecimatorState),
     SmoothDecimator_Ctor,
     {3, 1, kIn0, false},
     SmoothDecimator_Dtor},
    {"Decimator", "Decimator_Ctor", sizeof(DecimatorState), Decimator_Ctor, {3, 1, kIn0, false}},
    {"SineShaper", "SineShaper_Ctor", sizeof(Unit), SineShaper_Ctor, {2, 1, kIn0, false}},
    {"Disintegrator", "Disintegrator_Ctor", sizeof(DisintegratorState), Disintegrator_Ctor, {3, 1, kIn0, false}},
};
}  // namespace

int32_t Disintegrator_Draw() { return static_cast<int32_t>(TausRandom_Step(&gDraws) >> 17); }

void Disintegrator_RestartDraws() { gDraws = kDrawsStart; }

void DistortionUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  UnitTable_Register<kDistortionRows>(table);
}

}  // namespace orvane
