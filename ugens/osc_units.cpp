// The oscillator family: "SinOsc", "SinOscFB", "Osc", "OscN", "COsc",
// "Formant", "FSinOsc", "PSinGrain", the family's registration table and its
// buffer generators.
//
// Speed: "SinOsc" is what most synths are made of, so the table readers run
// four samples at a time with SSE2. Every vector step does exactly the
// operations of the one-sample step, in the same order and precision (integer
// phase sums are exact modulo 2^32, float products and sums are rounded once
// each, no fused multiply-add), so a block gives the same samples whatever its
// length and wherever the four-sample groups fall.
#include "ugens/osc_units.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "server/graph.h"
#include "server/perform_osc.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/static_tables.h"
#include "ugens/ugen_helpers.h"

namespace orvane {

namespace {

PluginInterface* ft = nullptr;

// Largest table (in samples) the buffer-reading oscillators accept.
constexpr int32_t kMaxTableSamples = 131072;
// Points and phase units of the server's sine tables.
constexpr uint32_t kSinePoints = 8192;
constexpr uint32_t kSineMask = kSinePoints - 1;
// One cycle of the sine tables in phase units, and three quarters of it.
constexpr int32_t kSineCycle = 536870912;  // 8192 x 65536
constexpr int32_t kSineThreeQuarters = 402653184;

// ---------------------------------------------------------------------------
// Unit records

struct SinOsc : Unit {
  double mFreqFactor;
  double mRadianFactor;
  int32_t mMask;
  int32_t mPhase;
  float mPhaseIn;
};

struct SinOscFB : Unit {
  double mFreqFactor;
  double mRadianFactor;
  int32_t mMask;
  int32_t mPhase;
  float mPrevOut;
  float mFeedback;  // phase units per unit of output
};

// Osc and OscN.
struct Osc : Unit {
  SoundBuffer* mBuf;
  float mBufNum;
  double mFreqFactor;
  double mRadianFactor;
  int32_t mTableSize;  // samples, -1 until a table is seen
  int32_t mMask;
  int32_t mPhase;
  float mPhaseIn;
  // OscN: the phase bits below a point. 16, or 15 for a plain table of
  // 131072 points, whose cycle would not fit the 32-bit accumulator with 16.
  int32_t mPointShift;
};

struct COsc : Unit {
  SoundBuffer* mBuf;
  float mBufNum;
  double mFreqFactor;
  int32_t mTableSize;
  int32_t mMask;
  int32_t mPhase1;
  int32_t mPhase2;
};

struct Formant : Unit {
  int32_t mPhase1;  // fundamental
  int32_t mPhase2;  // formant
  int32_t mPhase3;  // window
  double mFreqFactor;
};

struct FSinOsc : Unit {
  double mB1;
  double mY1;
  double mY2;
  double mFreq;
};

// The grain's state is computed in single precision; the fields are wider
// than the values they hold.
struct PSinGrain : Unit {
  double mB1;
  double mY1;
  double mY2;
  double mLevel;
  double mSlope;
  double mCurve;
  int32_t mCounter;  // samples left
};

// ---------------------------------------------------------------------------
// Small helpers

// Constructors and calculation functions read their inputs and output 0
// without counting them. The guarantee is the definition loader's: the
// registration table at the end of this file gives each unit the least inputs
// and outputs it reads (setUnitMinIO), the loader refuses a synth definition
// that gives a unit fewer, and synths are built from loaded definitions only.
inline float In0(const Unit* unit, int i) { return unit->mInBuf[i][0]; }
inline const float* In(const Unit* unit, int i) { return unit->mInBuf[i]; }
inline float* Out(const Unit* unit) { return unit->mOutBuf[0]; }
inline bool IsAudio(const Unit* unit, int i) { return unit->mInput[i]->mCalcRate == kCalcRate_Audio; }

// A unit placed at demand rate is called with counts that are offsets into its
// reader's block, but it owns one output value: never write more than the
// unit's block holds.
inline int32_t SampleCount(const Unit* unit, int32_t n) { return n > unit->mBlockLength ? unit->mBlockLength : n; }

inline void ZeroOutputs(Unit* unit, int32_t n) { ft->zeroUnitOutputs(unit, n); }

inline uint32_t U(int32_t x) { return static_cast<uint32_t>(x); }
inline int32_t S(uint32_t x) { return static_cast<int32_t>(x); }

// ---------------------------------------------------------------------------
// Four-sample kernels

// Four conversions to phase units at once (Osc_PhaseUnits per lane).
inline __m128i PhaseUnits4(__m128 x, __m128d factor) {
  const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(x), factor);
  const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), factor);
  __m128i r = _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
  const __m128i indefinite = _mm_set1_epi32(INT32_MIN);
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(r, indefinite)) != 0) {
    // Rare: a product outside the 32-bit range; redo each lane the slow way.
    alignas(16) float xs[4];
    alignas(16) int32_t rs[4];
    _mm_store_ps(xs, x);
    double f;
    _mm_store_sd(&f, factor);
    for (int k = 0; k < 4; ++k) rs[k] = Osc_PhaseUnits(static_cast<double>(xs[k]) * f);
    r = _mm_load_si128(reinterpret_cast<const __m128i*>(rs));
  }
  return r;
}

// {0, a0, a0 + a1, a0 + a1 + a2}, and the sum of all four in *total.
inline __m128i ExclusivePrefix(__m128i a, uint32_t* total) {
  __m128i s = _mm_add_epi32(a, _mm_slli_si128(a, 4));
  s = _mm_add_epi32(s, _mm_slli_si128(s, 8));
  *total = U(_mm_cvtsi128_si32(_mm_shuffle_epi32(s, 0xFF)));
  return _mm_slli_si128(s, 4);
}

inline __m128i Ramp4(uint32_t start, uint32_t inc) {
  return _mm_add_epi32(_mm_set1_epi32(S(start)), _mm_set_epi32(S(3 * inc), S(2 * inc), S(inc), 0));
}

// Interpolated wavetable read.
struct WaveRead {
  const float* table;
  uint32_t mask;

  float one(uint32_t p) const { return Wavetable_Lookup(table, p, mask); }

