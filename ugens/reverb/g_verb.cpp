/*
 * Computes a stereo reverb from one input with a network of four delay lines that feed each other.
 * A sample is damped and diffused, then enters a tap line whose four taps serve both as early
 * reflections and as the feed of the four lines; the mixed sum passes through a separate diffuser
 * chain for each side. GVerb_Build sizes and allocates everything once. After that GVerb_next
 * compares the inputs with the stored settings at the start of a block, and GVerb_Apply sets new
 * targets, which the gains reach by the end of that block while lengths and damping change at
 * once.
 */
#include "ugens/reverb/g_verb.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/common/unit_interface.h"

namespace orvane::reverb {

namespace {

constexpr float kSpeedOfSound = 340.f;
constexpr float kLineFactors[4] = {1.f, 0.81649f, 0.7071f, 0.63245f};  // of L; line 0 is a prime near L
constexpr float kTapFactors[3] = {0.41f, 0.3f, 0.155f};                // tap 3 is 5 samples

// What the unit keeps: denormals, runaway and non-finite values become 0.
inline float F(float v) { return Math_Flush(v); }

// The decay per sample, in single precision; a reverb time that gives no
// finite decay (NaN, or so negative that it overflows) gives none.
double GVerb_Alpha(float revTime, double sampleRate) {
  // After revTime seconds the product of all the per-sample decays is 0.001, or -60 dB. One second
  // at 48 kHz gives about 0.999856; a time of 0 gives 0.
  const float alpha = std::pow(0.001f, 1.f / (revTime * static_cast<float>(sampleRate)));
  return std::isfinite(alpha) ? static_cast<double>(alpha) : 0.0;
}

int32_t ClampLength(double length, int32_t capacity) {
  if (!(length >= 1.0)) return 1;  // NaN too
  if (length > static_cast<double>(capacity)) return capacity;
  return truncToInt32(length);
}

// Nearest integer, ties to even, of a single-precision product.
double RoundEven(float x) { return static_cast<double>(std::nearbyintf(x)); }

double Trunc(double x) { return std::isfinite(x) ? std::trunc(x) : 0.0; }

// The lower bound is 1, not 0. A room at or above the maximum lands one unit below it: with a
// maximum of 50, 60 becomes 49 while 49.5 stays.
float Clamp01Room(float room, float maxRoom) {
  if (!(room > 1.f)) return 1.f;  // at most 1, or NaN
  if (room >= maxRoom) return maxRoom - 1.f;
  return room;
}

// Works from mLargestDelay and from mAlpha as stored at the call. With L = 4800 the first tap is 5
// + 1968 = 1973 samples; at a decay of 0.999856 its gain is about 0.75.
void SetTaps(GVerbState* unit) {
  const float L = unit->mLargestDelay;
  for (int32_t j = 0; j < 3; ++j)
    unit->mTaps[j] = ClampLength(5.0 + Trunc(static_cast<double>(kTapFactors[j] * L)), kGVerbTapLineSamples);
  unit->mTaps[3] = 5;
  for (int32_t j = 0; j < 4; ++j)
    unit->mTapGain[j].mTarget = static_cast<float>(std::pow(unit->mAlpha, static_cast<double>(unit->mTaps[j])));
}

// Raising the decay to the line's own length makes long and short lines die away at the same rate
// in time. It needs the current lengths and mAlpha: 4800 samples at 48 kHz with a reverb time of
// one second give about -0.501.
void SetLineGains(GVerbState* unit) {
  for (int32_t i = 0; i < 4; ++i)
    unit->mLineGain[i].mTarget = static_cast<float>(-std::pow(unit->mAlpha, static_cast<double>(unit->mLineLength[i])));
}

void GVerb_SetRoomSize(GVerbState* unit, float room) {
  unit->mRoomSize = Clamp01Room(room, unit->mMaxRoomSize);
  unit->mLargestDelay = static_cast<float>(unit->mRoomSize * unit->mRate->mSampleRate / kSpeedOfSound);
  const int32_t capacity = unit->mLines[0].mCapacity;
  for (int32_t i = 1; i < 4; ++i)
    unit->mLineLength[i] = ClampLength(Trunc(static_cast<double>(unit->mLargestDelay * kLineFactors[i])), capacity);
  SetTaps(unit);
}

// Ramps: from the value in use to the target over one block.
void StartRamp(GVerbRamp& r, float inverseLength) { r.mSlope = (r.mTarget - r.mValue) * inverseLength; }
inline void StepRamp(GVerbRamp& r) {
  r.mValue += r.mSlope;
  // Rounding can carry the value past its target, so it stops there whichever way it moves.
  if ((r.mSlope > 0.f && r.mValue > r.mTarget) || (r.mSlope < 0.f && r.mValue < r.mTarget)) r.mValue = r.mTarget;
}
void EndRamp(GVerbRamp& r) {
  r.mValue = r.mTarget;
  r.mSlope = 0.f;
}

// The one list of ramps for starting, stepping and ending. A ramp left out of it would never move
// toward its target.
template <typename Each>
void ForEachRamp(GVerbState* unit, Each each) {
  for (GVerbRamp& r : unit->mLineGain) each(r);
  for (GVerbRamp& r : unit->mTapGain) each(r);
  each(unit->mDryLevel);
  each(unit->mEarlyLevel);
  each(unit->mTailLevel);
}

// The order matters: the line gains depend on both the lengths from GVerb_SetRoomSize and the new
// mAlpha, and the ramps can start only when all targets are set.
void GVerb_Apply(GVerbState* unit) {
  GVerb_SetRoomSize(unit, In0(unit, 1));
  unit->mRevTime = In0(unit, 2);
  unit->mAlpha = GVerb_Alpha(unit->mRevTime, unit->mRate->mSampleRate);
  SetLineGains(unit);
  unit->mDamping = In0(unit, 3);
  for (GVerbDamper& d : unit->mLineDamper) d.mCoef = unit->mDamping;
  unit->mBandwidth = In0(unit, 4);
  // Bandwidth 1 gives coefficient 0, which lets the input through unfiltered; lower values smooth
  // it more.
  unit->mInputDamper.mCoef = 1.f - unit->mBandwidth;
  unit->mDry = unit->mDryLevel.mTarget = In0(unit, 6);
  unit->mEarly = unit->mEarlyLevel.mTarget = In0(unit, 7);
  unit->mTail = unit->mTailLevel.mTarget = In0(unit, 8);
  const float inverseLength = 1.f / static_cast<float>(unit->mRate->mBlockLength);
  ForEachRamp(unit, [&](GVerbRamp& r) { StartRamp(r, inverseLength); });
}

// The stored room is the clamped one, so an input outside the range also counts as a change on
// every block.
bool GVerb_Changed(const GVerbState* unit) {
  // A NaN on either side counts as a change.
  return In0(unit, 1) != unit->mRoomSize || In0(unit, 2) != unit->mRevTime || In0(unit, 3) != unit->mDamping ||
         In0(unit, 4) != unit->mBandwidth || In0(unit, 6) != unit->mDry || In0(unit, 7) != unit->mEarly ||
         In0(unit, 8) != unit->mTail;
}

// An allpass: it smears the signal in time but leaves the level of each frequency as it was. The
// ring is exactly mLength long, so the slot about to be overwritten holds the value from mLength
// samples ago.
inline float Diffuse(GVerbDiffuser& d, float v) {
  const float w = d.mSamples[d.mIndex];
  float u = v - d.mCoef * w;
  // Those bits are the top four of the exponent, so this zeroes magnitudes below 2^-111 before
  // they can circulate as denormals.
  if ((std::bit_cast<uint32_t>(u) & 0x78000000u) == 0) u = 0.f;  // tiny: bits 27 to 30 clear
  const float out = w + d.mCoef * u;
  d.mSamples[d.mIndex] = F(u);
  if (++d.mIndex >= d.mLength) d.mIndex = 0;
  return out;
}

// Gives the value written `length` writes ago, for lengths from 1 to the capacity; one wrap is
// enough in that range. With capacity 10, index 2 and length 3, the slot is -1 + 10 = 9.
inline float ReadBack(const GVerbDelayLine& line, int32_t length) {
  int32_t i = line.mIndex - length;
  if (i < 0) i += line.mCapacity;
  return line.mSamples[i];
}

inline void WriteAdvance(GVerbDelayLine& line, float v) {
  line.mSamples[line.mIndex] = v;
  if (++line.mIndex >= line.mCapacity) line.mIndex = 0;
}

// A one-pole low-pass: coefficient 0 passes x unchanged, coefficient 1 only repeats the state.
inline float Damp(GVerbDamper& d, float x) {
  const float y = (1.f - d.mCoef) * x + d.mCoef * d.mState;
  d.mState = F(y);
  return y;
}

void GVerb_next(Unit* u, int32_t n) {
  auto* unit = static_cast<GVerbState*>(u);
  if (GVerb_Changed(unit)) GVerb_Apply(unit);
  const float* in = unit->mInBuf[0];
  float* outL = unit->mOutBuf[0];
  float* outR = unit->mOutBuf[1];
  for (int32_t s = 0; s < n; ++s) {
    const float x = std::isnan(in[s]) ? 0.f : in[s];
    const float e = Diffuse(unit->mInputDiffuser, Damp(unit->mInputDamper, x));
    float tap[4];
    // The taps are read before the write below; after it, a length of 5 would reach back only 4
    // samples.
    for (int32_t j = 0; j < 4; ++j) tap[j] = ReadBack(unit->mTapLine, unit->mTaps[j]) * unit->mTapGain[j].mValue;
    WriteAdvance(unit->mTapLine, F(e));
    float d[4];
    for (int32_t i = 0; i < 4; ++i) {
      const float r = ReadBack(unit->mLines[i], unit->mLineLength[i]) * unit->mLineGain[i].mValue;
      d[i] = Damp(unit->mLineDamper[i], r);
    }
    const float early = unit->mEarlyLevel.mValue;
    const float sum =
        x * early + (d[0] - d[1] + d[2] - d[3]) * unit->mTailLevel.mValue + (tap[0] - tap[1] + tap[2] - tap[3]) * early;
    // The mixing matrix is orthogonal, so it spreads energy among the lines without adding or
    // removing any: d = (1, 0, 0, 0) gives (0.5, 0.5, -0.5, 0.5), whose squares still sum to 1.
    // Decay is therefore left to the line gains and dampers, and changing a sign here could make
    // the loop grow.
    const float f[4] = {0.5f * (d[0] + d[1] - d[2] - d[3]), 0.5f * (d[0] - d[1] - d[2] + d[3]),
                        0.5f * (-d[0] + d[1] - d[2] + d[3]), 0.5f * (d[0] + d[1] + d[2] + d[3])};
    // All four lines have been read by now, as each takes a mix of them all. The taps enter
    // without the early level, so an early level of 0 does not silence the tail.
    for (int32_t i = 0; i < 4; ++i) WriteAdvance(unit->mLines[i], F(tap[i] + f[i]));
    const float dry = x * unit->mDryLevel.mValue;
    float l = sum, r = sum;
    for (int32_t k = 0; k < 3; ++k) {
      l = Diffuse(unit->mLeftDiffusers[k], l);
      r = Diffuse(unit->mRightDiffusers[k], r);
    }
    outL[s] = l + dry;
    outR[s] = r + dry;
    ForEachRamp(unit, StepRamp);
  }
  // Puts the gains exactly on their targets and clears the slopes, so that later blocks hold
  // steady without rounding drift.
  ForEachRamp(unit, EndRamp);
}

// A zeroed ring of `count` floats from the real-time pool, or none.
float* AllocRing(Unit* unit, int32_t count) {
  auto* p = static_cast<float*>(UnitInterface_Get()->rtAlloc(unit->mWorld, static_cast<size_t>(count) * sizeof(float)));
  if (p) std::memset(p, 0, static_cast<size_t>(count) * sizeof(float));
  return p;
}

bool AllocDiffuser(Unit* unit, GVerbDiffuser& d, double length, float coef, int32_t capacity) {
  d.mLength = ClampLength(length, capacity);
  d.mCoef = coef;
  d.mIndex = 0;
  d.mSamples = AllocRing(unit, d.mLength);
  return d.mSamples != nullptr;
}

bool GVerb_Build(GVerbState* unit) {
  const double rate = unit->mRate->mSampleRate;
  const float maxRoom = In0(unit, 9);
  unit->mMaxRoomSize = maxRoom > 1.0001f ? maxRoom : 1.0001f;  // NaN too
  unit->mMaxDelay = static_cast<float>(unit->mMaxRoomSize * rate / kSpeedOfSound);
  // 64 bits: a huge maximum room must fail, not wrap to a small line.
  const double capacity = std::trunc(static_cast<double>(unit->mMaxDelay)) + 1000.0;
  // Written as a negated comparison so that a NaN or infinite size fails as well, before the
  // conversion to 32 bits.
  if (!(capacity <= static_cast<double>(kGVerbMaxLineSamples))) return false;
  const int32_t lineCapacity = truncToInt32(capacity);

  unit->mRoomSize = Clamp01Room(In0(unit, 1), unit->mMaxRoomSize);
  unit->mRevTime = In0(unit, 2);
  unit->mDamping = In0(unit, 3);
  unit->mSpread = In0(unit, 5);
  unit->mLargestDelay = static_cast<float>(unit->mRoomSize * rate / kSpeedOfSound);
  const float L = unit->mLargestDelay;
  unit->mInputDamper = {1.f, 0.f};
  unit->mAlpha = GVerb_Alpha(unit->mRevTime, rate);

  unit->mLineLength[0] = ClampLength(GVerb_PrimeAtMost(truncToInt32(L)), lineCapacity);
  for (int32_t i = 1; i < 4; ++i) unit->mLineLength[i] = ClampLength(RoundEven(L * kLineFactors[i]), lineCapacity);
  SetLineGains(unit);
  for (int32_t i = 0; i < 4; ++i) {
    unit->mLines[i] = {lineCapacity, 0, AllocRing(unit, lineCapacity)};
    if (!unit->mLines[i].mSamples) return false;
    unit->mLineDamper[i] = {unit->mDamping, 0.f};
  }

  const float diffScale = static_cast<float>(unit->mLineLength[3]) / 1341.f;
  const double spread = unit->mSpread;
  // The offsets cancel along a chain, so both sides total 1131 samples before scaling. Spread 15
  // gives a = (-1, 8) and b = (-38, 5), hence 160, 599, 372 on the left and 151, 565, 415 on the
  // right. Spread 0 makes the sides identical.
  const double a[2] = {Trunc(spread * -0.125541), Trunc(spread * 0.568366)};
  const double b[2] = {Trunc(3.0 * spread * -0.854046), Trunc(3.0 * spread * 0.126815)};
  const auto scaled = [&](double before) { return RoundEven(static_cast<float>(before) * diffScale); };
  if (!AllocDiffuser(unit, unit->mInputDiffuser, scaled(210.0), 0.75f, lineCapacity)) return false;
  GVerbDiffuser* sides[2] = {unit->mLeftDiffusers, unit->mRightDiffusers};
  for (int32_t side = 0; side < 2; ++side) {
    if (!AllocDiffuser(unit, sides[side][0], scaled(159.0 - a[side]), 0.75f, lineCapacity) ||
        !AllocDiffuser(unit, sides[side][1], scaled(a[side] - b[side] + 562.0), 0.625f, lineCapacity) ||
        !AllocDiffuser(unit, sides[side][2], scaled(410.0 + b[side]), 0.625f, lineCapacity))
      return false;
  }

  SetTaps(unit);
  unit->mTapLine = {kGVerbTapLineSamples, 0, AllocRing(unit, kGVerbTapLineSamples)};
  if (!unit->mTapLine.mSamples) return false;
  // The gains start where they are; the levels rise from 0 in the first block.
  ForEachRamp(unit, EndRamp);
  unit->mDryLevel = unit->mEarlyLevel = unit->mTailLevel = GVerbRamp{0.f, 0.f, 0.f};
  return true;
}

}  // namespace

bool GVerb_IsPrime(int32_t n) {
  if (n < 2) return false;
  if (n == 2) return true;
  if (n % 2 == 0) return false;
  // Comparing d with n / d stops at the square root without the overflow d * d could cause.
  for (int32_t d = 3; d <= n / d; d += 2)
    if (n % d == 0) return false;
  return true;
}

// Counts down from n, so 4800 gives 4799; anything up to 2, negative values included, gives 2.
int32_t GVerb_PrimeAtMost(int32_t n) {
  for (int32_t k = n; k > 2; --k)
    if (GVerb_IsPrime(k)) return k;
  return 2;
}

void GVerb_Ctor(Unit* u) {
  auto* unit = static_cast<GVerbState*>(u);
  if (!GVerb_Build(unit)) {
    Unit_AllocFailed(unit, "GVerb_Ctor");
    return;
  }
  unit->mCalcFunc = GVerb_next;
  // No trial sample is run here, so the delay lines are still silent when the first block starts.
  UnitInterface_Get()->zeroUnitOutputs(unit, 1);
}

// Must release the same rings that GVerb_Build allocates; one added there needs its rtFree here.
void GVerb_Dtor(Unit* u) {
  auto* unit = static_cast<GVerbState*>(u);
  for (GVerbDelayLine& line : unit->mLines) UnitInterface_Get()->rtFree(unit->mWorld, line.mSamples);
  UnitInterface_Get()->rtFree(unit->mWorld, unit->mTapLine.mSamples);
  UnitInterface_Get()->rtFree(unit->mWorld, unit->mInputDiffuser.mSamples);
  for (GVerbDiffuser& d : unit->mLeftDiffusers) UnitInterface_Get()->rtFree(unit->mWorld, d.mSamples);
  for (GVerbDiffuser& d : unit->mRightDiffusers) UnitInterface_Get()->rtFree(unit->mWorld, d.mSamples);
}

}  // namespace orvane::reverb
