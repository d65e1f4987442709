#include "ugens/trigger/counter_units.h"

#include <cmath>
#include <type_traits>

#include "ugens/trigger/trigger_shared.h"

namespace orvane::trigger {

namespace {

void PulseDivider_next(Unit* u, int32_t n) {
  auto* unit = static_cast<CountState*>(u);
  float* out = unit->mOutBuf[0];
  const int64_t divisor = truncToInt32(In0(unit, 1));  // NaN: the indefinite value, below 1
  int64_t counter = unit->mCounter;
  unit->mPrevTrig = WalkTrigger(InputSignal(unit, 0), unit->mPrevTrig, n, [&](int32_t i, float, bool rising) {
    float z = 0.f;
    if (rising) {
      if (counter + 1 >= divisor) {
        counter = 0;
        z = 1.f;
      } else {
        ++counter;
      }
    }
    out[i] = z;
  });
  unit->mCounter = counter;
}

// A rising reset sets the count to 0, else a rising trigger adds 1.
void PulseCount_next(Unit* u, int32_t n) {
  auto* unit = static_cast<StepState*>(u);
  TriggerResetWalk(
      unit, n, unit->mUseReset, [] { return 0.f; }, [](float level) { return level + 1.f; });
}

// v wrapped into [lo, hi] as whole numbers, in 64 bits so that no range of
// 32-bit ends overflows; a range of 0 (lo = hi + 1) gives lo.
int64_t StepWrap(int64_t v, int64_t lo, int64_t hi) {
  const int64_t range = hi - lo + 1;
  int64_t d = v - lo;
  if (d >= range)
    d -= range;
  else if (d < 0)
    d += range;
  if (d < 0 || d >= range) {
    if (range == 0) {
      d = 0;
    } else {
      d %= range;
      if (d < 0) d += range;
    }
  }
  return lo + d;
}

void Stepper_next(Unit* u, int32_t n) {
  auto* unit = static_cast<StepState*>(u);
  const int64_t lo = truncToInt32(In0(unit, 2));
  const int64_t hi = truncToInt32(In0(unit, 3));
  const int64_t step = truncToInt32(In0(unit, 4));
  const int64_t resetValue = truncToInt32(In0(unit, 5));
  TriggerResetWalk(
      unit, n, unit->mUseReset, [&] { return static_cast<float>(StepWrap(resetValue, lo, hi)); },
      [&](float level) { return static_cast<float>(StepWrap(truncToInt64(level) + step, lo, hi)); });
}

// The pulse comes `counter` samples after the trigger sample.
void TDelay_next(Unit* u, int32_t n) {
  auto* unit = static_cast<CountState*>(u);
  float* out = unit->mOutBuf[0];
  const double length = static_cast<double>(In0(unit, 1)) * unit->mRate->mSampleRate + 0.5;
  int64_t counter = unit->mCounter;
  unit->mPrevTrig = WalkTrigger(InputSignal(unit, 0), unit->mPrevTrig, n, [&](int32_t i, float, bool rising) {
    float z = 0.f;
    if (counter > 1) {
      --counter;
    } else if (counter == 1) {
      counter = 0;
      z = 1.f;
    } else if (rising) {
      const int64_t c = HoldSamples(length);
      counter = c > 1 ? c : 1;
    }
    out[i] = z;
  });
  unit->mCounter = counter;
}

// The fraction of a sample after the previous one at which a line through
// (previous, x) crosses 0.
inline float CrossingFraction(float previous, float x) { return -previous / (x - previous); }

// ZeroCrossing (Crossing true): an upward zero crossing at least five samples
// after the last one gives the frequency, sample rate / period. Timer: a
// rising trigger gives the time since the last one, period × sample
// duration. The period counts from the fractions of a sample at which the
// input crossed 0, the sum in single precision.
template <bool Crossing>
void Period_next(Unit* u, int32_t n) {
  auto* unit = static_cast<TimerState*>(u);
  float* out = unit->mOutBuf[0];
  const Signal in = InputSignal(unit, 0);
  const RateInfo* rate = unit->mRate;
  float level = unit->mLevel, prevFrac = unit->mPrevFrac, prev = unit->mPrev;
  int64_t counter = unit->mCounter;
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    ++counter;
    if (Crossing ? counter > 4 && prev <= 0.f && x > 0.f : Rising(x, prev)) {
      const float frac = CrossingFraction(prev, x);
      const double samples = static_cast<float>(counter) + frac - prevFrac;
      level = static_cast<float>(Crossing ? rate->mSampleRate / samples : samples * rate->mSampleDur);
      counter = 0;
      prevFrac = frac;
    }
    out[i] = level;
    prev = x;
  }
  unit->mLevel = level;
  unit->mPrevFrac = prevFrac;
  unit->mPrev = prev;
  unit->mCounter = counter;
}

// Sweep: the increment per sample in single precision from an audio-rate
// rate input, else in double once per call. A scalar trigger never resets.
template <bool AudioRate>
void Sweep_next(Unit* u, int32_t n) {
  using Step = std::conditional_t<AudioRate, float, double>;
  auto* unit = static_cast<RampState*>(u);
  float* out = unit->mOutBuf[0];
  const Signal trig = InputSignal(unit, 0);
  const Signal rate = InputSignal(unit, 1);
  const double dur = unit->mRate->mSampleDur;
  const double blockStep = static_cast<double>(rate[0]) * dur;
  const bool useTrig = unit->mUseTrig;
  double level = unit->mLevel;
  float prev = unit->mPrevTrig;
  for (int32_t i = 0; i < n; ++i) {
    Step r;
    if constexpr (AudioRate)
      r = rate[i] * static_cast<float>(dur);
    else
      r = blockStep;
    const float x = trig[i];
    if (useTrig && Rising(x, prev)) level = static_cast<Step>(CrossingFraction(prev, x)) * r;
    out[i] = static_cast<float>(level);
    level += r;
    prev = x;
  }
  unit->mLevel = level;
  unit->mPrevTrig = prev;
}

// level wrapped into [start, end): one step of the range, else the floor
// formula; an empty range holds start.
double PhasorWrap(double level, double start, double end) {
  const double range = end - start;
  if (level >= end)
    level -= range;
  else if (level < start)
    level += range;
  if (level >= end || level < start) level = end == start ? start : level - range * std::floor((level - start) / range);
  return level;
}

// Per-sample trigger: a reset lands between samples, at the fraction of a
// sample the trigger crossed 0, and the ramp continues from there.
void Phasor_next(Unit* u, int32_t n) {
  auto* unit = static_cast<RampState*>(u);
  float* out = unit->mOutBuf[0];
  const Signal trig = InputSignal(unit, 0);
  const Signal rate = InputSignal(unit, 1);
  const double start = In0(unit, 2), end = In0(unit, 3), resetPos = In0(unit, 4);
  double level = unit->mLevel;
  float prev = unit->mPrevTrig;
  for (int32_t i = 0; i < n; ++i) {
    const float x = trig[i];
    const float r = rate[i];
    if (Rising(x, prev)) {
      const float frac = 1.f - prev / (x - prev);
      level = resetPos + static_cast<double>(frac) * r;
    }
    out[i] = static_cast<float>(level);
    level = PhasorWrap(level + r, start, end);
    prev = x;
  }
  unit->mLevel = level;
  unit->mPrevTrig = prev;
}

// Trigger tested once per call: a reset goes to the reset position exactly.
void Phasor_nextOnce(Unit* u, int32_t n) {
  auto* unit = static_cast<RampState*>(u);
  float* out = unit->mOutBuf[0];
  const Signal rate = InputSignal(unit, 1);
  const double start = In0(unit, 2), end = In0(unit, 3);
  const float x = In0(unit, 0);
  double level = unit->mLevel;
  if (Rising(x, unit->mPrevTrig)) level = In0(unit, 4);
  for (int32_t i = 0; i < n; ++i) {
    const float r = rate[i];  // read before the output, which may share its block
    level = PhasorWrap(level, start, end);
    out[i] = static_cast<float>(level);
    level += r;
  }
  unit->mLevel = level;
  unit->mPrevTrig = x;
}

}  // namespace

