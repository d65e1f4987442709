#include "ugens/lf/env_gen.h"

#include <algorithm>
#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/common/unit_interface.h"
#include "ugens/lf/lf_shared.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane::lf {

namespace {

constexpr int32_t kForever = INT32_MAX;

enum Input : uint32_t {
  kGate = 0,
  kLevelScale = 1,
  kLevelBias = 2,
  kTimeScale = 3,
  kDoneAction = 4,
  kInitialLevel = 5,
  kNumStages = 6,
  kReleaseNode = 7,
  kLoopNode = 8,
  kFirstStage = 9,
};

// An input's value, read as the call found it (EnvGenState::mFirsts).
inline float Param(const EnvGenState* unit, uint32_t i) { return unit->mFirsts(unit, i); }

inline int32_t Saturated(int64_t x) { return static_cast<int32_t>(std::min<int64_t>(x, kForever)); }

// Starts the current stage's segment from `level`, lasting `duration`
// seconds (negative: the stage's own duration times the time scale). False
// when the stage's inputs are not all there: the envelope has gone past its
// inputs and the synth ends.
bool InitSegment(EnvGenState* unit, int32_t& counter, double& level, double duration) {
  const int64_t stage = unit->mStage;
  // A cut-off with fewer than one stage asks for a negative one.
  if (stage < 0 || 4 * stage + 13 > int64_t{unit->mNumInputs}) {
    UnitInterface_Get()->printLog("envelope went past end of inputs.\n");
    UnitInterface_Get()->zeroUnitOutputs(unit, 1);
    UnitInterface_Get()->endNode(unit->mParent);
    return false;
  }
  const uint32_t base = kFirstStage + 4 * static_cast<uint32_t>(stage);
  const double previousEnd = unit->mEndLevel;
  if (unit->mShape == kEnvShapeHold) level = static_cast<float>(previousEnd);
  const float end = Param(unit, kLevelScale) * Param(unit, base) + Param(unit, kLevelBias);
  if (duration < 0.0) duration = Param(unit, kTimeScale) * Param(unit, base + 1);
  int32_t shape = truncToInt32(Param(unit, base + 2));
  const double curvature = Param(unit, base + 3);
  unit->mEndLevel = end;

  const double x = duration * unit->mRate->mSampleRate + unit->mFraction;
  counter = std::max(1, DurationSamples(x));
  // What is carried is less than a sample either way: a negative duration
  // counts as none instead of shortening the stages after it, and a count
  // past the counter's range or NaN carries nothing into them.
  const double carried = x - counter;
  unit->mFraction = (std::isfinite(carried) && counter < kForever) ? std::max(carried, -1.0) : 0.0;
  if (counter == 1) shape = kEnvShapeLinear;
  if (shape == kEnvShapeHold) level = static_cast<float>(previousEnd);
  EnvShape_Row(shape).setup(unit->mSegment, shape, level, end, std::max(1.0, x), curvature);
  unit->mShape = shape;
  return true;
}

enum class Gate { kUnchanged, kChanged, kFailed };

// Which of the gate's three changes p -> g makes, if any: 1 opens, 2 cuts
// off, 3 releases.
inline int GateChange(const EnvGenState* unit, float p, float g) {
  if (p <= 0.f && g > 0.f) return 1;
  if (g <= -1.f && p > -1.f) return 2;
  if (p > 0.f && g <= 0.f && unit->mReleaseNode >= 0 && !unit->mReleased) return 3;
  return 0;
}

// The gate moved from p to g at sample `offset` of the render: the next
// segment starts there (or, for a cut-off, the cut-off segment does).
Gate CheckGate(EnvGenState* unit, float p, float g, int32_t& counter, double& level, int32_t offset) {
  switch (GateChange(unit, p, g)) {
    case 1:
      unit->mStage = -1;
      unit->mReleased = false;
      unit->mDone = 0;
      counter = offset;
      unit->mFraction = 0.0;
      return Gate::kChanged;
    case 2: {
      const float seconds = -g - 1.f;
      unit->mReleased = true;
      unit->mStage = truncToInt32(Param(unit, kNumStages) - 1.f);
      int32_t count = 0;
      if (!InitSegment(unit, count, level, seconds)) return Gate::kFailed;
      counter = Saturated(int64_t{offset} + count);
      unit->mFraction = 0.0;
      return Gate::kChanged;
    }
    case 3:
      counter = offset;
      unit->mReleased = true;
      unit->mStage = unit->mReleaseNode - 1;
      unit->mFraction = 0.0;
      return Gate::kChanged;
    default: return Gate::kUnchanged;
  }
}

enum class Next { kStarted, kEnded, kFailed };

// The counter ran out: the next stage, a loop back, sustain, or the end.
Next NextSegment(EnvGenState* unit, int32_t& counter, double& level) {
  const int32_t n = truncToInt32(Param(unit, kNumStages));
  const int64_t next = int64_t{unit->mStage} + 1;
  if (next >= n) {
    counter = kForever;
    unit->mShape = kEnvShapeStep;
    unit->mDone = 1;
    UnitInterface_Get()->applyDoneAction(truncToInt32(Param(unit, kDoneAction)), unit);
    return Next::kEnded;
  }
  if (unit->mStage == kEnvNotStarted) {
    counter = kForever;
    return Next::kStarted;
  }
  if (next == truncToInt32(Param(unit, kReleaseNode)) && !unit->mReleased) {
    const int32_t loop = truncToInt32(Param(unit, kLoopNode));
    if (loop >= 0 && loop < n) {
      unit->mStage = loop;
    } else {
      counter = kForever;
      unit->mShape = kEnvShapeSustain;
      level = unit->mEndLevel;
      return Next::kStarted;
    }
  } else {
    unit->mStage = static_cast<int32_t>(next);
  }
  return InitSegment(unit, counter, level, -1.0) ? Next::kStarted : Next::kFailed;
}

inline double Render(EnvGenState* unit, float* out, double level, int32_t count) {
  return EnvShape_Row(unit->mShape).render(unit->mSegment, level, out, count);
}

// The envelope went past its inputs at `out`: the synth ends, and the rest
// of its last block is silent rather than what the wire held (which may be
// an input's data when the output shares its block).
inline void SilenceRest(float* out, int32_t count) { std::fill(out, out + count, 0.f); }

// Whole blocks of a segment that outlasts the block, in single precision.
bool FillBlock(EnvGenState* unit, float* out, double& level, int32_t n) {
  const uint32_t count = static_cast<uint32_t>(n);
  switch (unit->mShape) {
    case kEnvShapeStep:
    case kEnvShapeHold:
    case kEnvShapeSustain: Vec_Fill(out, Vec4_Splat(static_cast<float>(level)), count); return true;
    case kEnvShapeLinear:
      Vec_FillRamp(out, static_cast<float>(level), static_cast<float>(unit->mSegment.grow), count);
      level += n * unit->mSegment.grow;
      return true;
    case kEnvShapeExponential:
      Vec_FillGeometric(out, static_cast<float>(level), static_cast<float>(unit->mSegment.grow), count);
      level *= Math_PowBySquaring(unit->mSegment.grow, n);
      return true;
    default: return false;
  }
}

// The control-gate forms: the gate once per block, then segment after
// segment.
template <bool Simd>
void RenderBlock(EnvGenState* unit, int32_t n) {
  float* out = unit->mOutBuf[0];
  double level = unit->mLevel;
  int32_t counter = unit->mCounter;
  const float gate = Param(unit, kGate);
  if (CheckGate(unit, unit->mPrevGate, gate, counter, level, 0) == Gate::kFailed) return SilenceRest(out, n);
  unit->mPrevGate = gate;
  if (Simd && counter > n && FillBlock(unit, out, level, n)) {
    counter -= n;
  } else {
    for (int32_t remaining = n; remaining > 0;) {
      if (counter <= 0) {
        const Next next = NextSegment(unit, counter, level);
        if (next == Next::kFailed) return SilenceRest(out, remaining);
        if (next == Next::kEnded) {
          // One more sample where the last segment got to, then its end.
          Render(unit, out, level, 1);
          level = unit->mEndLevel;
          ++out;
          --remaining;
          --counter;
        }
      }
      const int32_t m = std::min(remaining, counter);
      level = Render(unit, out, level, m);
      out += m;
      remaining -= m;
      counter -= m;
    }
  }
  unit->mLevel = level;
  unit->mCounter = counter;
}

void RenderControl(EnvGenState* unit) {
  double level = unit->mLevel;
  int32_t counter = unit->mCounter;
  const float gate = Param(unit, kGate);
  if (CheckGate(unit, unit->mPrevGate, gate, counter, level, 0) == Gate::kFailed) return;
  unit->mPrevGate = gate;
  if (counter <= 0 && NextSegment(unit, counter, level) == Next::kFailed) return;
  level = Render(unit, unit->mOutBuf[0], level, 1);
  unit->mLevel = unit->mDone ? unit->mEndLevel : level;
  unit->mCounter = counter - 1;
}

// The audio-gate form: runs of samples between gate changes; a change
// starts its segment at the sample where it happens.
void RenderAudioGate(EnvGenState* unit, int32_t n) {
  float* out = unit->mOutBuf[0];
  const float* gate = unit->mInBuf[kGate];
  double level = unit->mLevel;
  int32_t counter = unit->mCounter;
  float prev = unit->mPrevGate;
  for (int32_t pos = 0; pos < n;) {
    if (counter <= 0 && NextSegment(unit, counter, level) == Next::kFailed) return SilenceRest(out + pos, n - pos);
    const int32_t m = std::min(n - pos, counter);
    int32_t i = 0;
    while (i < m && GateChange(unit, prev, gate[pos + i]) == 0) prev = gate[pos + i++];
    level = Render(unit, out + pos, level, i);
    if (i < m) {
      // The changed sample is rendered again by the next run, as the first
      // sample of what the change started.
      if (CheckGate(unit, prev, gate[pos + i], counter, level, i) == Gate::kFailed)
        return SilenceRest(out + pos + i, n - pos - i);
      prev = gate[pos + i];
    }
    pos += i;
    counter -= i;
  }
  unit->mPrevGate = prev;
  unit->mLevel = level;
  unit->mCounter = counter;
}

// The state before the first block (EnvGen_Ctor runs it twice).
void Reset(EnvGenState* unit) {
  const float level = Param(unit, kInitialLevel) * Param(unit, kLevelScale) + Param(unit, kLevelBias);
  unit->mLevel = unit->mEndLevel = level;
  unit->mStage = kEnvNotStarted;
  unit->mShape = kEnvShapeHold;
  unit->mPrevGate = 0.f;
  unit->mReleased = false;
  unit->mReleaseNode = truncToInt32(Param(unit, kReleaseNode));
  unit->mFraction = 0.0;
  // A first stage that holds starts at its own level, unscaled.
  if (unit->mNumInputs > kFirstStage + 2 && truncToInt32(Param(unit, kFirstStage + 2)) == kEnvShapeHold)
    unit->mLevel = Param(unit, kFirstStage);
}

}  // namespace

