// Helpers shared by every unit-generator family: block kernels over floats
// of any length, the pass-through and no-op calculation functions, the
// demand-rate input fetch, and the decay arithmetic (the comb feedback
// coefficient, the flush of runaway state). The other shared concepts have
// headers of their own: unit_admission.h, unit_inputs.h, taus_random.h,
// interpolation.h, wrap_clip.h, running_median.h, buffer_lookup.h.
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

#include "platform/float_to_int.h"
#include "server/graph.h"
#include "server/world.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {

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

}  // namespace orvane
