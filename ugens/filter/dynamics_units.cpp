#include "ugens/filter/dynamics_units.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "ugens/common/running_median.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/filter/filter_shared.h"

namespace orvane::filter {

namespace {

// log(0.1): the followers' time constants take 20 dB off.
constexpr double kLog01 = -2.302585092994046;

// The followers' coefficient for `time` seconds, in single precision.
float FollowerCoef(const Unit* unit, float time) { return static_cast<float>(FallCoef(unit, time, kLog01)); }

inline float MaxOf(float a, float b) { return a > b ? a : b; }

// One step of a peak follower: towards |x| by the coefficient for falling
// (the follower above |x|) or for rising.
inline float Follow(float follower, float x, float rise, float fall) {
  const float v = std::fabs(x);
  return v + (follower - v) * (follower > v ? fall : rise);
}

// ===========================================================================
// Compander

void Compander_next(Unit* u, int32_t n) {
  auto* unit = static_cast<CompanderState*>(u);
  const float* in = unit->mInBuf[0];
  const float* control = unit->mInBuf[1];
  float* out = unit->mOutBuf[0];
  const float clamp = In0(unit, 5);
  if (clamp != unit->mClampTime) {
    unit->mClampCoef = FollowerCoef(unit, clamp);
    unit->mClampTime = clamp;
  }
  const float relax = In0(unit, 6);
  if (relax != unit->mRelaxTime) {
    unit->mRelaxCoef = FollowerCoef(unit, relax);
    unit->mRelaxTime = relax;
  }
  float follower = unit->mFollower;
  for (int32_t j = 0; j < n; ++j) follower = Follow(follower, control[j], unit->mClampCoef, unit->mRelaxCoef);

  const float threshold = In0(unit, 2);
  float target;
  if (threshold > follower) {
    const float slopeBelow = In0(unit, 3);
    target = slopeBelow == 1.f ? 1.f : std::pow(follower / threshold, slopeBelow - 1.f);
    const float a = std::fabs(target);
    if (a < 1e-15f)
      target = 0.f;
    else if (a > 1e15f)
      target = 1.f;
  } else {
    const float slopeAbove = In0(unit, 4);
    target = slopeAbove == 1.f ? 1.f : std::pow(follower / threshold, slopeAbove - 1.f);
  }

  // The gain moves towards the target, use first; the running gain is kept.
  float gain = unit->mGain;
  const float step = (target - gain) * static_cast<float>(unit->mRate->mSlopeFactor);
  for (int32_t j = 0; j < n; ++j) {
    out[j] = gain * in[j];
    gain += step;
  }
  unit->mGain = gain;
  unit->mFollower = follower;
}

// ===========================================================================
// Limiter, Normalizer

// The gain that brings the peak m to the level: a limiter only reduces.
template <bool Normalize>
inline float TargetGain(float level, float m) {
  if constexpr (Normalize) return m <= 1e-5f ? level * 100000.f : level / m;
  return level < m ? level / m : 1.f;
}

// The input goes into the write buffer while the read buffer plays (after the
// first two buffers have been filled); at each buffer's end the gain is set
// to reach, by the next buffer's end, the target for the larger of the last
// two peaks, and the buffers rotate.
template <bool Normalize>
void Limiter_next(Unit* u, int32_t n) {
  auto* unit = static_cast<LimiterState*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const float level = In0(unit, 1);
  const int32_t length = unit->mLength;
  int32_t pos = unit->mPosition;
  float gain = unit->mGain;
  float blockMax = unit->mBlockMax;
  int32_t done = 0;
  while (done < n) {
    const int32_t k = std::min(n - done, length - pos);  // length - pos >= 1
    float* write = unit->mWrite + pos;
    const float* read = unit->mRead + pos;
    const float slope = unit->mSlope;
    const bool playing = unit->mRotations >= 2;
    for (int32_t i = 0; i < k; ++i) {
      const float x = in[done + i];
      write[i] = x;
      out[done + i] = playing ? gain * read[i] : 0.f;
      gain += slope;
      blockMax = MaxOf(std::fabs(x), blockMax);
    }
    pos += k;
    done += k;
    if (pos == length) {
      pos = 0;
      const float m = MaxOf(unit->mPrevMax, blockMax);
      unit->mPrevMax = blockMax;
      blockMax = 0.f;
      unit->mSlope = (TargetGain<Normalize>(level, m) - gain) * unit->mInvLength;
      float* const played = unit->mRead;
      unit->mRead = unit->mMiddle;
      unit->mMiddle = unit->mWrite;
      unit->mWrite = played;
      // Counted only as far as the test needs, so that it never wraps.
      if (unit->mRotations < 2) ++unit->mRotations;
    }
  }
  unit->mBlockMax = blockMax;
  unit->mGain = gain;
  unit->mPosition = pos;
}

template <bool Normalize>
void Limiter_Make(Unit* u, const char* ctorName) {
  auto* unit = static_cast<LimiterState*>(u);
  unit->mTable = nullptr;
  const int64_t length = Limiter_Length(In0(unit, 2), unit->mRate->mSampleRate);
  void* memory = nullptr;
  if (length > 0) {
    uint64_t floats = 3 * static_cast<uint64_t>(length);
    if constexpr (!Normalize) floats = std::bit_ceil(floats);
    memory = UnitInterface_Get()->rtAlloc(unit->mWorld, static_cast<size_t>(floats * sizeof(float)));
  }
  if (!memory) {
    Unit_AllocFailed(unit, ctorName);
    return;
  }
  const auto L = static_cast<int32_t>(length);
  unit->mTable = static_cast<float*>(memory);
  unit->mWrite = unit->mTable;
  unit->mMiddle = unit->mTable + L;
  unit->mRead = unit->mTable + 2 * static_cast<int64_t>(L);
  unit->mRotations = 0;
  unit->mPosition = 0;
  unit->mLength = L;
  unit->mSlope = 0.f;
  unit->mGain = 1.f;
  unit->mBlockMax = 0.f;
  unit->mPrevMax = 0.f;
  unit->mInvLength = static_cast<float>(1.0 / static_cast<double>(L));
  unit->mCalcFunc = Limiter_next<Normalize>;
  Limiter_next<Normalize>(unit, 1);
}

// ===========================================================================
// Amplitude

// Constant: the times are scalar. AudioToControl: a control-rate unit over
// an audio block, giving the follower's value at its end.
template <bool Constant, bool AudioToControl>
void Amplitude_next(Unit* u, int32_t n) {
  auto* unit = static_cast<AmplitudeState*>(u);
  if constexpr (!Constant) {
    const float attack = In0(unit, 1);
    if (attack != unit->mAttackTime) {
      unit->mAttackCoef = FollowerCoef(unit, attack);
      unit->mAttackTime = attack;
    }
    const float release = In0(unit, 2);
    if (release != unit->mReleaseTime) {
      unit->mReleaseCoef = FollowerCoef(unit, release);
      unit->mReleaseTime = release;
    }
  }
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const float attack = unit->mAttackCoef, release = unit->mReleaseCoef;
  float follower = unit->mFollower;
  if constexpr (AudioToControl) {
    const int32_t count = unit->mParent->mAudioRate->mBlockLength;
    for (int32_t j = 0; j < count; ++j) follower = Follow(follower, in[j], attack, release);
    out[0] = follower;
  } else {
    for (int32_t j = 0; j < n; ++j) {
      follower = Follow(follower, in[j], attack, release);
      out[j] = follower;
    }
  }
  unit->mFollower = follower;
}

// ===========================================================================
// DetectSilence

template <bool Constant>
void DetectSilence_next(Unit* u, int32_t n) {
  auto* unit = static_cast<DetectSilenceState*>(u);
  float threshold = unit->mThreshold;
  int32_t required = unit->mRequired;
  if constexpr (!Constant) {
    threshold = In0(unit, 1);
    required = truncToInt32(static_cast<double>(In0(unit, 2)) * unit->mRate->mSampleRate);
  }
  // Read before the first output sample: the output may share its block.
  const int32_t doneAction = truncToInt32(In0(unit, 3));
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  int32_t counter = unit->mCounter;
  for (int32_t j = 0; j < n; ++j) {
    float y = 0.f;
    if (std::fabs(in[j]) > threshold) {
      counter = 0;
    } else if (counter >= 0) {
      // Held at the top rather than wrapping into "nothing heard yet".
      if (counter < INT32_MAX) ++counter;
      if (counter >= required) {
        UnitInterface_Get()->applyDoneAction(doneAction, unit);
        y = 1.f;
      }
    }
    out[j] = y;
  }
  unit->mCounter = counter;
}

// ===========================================================================
// Median

void Median_next(Unit* u, int32_t n) {
  auto* unit = static_cast<MedianState*>(u);
  const float* in = unit->mInBuf[1];
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) out[j] = Math_MedianInsert(unit->mValues, unit->mAges, unit->mWindow, in[j]);
}

}  // namespace

