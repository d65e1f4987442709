#include "ugens/osc/blit_units.h"

#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_interface.h"
#include "ugens/osc/osc_shared.h"

namespace orvane::oscillators {

namespace {

// What the cosecant table holds near the zeros of the sine.
constexpr float kCosecantMarker = 1e20f;
// Below this sine the kernel is taken at its limit.
constexpr float kSingularSine = 0.0005f;
// The integrators' leak per sample.
constexpr float kLeak = 0.999f;
// One fundamental cycle in phase units (the width factor of "Pulse").
constexpr double kBlitCycle = 268435456.0;

// Phase units per sample per hertz: 8192 points, one cycle over half of them.
double BlitFreqFactor(const Unit* unit) { return FreqFactor(unit, kSinePoints) * 0.5; }

// The largest harmonic count below the Nyquist frequency, at least 1. A
// frequency of 0, a negative one, NaN or one so low that the count leaves the
// 32-bit range all give 1.
int32_t MaxHarmonics(const Unit* unit, float freq) {
  const int32_t m = truncToInt32(unit->mRate->mSampleRate * 0.5 / static_cast<double>(freq));
  return m < 1 ? 1 : m;
}

inline uint32_t KernelQ(int32_t n) { return 2u * U(n) + 1u; }
inline float KernelScale(int32_t n) { return 0.5f / static_cast<float>(n); }

// Linear read of an 8193-entry table at phase p.
inline float TableRead(const float* table, uint32_t p) {
  const uint32_t i = (p >> 16) & kSineMask;
  const float f = Osc_OnePlusFraction(p) - 1.f;
  return table[i] + (table[i + 1] - table[i]) * f;
}

// The kernel at one phase: sin(Q p) times the cosecant of p, or divided by
// the sine of p where the cosecant table holds its marker; singular where
// even the sine is too small to divide by.
class Kernel {
 public:
  Kernel(const float* sine, const float* cosecant, uint32_t p) : mSine(sine) {
    const uint32_t i = (p >> 16) & kSineMask;
    if (cosecant[i] != kCosecantMarker && cosecant[i + 1] != kCosecantMarker) {
      mDen = TableRead(cosecant, p);
      return;
    }
    mDen = TableRead(sine, p);
    mDivide = true;
    mSingular = std::fabs(mDen) < kSingularSine;
  }

  bool singular() const { return mSingular; }
  // B for Q (not singular).
  float at(uint32_t q, uint32_t p) const {
    const float s = TableRead(mSine, q * p);
    return mDivide ? s / mDen : s * mDen;
  }

 private:
  const float* mSine;
  float mDen;
  bool mDivide = false;
  bool mSingular = false;
};

// The normalised kernel V = (B - 1) * scale (the mean of the N cosines, 1 at
// its peak) of one block: Q and scale, and while N changes a fade from the
// old Q and scale, x from 0 by the slope factor per sample.
struct Shape {
  const float* sine;
  const float* cosecant;
  uint32_t q;
  float scale;
  uint32_t qOld;
  float scaleOld;
  float fade;
  float fadeStep;

  // V at phase p; 1.0 (the limit) where the kernel is singular.
  template <bool Fade>
  float value(uint32_t p) const {
    const Kernel k(sine, cosecant, p);
    if (k.singular()) return 1.f;
    const float v = (k.at(q, p) - 1.f) * scale;
    if constexpr (!Fade) {
      return v;
    } else {
      const float old = (k.at(qOld, p) - 1.f) * scaleOld;
      return old + fade * (v - old);
    }
  }

  // B at phase p without a fade; Q (the limit) where singular.
  float impulse(uint32_t p) const {
    const Kernel k(sine, cosecant, p);
    return k.singular() ? static_cast<float>(q) : k.at(q, p);
  }

