// Lags and glides: "Lag", "Lag2", "Lag3" (one, two and three cascaded
// exponential stages), "LagUD", "Lag2UD", "Lag3UD" (separate rise and fall
// times, chosen per stage and sample), "Ramp" (straight segments restarted
// at the input every lag time) and "VarLag" (a straight glide to a new
// target, stretched when its time changes).
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::filter {

struct RampState : Unit {
  double mLevel;
  double mSlope;     // per sample
  int32_t mCounter;  // samples left in the segment
};

// N cascaded stages sharing one coefficient.
template <int N>
struct LagState : Unit {
  float mLag;  // lag time the coefficient was made from
  double mB;
  double mY[N];
};

template <int N>
struct LagUDState : Unit {
  float mRise;
  float mFall;
  double mBu;  // rise coefficient
  double mBd;  // fall coefficient
  double mY[N];
};

struct VarLagState : Unit {
  double mLevel;
  double mSlope;
  int32_t mCounter;
  float mTarget;
  float mTime;
};

void Ramp_Ctor(Unit* unit);
void Lag_Ctor(Unit* unit);
void Lag2_Ctor(Unit* unit);
void Lag3_Ctor(Unit* unit);
void LagUD_Ctor(Unit* unit);
void Lag2UD_Ctor(Unit* unit);
void Lag3UD_Ctor(Unit* unit);
void VarLag_Ctor(Unit* unit);

}  // namespace orvane::filter
