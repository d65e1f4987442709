// Units that turn triggers into pulses, held values and flip-flop states:
// "Trig1", "Trig", "ToggleFF", "SetResetFF", "Latch", "Gate", "Schmidt".
// One output each; registered by TriggerUnits_Load.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::trigger {

// Trig1 and Trig: the held level (Trig only), the previous trigger and the
// samples left in the pulse.
struct TrigState : Unit {
  float mLevel;
  float mPrevTrig;
  int64_t mCounter;
};

// ToggleFF, SetResetFF, Latch, Gate, Schmidt: a level and the previous
// trigger and reset where the unit has them.
struct FlipFlopState : Unit {
  float mLevel;
  float mPrevTrig;
  float mPrevReset;
};

void Trig1_Ctor(Unit* unit);
void Trig_Ctor(Unit* unit);
void ToggleFF_Ctor(Unit* unit);
void SetResetFF_Ctor(Unit* unit);
void Latch_Ctor(Unit* unit);
void Gate_Ctor(Unit* unit);
void Schmidt_Ctor(Unit* unit);

}  // namespace orvane::trigger
