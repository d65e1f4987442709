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
// The four-lane kernels (copies, fills, sums, multiplies and mixes of blocks
// whose length is a multiple of 16, and the 64-sample forms) come with this
// header from ugens/simd/vec_kernels.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "server/graph.h"
#include "server/world.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {

struct SoundBuffer;
struct PluginInterface;

// ---------------------------------------------------------------------------
// Block kernels of any count (the multiple-of-16 kernels and the 64-sample
// forms are in ugens/simd/vec_kernels.h)

// out[i] = in[i] for any count; nothing when out == in or count <= 0.
void Vec_CopyAny(int32_t count, float* out, const float* in);

// out[i] += in[i] for any count; nothing for count <= 0.
void Vec_AccumulateAny(int32_t count, float* out, const float* in);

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

// Magnitudes not strictly between 1e-15 and 1e15 (and NaN) become 0. Units
// that feed their output back (lags, integrators, resonators) apply it to
// their state after each block, so that denormals and runaway values die out.
inline float Math_Flush(float y) {
  const double a = std::fabs(static_cast<double>(y));
  return (a > 1e-15 && a < 1e15) ? y : 0.f;
}

// sqrt(|x|) with the sign of x (squared envelope shapes).
inline double Math_SignedSqrt(double x) { return std::copysign(std::sqrt(std::fabs(x)), x); }

// log(0.001): the -60 dB of lags and decays.
inline constexpr double kLog001 = -6.907755278982137;

// Buffer-number lookup shared by the buffer-reading units: world buffer n for
// 0 <= n < mNumBuffers, else the synth's local buffer n - mNumBuffers when
// that slot is taken, else world buffer 0. bufferNumber is truncated; NaN,
// negative and huge numbers give world buffer 0. None when the World has no
// buffers.
SoundBuffer* Unit_FindBuffer(Unit* unit, float bufferNumber);

}  // namespace orvane