  __m128 four(__m128i p) const {
    // 2j = (p >> 15) with bit 0 cleared by the doubled mask.
    const __m128i off = _mm_and_si128(_mm_srli_epi32(p, 15), _mm_set1_epi32(S(mask << 1)));
    const __m128i frac = _mm_or_si128(_mm_srli_epi32(_mm_slli_epi32(p, 16), 9), _mm_set1_epi32(0x3F800000));
    const uint32_t o0 = U(_mm_cvtsi128_si32(off));
    const uint32_t o1 = U(_mm_cvtsi128_si32(_mm_shuffle_epi32(off, 0x55)));
    const uint32_t o2 = U(_mm_cvtsi128_si32(_mm_shuffle_epi32(off, 0xAA)));
    const uint32_t o3 = U(_mm_cvtsi128_si32(_mm_shuffle_epi32(off, 0xFF)));
    const __m128 p0 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + o0)));
    const __m128 p1 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + o1)));
    const __m128 p2 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + o2)));
    const __m128 p3 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + o3)));
    const __m128 u01 = _mm_unpacklo_ps(p0, p1);  // a0 a1 b0 b1
    const __m128 u23 = _mm_unpacklo_ps(p2, p3);  // a2 a3 b2 b3
    const __m128 a = _mm_movelh_ps(u01, u23);
    const __m128 b = _mm_movehl_ps(u23, u01);
    return _mm_add_ps(a, _mm_mul_ps(_mm_castsi128_ps(frac), b));
  }
};

// Plain table read without interpolation.
struct PlainRead {
  const float* table;
  uint32_t mask;
  uint32_t shift;

  float one(uint32_t p) const { return table[(p >> shift) & mask]; }

  __m128 four(__m128i p) const {
    alignas(16) uint32_t ps[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(ps), p);
    return _mm_set_ps(one(ps[3]), one(ps[2]), one(ps[1]), one(ps[0]));
  }
};

// The five phase forms shared by SinOsc, Osc and OscN. Each reads a sample's
// inputs before it writes that sample's output (an output may share its
// buffer with an input).

// kk: a fixed increment.
template <class R>
inline void Run_kk(const R& r, float* out, int32_t n, uint32_t* phase, uint32_t inc) {
  uint32_t p = *phase;
  int32_t k = 0;
  if (n >= 4) {
    __m128i pv = Ramp4(p, inc);
    const __m128i step = _mm_set1_epi32(S(4 * inc));
    for (; k + 4 <= n; k += 4) {
      _mm_storeu_ps(out + k, r.four(pv));
      pv = _mm_add_epi32(pv, step);
    }
    p += U(k) * inc;
  }
  for (; k < n; ++k) {
    out[k] = r.one(p);
    p += inc;
  }
  *phase = p;
}

// kk on the interpolated wavetable: the four table positions come straight
// from the scalar phases p, p + inc, p + 2 inc, p + 3 inc, so no index has to
// be moved out of a vector register; the fractions still come from a vector
// of the same phases. The same operations on the same values as
// WaveRead::four, so the same bits, in about two thirds of the time.
inline void Run_kk(const WaveRead& r, float* out, int32_t n, uint32_t* phase, uint32_t inc) {
  uint32_t p = *phase;
  int32_t k = 0;
  if (n >= 4) {
    const float* table = r.table;
    const uint32_t m2 = r.mask << 1;
    const uint32_t inc2 = 2 * inc, inc3 = 3 * inc, inc4 = 4 * inc;
    __m128i pv = Ramp4(p, inc);
    const __m128i step = _mm_set1_epi32(S(inc4));
    const __m128i one = _mm_set1_epi32(0x3F800000);
    for (; k + 4 <= n; k += 4) {
      const uint32_t o0 = (p >> 15) & m2;
      const uint32_t o1 = ((p + inc) >> 15) & m2;
      const uint32_t o2 = ((p + inc2) >> 15) & m2;
      const uint32_t o3 = ((p + inc3) >> 15) & m2;
      p += inc4;
      const __m128i frac = _mm_or_si128(_mm_srli_epi32(_mm_slli_epi32(pv, 16), 9), one);
      const __m128 p0 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + o0)));
      const __m128 p1 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + o1)));
      const __m128 p2 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + o2)));
      const __m128 p3 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + o3)));
      const __m128 u01 = _mm_unpacklo_ps(p0, p1);  // a0 a1 b0 b1
      const __m128 u23 = _mm_unpacklo_ps(p2, p3);  // a2 a3 b2 b3
      const __m128 a = _mm_movelh_ps(u01, u23);
      const __m128 b = _mm_movehl_ps(u23, u01);
      _mm_storeu_ps(out + k, _mm_add_ps(a, _mm_mul_ps(_mm_castsi128_ps(frac), b)));
      pv = _mm_add_epi32(pv, step);
    }
  }
  for (; k < n; ++k) {
    out[k] = r.one(p);
    p += inc;
  }
  *phase = p;
}

// aa: per-sample increment and offset.
template <class R>
inline void Run_aa(const R& r, float* out, const float* freq, const float* phaseIn, int32_t n, uint32_t* phase,
                   double freqFactor, double radianFactor) {
  uint32_t p = *phase;
  int32_t k = 0;
  const __m128d ff = _mm_set1_pd(freqFactor);
  const __m128d rf = _mm_set1_pd(radianFactor);
  for (; k + 4 <= n; k += 4) {
    const __m128i inc = PhaseUnits4(_mm_loadu_ps(freq + k), ff);
    const __m128i off = PhaseUnits4(_mm_loadu_ps(phaseIn + k), rf);
    uint32_t total;
    const __m128i before = ExclusivePrefix(inc, &total);
    const __m128i q = _mm_add_epi32(_mm_add_epi32(_mm_set1_epi32(S(p)), before), off);
    _mm_storeu_ps(out + k, r.four(q));
    p += total;
  }
  for (; k < n; ++k) {
    const float f = freq[k];
    const float ph = phaseIn[k];
    out[k] = r.one(p + U(Osc_PhaseUnits(radianFactor * ph)));
    p += U(Osc_PhaseUnits(freqFactor * f));
  }
  *phase = p;
}

