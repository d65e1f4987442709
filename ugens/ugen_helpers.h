// Helpers shared by every unit-generator family: block kernels over floats,
// the admission check of a unit's inputs and rate, the demand-rate input
// fetch, four-point cubic interpolation, the TausRandom step and its draw
// forms, wrapping and clipping, a running median and the comb feedback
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

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/float_to_int.h"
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

// What a unit's calculation functions read and write, checked before its
// constructor runs (Unit_Admit).
struct UnitNeeds {
  uint32_t minInputs = 0;
  uint32_t minOutputs = 1;
  // Bit i (Unit_BlockIn(i)): input i is read sample by sample at audio rate.
  uint32_t blockInputs = 0;
  // The unit computes one value per call below audio rate, whatever the
  // count it is called with, so it may run at demand rate.
  bool demandRate = false;
};
inline constexpr uint32_t Unit_BlockIn(uint32_t i) { return 1u << i; }

// The admission rule of the families whose units read inputs sample by
// sample: at least the inputs and outputs named; at audio rate every input
// named in blockInputs carries a block (a control-rate or constant wire holds
// a single value; reading a block from it reads past it); at demand rate only
// units that compute one value per call (a demand-rate unit is called with
// offsets into its reader's block, but its output holds one value). A unit
// that fails is refused (silent, with a log line naming `ctorName`) and false
// is returned.
bool Unit_Admit(Unit* unit, const char* ctorName, const UnitNeeds& needs);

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

// The draw forms: what every random unit makes of one step's word r. The
// float forms put bits of r into a mantissa (no division, no conversion).

// [0, 1) in steps of 2^-23.
inline float TausRandom_Uniform(uint32_t r) { return std::bit_cast<float>((r >> 9) | 0x3F800000u) - 1.f; }
// [-1, 1) in steps of 2^-22.
inline float TausRandom_Bipolar(uint32_t r) { return std::bit_cast<float>((r >> 9) | 0x40000000u) - 3.f; }
// +1, or -1 when bit 31 of r is set.
inline float TausRandom_Sign(uint32_t r) { return std::bit_cast<float>((r & 0xBF800000u) | 0x3F800000u); }
// r / 2^32 exactly, in [0, 1).
inline double TausRandom_Fraction(uint32_t r) {
  return std::bit_cast<double>((uint64_t{0x41300000u} << 32) | r) - 1048576.0;
}
// floor(fraction × n): 0 .. n - 1 for n > 0, n .. 0 for n <= 0.
inline int32_t TausRandom_Index(uint32_t r, int32_t n) {
  return floorToInt32(TausRandom_Fraction(r) * static_cast<double>(n));
}

// One step, then the draw.
inline float TausRandom_NextUnit(TausRandom* t) { return TausRandom_Uniform(TausRandom_Step(t)); }
inline float TausRandom_NextBipolar(TausRandom* t) { return TausRandom_Bipolar(TausRandom_Step(t)); }
inline float TausRandom_NextSign(TausRandom* t) { return TausRandom_Sign(TausRandom_Step(t)); }
inline double TausRandom_NextFraction(TausRandom* t) { return TausRandom_Fraction(TausRandom_Step(t)); }
inline int32_t TausRandom_NextIndex(TausRandom* t, int32_t n) { return TausRandom_Index(TausRandom_Step(t), n); }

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
// Wraps x into [lo, hi) in double: one step of hi - lo when that lands
// inside, else the periodic wrap; lo when the range is empty. A NaN x stays
// NaN.
double Math_WrapDoubleRange(double x, double lo, double hi);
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

// The same rule without the fallback, for units whose out-of-range rule is
// another: the buffer the truncated number names (a world buffer, or a local
// buffer the synth has allocated), none for any other number.
SoundBuffer* Unit_ResolveBuffer(Unit* unit, float bufferNumber);

}  // namespace orvane
