// Helpers shared by every unit-generator family: block kernels over floats,
// the demand-rate input fetch, four-point cubic interpolation, the TausRandom
// step, wrapping and clipping, a running median and the comb feedback
// coefficient.
//
// Everything here runs inside calculation functions on the audio thread: no
// allocation, no locks, no system calls. The kernels check nothing; lengths
// and array sizes are the caller's business. Arrays need no alignment (all
// vector loads and stores are unaligned four-float moves).
//
// Kernels whose length is "n" take a positive multiple of 16. The 64-sample
// operations are unrolled completely; their "stages" let a caller that did
// the first samples of a block itself finish the block with a kernel.
//
// The vector code is plain SSE2 and never fuses a multiply with an add, so
// every kernel gives the same bits as the scalar arithmetic it stands for
// (sums of products are rounded product by product, then summed).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#include "server/graph.h"
#include "server/world.h"

namespace orvane {

struct SoundBuffer;

// Four floats, one per lane.
using Vec4 = __m128;

// Multiplier start + i * slope for sample i.
struct Ramp {
  float start;
  float slope;
};

// Four lanes of a ramp: value holds the multipliers of the next four samples,
// step is four times the slope in every lane. After a group is used,
// value += step.
struct LaneRamp {
  Vec4 value;
  Vec4 step;
};

// The lane multipliers start, start + s, start + 2s, start + 3s and the step
// 4s, all in single precision.
inline LaneRamp LaneRamp_Make(Ramp ramp) {
  const float s = ramp.slope;
  LaneRamp r;
  r.value = _mm_setr_ps(ramp.start, ramp.start + s, ramp.start + 2.f * s, ramp.start + 3.f * s);
  r.step = _mm_set1_ps(4.f * s);
  return r;
}

inline Vec4 Vec4_Load(const float* p) { return _mm_loadu_ps(p); }
inline void Vec4_Store(float* p, Vec4 v) { _mm_storeu_ps(p, v); }
inline Vec4 Vec4_Splat(float x) { return _mm_set1_ps(x); }

// ---------------------------------------------------------------------------
// Block kernels (n: a positive multiple of 16)

// out[i] = in[i]
inline void Vec_Copy(float* out, const float* in, int32_t n) {
  for (int32_t i = 0; i < n; i += 16) {
    const Vec4 a = Vec4_Load(in + i), b = Vec4_Load(in + i + 4), c = Vec4_Load(in + i + 8), d = Vec4_Load(in + i + 12);
    Vec4_Store(out + i, a);
    Vec4_Store(out + i + 4, b);
    Vec4_Store(out + i + 8, c);
    Vec4_Store(out + i + 12, d);
  }
}

// out[i] = in[i] for any count; nothing when out == in or count <= 0.
void Vec_CopyAny(int32_t count, float* out, const float* in);

// out[4k + j] = pattern[j]
inline void Vec_Fill(float* out, Vec4 pattern, int32_t n) {
  for (int32_t i = 0; i < n; i += 16) {
    Vec4_Store(out + i, pattern);
    Vec4_Store(out + i + 4, pattern);
    Vec4_Store(out + i + 8, pattern);
    Vec4_Store(out + i + 12, pattern);
  }
}

// out[i] += in[i]
inline void Vec_Accumulate(float* out, const float* in, int32_t n) {
  for (int32_t i = 0; i < n; i += 16) {
    for (int32_t j = 0; j < 16; j += 4)
      Vec4_Store(out + i + j, _mm_add_ps(Vec4_Load(out + i + j), Vec4_Load(in + i + j)));
  }
}

// out[i] += in[i] for any count; nothing for count <= 0.
void Vec_AccumulateAny(int32_t count, float* out, const float* in);

// out[i] = in[i] * x
inline void Vec_MulScalar(float* out, const float* in, float x, int32_t n) {
  const Vec4 k = Vec4_Splat(x);
  for (int32_t i = 0; i < n; i += 16) {
    for (int32_t j = 0; j < 16; j += 4) Vec4_Store(out + i + j, _mm_mul_ps(Vec4_Load(in + i + j), k));
  }
}

// out[i] = in[i] * (start + i * slope), lanes advanced by 4 * slope per group.
inline void Vec_MulRamp(float* out, const float* in, Ramp ramp, int32_t n) {
  LaneRamp r = LaneRamp_Make(ramp);
  for (int32_t i = 0; i < n; i += 4) {
    Vec4_Store(out + i, _mm_mul_ps(Vec4_Load(in + i), r.value));
    r.value = _mm_add_ps(r.value, r.step);
  }
}

// out[i] = in0[i] * k0 + in1[i] * k1
inline void Vec_MixScaled(float* out, const float* in0, float k0, const float* in1, float k1, int32_t n) {
  const Vec4 a = Vec4_Splat(k0), b = Vec4_Splat(k1);
  for (int32_t i = 0; i < n; i += 4)
    Vec4_Store(out + i, _mm_add_ps(_mm_mul_ps(Vec4_Load(in0 + i), a), _mm_mul_ps(Vec4_Load(in1 + i), b)));
}

// out[i] = in0[i] * (s0 + i d0) + in1[i] * (s1 + i d1), lane ramps as Vec_MulRamp.
inline void Vec_MixRamped(float* out, const float* in0, Ramp ramp0, const float* in1, Ramp ramp1, int32_t n) {
  LaneRamp r0 = LaneRamp_Make(ramp0), r1 = LaneRamp_Make(ramp1);
  for (int32_t i = 0; i < n; i += 4) {
    Vec4_Store(out + i, _mm_add_ps(_mm_mul_ps(Vec4_Load(in0 + i), r0.value), _mm_mul_ps(Vec4_Load(in1 + i), r1.value)));
    r0.value = _mm_add_ps(r0.value, r0.step);
    r1.value = _mm_add_ps(r1.value, r1.step);
  }
}

// ---------------------------------------------------------------------------
// 64-sample operations and their stages

// 48 samples: out[0..3] = head, out[4..47] = in[0..43].
inline void Vec_Copy64Tail(float* out, const float* in, Vec4 head) {
  Vec4_Store(out, head);
  Vec4_Store(out + 4, Vec4_Load(in));
  Vec4_Store(out + 8, Vec4_Load(in + 4));
  Vec4_Store(out + 12, Vec4_Load(in + 8));
  Vec4_Store(out + 16, Vec4_Load(in + 12));
  Vec4_Store(out + 20, Vec4_Load(in + 16));
  Vec4_Store(out + 24, Vec4_Load(in + 20));
  Vec4_Store(out + 28, Vec4_Load(in + 24));
  Vec4_Store(out + 32, Vec4_Load(in + 28));
  Vec4_Store(out + 36, Vec4_Load(in + 32));
  Vec4_Store(out + 40, Vec4_Load(in + 36));
  Vec4_Store(out + 44, Vec4_Load(in + 40));
}

// Exactly 64 samples: samples 0..15, then the tail stage from sample 16.
inline void Vec_Copy64(float* out, const float* in) {
  const Vec4 a = Vec4_Load(in), b = Vec4_Load(in + 4), c = Vec4_Load(in + 8), d = Vec4_Load(in + 12);
  const Vec4 head = Vec4_Load(in + 16);
  Vec4_Store(out, a);
  Vec4_Store(out + 4, b);
  Vec4_Store(out + 8, c);
  Vec4_Store(out + 12, d);
  Vec_Copy64Tail(out + 16, in + 20, head);
}

// 60 samples of the pattern. Callers store it at samples 0..3 and pass block + 4.
inline void Vec_Fill64Tail(float* out, Vec4 pattern) {
  for (int32_t i = 0; i < 60; i += 4) Vec4_Store(out + i, pattern);
}

// 52 samples: out[i] += in[i]. Callers add samples 0..11 and pass block + 12.
inline void Vec_Accumulate64Tail(float* out, const float* in) {
  for (int32_t i = 0; i < 52; i += 4) Vec4_Store(out + i, _mm_add_ps(Vec4_Load(out + i), Vec4_Load(in + i)));
}

// 16 samples: out[0..3] = head * headMul; out[4..15] = in[0..11] * x with in
// the cursor's value; the cursor advances by 12.
inline void Vec_MulScalar64Step(float* out, Vec4 head, const float** cursor, Vec4 headMul, float x) {
  const float* in = *cursor;
  const Vec4 k = Vec4_Splat(x);
  Vec4_Store(out, _mm_mul_ps(head, headMul));
  Vec4_Store(out + 4, _mm_mul_ps(Vec4_Load(in), k));
  Vec4_Store(out + 8, _mm_mul_ps(Vec4_Load(in + 4), k));
  Vec4_Store(out + 12, _mm_mul_ps(Vec4_Load(in + 8), k));
  *cursor = in + 12;
}

// 16 samples: out[0..3] = head * headMul; then three groups
// out[4k..4k+3] = in[4k-4..4k-1] * value, each followed by value += step.
inline void Vec_MulRamp64Step(float* out, Vec4 head, const float** cursor, Vec4 headMul, LaneRamp* state) {
  const float* in = *cursor;
  Vec4_Store(out, _mm_mul_ps(head, headMul));
  for (int32_t g = 0; g < 3; ++g) {
    Vec4_Store(out + 4 + 4 * g, _mm_mul_ps(Vec4_Load(in + 4 * g), state->value));
    state->value = _mm_add_ps(state->value, state->step);
  }
  *cursor = in + 12;
}

// 16 samples: out[0..3] = headA * headMulA + headB * headMulB;
// out[4..15] = inA[0..11] * kA + inB[0..11] * kB; both cursors advance by 12.
inline void Vec_MixScaled64Step(float* out, Vec4 headA, const float** cursorA, Vec4 headMulA, float kA, Vec4 headB,
                                const float** cursorB, Vec4 headMulB, float kB) {
  const float* a = *cursorA;
  const float* b = *cursorB;
  const Vec4 ka = Vec4_Splat(kA), kb = Vec4_Splat(kB);
  Vec4_Store(out, _mm_add_ps(_mm_mul_ps(headA, headMulA), _mm_mul_ps(headB, headMulB)));
  for (int32_t g = 0; g < 3; ++g)
    Vec4_Store(out + 4 + 4 * g, _mm_add_ps(_mm_mul_ps(Vec4_Load(a + 4 * g), ka), _mm_mul_ps(Vec4_Load(b + 4 * g), kb)));
  *cursorA = a + 12;
  *cursorB = b + 12;
}

// 16 samples: out[0..3] = headA * headMulA + headB * headMulB; then three
// groups with the two lane ramps, each group followed by value += step in both.
inline void Vec_MixRamped64Step(float* out, Vec4 headA, const float** cursorA, Vec4 headMulA, LaneRamp* stateA,
                                Vec4 headB, const float** cursorB, Vec4 headMulB, LaneRamp* stateB) {
  const float* a = *cursorA;
  const float* b = *cursorB;
  Vec4_Store(out, _mm_add_ps(_mm_mul_ps(headA, headMulA), _mm_mul_ps(headB, headMulB)));
  for (int32_t g = 0; g < 3; ++g) {
    Vec4_Store(out + 4 + 4 * g, _mm_add_ps(_mm_mul_ps(Vec4_Load(a + 4 * g), stateA->value),
                                           _mm_mul_ps(Vec4_Load(b + 4 * g), stateB->value)));
    stateA->value = _mm_add_ps(stateA->value, stateA->step);
    stateB->value = _mm_add_ps(stateB->value, stateB->step);
  }
  *cursorA = a + 12;
  *cursorB = b + 12;
}

// ---------------------------------------------------------------------------
// Scalar helpers

// A unit that cannot work with what it was given is silent from now on
// (zeroUnitOutputs installed and run once for one sample), through the
// interface table of the unit's World.
void Unit_Silence(Unit* unit);
// Silence with a log line "<ctorName>: <why>" (at verbosity 0 and up).
void Unit_Refuse(Unit* unit, const char* ctorName, const char* why);
// The real-time pool could not supply the unit's memory: the log line every
// family prints, silence, and the done flag.
void Unit_AllocFailed(Unit* unit, const char* ctorName);

// Calculation function: n samples of input 0 to output 0 (n a multiple of 16).
void Unit_PassThrough(Unit* unit, int32_t n);

// Calculation function that leaves the outputs as they are (units that write
// their value once, at construction).
void Unit_NoOp(Unit* unit, int32_t n);

// The value of input i for a unit reading it at demand: a constant's value;
// a demand-rate source is run for `offset` samples and its fresh value
// returned; an audio-rate source gives sample offset - 1 (offset counts from
// 1; values outside the block are held to its ends); control and scalar rate
// give their value.
float Unit_DemandInput(Unit* unit, int32_t i, int32_t offset);

// Four-point cubic between y1 (x = 0) and y2 (x = 1), single precision.
inline float Interp_Cubic(float x, float y0, float y1, float y2, float y3) {
  const float c0 = y1;
  const float c1 = (y2 - y0) * 0.5f;
  const float c2 = y0 - y1 * 2.5f + (y2 + y2) - y3 * 0.5f;
  const float c3 = (y3 - y0) * 0.5f + (y1 - y2) * 1.5f;
  return ((c3 * x + c2) * x + c1) * x + c0;
}

// The three-component Tausworthe generator taus88, on an RGen's words.
using TausRandom = RGen;

// One step; returns s1 ^ s2 ^ s3 of the new state.
inline uint32_t TausRandom_Step(TausRandom* t) {
  t->s1 = (((t->s1 << 13) ^ t->s1) >> 19) ^ ((t->s1 & 0xFFFFFFFEu) << 12);
  t->s2 = (((t->s2 << 2) ^ t->s2) >> 25) ^ ((t->s2 & 0xFFFFFFF8u) << 4);
  t->s3 = (((t->s3 << 3) ^ t->s3) >> 11) ^ ((t->s3 & 0xFFFFFFF0u) << 17);
  return t->s1 ^ t->s2 ^ t->s3;
}

// One step; the top 23 bits of the result as a float in [0, 1).
inline float TausRandom_NextUnit(TausRandom* t) {
  const uint32_t bits = (TausRandom_Step(t) >> 9) | 0x3F800000u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f - 1.f;
}

// Clamps x to the interval whose ends are b and c (the larger is the upper
// end). A NaN x stays NaN.
inline float Math_ClipBetween(float x, float b, float c) {
  float lo = b, hi = c;
  if (b > c) {
    lo = c;
    hi = b;
  }
  const float m = (x > hi) ? hi : x;
  return (lo > m) ? lo : m;
}

// Wraps x into [lo, hi).
float Math_Wrap(float x, float lo, float hi);
// Wraps x into [0, hi). hi must be above 0; otherwise the result is 0.
double Math_WrapDouble(double x, double hi);
// Math_WrapDouble when loop is non-zero; otherwise clamps at the ends and
// sets the unit's done flag there.
double Math_WrapOrDone(Unit* unit, double x, double hi, int32_t loop);

// Inserts x into a running-median window (values ascending, ages a
// permutation of 0 .. count-1) and returns the median. count >= 1.
float Math_MedianInsert(float* values, int32_t* ages, int32_t count, float x);

// Feedback coefficient that makes a recirculating delay fall by 60 dB in the
// decay time; negative for a negative decay time, 0 when either time is 0.
float Math_DecayFeedback(float delayTime, float decayTime);

// log(0.001): the -60 dB of lags and decays.
inline constexpr double kLog001 = -6.907755278982137;

// Buffer-number lookup shared by the buffer-reading units: world buffer n for
// 0 <= n < mNumBuffers, else the synth's local buffer n - mNumBuffers when
// that slot is taken, else world buffer 0. bufferNumber is truncated; NaN,
// negative and huge numbers give world buffer 0. None when the World has no
// buffers.
SoundBuffer* Unit_FindBuffer(Unit* unit, float bufferNumber);

}  // namespace orvane
