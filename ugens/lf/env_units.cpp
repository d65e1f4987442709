/*
 * Runs two envelopes. Linen is a state machine stepped once per sample: the gate starts a ramp,
 * and each ramp counts its samples down before the next stage begins. IEnvGen copies its
 * breakpoints into real-time memory in the constructor, then looks values up by position,
 * recomputing only when the index changes; its destructor gives the memory back. Each constructor
 * ends by computing one sample, so the fields have to be set before that call.
 */
#include "ugens/lf/env_units.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/common/unit_interface.h"
#include "ugens/lf/lf_shared.h"

namespace orvane::lf {

// ---------------------------------------------------------------------------
// Linen

namespace {

enum LinenStage : int32_t { kAttack = 0, kSustain = 1, kRelease = 2, kFinishing = 3, kSilent = 4 };

// One sample of the envelope for gate g; the times, level and done action as
// the call found them (an earlier sample may have overwritten a shared input).
float Linen_Step(LinenState* unit, float g, const FirstSamples& in) {
  const double rate = unit->mRate->mSampleRate;
  if (unit->mPrevGate <= 0.f && g > 0.f) {
    unit->mDone = 0;
    unit->mStage = kAttack;
    // The ramp starts at the current level, so reopening during a release makes no jump. At 48000
    // Hz an attack of 0.5 s from 0 to 1 gives 24000 steps of 1/24000; the minimum of 1 keeps the
    // division below defined for a zero time.
    unit->mCounter = std::max(1, DurationSamples(in(unit, 1) * rate));
    unit->mSlope = (in(unit, 2) - unit->mLevel) / unit->mCounter;
  }
  // Linen_next passes one gate value for the whole block; without this store every sample of an
  // open gate would count as an opening and restart the attack.
  unit->mPrevGate = g;
  float out = 0.f;
  switch (unit->mStage) {
    case kAttack:
    case kRelease:
      out = static_cast<float>(unit->mLevel);
      unit->mLevel += unit->mSlope;
      // Relies on the enum's order: attack runs into sustain, release into finishing.
      if (--unit->mCounter == 0) ++unit->mStage;
      break;
    case kSustain: {
      out = static_cast<float>(unit->mLevel);
      float releaseTime;
      // The gate's level is tested, not its fall, so a gate that closed during the attack is still
      // caught here. A gate of -1.5 releases over 0.5 s, whatever input 3 says.
      if (g <= -1.f)
        releaseTime = -g - 1.f;
      else if (g <= 0.f)
        releaseTime = in(unit, 3);
      else
        break;
      unit->mStage = kRelease;
      unit->mCounter = std::max(1, DurationSamples(releaseTime * rate));
      unit->mSlope = -unit->mLevel / unit->mCounter;
      break;
    }
    case kFinishing:
      // Moving to silent in the same step keeps the done action to one per release. A gate that
      // reopens on this sample has already gone back to the attack above and skips it.
      unit->mStage = kSilent;
      unit->mDone = 1;
      UnitInterface_Get()->applyDoneAction(truncToInt32(in(unit, 4)), unit);
      break;
    default: break;
  }
  return out;
}

}  // namespace

void Linen_next(Unit* u, int32_t n) {
  auto* unit = static_cast<LinenState*>(u);
  float* out = unit->mOutBuf[0];
  const float g = unit->mInBuf[0][0];
  const FirstSamples in = FirstSamples::Take(unit);
  // At audio rate every sample is a step of its own (the times are in
  // samples of that rate), so no sample of the block is left unwritten.
  for (int32_t i = 0; i < n; ++i) out[i] = Linen_Step(unit, g, in);
}

void Linen_Ctor(Unit* u) {
  auto* unit = static_cast<LinenState*>(u);
  unit->mCalcFunc = Linen_next;
  unit->mLevel = 0.0;
  unit->mSlope = 0.0;
  unit->mCounter = 0;
  unit->mStage = kSilent;
  unit->mPrevGate = 0.f;
  // Born cut off: released from level 0, then the done action.
  if (unit->mInBuf[0][0] <= -1.f) unit->mStage = kSustain;
  Linen_next(unit, 1);
}

// ---------------------------------------------------------------------------
// IEnvGen

namespace {

constexpr float kPiF = 3.14159265358979f;

float SignedSqrtF(float x) { return static_cast<float>(Math_SignedSqrt(x)); }

// Closed form of a shape at fraction f of the way from u to v. It keeps no running terms, so
// positions can be read in any order.
float ShapeValue(int32_t shape, float u, float v, float f, float curvature, float remembered) {
  switch (shape) {
    case 0: return v;
    case 2: {
      const float a = u != 0.f ? u : (v >= 0.f ? 0.0001f : -0.0001f);
      const float b = v != 0.f ? v : (a >= 0.f ? 0.0001f : -0.0001f);
      return a * std::pow(b / a, f);
    }
    case 3: return u + (v - u) * (0.5f - 0.5f * std::cos(kPiF * f));
    case 4:
      if (v > u) return u + (v - u) * std::sin(f * kPiF * 0.5f);
      return v - (v - u) * std::sin(kPiF * 0.5f - f * kPiF * 0.5f);
    case 5: {
      const int32_t c = truncToInt32(curvature);
      // A curvature that truncates to 0 would make den 0, so it takes the linear return at the
      // end, as do shape 1 and numbers outside 0 to 8.
      if (std::abs(static_cast<double>(c)) < 0.0001) break;
      const double num = 1.0 - std::exp(static_cast<float>(c) * f);
      const double den = 1.0 - std::exp(static_cast<float>(c));
      return static_cast<float>(u + (static_cast<double>(v) - u) * num / den);
    }
    case 6: {
      const float a = SignedSqrtF(u), b = SignedSqrtF(v);
      const float y = a + (b - a) * f;
      return y * std::fabs(y);
    }
    case 7: {
      const float a = std::cbrt(u), b = std::cbrt(v);
      const float y = a + (b - a) * f;
      return y * y * y;
    }
    case 8: return remembered;
    default: break;
  }
  return u + (v - u) * f;
}

}  // namespace

float IEnvGen_ValueAt(const float* env, int32_t n, float total, float p, float& remembered) {
  float value;
  if (p >= total) {
    value = env[4 * n];
  } else if (p <= 0.f) {
    value = env[0];
  } else {
    // The stage whose span holds p; past the last stage, the last level.
    float start = 0.f;
    int32_t k = 0;
    for (; k < n; ++k) {
      const float end = start + env[4 * k + 1];
      // A stage owns its start but not its end, so a zero-length one is passed over and the
      // division below never meets a duration of 0. With durations 1, 0 and 2, position 1 lands at
      // the start of the third stage.
      if (end > p) break;
      start = end;
    }
    if (k == n) {
      value = env[4 * n];
    } else {
      const float duration = env[4 * k + 1];
      const int32_t shape = truncToInt32(env[4 * k + 2]);
      const float u = env[4 * k], v = env[4 * k + 4];
      value = ShapeValue(shape, u, v, (p - start) / duration, env[4 * k + 3], remembered);
      remembered = (shape == 0 || shape == 8) ? v : value;
      return value;
    }
  }
  remembered = value;
  return value;
}

template <bool AudioIndex>
void IEnvGen_Next(Unit* u, int32_t n) {
  auto* unit = static_cast<IEnvGenState*>(u);
  float* out = unit->mOutBuf[0];
  const float* index = unit->mInBuf[0];
  const float total = unit->mInBuf[4][0];
  float last = unit->mValue;
  for (int32_t i = 0; i < n; ++i) {
    const float x = AudioIndex ? index[i] : index[0];
    // The cache is keyed on the index as given: comparing it with the
    // position after the offset would repeat a stale value.
    if (x != unit->mIndex) {
      unit->mIndex = x;
      const float p = x - unit->mOffset;
      last = IEnvGen_ValueAt(unit->mEnvelope, unit->mNumStages, total, p > 0.f ? p : 0.f, unit->mValue);
    }
    out[i] = last;
  }
}

template void IEnvGen_Next<true>(Unit*, int32_t);
template void IEnvGen_Next<false>(Unit*, int32_t);

void IEnvGen_Ctor(Unit* u) {
  auto* unit = static_cast<IEnvGenState*>(u);
  unit->mEnvelope = nullptr;
  unit->mNumStages = 0;
  // As many stages as the inputs hold.
  const int64_t available = (int64_t{unit->mNumInputs} - 5) / 4;
  // With 13 inputs there is room for (13 - 5) / 4 = 2 stages, so a request for 5 becomes 2, and a
  // negative one becomes 0.
  const int64_t n = std::clamp<int64_t>(truncToInt32(unit->mInBuf[3][0]), 0, std::max<int64_t>(available, 0));
  const size_t count = static_cast<size_t>(4 * n + 1);
  auto* env = static_cast<float*>(UnitInterface_Get()->rtAlloc(unit->mWorld, count * sizeof(float)));
  if (!env) {
    Unit_AllocFailed(unit, "IEnvGen_Ctor");
    return;
  }
  env[0] = unit->mInBuf[2][0];
  // For 2 stages, inputs 5 to 12 land in env[1] to env[8]. Input 4, the total duration, is left
  // out because IEnvGen_Next reads it afresh on each call.
  for (size_t j = 1; j < count; ++j) env[j] = unit->mInBuf[4 + j][0];
  unit->mEnvelope = env;
  unit->mNumStages = static_cast<int32_t>(n);
  unit->mOffset = unit->mInBuf[1][0];
  // NaN compares unequal to every index, so the first lookup is always computed.
  unit->mIndex = std::numeric_limits<float>::quiet_NaN();
  unit->mValue = std::numeric_limits<float>::quiet_NaN();
  unit->mCalcFunc = unit->mInput[0]->mCalcRate == kCalcRate_Audio ? IEnvGen_next_a : IEnvGen_next_k;
  IEnvGen_next_k(unit, 1);
}

void IEnvGen_Dtor(Unit* u) {
  auto* unit = static_cast<IEnvGenState*>(u);
  UnitInterface_Get()->rtFree(unit->mWorld, unit->mEnvelope);
}

}  // namespace orvane::lf
