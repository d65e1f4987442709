// The demand value units: series ("Dseries", "Dgeom"), uniform noise
// ("Dwhite", "Diwhite") and bounded random walks ("Dbrown", "Dibrown")
// (internal to ugens/demand/).
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::demand {

// Every value unit: the length read once per run, and the values it keeps.
struct ValueState : Unit {
  double mRepeats;  // -1: not yet read in this run
  int32_t mCount;
  double mValue;  // series: the next value; walks: the current one
  double mStep;   // Dseries: step; Dgeom: grow
  float mLow, mHigh, mRange, mWalkStep;
  int32_t mILow, mIHigh, mIRange, mIStep, mIValue;
};

void Dseries_Ctor(Unit* unit);
void Dgeom_Ctor(Unit* unit);
void Dwhite_Ctor(Unit* unit);
void Dbrown_Ctor(Unit* unit);
void Diwhite_Ctor(Unit* unit);
void Dibrown_Ctor(Unit* unit);

// fold(x, lo, hi): x reflected at the ends into [lo, hi].
float Demand_Fold(float x, float lo, float hi);

}  // namespace orvane::demand