// ai (and ak while the phase input holds still): per-sample increment, fixed offset.
template <class R>
inline void Run_ai(const R& r, float* out, const float* freq, int32_t n, uint32_t* phase, double freqFactor,
                   uint32_t offset) {
  uint32_t p = *phase;
  int32_t k = 0;
  const __m128d ff = _mm_set1_pd(freqFactor);
  const __m128i off = _mm_set1_epi32(S(offset));
  for (; k + 4 <= n; k += 4) {
    const __m128i inc = PhaseUnits4(_mm_loadu_ps(freq + k), ff);
    uint32_t total;
    const __m128i before = ExclusivePrefix(inc, &total);
    const __m128i q = _mm_add_epi32(_mm_add_epi32(_mm_set1_epi32(S(p)), before), off);
    _mm_storeu_ps(out + k, r.four(q));
    p += total;
  }
  for (; k < n; ++k) {
    const float f = freq[k];
    out[k] = r.one(p + offset);
    p += U(Osc_PhaseUnits(freqFactor * f));
  }
  *phase = p;
}

// ak while the phase input moves: the offset follows a ramp from the old value
// to the new one, sample by sample.
template <class R>
inline void Run_akRamp(const R& r, float* out, const float* freq, int32_t n, uint32_t* phase, double freqFactor,
                       double radianFactor, float from, float slope) {
  uint32_t p = *phase;
  float ramp = from;
  for (int32_t k = 0; k < n; ++k) {
    const float f = freq[k];
    out[k] = r.one(p + U(Osc_PhaseUnits(ramp * radianFactor)));
    ramp += slope;
    p += U(Osc_PhaseUnits(freqFactor * f));
  }
  *phase = p;
}

// ka: fixed increment, per-sample offset.
template <class R>
inline void Run_ka(const R& r, float* out, const float* phaseIn, int32_t n, uint32_t* phase, uint32_t inc,
                   double radianFactor) {
  uint32_t p = *phase;
  int32_t k = 0;
  if (n >= 4) {
    __m128i pv = Ramp4(p, inc);
    const __m128i step = _mm_set1_epi32(S(4 * inc));
    const __m128d rf = _mm_set1_pd(radianFactor);
    for (; k + 4 <= n; k += 4) {
      const __m128i off = PhaseUnits4(_mm_loadu_ps(phaseIn + k), rf);
      _mm_storeu_ps(out + k, r.four(_mm_add_epi32(pv, off)));
      pv = _mm_add_epi32(pv, step);
    }
    p += U(k) * inc;
  }
  for (; k < n; ++k) {
    const float ph = phaseIn[k];
    out[k] = r.one(p + U(Osc_PhaseUnits(radianFactor * ph)));
    p += inc;
  }
  *phase = p;
}

// The five phase forms on a unit with mPhase, mPhaseIn, mFreqFactor and
// mRadianFactor whose frequency is input F and phase input F + 1 (SinOsc,
// Osc, OscN). Inputs read once per block are read before any output sample
// is written.
template <int F, class T, class R>
inline void Form_aa(T* unit, const R& r, int32_t n) {
  uint32_t p = U(unit->mPhase);
  Run_aa(r, Out(unit), In(unit, F), In(unit, F + 1), n, &p, unit->mFreqFactor, unit->mRadianFactor);
  unit->mPhase = S(p);
}

template <int F, class T, class R>
inline void Form_ak(T* unit, const R& r, int32_t n) {
  const float v = In0(unit, F + 1);
  const float u = unit->mPhaseIn;
  uint32_t p = U(unit->mPhase);
  if (v != u) {
    const float slope = static_cast<float>(static_cast<double>(v - u) * unit->mRate->mSlopeFactor);
    Run_akRamp(r, Out(unit), In(unit, F), n, &p, unit->mFreqFactor, unit->mRadianFactor, u, slope);
    unit->mPhaseIn = v;
  } else {
    Run_ai(r, Out(unit), In(unit, F), n, &p, unit->mFreqFactor, U(Osc_PhaseUnits(u * unit->mRadianFactor)));
  }
  unit->mPhase = S(p);
}

template <int F, class T, class R>
inline void Form_ai(T* unit, const R& r, int32_t n) {
  uint32_t p = U(unit->mPhase);
  Run_ai(r, Out(unit), In(unit, F), n, &p, unit->mFreqFactor, U(Osc_PhaseUnits(unit->mRadianFactor * unit->mPhaseIn)));
  unit->mPhase = S(p);
}

template <int F, class T, class R>
inline void Form_ka(T* unit, const R& r, int32_t n) {
  const uint32_t inc = U(Osc_PhaseUnits(unit->mFreqFactor * In0(unit, F)));
  uint32_t p = U(unit->mPhase);
  Run_ka(r, Out(unit), In(unit, F + 1), n, &p, inc, unit->mRadianFactor);
  unit->mPhase = S(p);
}

template <int F, class T, class R>
inline void Form_kk(T* unit, const R& r, int32_t n) {
  const float freq = In0(unit, F);
  const float v = In0(unit, F + 1);
  // A change of the phase input is spread over the block as extra increment.
  const uint32_t inc =
      U(Osc_PhaseUnits(freq * unit->mFreqFactor)) +
      U(Osc_PhaseUnits(static_cast<double>(v - unit->mPhaseIn) * unit->mRate->mSlopeFactor * unit->mRadianFactor));
  unit->mPhaseIn = v;
  uint32_t p = U(unit->mPhase);
  Run_kk(r, Out(unit), n, &p, inc);
  unit->mPhase = S(p);
}

// ---------------------------------------------------------------------------
// SinOsc

inline WaveRead SineRead(const SinOsc* unit) { return {ft->sineWavetable, U(unit->mMask)}; }

void SinOsc_next_aa(Unit* u, int32_t n) {
  SinOsc* unit = static_cast<SinOsc*>(u);
  Form_aa<0>(unit, SineRead(unit), SampleCount(u, n));
}
void SinOsc_next_ak(Unit* u, int32_t n) {
  SinOsc* unit = static_cast<SinOsc*>(u);
  Form_ak<0>(unit, SineRead(unit), SampleCount(u, n));
}
void SinOsc_next_ai(Unit* u, int32_t n) {
  SinOsc* unit = static_cast<SinOsc*>(u);
  Form_ai<0>(unit, SineRead(unit), SampleCount(u, n));
}
void SinOsc_next_ka(Unit* u, int32_t n) {
  SinOsc* unit = static_cast<SinOsc*>(u);
  Form_ka<0>(unit, SineRead(unit), SampleCount(u, n));
}
void SinOsc_next_kk(Unit* u, int32_t n) {
  SinOsc* unit = static_cast<SinOsc*>(u);
  Form_kk<0>(unit, SineRead(unit), SampleCount(u, n));
}

