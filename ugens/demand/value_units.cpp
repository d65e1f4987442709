/*
 * Produces one number per pull: arithmetic or geometric series, uniform noise, and random walks
 * that reflect at their bounds. Each constructor goes through Value_Start, which clears the shared
 * ValueState and installs a calc function. A call with n of 0 only rewinds the run; the next pull
 * then reads the length, and once the count reaches it the unit outputs kEnd. Parameters are
 * pulled from their input streams as the run goes on, and a NaN step or bound leaves the last good
 * one in force.
 */
#include "ugens/demand/value_units.h"

#include <cmath>

#include "platform/float_to_int.h"
#include "ugens/common/taus_random.h"
#include "ugens/demand/demand_shared.h"

namespace orvane::demand {

namespace {

// Steps, bounds and the walk position survive a reset, and the input streams are not restarted
// here. The negative length is what makes the next pull start a new run.
void Value_Reset(ValueState* unit) {
  unit->mRepeats = -1.0;
  unit->mCount = 0;
}

// Reads the length when the run has not yet; true while values are left.
bool Value_Left(ValueState* unit, int32_t n) {
  if (unit->mRepeats < 0.0) unit->mRepeats = Demand_Length(Demand_Read(unit, 0, n));
  return unit->mCount < unit->mRepeats;
}

// ---------------------------------------------------------------------------
// Series: the step (or grow) is read on every pull and applies from the next
// value on; the start once per run.

template <bool Geometric>
void Series_next(Unit* u, int32_t n) {
  auto* unit = static_cast<ValueState*>(u);
  if (n == 0) return Value_Reset(unit);
  // Pulled before the length check, so the step stream also advances on pulls that return kEnd.
  const float step = Demand_Read(unit, 2, n);
  if (!std::isnan(step)) unit->mStep = step;
  if (unit->mRepeats < 0.0) {
    unit->mRepeats = Demand_Length(Demand_Read(unit, 0, n));
    unit->mValue = Demand_Read(unit, 1, n);
  }
  float* out = unit->mOutBuf[0];
  if (unit->mCount >= unit->mRepeats) {
    out[0] = kEnd;
    return;
  }
  // Output comes before the update: start 1, step 2 and length 3 give 1, 3, 5, then kEnd; Dgeom
  // with start 3 and grow 2 gives 3, 6, 12.
  out[0] = static_cast<float>(unit->mValue);
  if constexpr (Geometric)
    unit->mValue *= unit->mStep;
  else
    unit->mValue += unit->mStep;
  Demand_Count(&unit->mCount);
}

// ---------------------------------------------------------------------------
// Noise

void Dwhite_next(Unit* u, int32_t n) {
  auto* unit = static_cast<ValueState*>(u);
  if (n == 0) return Value_Reset(unit);
  float* out = unit->mOutBuf[0];
  if (!Value_Left(unit, n)) {
    out[0] = kEnd;
    return;
  }
  // Counted before the bounds are pulled, so a finished run leaves their streams alone, unlike
  // Diwhite and the walks.
  Demand_Count(&unit->mCount);
  const float lo = Demand_Read(unit, 1, n);
  if (!std::isnan(lo)) unit->mLow = lo;
  const float hi = Demand_Read(unit, 2, n);
  // The width is stored, not hi. With lo 2 and hi 5 it is 3; if lo then moves to 4 while hi gives
  // NaN, values come from 4 up to 7.
  if (!std::isnan(hi)) unit->mRange = hi - unit->mLow;
  out[0] = TausRandom_NextUnit(Demand_Random(unit)) * unit->mRange + unit->mLow;
}

// Integer ranges wrap in 32 bits, as the integer random units do: a range
// of 0 or less draws from range .. 0.
void Diwhite_next(Unit* u, int32_t n) {
  auto* unit = static_cast<ValueState*>(u);
  if (n == 0) return Value_Reset(unit);
  const float lo = Demand_Read(unit, 1, n);
  const float hi = Demand_Read(unit, 2, n);
  // lo must be stored first because the count is taken from it. Both ends are included: lo 3 and
  // hi 6 give a count of 4, and draws 0 to 3 map to 3 to 6. The unsigned arithmetic avoids
  // undefined signed overflow.
  if (!std::isnan(lo)) unit->mILow = Demand_RoundIndex(lo);
  if (!std::isnan(hi))
    unit->mIRange =
        static_cast<int32_t>(static_cast<uint32_t>(Demand_RoundIndex(hi)) - static_cast<uint32_t>(unit->mILow) + 1u);
  float* out = unit->mOutBuf[0];
  if (!Value_Left(unit, n)) {
    out[0] = kEnd;
    return;
  }
  Demand_Count(&unit->mCount);
  const int32_t r = TausRandom_NextIndex(Demand_Random(unit), unit->mIRange);
  out[0] = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(unit->mILow) + static_cast<uint32_t>(r)));
}