void PulseDivider_Ctor(Unit* u) {
  auto* unit = StartUnit<CountState>(u, PulseDivider_next);
  unit->mCounter = truncToInt64(std::floor(static_cast<double>(In0(unit, 2)) + 0.5));
  if (unit->mCounter == INT64_MIN) unit->mCounter = 0;  // NaN or out of range
  FirstSample(unit);
}

void PulseCount_Ctor(Unit* u) {
  auto* unit = StartUnit<StepState>(u, PulseCount_next);
  unit->mUseReset = true;  // the first sample tests the reset
  FirstSample(unit);
  unit->mUseReset = !IsScalarInput(unit, 1);
}

void Stepper_Ctor(Unit* u) {
  auto* unit = StartUnit<StepState>(u, Stepper_next);
  unit->mLevel = static_cast<float>(truncToInt32(In0(unit, 5)));
  unit->mUseReset = true;
  FirstSample(unit);
  // An audio-rate stepper with an audio-rate trigger ignores a scalar reset.
  unit->mUseReset = !(AudioUnit(unit) && IsAudioInput(unit, 0) && IsScalarInput(unit, 1));
}

void TDelay_Ctor(Unit* u) { FirstSample(StartUnit<CountState>(u, TDelay_next)); }

void ZeroCrossing_Ctor(Unit* u) {
  auto* unit = StartUnit<TimerState>(u, Period_next<true>);
  unit->mPrev = In0(unit, 0);
  unit->mOutBuf[0][0] = 0.f;
}

void Timer_Ctor(Unit* u) {
  auto* unit = StartUnit<TimerState>(u, Period_next<false>);
  unit->mCounter = -1;
  FirstSample(unit);
}

void Sweep_Ctor(Unit* u) {
  auto* unit = StartUnit<RampState>(u, Sweep_next<true>);
  unit->mUseTrig = true;
  FirstSample(unit);
  unit->mUseTrig = !IsScalarInput(unit, 0);
  unit->mCalcFunc = IsAudioInput(unit, 1) ? Sweep_next<true> : Sweep_next<false>;
}

void Phasor_Ctor(Unit* u) {
  auto* unit = StartUnit<RampState>(u, Phasor_next);
  unit->mLevel = In0(unit, 2);
  if (AudioUnit(unit) && !IsAudioInput(unit, 0)) unit->mCalcFunc = Phasor_nextOnce;
  FirstSample(unit);
}

}  // namespace orvane::trigger