void SinOsc_Ctor(Unit* u) {
  SinOsc* unit = static_cast<SinOsc*>(u);
  unit->mFreqFactor = kSinePoints * unit->mRate->mSampleDur * 65536.0;
  unit->mRadianFactor = kSinePoints * kPhaseUnitsPerRadian;
  unit->mMask = S(kSineMask);
  unit->mPhaseIn = In0(unit, 1);
  const bool freqAudio = IsAudio(unit, 0);
  const int16_t phaseRate = static_cast<int16_t>(unit->mInput[1]->mCalcRate);
  if (freqAudio) {
    unit->mCalcFunc = phaseRate == kCalcRate_Audio    ? &SinOsc_next_aa
                      : phaseRate == kCalcRate_Scalar ? &SinOsc_next_ai
                                                      : &SinOsc_next_ak;
  } else {
    unit->mCalcFunc = phaseRate == kCalcRate_Audio ? &SinOsc_next_ka : &SinOsc_next_kk;
  }
  if (unit->mCalcFunc == &SinOsc_next_kk) {
    const int32_t start = Osc_PhaseUnits(unit->mPhaseIn * unit->mRadianFactor);
    unit->mPhase = start;
    SinOsc_next_kk(unit, 1);
    unit->mPhase = start;
  } else {
    unit->mPhase = 0;
    SinOsc_next_aa(unit, 1);
    unit->mPhase = 0;
  }
}

// ---------------------------------------------------------------------------
// SinOscFB

void SinOscFB_next(Unit* u, int32_t n) {
  SinOscFB* unit = static_cast<SinOscFB*>(u);
  n = SampleCount(u, n);
  const float freq = In0(unit, 0);
  const float feedbackIn = In0(unit, 1);
  float* out = Out(unit);
  const uint32_t inc = U(Osc_PhaseUnits(unit->mFreqFactor * freq));
  const float target = static_cast<float>(feedbackIn * unit->mRadianFactor);
  float feedback = unit->mFeedback;
  const float slope = static_cast<float>(static_cast<double>(target - feedback) * unit->mRate->mSlopeFactor);
  const float* table = ft->sineWavetable;
  const uint32_t mask = U(unit->mMask);
  float prev = unit->mPrevOut;
  uint32_t p = U(unit->mPhase);
  for (int32_t k = 0; k < n; ++k) {
    prev = Wavetable_Lookup(table, p + U(Osc_PhaseUnits(static_cast<double>(prev * feedback))), mask);
    out[k] = prev;
    p += inc;
    feedback += slope;
  }
  unit->mPhase = S(p);
  unit->mPrevOut = prev;
  unit->mFeedback = feedback;
}

void SinOscFB_Ctor(Unit* u) {
  SinOscFB* unit = static_cast<SinOscFB*>(u);
  unit->mFreqFactor = kSinePoints * unit->mRate->mSampleDur * 65536.0;
  unit->mRadianFactor = kSinePoints * kPhaseUnitsPerRadian;
  unit->mMask = S(kSineMask);
  unit->mPrevOut = 0.f;
  unit->mPhase = 0;
  unit->mFeedback = static_cast<float>(In0(unit, 1) * unit->mRadianFactor);
  unit->mCalcFunc = &SinOscFB_next;
  SinOscFB_next(unit, 1);
  unit->mPhase = 0;
}

// ---------------------------------------------------------------------------
// Tables in sound buffers: Osc, OscN, COsc

// The size check of every block; the warning goes out at verbosity -1 and up.
bool TableSizeUsable(Unit* unit, int32_t size, int32_t minSize, const char* name) {
  const char* text = nullptr;
  if (size > kMaxTableSamples) {
    text = "Warning: wave table too big (%s)\n";
  } else if (size < minSize || (size & (size - 1)) != 0) {
    // A wavetable needs two samples for its one point; a plain table one.
    text = "Warning: size of wavetable not a power of two (%s)\n";
  }
  if (!text) return true;
  if (unit->mWorld->mVerbosityLevel >= -1) ft->printLog(text, name);
  return false;
}

void Osc_SetFactors(Osc* unit, int32_t size, bool plain) {
  const int32_t points = plain ? size : size / 2;
  int32_t shift = 16;
  int32_t cyclePoints = points;
  if (plain && points > 65536) {
    // 131072 points: one bit less of fraction keeps a cycle within 2^32.
    shift = 15;
    cyclePoints = points >> 1;
  }
  unit->mMask = points - 1;
  unit->mPointShift = shift;
  unit->mFreqFactor = static_cast<double>(cyclePoints) * unit->mRate->mSampleDur * 65536.0;
  unit->mRadianFactor = static_cast<double>(cyclePoints) * kPhaseUnitsPerRadian;
}

void Osc_SetFactors(COsc* unit, int32_t size, bool /*plain*/) {
  const int32_t points = size / 2;
  unit->mMask = points - 1;
  unit->mFreqFactor = static_cast<double>(points) * unit->mRate->mSampleDur * 65536.0;
}

// The table step of every block: resolve the buffer when its number changed,
// follow a change of its size, and refuse tables that cannot be read. False
// when the block's outputs were zeroed instead.
template <class T>
bool Osc_GetTable(T* unit, int32_t n, bool plain, const char* name) {
  const float bufNum = In0(unit, 0);
  if (!(bufNum == unit->mBufNum)) {
    unit->mBuf = Unit_FindBuffer(unit, bufNum);
    unit->mBufNum = bufNum;
  }
  const SoundBuffer* buf = unit->mBuf;
  if (!buf || !buf->mData) {
    ZeroOutputs(unit, n);
    return false;
  }
  const int32_t size = buf->mSamples;
  if (size != unit->mTableSize) {
    unit->mTableSize = size;
    Osc_SetFactors(unit, size, plain);
  }
  if (!TableSizeUsable(unit, size, plain ? 1 : 2, name)) {
    ZeroOutputs(unit, n);
    return false;
  }
  return true;
}

inline WaveRead OscRead(const Osc* unit) { return {unit->mBuf->mData, U(unit->mMask)}; }
inline PlainRead OscNRead(const Osc* unit) { return {unit->mBuf->mData, U(unit->mMask), U(unit->mPointShift)}; }