int64_t Limiter_Length(float seconds, double sampleRate) {
  const double samples = std::ceil(static_cast<double>(seconds) * sampleRate);
  if (!(samples > 0.0)) return 1;  // 0, negative or NaN: the loop needs one sample per buffer
  if (!(samples < 2147483648.0)) return -1;
  return truncToInt64(samples);
}

// Both followers' times start at 0 (coefficients 0); output 0 comes from the
// calculation run for one sample.
void Compander_Ctor(Unit* u) {
  auto* unit = static_cast<CompanderState*>(u);
  unit->mFollower = unit->mGain = 0.f;
  unit->mClampTime = unit->mClampCoef = 0.f;
  unit->mRelaxTime = unit->mRelaxCoef = 0.f;
  unit->mCalcFunc = Compander_next;
  Compander_next(unit, 1);
}

void Limiter_Ctor(Unit* unit) { Limiter_Make<false>(unit, "Limiter_Ctor"); }
void Normalizer_Ctor(Unit* unit) { Limiter_Make<true>(unit, "Normalizer_Ctor"); }

void Limiter_Dtor(Unit* u) {
  auto* unit = static_cast<LimiterState*>(u);
  if (unit->mTable) UnitInterface_Get()->rtFree(unit->mWorld, unit->mTable);
  unit->mTable = nullptr;
}