// ---------------------------------------------------------------------------
// Random walks

void Dbrown_next(Unit* u, int32_t n) {
  auto* unit = static_cast<ValueState*>(u);
  if (n == 0) return Value_Reset(unit);
  const float lo = Demand_Read(unit, 1, n);
  const float hi = Demand_Read(unit, 2, n);
  const float step = Demand_Read(unit, 3, n);
  if (!std::isnan(lo)) unit->mLow = lo;
  if (!std::isnan(hi)) unit->mHigh = hi;
  if (!std::isnan(step)) unit->mWalkStep = step;
  TausRandom* g = Demand_Random(unit);
  // The bounds have to be stored by now, since the first position is drawn between them.
  if (unit->mRepeats < 0.0) {
    unit->mRepeats = Demand_Length(Demand_Read(unit, 0, n));
    unit->mValue = TausRandom_NextUnit(g) * (unit->mHigh - unit->mLow) + unit->mLow;
  }
  float* out = unit->mOutBuf[0];
  if (unit->mCount >= unit->mRepeats) {
    out[0] = kEnd;
    return;
  }
  Demand_Count(&unit->mCount);
  // Narrowed once, so the walk continues from exactly the value it output.
  const auto value = static_cast<float>(unit->mValue);
  out[0] = value;
  unit->mValue = Demand_Fold(value + TausRandom_NextBipolar(g) * unit->mWalkStep, unit->mLow, unit->mHigh);
}

// Integer counterpart of Dbrown: the current position goes out first, then the next one is
// prepared for the following pull.
void Dibrown_next(Unit* u, int32_t n) {
  auto* unit = static_cast<ValueState*>(u);
  if (n == 0) return Value_Reset(unit);
  const float lo = Demand_Read(unit, 1, n);
  const float hi = Demand_Read(unit, 2, n);
  const float step = Demand_Read(unit, 3, n);
  if (!std::isnan(lo)) unit->mILow = truncToInt32(lo);
  if (!std::isnan(hi)) unit->mIHigh = truncToInt32(hi);
  if (!std::isnan(step)) unit->mIStep = truncToInt32(step);
  TausRandom* g = Demand_Random(unit);
  const int64_t low = unit->mILow, high = unit->mIHigh;
  if (unit->mRepeats < 0.0) {
    unit->mRepeats = Demand_Length(Demand_Read(unit, 0, n));
    const auto count = static_cast<int32_t>(static_cast<uint32_t>(high - low + 1));
    unit->mIValue = static_cast<int32_t>(static_cast<uint32_t>(unit->mILow) +
                                         static_cast<uint32_t>(TausRandom_NextIndex(g, count)));
  }
  float* out = unit->mOutBuf[0];
  if (unit->mCount >= unit->mRepeats) {
    out[0] = kEnd;
    return;
  }
  Demand_Count(&unit->mCount);
  out[0] = static_cast<float>(unit->mIValue);
  // A step s from -step to step, then the position folded into low .. high
  // (all in 64 bits: no sum here can overflow).
  const double u01 = TausRandom_NextFraction(g);
  const double stepD = unit->mIStep;
  // The 2 * step + 1 outcomes share the fraction equally: step 2 and a fraction of 0.9 give
  // floor(5 * 0.9 - 2) = 2.
  const int64_t s = floorToInt32((2.0 * stepD + 1.0) * u01 - stepD);
  const int64_t r = high - low;
  const int64_t twoR = 2 * r;
  // From here a is the offset from low, folded with period twoR. For low 2, high 6, position 5 and
  // s 3, a is 6, which mirrors to 8 - 6 = 2, so the next position is 4.
  int64_t a = int64_t{unit->mIValue} - low + s;
  if (twoR <= 0) {
    a = 0;  // an empty or reversed range stays at low
  } else if (a >= twoR) {
    a -= twoR;
    if (a >= twoR) a %= twoR;
  } else if (a < 0) {
    a += twoR;
    if (a < 0) {
      // The remainder of a negative number is zero or negative in C++, hence the extra period
      // added below.
      a %= twoR;
      if (a < 0) a += twoR;
    }
  }
  if (a > r) a = twoR - a;
  unit->mIValue = static_cast<int32_t>(low + a);
}