void Osc_next_aa(Unit* u, int32_t n) {
  Osc* unit = static_cast<Osc*>(u);
  n = SampleCount(u, n);
  if (Osc_GetTable(unit, n, false, "Osc")) Form_aa<1>(unit, OscRead(unit), n);
}
void Osc_next_ak(Unit* u, int32_t n) {
  Osc* unit = static_cast<Osc*>(u);
  n = SampleCount(u, n);
  if (Osc_GetTable(unit, n, false, "Osc")) Form_ak<1>(unit, OscRead(unit), n);
}
void Osc_next_ka(Unit* u, int32_t n) {
  Osc* unit = static_cast<Osc*>(u);
  n = SampleCount(u, n);
  if (Osc_GetTable(unit, n, false, "Osc")) Form_ka<1>(unit, OscRead(unit), n);
}
void Osc_next_kk(Unit* u, int32_t n) {
  Osc* unit = static_cast<Osc*>(u);
  n = SampleCount(u, n);
  if (Osc_GetTable(unit, n, false, "Osc")) Form_kk<1>(unit, OscRead(unit), n);
}

void OscN_next_aa(Unit* u, int32_t n) {
  Osc* unit = static_cast<Osc*>(u);
  n = SampleCount(u, n);
  if (Osc_GetTable(unit, n, true, "OscN")) Form_aa<1>(unit, OscNRead(unit), n);
}
void OscN_next_ak(Unit* u, int32_t n) {
  Osc* unit = static_cast<Osc*>(u);
  n = SampleCount(u, n);
  if (Osc_GetTable(unit, n, true, "OscN")) Form_ak<1>(unit, OscNRead(unit), n);
}
void OscN_next_ka(Unit* u, int32_t n) {
  Osc* unit = static_cast<Osc*>(u);
  n = SampleCount(u, n);
  if (Osc_GetTable(unit, n, true, "OscN")) Form_ka<1>(unit, OscNRead(unit), n);
}
void OscN_next_kk(Unit* u, int32_t n) {
  Osc* unit = static_cast<Osc*>(u);
  n = SampleCount(u, n);
  if (Osc_GetTable(unit, n, true, "OscN")) Form_kk<1>(unit, OscNRead(unit), n);
}

struct OscForms {
  UnitCalcFunc aa, ak, ka, kk;
};
constexpr OscForms kOscForms{&Osc_next_aa, &Osc_next_ak, &Osc_next_ka, &Osc_next_kk};
constexpr OscForms kOscNForms{&OscN_next_aa, &OscN_next_ak, &OscN_next_ka, &OscN_next_kk};

void Osc_Init(Osc* unit, bool plain, const OscForms& forms) {
  unit->mBuf = nullptr;
  unit->mBufNum = std::numeric_limits<float>::quiet_NaN();
  unit->mTableSize = -1;
  unit->mPhase = 0;
  // The radian factor of the initial phase needs the table's size now; the
  // first block resolves the buffer again.
  const SoundBuffer* buf = Unit_FindBuffer(unit, In0(unit, 0));
  Osc_SetFactors(unit, buf && buf->mData ? buf->mSamples : 0, plain);
  unit->mPhaseIn = In0(unit, 2);
  const bool freqAudio = IsAudio(unit, 1);
  const bool phaseAudio = IsAudio(unit, 2);
  if (freqAudio) {
    unit->mCalcFunc = phaseAudio ? forms.aa : forms.ak;
  } else {
    unit->mCalcFunc = phaseAudio ? forms.ka : forms.kk;
  }
  if (unit->mCalcFunc == forms.kk) {
    const int32_t start = Osc_PhaseUnits(unit->mPhaseIn * unit->mRadianFactor);
    unit->mPhase = start;
    forms.kk(unit, 1);
    unit->mPhase = start;
  } else {
    forms.aa(unit, 1);
    unit->mPhase = 0;
  }
}

void Osc_Ctor(Unit* u) { Osc_Init(static_cast<Osc*>(u), false, kOscForms); }
void OscN_Ctor(Unit* u) { Osc_Init(static_cast<Osc*>(u), true, kOscNForms); }

void COsc_next(Unit* u, int32_t n) {
  COsc* unit = static_cast<COsc*>(u);
  n = SampleCount(u, n);
  if (!Osc_GetTable(unit, n, false, "COsc")) return;
  const float freq = In0(unit, 1);
  const float beats = In0(unit, 2);
  float* out = Out(unit);
  const uint32_t a = U(Osc_PhaseUnits(unit->mFreqFactor * freq));
  const uint32_t b = U(Osc_PhaseUnits(static_cast<double>(beats) * 0.5 * unit->mFreqFactor));
  const uint32_t inc1 = a + b;
  const uint32_t inc2 = a - b;
  const WaveRead r{unit->mBuf->mData, U(unit->mMask)};
  uint32_t p1 = U(unit->mPhase1);
  uint32_t p2 = U(unit->mPhase2);
  int32_t k = 0;
  if (n >= 4) {
    __m128i pv1 = Ramp4(p1, inc1);
    __m128i pv2 = Ramp4(p2, inc2);
    const __m128i step1 = _mm_set1_epi32(S(4 * inc1));
    const __m128i step2 = _mm_set1_epi32(S(4 * inc2));
    for (; k + 4 <= n; k += 4) {
      _mm_storeu_ps(out + k, _mm_add_ps(r.four(pv1), r.four(pv2)));
      pv1 = _mm_add_epi32(pv1, step1);
      pv2 = _mm_add_epi32(pv2, step2);
    }
    p1 += U(k) * inc1;
    p2 += U(k) * inc2;
  }
  for (; k < n; ++k) {
    out[k] = r.one(p1) + r.one(p2);
    p1 += inc1;
    p2 += inc2;
  }
  unit->mPhase1 = S(p1);
  unit->mPhase2 = S(p2);
}

void COsc_Ctor(Unit* u) {
  COsc* unit = static_cast<COsc*>(u);
  unit->mBuf = nullptr;
  unit->mBufNum = std::numeric_limits<float>::quiet_NaN();
  unit->mTableSize = -1;
  unit->mMask = 0;
  unit->mFreqFactor = 0.0;
  unit->mPhase1 = 0;
  unit->mPhase2 = 0;
  unit->mCalcFunc = &COsc_next;
  COsc_next(unit, 1);
  unit->mPhase1 = 0;
  unit->mPhase2 = 0;
}

