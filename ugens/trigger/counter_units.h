// Units that count triggers, delay them, measure times between them and
// ramp from them: "PulseDivider", "PulseCount", "Stepper", "TDelay",
// "ZeroCrossing", "Timer", "Sweep", "Phasor". One output each; registered by
// TriggerUnits_Load. Every sample counter is 64 bits wide, so no run of a
// synth is long enough to overflow it.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::trigger {

// PulseDivider: previous trigger and the count of triggers since the last
// pulse. TDelay: previous trigger and the samples left until the pulse.
struct CountState : Unit {
  float mPrevTrig;
  int64_t mCounter;
};

// PulseCount and Stepper: the level, the previous trigger and reset, and
// whether the reset input is tested at all.
struct StepState : Unit {
  float mLevel;
  float mPrevTrig;
  float mPrevReset;
  bool mUseReset;
};

// ZeroCrossing and Timer: the measured level, the fraction of a sample at
// which the last crossing lay, the previous input (or trigger) and the
// samples since the last crossing.
struct TimerState : Unit {
  float mLevel;
  float mPrevFrac;
  float mPrev;
  int64_t mCounter;
};

// Sweep and Phasor: the ramp in double precision and the previous trigger;
// Sweep also whether its trigger resets at all.
struct RampState : Unit {
  double mLevel;
  float mPrevTrig;
  bool mUseTrig;
};

void PulseDivider_Ctor(Unit* unit);
void PulseCount_Ctor(Unit* unit);
void Stepper_Ctor(Unit* unit);
void TDelay_Ctor(Unit* unit);
void ZeroCrossing_Ctor(Unit* unit);
void Timer_Ctor(Unit* unit);
void Sweep_Ctor(Unit* unit);
void Phasor_Ctor(Unit* unit);

}  // namespace orvane::trigger
