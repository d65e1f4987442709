#include "ugens/trigger/peak_units.h"

#include <cmath>

#include "ugens/trigger/trigger_shared.h"

namespace orvane::trigger {

namespace {

// ---------------------------------------------------------------------------
// Running extremes: Peak (of the absolute value), RunningMax, RunningMin

enum class Extreme { kPeak, kMax, kMin };
// When the reset trigger is tested: at each sample (audio rate), once at the
// end of the call (control rate), never (scalar).
enum class Reset { kPerSample, kAtEnd, kNever };

template <Extreme E>
inline float Measure(float x) {
  return E == Extreme::kPeak ? std::fabs(x) : x;
}
// Whether v replaces the level; a NaN never does.
template <Extreme E>
inline bool Beats(float v, float level) {
  return E == Extreme::kMin ? v < level : v > level;
}

// One output per sample. A reset takes effect after the trigger sample's
// output: the level restarts from that sample (or, tested at the end of the
// call, from the call's last sample).
template <Extreme E, Reset R>
void Extreme_next(Unit* u, int32_t n) {
  auto* unit = static_cast<ExtremeState*>(u);
  float* out = unit->mOutBuf[0];
  const Signal in = InputSignal(unit, 0);
  const Signal trig = InputSignal(unit, 1);
  float level = unit->mLevel;
  float prev = unit->mPrev;
  // The output may share either input's block: the last sample and the
  // trigger once per call are read first, and each sample's trigger before
  // its output is written.
  const float last = Measure<E>(in[n - 1]);
  const float trig0 = trig[0];
  for (int32_t i = 0; i < n; ++i) {
    const float v = Measure<E>(in[i]);
    const float t = trig[i];
    if (Beats<E>(v, level)) level = v;
    out[i] = level;
    if constexpr (R == Reset::kPerSample) {
      if (Rising(t, prev)) level = v;
      prev = t;
    }
  }
  if constexpr (R == Reset::kAtEnd) {
    if (Rising(trig0, prev)) level = last;
  }
  if constexpr (R != Reset::kPerSample) prev = trig0;
  unit->mLevel = level;
  unit->mPrev = prev;
}

// The samples of a control-rate Peak's audio-rate input: one block of its
// source.
inline int32_t InputBlock(const Unit* unit) { return unit->mInput[0]->mFromUnit->mBlockLength; }

inline float BlockPeak(const float* in, int32_t length, float from) {
  float m = from;
  for (int32_t j = 0; j < length; ++j) {
    const float a = std::fabs(in[j]);
    if (a > m) m = a;
  }
  return m;
}

// Control-rate Peak of an audio-rate input, audio-rate trigger: the level
// reached at the last rising trigger of the block, else the running level.
void Peak_nextBlockTrig(Unit* u, int32_t) {
  auto* unit = static_cast<ExtremeState*>(u);
  const float* in = unit->mInBuf[0];
  const Signal trig = InputSignal(unit, 1);
  const int32_t length = InputBlock(unit);
  float level = unit->mLevel, prev = unit->mPrev, result = 0.f;
  bool triggered = false;
  for (int32_t j = 0; j < length; ++j) {
    const float a = std::fabs(in[j]);
    if (a > level) level = a;
    if (Rising(trig[j], prev)) {
      result = level;
      triggered = true;
      level = a;
    }
    prev = trig[j];
  }
  unit->mOutBuf[0][0] = triggered ? result : level;
  unit->mLevel = level;
  unit->mPrev = prev;
}

// Control-rate Peak of an audio-rate input with a control-rate trigger. The
// two forms differ on a reset, and each block length keeps its own: a block
// whose length is a multiple of 8 outputs max(level, block) and restarts from
// its last sample; any other restarts from its first sample and outputs the
// block's peak from there.
void Peak_nextBlockControl(Unit* u, int32_t) {
  auto* unit = static_cast<ExtremeState*>(u);
  const float* in = unit->mInBuf[0];
  const int32_t length = InputBlock(unit);
  const float t = In0(unit, 1);
  const bool rising = Rising(t, unit->mPrev);
  float out;
  if (length % 8 == 0) {
    out = BlockPeak(in, length, unit->mLevel);
    unit->mLevel = rising ? std::fabs(in[length - 1]) : out;
  } else {
    out = BlockPeak(in, length, rising ? std::fabs(in[0]) : unit->mLevel);
    unit->mLevel = out;
  }
  unit->mOutBuf[0][0] = out;
  unit->mPrev = t;
}

// Control-rate Peak of an audio-rate input with a scalar trigger: no reset.
void Peak_nextBlock(Unit* u, int32_t) {
  auto* unit = static_cast<ExtremeState*>(u);
  unit->mLevel = BlockPeak(unit->mInBuf[0], InputBlock(unit), unit->mLevel);
  unit->mOutBuf[0][0] = unit->mLevel;
  unit->mPrev = In0(unit, 1);
}

template <Extreme E>
UnitCalcFunc ExtremeForm(const Unit* unit) {
  if (IsAudioInput(unit, 1)) return Extreme_next<E, Reset::kPerSample>;
  if (IsScalarInput(unit, 1)) return Extreme_next<E, Reset::kNever>;
  return Extreme_next<E, Reset::kAtEnd>;
}

template <Extreme E>
void Extreme_Ctor(Unit* u) {
  auto* unit = StartUnit<ExtremeState>(u, ExtremeForm<E>(u));
  unit->mLevel = Measure<E>(In0(unit, 0));
  if (E == Extreme::kPeak && !AudioUnit(unit) && IsAudioInput(unit, 0)) {
    if (IsAudioInput(unit, 1))
      unit->mCalcFunc = Peak_nextBlockTrig;
    else if (IsScalarInput(unit, 1))
      unit->mCalcFunc = Peak_nextBlock;
    else
      unit->mCalcFunc = Peak_nextBlockControl;
  }
  unit->mOutBuf[0][0] = unit->mLevel;
}

// ---------------------------------------------------------------------------
// PeakFollower

// The level falls toward a by decay d; the formula follows the signs of the
// decay the call moves from and the one it moves to.
enum class Fall { kPositive, kNegative, kMixed };

inline float FallTo(Fall f, float level, float a, float d) {
  switch (f) {
    case Fall::kPositive: return (level - a) * d + a;
    case Fall::kNegative: return (a + level) * d + a;
    default: return (1.f - std::fabs(d)) * a + level * d;
  }
}

// Constant: the decay input is scalar, so the stored decay is used as it is.
template <bool Constant>
void PeakFollower_next(Unit* u, int32_t n) {
  auto* unit = static_cast<ExtremeState*>(u);
  float* out = unit->mOutBuf[0];
  const Signal in = InputSignal(unit, 0);
  const float stored = unit->mPrev;
  const float target = In0(unit, 1);
  float level = unit->mLevel;
  if (Constant || target == stored) {
    for (int32_t i = 0; i < n; ++i) {
      const float a = std::fabs(in[i]);
      level = a >= level ? a : FallTo(Fall::kPositive, level, a, stored);
      out[i] = level;
    }
  } else {
    const float slope = (target - stored) * static_cast<float>(unit->mRate->mSlopeFactor);
    const Fall f = (target >= 0.f && stored >= 0.f)   ? Fall::kPositive
                   : (target <= 0.f && stored <= 0.f) ? Fall::kNegative
                                                      : Fall::kMixed;
    float d = stored;
    for (int32_t i = 0; i < n; ++i) {
      const float a = std::fabs(in[i]);
      if (a >= level) {
        level = a;
      } else {
        level = FallTo(f, level, a, d);
        d += slope;
      }
      out[i] = level;
    }
    unit->mPrev = d;
  }
  unit->mLevel = level;
}

// ---------------------------------------------------------------------------
// MostChange and LeastChange

// A tie (or NaN) keeps the previous choice.
template <bool Most>
void Change_next(Unit* u, int32_t n) {
  auto* unit = static_cast<ChangeState*>(u);
  float* out = unit->mOutBuf[0];
  const Signal a = InputSignal(unit, 0);
  const Signal b = InputSignal(unit, 1);
  float pa = unit->mPrevA, pb = unit->mPrevB;
  int32_t choice = unit->mChoice;
  for (int32_t i = 0; i < n; ++i) {
    const float xa = a[i], xb = b[i];
    const float diff = std::fabs(xa - pa) - std::fabs(xb - pb);
    if (Most ? diff > 0.f : diff < 0.f)
      choice = 0;
    else if (Most ? diff < 0.f : diff > 0.f)
      choice = 1;
    out[i] = choice ? xb : xa;
    pa = xa;
    pb = xb;
  }
  unit->mPrevA = pa;
  unit->mPrevB = pb;
  unit->mChoice = choice;
}

template <bool Most>
void Change_Ctor(Unit* u) {
  auto* unit = StartUnit<ChangeState>(u, Change_next<Most>);
  unit->mChoice = Most ? 1 : 0;
  FirstSample(unit);
}

// ---------------------------------------------------------------------------
// LastValue

void LastValue_next(Unit* u, int32_t n) {
  auto* unit = static_cast<LastValueState*>(u);
  float* out = unit->mOutBuf[0];
  const Signal in = InputSignal(unit, 0);
  const float threshold = In0(unit, 1);
  float previous = unit->mPrevious, current = unit->mCurrent;
  const int32_t tests = in.mask ? n : 1;  // an input of one value: one test per call
  for (int32_t i = 0; i < tests; ++i) {
    const float x = in[i];
    if (threshold <= std::fabs(x - current)) {
      previous = current;
      current = x;
    }
    out[i] = previous;
  }
  if (tests < n) FillBlock(out, previous, n);
  unit->mPrevious = previous;
  unit->mCurrent = current;
}

}  // namespace

void Peak_Ctor(Unit* u) { Extreme_Ctor<Extreme::kPeak>(u); }
void RunningMax_Ctor(Unit* u) { Extreme_Ctor<Extreme::kMax>(u); }
void RunningMin_Ctor(Unit* u) { Extreme_Ctor<Extreme::kMin>(u); }

void PeakFollower_Ctor(Unit* u) {
  auto* unit = StartUnit<ExtremeState>(u, PeakFollower_next<false>);
  unit->mLevel = std::fabs(In0(unit, 0));
  unit->mPrev = In0(unit, 1);
  FirstSample(unit);
  if (IsScalarInput(unit, 1)) unit->mCalcFunc = PeakFollower_next<true>;
}

void MostChange_Ctor(Unit* u) { Change_Ctor<true>(u); }
void LeastChange_Ctor(Unit* u) { Change_Ctor<false>(u); }

void LastValue_Ctor(Unit* u) {
  auto* unit = StartUnit<LastValueState>(u, LastValue_next);
  unit->mPrevious = unit->mCurrent = In0(unit, 0);
  unit->mOutBuf[0][0] = unit->mPrevious;
}

}  // namespace orvane::trigger