// ---------------------------------------------------------------------------
// Formant

void Formant_next(Unit* u, int32_t n) {
  Formant* unit = static_cast<Formant*>(u);
  n = SampleCount(u, n);
  const float fundamental = In0(unit, 0);
  const float formant = In0(unit, 1);
  const float bandwidth = In0(unit, 2);
  float* out = Out(unit);
  const double ff = unit->mFreqFactor;
  const int32_t a = Osc_PhaseUnits(fundamental * ff);
  const int32_t b = Osc_PhaseUnits(formant * ff);
  const int32_t c = Osc_PhaseUnits(bandwidth * ff);
  const int32_t w = a > c ? a : c;
  const float* sine = ft->sineTable;
  int32_t p1 = unit->mPhase1;
  int32_t p2 = unit->mPhase2;
  int32_t p3 = unit->mPhase3;
  for (int32_t k = 0; k < n; ++k) {
    if (p3 < kSineCycle) {
      // 1 - cos: the sine three quarters of a cycle on.
      const float window = 1.f + sine[((U(p3) + U(kSineThreeQuarters)) >> 16) & kSineMask];
      out[k] = window * sine[(U(p2) >> 16) & kSineMask];
      p3 = S(U(p3) + U(w));
    } else {
      out[k] = 0.f;
    }
    const int64_t next = int64_t{p1} + a;
    if (next > kSineCycle) {
      // The fundamental wraps: formant and window restart where they would
      // stand that far past the wrap. The products need 64 bits (and more
      // for pathological phases); a fundamental of 0 cannot scale them.
      const int64_t e = next - kSineCycle;
      if (a != 0) {
        p2 = S(static_cast<uint32_t>(static_cast<__int128>(b) * e / a));
        p3 = S(static_cast<uint32_t>(static_cast<__int128>(c) * e / a));
      } else {
        p2 = 0;
        p3 = 0;
      }
      p1 = S(static_cast<uint32_t>(e));
    } else {
      p2 = S(U(p2) + U(b));
      p1 = S(static_cast<uint32_t>(next));
    }
  }
  unit->mPhase1 = p1;
  unit->mPhase2 = p2;
  unit->mPhase3 = p3;
}

void Formant_Ctor(Unit* u) {
  Formant* unit = static_cast<Formant*>(u);
  unit->mFreqFactor = kSinePoints * unit->mRate->mSampleDur * 65536.0;
  unit->mPhase1 = unit->mPhase2 = unit->mPhase3 = 0;
  unit->mCalcFunc = &Formant_next;
  Formant_next(unit, 1);
  unit->mPhase1 = unit->mPhase2 = unit->mPhase3 = 0;
}

// ---------------------------------------------------------------------------
// FSinOsc: the recurrence y0 = b1 y1 - y2 with b1 = 2 cos w.

inline void FSinOsc_Run(FSinOsc* unit, float* out, int32_t n) {
  const double b1 = unit->mB1;
  double y1 = unit->mY1;
  double y2 = unit->mY2;
  for (int32_t k = 0; k < n; ++k) {
    const double y0 = b1 * y1 - y2;
    out[k] = static_cast<float>(y0);
    y2 = y1;
    y1 = y0;
  }
  unit->mY1 = y1;
  unit->mY2 = y2;
}

void FSinOsc_next(Unit* u, int32_t n) {
  FSinOsc* unit = static_cast<FSinOsc*>(u);
  n = SampleCount(u, n);
  const double freq = In0(unit, 0);
  if (freq != unit->mFreq) {
    unit->mFreq = freq;
    unit->mB1 = 2.0 * std::cos(freq * unit->mRate->mRadiansPerSample);
  }
  FSinOsc_Run(unit, Out(unit), n);
}

void FSinOsc_next_i(Unit* u, int32_t n) {
  FSinOsc* unit = static_cast<FSinOsc*>(u);
  FSinOsc_Run(unit, Out(unit), SampleCount(u, n));
}

void FSinOsc_Ctor(Unit* u) {
  FSinOsc* unit = static_cast<FSinOsc*>(u);
  const double freq = In0(unit, 0);
  const float phase = In0(unit, 1);
  const float w = static_cast<float>(freq * unit->mRate->mRadiansPerSample);
  unit->mFreq = freq;
  unit->mB1 = 2.f * std::cos(w);
  unit->mY1 = std::sin(phase - w);
  unit->mY2 = std::sin(phase - 2.f * w);
  unit->mCalcFunc = unit->mInput[0]->mCalcRate == kCalcRate_Scalar ? &FSinOsc_next_i : &FSinOsc_next;
  Out(unit)[0] = static_cast<float>(unit->mB1 * unit->mY1 - unit->mY2);
}

// ---------------------------------------------------------------------------
// PSinGrain: a sine grain under the parabola 4t(1 - t); ends its synth. The
// recurrence and the envelope run in single precision: a double run drifts
// from it by more than a float's last bit within a few hundred samples.

void PSinGrain_next(Unit* u, int32_t n) {
  PSinGrain* unit = static_cast<PSinGrain*>(u);
  n = SampleCount(u, n);
  float* out = Out(unit);
  int32_t k = 0;
  if (unit->mCounter > 0) {
    const int32_t m = n < unit->mCounter ? n : unit->mCounter;
    const float b1 = static_cast<float>(unit->mB1);
    float y1 = static_cast<float>(unit->mY1);
    float y2 = static_cast<float>(unit->mY2);
    float level = static_cast<float>(unit->mLevel);
    float slope = static_cast<float>(unit->mSlope);
    const float curve = static_cast<float>(unit->mCurve);
    for (; k < m; ++k) {
      const float y0 = b1 * y1 - y2;
      out[k] = y0 * level;
      level += slope;
      slope += curve;
      y2 = y1;
      y1 = y0;
    }
    unit->mY1 = y1;
    unit->mY2 = y2;
    unit->mLevel = level;
    unit->mSlope = slope;
    unit->mCounter -= m;
    if (unit->mCounter == 0) ft->endNode(unit->mParent);
  }
  for (; k < n; ++k) out[k] = 0.f;
}