template <int Form>
void EnvGen_Next(Unit* u, int32_t n) {
  auto* unit = static_cast<EnvGenState*>(u);
  unit->mFirsts = FirstSamples::Take(unit);
  if constexpr (Form == kEnvGenControl)
    RenderControl(unit);
  else if constexpr (Form == kEnvGenAudioGate)
    RenderAudioGate(unit, n);
  else
    RenderBlock<Form == kEnvGenBlockSimd>(unit, n);
}

template void EnvGen_Next<kEnvGenControl>(Unit*, int32_t);
template void EnvGen_Next<kEnvGenAudioGate>(Unit*, int32_t);
template void EnvGen_Next<kEnvGenBlock>(Unit*, int32_t);
template void EnvGen_Next<kEnvGenBlockSimd>(Unit*, int32_t);

void EnvGen_Ctor(Unit* u) {
  auto* unit = static_cast<EnvGenState*>(u);
  if (unit->mCalcRate != kCalcRate_Audio)
    unit->mCalcFunc = EnvGen_next_k;
  else if (unit->mInput[kGate]->mCalcRate == kCalcRate_Audio)
    unit->mCalcFunc = EnvGen_next_aa;
  else if ((unit->mBlockLength & 15) == 0)
    unit->mCalcFunc = EnvGen_next_ak_simd;
  else
    unit->mCalcFunc = EnvGen_next_ak;

  unit->mSegment = EnvSegment{};
  unit->mCounter = 0;
  unit->mFirsts = FirstSamples::Take(unit);
  Reset(unit);
  // The first sample; a gate not open ends the envelope here (done action
  // included).
  EnvGen_next_k(unit, 1);
  // The first block sees the gate open again and starts stage 0 at its first
  // sample; the counter keeps it from ending before that.
  unit->mCounter = Saturated(int64_t{unit->mCounter} + 1);
  Reset(unit);
}

}  // namespace orvane::lf