  template <bool Fade>
  void advance() {
    if constexpr (Fade) fade += fadeStep;
  }
};

// The block's shape for N and scale; `fadeFrom` names the N of the previous
// block when it differs (0: no fade).
Shape MakeShape(const Unit* unit, int32_t n, float scale, int32_t fadeFrom, float scaleOld) {
  Shape s;
  s.sine = UnitInterface_Get()->sineTable;
  s.cosecant = UnitInterface_Get()->cosecantTable;
  s.q = KernelQ(n);
  s.scale = scale;
  s.qOld = KernelQ(fadeFrom);
  s.scaleOld = scaleOld;
  s.fade = 0.f;
  s.fadeStep = static_cast<float>(unit->mRate->mSlopeFactor);
  return s;
}

inline uint32_t Increment(double freqFactor, float freq) { return U(Osc_PhaseUnits(freq * freqFactor)); }
inline float Larger(float a, float b) { return a > b ? a : b; }

// ---------------------------------------------------------------------------
// Blip

template <bool Fade>
void Blip_Run(Shape s, float* out, int32_t n, uint32_t* phase, uint32_t inc) {
  uint32_t p = *phase;
  for (int32_t k = 0; k < n; ++k) {
    out[k] = s.value<Fade>(p);
    p += inc;
    s.advance<Fade>();
  }
  *phase = p;
}

void Blip_next(Unit* u, int32_t n) {
  Blip* unit = static_cast<Blip*>(u);
  n = SamplesToWrite(u, n);
  const float freq = In0(unit, 0);
  const int32_t numHarm = truncToInt32(In0(unit, 1));
  uint32_t inc = Increment(unit->mFreqFactor, freq);
  int32_t fadeFrom = 0;
  float scaleOld = 0.f;
  if (numHarm != unit->mNumHarm || freq != unit->mFreq) {
    const int32_t m = MaxHarmonics(unit, freq);
    int32_t harmonics;
    if (numHarm > m) {
      harmonics = m;
      inc = Increment(unit->mFreqFactor, Larger(unit->mFreq, freq));
    } else {
      harmonics = numHarm < 1 ? 1 : numHarm;
    }
    if (harmonics != unit->mN) {
      fadeFrom = unit->mN;
      scaleOld = unit->mScale;
    }
    unit->mN = harmonics;
    unit->mScale = KernelScale(harmonics);
  }
  const Shape s = MakeShape(unit, unit->mN, unit->mScale, fadeFrom, scaleOld);
  uint32_t p = U(unit->mPhase);
  if (fadeFrom)
    Blip_Run<true>(s, Out(unit), n, &p, inc);
  else
    Blip_Run<false>(s, Out(unit), n, &p, inc);
  unit->mPhase = S(p);
  unit->mFreq = freq;
  unit->mNumHarm = numHarm;
}

// ---------------------------------------------------------------------------
// Saw and Pulse: N follows the frequency alone.

// The block's increment, with N and scale brought up to date; *fadeFrom is
// the old N when it changed.
template <class T>
uint32_t FollowFrequency(T* unit, float freq, int32_t* fadeFrom, float* scaleOld) {
  *fadeFrom = 0;
  if (freq == unit->mFreq) return Increment(unit->mFreqFactor, freq);
  const int32_t harmonics = MaxHarmonics(unit, freq);
  uint32_t inc = Increment(unit->mFreqFactor, freq);
  if (harmonics != unit->mN) {
    inc = Increment(unit->mFreqFactor, Larger(unit->mFreq, freq));
    *fadeFrom = unit->mN;
    *scaleOld = unit->mScale;
  }
  unit->mN = harmonics;
  unit->mScale = KernelScale(harmonics);
  return inc;
}

template <bool Fade>
void Saw_Run(Shape s, float* out, int32_t n, uint32_t* phase, uint32_t inc, float* y1) {
  uint32_t p = *phase;
  float y = *y1;
  for (int32_t k = 0; k < n; ++k) {
    y = kLeak * y + s.value<Fade>(p);
    out[k] = y;
    p += inc;
    s.advance<Fade>();
  }
  *phase = p;
  *y1 = y;
}

void Saw_next(Unit* u, int32_t n) {
  Saw* unit = static_cast<Saw*>(u);
  n = SamplesToWrite(u, n);
  const float freq = In0(unit, 0);
  int32_t fadeFrom;
  float scaleOld = 0.f;
  const uint32_t inc = FollowFrequency(unit, freq, &fadeFrom, &scaleOld);
  const Shape s = MakeShape(unit, unit->mN, unit->mScale, fadeFrom, scaleOld);
  uint32_t p = U(unit->mPhase);
  float y = unit->mY1;
  if (fadeFrom)
    Saw_Run<true>(s, Out(unit), n, &p, inc, &y);
  else
    Saw_Run<false>(s, Out(unit), n, &p, inc, &y);
  unit->mPhase = S(p);
  unit->mY1 = Math_Flush(y);
  unit->mFreq = freq;
}

// The difference of two trains, the second `offset` phase units on: the
// kernel's constant parts cancel.
template <bool Fade>
inline float PulseStep(const Shape& s, uint32_t p, uint32_t offset) {
  if constexpr (Fade)
    return s.value<true>(p) - s.value<true>(p + offset);
  else
    return (s.impulse(p) - s.impulse(p + offset)) * s.scale;
}

template <bool Fade>
void Pulse_Run(Shape s, float* out, int32_t n, uint32_t* phase, uint32_t inc, uint32_t offset, uint32_t offsetInc,
               float* y1) {
  uint32_t p = *phase;
  float y = *y1;
  for (int32_t k = 0; k < n; ++k) {
    y = kLeak * y + PulseStep<Fade>(s, p, offset);
    out[k] = y;
    p += inc;
    offset += offsetInc;
    s.advance<Fade>();
  }
  *phase = p;
  *y1 = y;
}

void Pulse_next(Unit* u, int32_t n) {
  Pulse* unit = static_cast<Pulse*>(u);
  n = SamplesToWrite(u, n);
  const float freq = In0(unit, 0);
  const float width = In0(unit, 1);
  int32_t fadeFrom;
  float scaleOld = 0.f;
  const uint32_t inc = FollowFrequency(unit, freq, &fadeFrom, &scaleOld);
  // The width moves from its last value to the new one over the block.
  const int32_t offset = truncToInt32(static_cast<double>(width) * kBlitCycle);
  const int32_t offsetInc =
      truncToInt32(static_cast<double>(int64_t{offset} - int64_t{unit->mPhaseOff}) * unit->mRate->mSlopeFactor);
  const uint32_t from = U(unit->mPhaseOff);
  unit->mPhaseOff = offset;
  const Shape s = MakeShape(unit, unit->mN, unit->mScale, fadeFrom, scaleOld);
  uint32_t p = U(unit->mPhase);
  float y = unit->mY1;
  if (fadeFrom)
    Pulse_Run<true>(s, Out(unit), n, &p, inc, from, U(offsetInc), &y);
  else
    Pulse_Run<false>(s, Out(unit), n, &p, inc, from, U(offsetInc), &y);
  unit->mPhase = S(p);
  unit->mY1 = Math_Flush(y);
  unit->mFreq = freq;
}

}  // namespace

void Blip_Ctor(Unit* u) {
  Blip* unit = static_cast<Blip*>(u);
  unit->mFreq = In0(unit, 0);
  unit->mNumHarm = truncToInt32(In0(unit, 1));
  unit->mFreqFactor = BlitFreqFactor(unit);
  unit->mPhase = 0;
  const int32_t m = MaxHarmonics(unit, unit->mFreq);
  const int32_t harmonics = unit->mNumHarm < m ? unit->mNumHarm : m;
  unit->mN = harmonics < 1 ? 1 : harmonics;
  unit->mScale = KernelScale(unit->mN);
  unit->mCalcFunc = Blip_next;
  const int32_t n = unit->mN;
  const float scale = unit->mScale;
  Blip_next(unit, 1);
  unit->mN = n;
  unit->mScale = scale;
  unit->mPhase = 0;
}

void Saw_Ctor(Unit* u) {
  Saw* unit = static_cast<Saw*>(u);
  unit->mFreq = In0(unit, 0);
  unit->mFreqFactor = BlitFreqFactor(unit);
  unit->mPhase = 0;
  unit->mY1 = -0.46f;
  unit->mN = MaxHarmonics(unit, unit->mFreq);
  unit->mScale = KernelScale(unit->mN);
  unit->mCalcFunc = Saw_next;
  Saw_next(unit, 1);
  unit->mPhase = 0;
  unit->mY1 = -0.46f;
  unit->mScale = KernelScale(unit->mN);
}

void Pulse_Ctor(Unit* u) {
  Pulse* unit = static_cast<Pulse*>(u);
  unit->mFreq = In0(unit, 0);
  unit->mFreqFactor = BlitFreqFactor(unit);
  unit->mN = MaxHarmonics(unit, unit->mFreq);
  unit->mScale = KernelScale(unit->mN);
  unit->mPhase = 0;
  unit->mPhaseOff = 0;
  unit->mY1 = 0.f;
  unit->mCalcFunc = Pulse_next;
  Out(unit)[0] = 0.f;
}

}  // namespace orvane::oscillators
