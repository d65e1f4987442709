// Units that follow the size or the changes of a signal: "Peak",
// "RunningMax", "RunningMin", "PeakFollower", "MostChange", "LeastChange",
// "LastValue". One output each; registered by TriggerUnits_Load.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::trigger {

// Peak, RunningMax, RunningMin: the running extreme and the previous
// trigger. PeakFollower: the level and the decay it last used (in mPrev).
struct ExtremeState : Unit {
  float mLevel;
  float mPrev;
};

// MostChange and LeastChange: the previous inputs and the last choice (0 a,
// 1 b).
struct ChangeState : Unit {
  float mPrevA;
  float mPrevB;
  int32_t mChoice;
};

// LastValue: the value before the last change and the current value.
struct LastValueState : Unit {
  float mPrevious;
  float mCurrent;
};

void Peak_Ctor(Unit* unit);
void RunningMax_Ctor(Unit* unit);
void RunningMin_Ctor(Unit* unit);
void PeakFollower_Ctor(Unit* unit);
void MostChange_Ctor(Unit* unit);
void LeastChange_Ctor(Unit* unit);
void LastValue_Ctor(Unit* unit);

}  // namespace orvane::trigger
