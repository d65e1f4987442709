// Speed: "SinOsc" is what most synths are made of, so the table readers run
// four samples at a time with SSE2. Every vector step does exactly the
// operations of the one-sample step, in the same order and precision (integer
// phase sums are exact modulo 2^32, float products and sums are rounded once
// each, no fused multiply-add), so a block gives the same samples whatever its
// length and wherever the four-sample groups fall.
#include "ugens/osc/sine_units.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "server/plugin_interface.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_interface.h"
#include "ugens/osc/osc_shared.h"

namespace orvane::oscillators {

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

// The rates of the frequency and phase inputs pick the form; one body per
// unit then serves every form as a calculation function.
enum class OscForm { aa, ak, ai, ka, kk };

template <OscForm K, int F, class T, class R>
inline void Form(T* unit, const R& r, int32_t n) {
  if constexpr (K == OscForm::aa) {
    Form_aa<F>(unit, r, n);
  } else if constexpr (K == OscForm::ak) {
    Form_ak<F>(unit, r, n);
  } else if constexpr (K == OscForm::ai) {
    Form_ai<F>(unit, r, n);
  } else if constexpr (K == OscForm::ka) {
    Form_ka<F>(unit, r, n);
  } else {
    Form_kk<F>(unit, r, n);
  }
}

// ---------------------------------------------------------------------------
// SinOsc

inline WaveRead SineRead(const SinOsc* unit) { return {UnitInterface_Get()->sineWavetable, U(unit->mMask)}; }

template <OscForm K>
void SinOsc_next(Unit* u, int32_t n) {
  SinOsc* unit = static_cast<SinOsc*>(u);
  Form<K, 0>(unit, SineRead(unit), SamplesToWrite(u, n));
}
constexpr UnitCalcFunc SinOsc_next_aa = &SinOsc_next<OscForm::aa>;
constexpr UnitCalcFunc SinOsc_next_ak = &SinOsc_next<OscForm::ak>;
constexpr UnitCalcFunc SinOsc_next_ai = &SinOsc_next<OscForm::ai>;
constexpr UnitCalcFunc SinOsc_next_ka = &SinOsc_next<OscForm::ka>;
constexpr UnitCalcFunc SinOsc_next_kk = &SinOsc_next<OscForm::kk>;

void SinOsc_Ctor(Unit* u) {
  SinOsc* unit = static_cast<SinOsc*>(u);
  unit->mFreqFactor = kSinePoints * unit->mRate->mSampleDur * 65536.0;
  unit->mRadianFactor = kSinePoints * kPhaseUnitsPerRadian;
  unit->mMask = S(kSineMask);
  unit->mPhaseIn = In0(unit, 1);
  const bool freqAudio = IsAudioInput(unit, 0);
  const int16_t phaseRate = static_cast<int16_t>(unit->mInput[1]->mCalcRate);
  if (freqAudio) {
    unit->mCalcFunc = phaseRate == kCalcRate_Audio    ? SinOsc_next_aa
                      : phaseRate == kCalcRate_Scalar ? SinOsc_next_ai
                                                      : SinOsc_next_ak;
  } else {
    unit->mCalcFunc = phaseRate == kCalcRate_Audio ? SinOsc_next_ka : SinOsc_next_kk;
  }
  if (unit->mCalcFunc == SinOsc_next_kk) {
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
  n = SamplesToWrite(u, n);
  const float freq = In0(unit, 0);
  const float feedbackIn = In0(unit, 1);
  float* out = Out(unit);
  const uint32_t inc = U(Osc_PhaseUnits(unit->mFreqFactor * freq));
  const float target = static_cast<float>(feedbackIn * unit->mRadianFactor);
  float feedback = unit->mFeedback;
  const float slope = static_cast<float>(static_cast<double>(target - feedback) * unit->mRate->mSlopeFactor);
  const float* table = UnitInterface_Get()->sineWavetable;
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
    UnitInterface_Get()->zeroUnitOutputs(unit, n);
    return false;
  }
  const int32_t size = buf->mSamples;
  if (size != unit->mTableSize) {
    unit->mTableSize = size;
    Osc_SetFactors(unit, size, plain);
  }
  if (!TableSizeUsable(unit, size, plain ? 1 : 2, name)) {
    UnitInterface_Get()->zeroUnitOutputs(unit, n);
    return false;
  }
  return true;
}

inline WaveRead OscRead(const Osc* unit) { return {unit->mBuf->mData, U(unit->mMask)}; }
inline PlainRead OscNRead(const Osc* unit) { return {unit->mBuf->mData, U(unit->mMask), U(unit->mPointShift)}; }

// Osc reads the wavetable format, OscN the plain table.
template <OscForm K, bool Plain>
void OscTable_next(Unit* u, int32_t n) {
  Osc* unit = static_cast<Osc*>(u);
  n = SamplesToWrite(u, n);
  if (!Osc_GetTable(unit, n, Plain, Plain ? "OscN" : "Osc")) return;
  if constexpr (Plain) {
    Form<K, 1>(unit, OscNRead(unit), n);
  } else {
    Form<K, 1>(unit, OscRead(unit), n);
  }
}
constexpr UnitCalcFunc Osc_next_aa = &OscTable_next<OscForm::aa, false>;
constexpr UnitCalcFunc Osc_next_ak = &OscTable_next<OscForm::ak, false>;
constexpr UnitCalcFunc Osc_next_ka = &OscTable_next<OscForm::ka, false>;
constexpr UnitCalcFunc Osc_next_kk = &OscTable_next<OscForm::kk, false>;
constexpr UnitCalcFunc OscN_next_aa = &OscTable_next<OscForm::aa, true>;
constexpr UnitCalcFunc OscN_next_ak = &OscTable_next<OscForm::ak, true>;
constexpr UnitCalcFunc OscN_next_ka = &OscTable_next<OscForm::ka, true>;
constexpr UnitCalcFunc OscN_next_kk = &OscTable_next<OscForm::kk, true>;

struct OscForms {
  UnitCalcFunc aa, ak, ka, kk;
};
constexpr OscForms kOscForms{Osc_next_aa, Osc_next_ak, Osc_next_ka, Osc_next_kk};
constexpr OscForms kOscNForms{OscN_next_aa, OscN_next_ak, OscN_next_ka, OscN_next_kk};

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
  const bool freqAudio = IsAudioInput(unit, 1);
  const bool phaseAudio = IsAudioInput(unit, 2);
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
  n = SamplesToWrite(u, n);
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
  n = SamplesToWrite(u, n);
  const float fundamental = In0(unit, 0);
  const float formant = In0(unit, 1);
  const float bandwidth = In0(unit, 2);
  float* out = Out(unit);
  const double ff = unit->mFreqFactor;
  const int32_t a = Osc_PhaseUnits(fundamental * ff);
  const int32_t b = Osc_PhaseUnits(formant * ff);
  const int32_t c = Osc_PhaseUnits(bandwidth * ff);
  const int32_t w = a > c ? a : c;
  const float* sine = UnitInterface_Get()->sineTable;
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
  n = SamplesToWrite(u, n);
  const double freq = In0(unit, 0);
  if (freq != unit->mFreq) {
    unit->mFreq = freq;
    unit->mB1 = 2.0 * std::cos(freq * unit->mRate->mRadiansPerSample);
  }
  FSinOsc_Run(unit, Out(unit), n);
}

void FSinOsc_next_i(Unit* u, int32_t n) {
  FSinOsc* unit = static_cast<FSinOsc*>(u);
  FSinOsc_Run(unit, Out(unit), SamplesToWrite(u, n));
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
  n = SamplesToWrite(u, n);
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
    if (unit->mCounter == 0) UnitInterface_Get()->endNode(unit->mParent);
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

}  // namespace orvane::oscillators
