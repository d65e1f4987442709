#include "ugens/trigger/pulse_units.h"

#include "ugens/trigger/trigger_shared.h"

namespace orvane::trigger {

namespace {

// Trig1 (Level false: pulses of 1) and Trig (the trigger's value held). A
// pending hold that spans the call fills the block without the per-sample
// work; triggers that arrive during a hold are ignored.
template <bool Level>
void Trig_next(Unit* u, int32_t n) {
  auto* unit = static_cast<TrigState*>(u);
  float* out = unit->mOutBuf[0];
  const Signal trig = InputSignal(unit, 0);
  int64_t counter = unit->mCounter;
  if (counter > n) {
    unit->mPrevTrig = trig[n - 1];  // before the fill: the output may share the trigger's block
    FillBlock(out, Level ? unit->mLevel : 1.f, n);
    unit->mCounter = counter - n;
    return;
  }
  // The length in single precision, once per call.
  const float length = In0(unit, 1) * static_cast<float>(unit->mRate->mSampleRate) + 0.5f;
  float level = unit->mLevel;
  unit->mPrevTrig = WalkTrigger(trig, unit->mPrevTrig, n, [&](int32_t i, float x, bool rising) {
    if (counter > 0) {
      --counter;
      out[i] = counter > 0 ? (Level ? level : 1.f) : 0.f;
    } else if (rising) {
      const int64_t c = HoldSamples(length);
      counter = c > 0 ? c : 1;
      if (Level) level = x;
      out[i] = Level ? level : 1.f;
    } else {
      out[i] = 0.f;
    }
  });
  unit->mCounter = counter;
  unit->mLevel = level;
}

// ToggleFF and Latch: a rise sets the level to onRise(level, i). A trigger of
// one value is tested once and the block filled with the level.
template <class OnRise>
void LevelOnTrigger(FlipFlopState* unit, const Signal& trig, int32_t n, OnRise&& onRise) {
  float* out = unit->mOutBuf[0];
  float level = unit->mLevel;
  const bool once = trig.mask == 0;
  unit->mPrevTrig = WalkTrigger(trig, unit->mPrevTrig, TriggerTests(trig, n), [&](int32_t i, float, bool rising) {
    if (rising) level = onRise(level, i);
    if (!once) out[i] = level;
  });
  if (once) FillBlock(out, level, n);
  unit->mLevel = level;
}

void ToggleFF_next(Unit* u, int32_t n) {
  LevelOnTrigger(static_cast<FlipFlopState*>(u), InputSignal(u, 0), n,
                 [](float level, int32_t) { return 1.f - level; });
}

// A reset wins over a set at the same sample.
void SetResetFF_next(Unit* u, int32_t n) {
  TriggerResetWalk(
      static_cast<FlipFlopState*>(u), n, true, [] { return 0.f; }, [](float) { return 1.f; });
}

void Latch_next(Unit* u, int32_t n) {
  const Signal in = InputSignal(u, 0);
  LevelOnTrigger(static_cast<FlipFlopState*>(u), InputSignal(u, 1), n, [&](float, int32_t i) { return in[i]; });
}

void Gate_next(Unit* u, int32_t n) {
  auto* unit = static_cast<FlipFlopState*>(u);
  float* out = unit->mOutBuf[0];
  const Signal in = InputSignal(unit, 0);
  const Signal gate = InputSignal(unit, 1);
  float level = unit->mLevel;
  if (gate.mask == 0) {
    if (gate[0] > 0.f) {
      if (in.mask)
        Vec_CopyAny(n, out, in.data);
      else
        FillBlock(out, in[0], n);
      level = in[n - 1];
    } else {
      FillBlock(out, level, n);
    }
  } else {
    for (int32_t i = 0; i < n; ++i) {
      if (gate[i] > 0.f) level = in[i];
      out[i] = level;
    }
  }
  unit->mLevel = level;
}

void Schmidt_next(Unit* u, int32_t n) {
  auto* unit = static_cast<FlipFlopState*>(u);
  float* out = unit->mOutBuf[0];
  const Signal in = InputSignal(unit, 0);
  const float lo = In0(unit, 1);
  const float hi = In0(unit, 2);
  float level = unit->mLevel;
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    if (level == 1.f) {
      if (x < lo) level = 0.f;
    } else if (x > hi) {
      level = 1.f;
    }
    out[i] = level;
  }
  unit->mLevel = level;
}

}  // namespace

void Trig1_Ctor(Unit* u) { FirstSample(StartUnit<TrigState>(u, Trig_next<false>)); }
void Trig_Ctor(Unit* u) { FirstSample(StartUnit<TrigState>(u, Trig_next<true>)); }
void ToggleFF_Ctor(Unit* u) { FirstSample(StartUnit<FlipFlopState>(u, ToggleFF_next)); }
void SetResetFF_Ctor(Unit* u) { FirstSample(StartUnit<FlipFlopState>(u, SetResetFF_next)); }
void Latch_Ctor(Unit* u) { FirstSample(StartUnit<FlipFlopState>(u, Latch_next)); }
void Gate_Ctor(Unit* u) { FirstSample(StartUnit<FlipFlopState>(u, Gate_next)); }
void Schmidt_Ctor(Unit* u) { FirstSample(StartUnit<FlipFlopState>(u, Schmidt_next)); }

}  // namespace orvane::trigger