void PSinGrain_Ctor(Unit* u) {
  PSinGrain* unit = static_cast<PSinGrain*>(u);
  const float freq = In0(unit, 0);
  const float dur = In0(unit, 1);
  const float amp = In0(unit, 2);
  const double sampleRate = unit->mRate->mSampleRate;
  const float w = static_cast<float>(freq * unit->mRate->mRadiansPerSample);
  const float r = 1.f / static_cast<float>(dur * sampleRate);
  const float b1 = 2.f * std::cos(w);
  const float y1 = -std::sin(w) * amp;
  const float y2 = -std::sin(2.f * w) * amp;
  unit->mLevel = 0.0;
  unit->mSlope = 4.f * (r - r * r);
  unit->mCurve = -8.f * r * r;
  unit->mCounter = truncToInt32(dur * sampleRate + 0.5);
  unit->mB1 = b1;
  unit->mY1 = y1;
  unit->mY2 = y2;
  unit->mCalcFunc = &PSinGrain_next;
  Out(unit)[0] = b1 * y1 - y2;
}

// ---------------------------------------------------------------------------
// Buffer generators

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;

// Reads the values of a sum generator one at a time until the arguments end.
// An argument that the cursor cannot step over ends them too, so the loop
// always ends.
class ValueReader {
 public:
  explicit ValueReader(OscArgReader* args) : mArgs(args) {}
  bool more() const { return !mStuck && !mArgs->atEnd(); }
  // The next value, 0 past the end (the missing members of a last group).
  float next() {
    if (!more()) return 0.f;
    const char* cursor = mArgs->mCursor;
    const int32_t tag = mArgs->mTagPos;
    const float v = mArgs->nextFloat(0.f);
    if (mArgs->mCursor == cursor && mArgs->mTagPos == tag) mStuck = true;
    return v;
  }

 private:
  OscArgReader* mArgs;
  bool mStuck = false;
};

// The common frame of "sine1", "sine2", "sine3" and "cheby": one channel,
// the flags, clearing, the terms, normalising. The buffer is changed in
// place: nothing reads it while a generator runs, so the result is that of a
// working copy without taking memory on the audio thread.
template <class Terms>
void SumGenerator(SoundBuffer* buf, OscArgReader* args, Terms terms) {
  if (!buf || buf->mChannels != 1) return;
  const int32_t flags = args->nextInt(0);
  const int32_t n = buf->mSamples;
  float* data = buf->mData;
  if (!data || n <= 0) return;
  if (flags & kBufGenClear) std::memset(data, 0, sizeof(float) * static_cast<size_t>(n));
  ValueReader values(args);
  terms(n, data, (flags & kBufGenWavetable) != 0, values);
  if (flags & kBufGenNormalize) {
    if (flags & kBufGenWavetable) {
      Wavetable_Normalize(n, data, 1.f);
    } else {
      Table_Normalize(n, data, 1.f);
    }
  }
}

inline void AddSinePartial(bool wavetable, int32_t n, float* data, double freq, float amp, double phase) {
  if (wavetable) {
    Wavetable_AddSinePartial(n, data, freq, amp, phase);
  } else {
    Table_AddSinePartial(n, data, freq, amp, phase);
  }
}

// A Chebyshev term A cos(d arccos x) less its value at x = 0.
struct ChebyTerm {
  double amp;
  double degree;
  double offset;
  double at(double x) const {
    // Accumulated steps may overshoot the ends by a rounding error.
    if (x > 1.0) x = 1.0;
    if (x < -1.0) x = -1.0;
    return amp * std::cos(degree * std::acos(x)) - offset;
  }
};

void AddChebyTerm(bool wavetable, int32_t n, float* data, const ChebyTerm& term) {
  if (wavetable) {
    const int32_t points = n / 2;
    if (points <= 0) return;
    const double w = 2.0 / points;
    double prev = term.at(-1.0);
    for (int32_t j = 0; j < points; ++j) {
      const double next = term.at(-1.0 + (j + 1) * w);
      data[2 * j] = static_cast<float>(data[2 * j] + (2.0 * prev - next));
      data[2 * j + 1] = static_cast<float>(data[2 * j + 1] + (next - prev));
      prev = next;
    }
  } else {
    const double step = 2.0 / n;
    double x = -1.0;
    for (int32_t i = 0; i < n; ++i) {
      data[i] = static_cast<float>(data[i] + term.at(x));
      x += step;
    }
  }
}

