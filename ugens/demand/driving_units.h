// The units that drive demand streams from audio or control rate: "Demand"
// samples its demand inputs on a trigger; "Duty" and "TDuty" pull a new
// value each time a pulled duration has elapsed; "DemandEnvGen" builds an
// envelope from streams of levels, durations, shapes and curves (internal
// to ugens/demand/).
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::demand {

struct DemandState : Unit {
  float mPreviousTrigger;
  float mPreviousReset;
  float* mHeld;  // one held value per output, from the real-time pool
};

struct DutyState : Unit {
  float mCount;          // samples until the next value
  float mPreviousReset;  // demand-rate reset: samples until the next reset
  float mPreviousOut;    // Duty only
};

struct DemandEnvGenState : Unit {
  float mPhase;  // samples left in the current segment
  float mPreviousReset;
  double mA2, mB1, mY1, mY2, mGrow;
  double mLevel;     // the current output
  double mEndLevel;  // the target of the current segment
  double mCurve;
  int32_t mShape;
  bool mRelease;
  bool mRunning;
};

void Demand_Ctor(Unit* unit);
void Demand_Dtor(Unit* unit);
void Duty_Ctor(Unit* unit);
void TDuty_Ctor(Unit* unit);
void DemandEnvGen_Ctor(Unit* unit);

}  // namespace orvane::demand