// Nothing is pulled or drawn at construction, so the first pull still gets the first value of each
// input stream. The zeroed bounds serve until real ones are read.
template <UnitCalcFunc F>
void Value_Start(Unit* u, double step) {
  auto* unit = static_cast<ValueState*>(u);
  Value_Reset(unit);
  unit->mValue = 0.0;
  unit->mStep = step;
  unit->mLow = unit->mHigh = unit->mRange = unit->mWalkStep = 0.f;
  unit->mILow = unit->mIHigh = unit->mIRange = unit->mIStep = unit->mIValue = 0;
  unit->mCalcFunc = F;
  unit->mOutBuf[0][0] = 0.f;
}

}  // namespace

// Tries a single reflection first and uses the periodic form only when that overshoots the other
// end. In 0 to 1, x 1.25 gives 0.75 directly; x 2.5 reflects to -0.5, so it is reduced by the
// period 2 to 0.5. A NaN x fails both comparisons and is returned unchanged.
float Demand_Fold(float x, float lo, float hi) {
  if (x >= hi) {
    const float y = hi + hi - x;
    if (y >= lo) return y;
  } else if (x < lo) {
    const float y = lo + lo - x;
    if (y < hi) return y;
  } else {
    return x;
  }
  // Equal ends would make the period 0 and the division below meaningless.
  if (hi == lo) return lo;
  const float r = hi - lo;
  const float r2 = r + r;
  const float d = x - lo;
  // floor, unlike truncation, keeps c non-negative for x below lo: in 0 to 1, x -1.5 gives c 0.5.
  const float c = d - r2 * std::floor(d / r2);
  return lo + (c >= r ? r2 - c : c);
}

// Unset start states: Dseries steps by 0 and Dgeom grows by 1 until a step
// or grow that is not NaN has been read.
void Dseries_Ctor(Unit* unit) { Value_Start<Series_next<false>>(unit, 0.0); }
void Dgeom_Ctor(Unit* unit) { Value_Start<Series_next<true>>(unit, 1.0); }
// The noise and walk units do not use mStep, so the 0.0 passed here and below has no effect on
// their output.
void Dwhite_Ctor(Unit* unit) { Value_Start<Dwhite_next>(unit, 0.0); }
void Dbrown_Ctor(Unit* unit) { Value_Start<Dbrown_next>(unit, 0.0); }
void Diwhite_Ctor(Unit* unit) { Value_Start<Diwhite_next>(unit, 0.0); }
void Dibrown_Ctor(Unit* unit) { Value_Start<Dibrown_next>(unit, 0.0); }

}  // namespace orvane::demand