bool HasNoDigitOneInBase3(uint32_t i) {
  while (i != 0) {
    if (i % 3 == 1) return false;
    i /= 3;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Registration

struct OscUnitEntry {
  const char* name;
  size_t size;
  UnitCtorFunc ctor;
  // Every input and output the unit reads or writes: the loader's refusal of
  // shorter definitions is what lets the units read them unchecked.
  int32_t minInputs;
  int32_t minOutputs;
};

// The family's units in registration order. The table-lookup units
// ("DegreeToKey", "Select", "TWindex", "Index", "IndexL", "FoldIndex",
// "WrapIndex", "IndexInBetween", "DetectIndex", "Shaper") come before
// "FSinOsc", the crossfading oscillators ("VOsc", "VOsc3") between
// "SinOscFB" and "Osc", and the band-limited oscillators and banks ("Blip",
// "Saw", "Pulse", "Klang", "Klank") after "Formant": each joins this table at
// its place when it is built.
constexpr OscUnitEntry kOscUnits[] = {
    {"FSinOsc", sizeof(FSinOsc), &FSinOsc_Ctor, 2, 1},
    {"PSinGrain", sizeof(PSinGrain), &PSinGrain_Ctor, 3, 1},
    {"SinOsc", sizeof(SinOsc), &SinOsc_Ctor, 2, 1},
    {"SinOscFB", sizeof(SinOscFB), &SinOscFB_Ctor, 2, 1},
    {"Osc", sizeof(Osc), &Osc_Ctor, 3, 1},
    {"OscN", sizeof(Osc), &OscN_Ctor, 3, 1},
    {"COsc", sizeof(COsc), &COsc_Ctor, 3, 1},
    {"Formant", sizeof(Formant), &Formant_Ctor, 3, 1},
};

struct BufGenEntry {
  const char* name;
  BufGenFunc func;
};

constexpr BufGenEntry kOscBufGens[] = {
    {"cheby", &BufGen_cheby}, {"sine1", &BufGen_sine1},           {"sine2", &BufGen_sine2},
    {"sine3", &BufGen_sine3}, {"normalize", &BufGen_normalize},   {"wnormalize", &BufGen_wnormalize},
    {"copy", &BufGen_copy},   {"cantorFill", &BufGen_cantorFill},
};

}  // namespace

// ---------------------------------------------------------------------------
// Public functions

void Table_AddSinePartial(int32_t n, float* table, double freq, float amp, double phase) {
  if (n <= 0) return;
  const double w = kTwoPi * freq / n;
  double theta = phase;
  for (int32_t i = 0; i < n; ++i) {
    table[i] = static_cast<float>(table[i] + amp * std::sin(theta));
    theta += w;
  }
}

void Wavetable_AddSinePartial(int32_t n, float* table, double freq, float amp, double phase) {
  const int32_t points = n / 2;
  if (points <= 0) return;
  const double w = kTwoPi * freq / points;
  double prev = amp * std::sin(phase);
  for (int32_t j = 0; j < points; ++j) {
    const double next = amp * std::sin(phase + (j + 1) * w);
    table[2 * j] = static_cast<float>(table[2 * j] + (2.0 * prev - next));
    table[2 * j + 1] = static_cast<float>(table[2 * j + 1] + (next - prev));
    prev = next;
  }
}

void Table_Normalize(int32_t n, float* table, float peak) {
  float most = 0.f;
  for (int32_t i = 0; i < n; ++i) {
    const float a = std::fabs(table[i]);
    if (a > most) most = a;
  }
  if (most == 0.f || most == peak) return;
  const float factor = peak / most;
  for (int32_t i = 0; i < n; ++i) table[i] *= factor;
}

void Wavetable_Normalize(int32_t n, float* table, float peak) {
  const int32_t points = n / 2;
  float most = 0.f;
  for (int32_t j = 0; j < points; ++j) {
    const float a = std::fabs(table[2 * j] + table[2 * j + 1]);
    if (a > most) most = a;
  }
  if (most == 0.f || most == peak) return;
  const float factor = peak / most;
  for (int32_t i = 0; i < 2 * points; ++i) table[i] *= factor;
}

void BufGen_sine1(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  SumGenerator(buf, args, [](int32_t n, float* data, bool wavetable, ValueReader& values) {
    for (int32_t partial = 1; values.more(); ++partial) {
      const float amp = values.next();
      if (amp != 0.f) AddSinePartial(wavetable, n, data, partial, amp, 0.0);
    }
  });
}

void BufGen_sine2(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  SumGenerator(buf, args, [](int32_t n, float* data, bool wavetable, ValueReader& values) {
    while (values.more()) {
      const float freq = values.next();
      const float amp = values.next();
      if (amp != 0.f) AddSinePartial(wavetable, n, data, freq, amp, 0.0);
    }
  });
}

void BufGen_sine3(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  SumGenerator(buf, args, [](int32_t n, float* data, bool wavetable, ValueReader& values) {
    while (values.more()) {
      const float freq = values.next();
      const float amp = values.next();
      const float phase = values.next();
      if (amp != 0.f) AddSinePartial(wavetable, n, data, freq, amp, phase);
    }
  });
}

void BufGen_cheby(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  SumGenerator(buf, args, [](int32_t n, float* data, bool wavetable, ValueReader& values) {
    for (int32_t degree = 1; values.more(); ++degree) {
      const float amp = values.next();
      if (amp == 0.f) continue;
      const ChebyTerm term{amp, static_cast<double>(degree), amp * std::cos(degree * kHalfPi)};
      AddChebyTerm(wavetable, n, data, term);
    }
  });
}

void BufGen_normalize(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  const float peak = args->atEnd() ? 1.f : args->nextFloat(0.f);
  if (!buf || !buf->mData || buf->mSamples <= 0) return;
  Table_Normalize(buf->mSamples, buf->mData, peak);
}

void BufGen_wnormalize(World* /*world*/, SoundBuffer* buf, OscArgReader* args) {
  const float peak = args->atEnd() ? 1.f : args->nextFloat(0.f);
  if (!buf || !buf->mData || buf->mSamples <= 0) return;
  Wavetable_Normalize(buf->mSamples, buf->mData, peak);
}

void BufGen_copy(World* world, SoundBuffer* buf, OscArgReader* args) {
  const int32_t dstStartIn = args->nextInt(0);
  const int32_t srcNumber = args->nextInt(0);
  const int32_t srcStartIn = args->nextInt(0);
  const int32_t countIn = args->nextInt(0);
  if (!buf || !world || world->mNumBuffers == 0) return;
  const uint32_t srcIndex =
      static_cast<uint32_t>(srcNumber) < world->mNumBuffers ? static_cast<uint32_t>(srcNumber) : 0;
  const SoundBuffer* src = world->mBuffers + srcIndex;
  if (!src->mData || !buf->mData || src->mChannels != buf->mChannels || buf->mChannels <= 0) return;
  const int64_t srcFrames = src->mFrames;
  const int64_t dstFrames = buf->mFrames;
  if (srcFrames <= 0 || dstFrames <= 0) return;
  const int64_t srcStart = std::min<int64_t>(std::max<int64_t>(srcStartIn, 0), srcFrames - 1);
  const int64_t dstStart = std::min<int64_t>(std::max<int64_t>(dstStartIn, 0), dstFrames - 1);
  int64_t count = std::min(srcFrames - srcStart, dstFrames - dstStart);
  if (countIn >= 0) count = std::min<int64_t>(count, countIn);
  if (count <= 0) return;
  const int64_t channels = buf->mChannels;
  std::memmove(buf->mData + dstStart * channels, src->mData + srcStart * channels,
               sizeof(float) * static_cast<size_t>(count * channels));
}

void BufGen_cantorFill(World* /*world*/, SoundBuffer* buf, OscArgReader* /*args*/) {
  if (!buf || !buf->mData) return;
  for (int32_t i = 0; i < buf->mSamples; ++i) {
    if (HasNoDigitOneInBase3(static_cast<uint32_t>(i))) buf->mData[i] += 1.f;
  }
}

void OscUnits_Load(PluginInterface* table) {
  ft = table;
  StaticTables_Init();
  for (const OscUnitEntry& e : kOscUnits) {
    if (table->registerUnit(e.name, e.size, e.ctor, nullptr, 0) && table->setUnitMinIO) {
      table->setUnitMinIO(e.name, e.minInputs, e.minOutputs);
    }
  }
  for (const BufGenEntry& e : kOscBufGens) table->registerBufGen(e.name, e.func);
}

}  // namespace orvane