void Amplitude_Ctor(Unit* u) {
  auto* unit = static_cast<AmplitudeState*>(u);
  unit->mAttackTime = In0(unit, 1);
  unit->mReleaseTime = In0(unit, 2);
  unit->mAttackCoef = FollowerCoef(unit, unit->mAttackTime);
  unit->mReleaseCoef = FollowerCoef(unit, unit->mReleaseTime);
  const bool constant =
      unit->mInput[1]->mCalcRate == kCalcRate_Scalar && unit->mInput[2]->mCalcRate == kCalcRate_Scalar;
  const bool toControl = unit->mInput[0]->mCalcRate == kCalcRate_Audio && unit->mCalcRate == kCalcRate_Control;
  if (constant)
    unit->mCalcFunc = toControl ? Amplitude_next<true, true> : Amplitude_next<true, false>;
  else
    unit->mCalcFunc = toControl ? Amplitude_next<false, true> : Amplitude_next<false, false>;
  unit->mFollower = std::fabs(In0(unit, 0));
  unit->mOutBuf[0][0] = unit->mFollower;
}

// Nothing heard yet: the counter waits for a sample above the threshold.
void DetectSilence_Ctor(Unit* u) {
  auto* unit = static_cast<DetectSilenceState*>(u);
  unit->mThreshold = In0(unit, 1);
  unit->mRequired = truncToInt32(static_cast<double>(In0(unit, 2)) * unit->mRate->mSampleRate);
  unit->mCounter = -1;
  const bool constant =
      unit->mInput[1]->mCalcRate == kCalcRate_Scalar && unit->mInput[2]->mCalcRate == kCalcRate_Scalar;
  unit->mCalcFunc = constant ? DetectSilence_next<true> : DetectSilence_next<false>;
  UnitInterface_Get()->zeroUnitOutputs(unit, 1);
}

// A window below one entry (0, negative or NaN) has one: the insertion needs
// an entry to replace.
void Median_Ctor(Unit* u) {
  auto* unit = static_cast<MedianState*>(u);
  int32_t window = truncToInt32(In0(unit, 0));
  if (window < 1) window = 1;
  if (window > kMedianMaxWindow) window = kMedianMaxWindow;
  unit->mWindow = window;
  const float x = In0(unit, 1);
  for (int32_t i = 0; i < window; ++i) {
    unit->mValues[i] = x;
    unit->mAges[i] = i;
  }
  unit->mCalcFunc = Median_next;
  unit->mOutBuf[0][0] = Math_MedianInsert(unit->mValues, unit->mAges, window, x);
}

}  // namespace orvane::filter
