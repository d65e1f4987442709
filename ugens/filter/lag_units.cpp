#include "ugens/filter/lag_units.h"

#include <algorithm>

#include "platform/float_to_int.h"
#include "ugens/filter/filter_shared.h"

namespace orvane::filter {

namespace {

// Samples in a segment or glide of `time` seconds: at least 1, so that a
// negative, NaN or too short time restarts at every sample.
int32_t SegmentCount(float time, double sampleRate) {
  return std::max(1, truncToInt32(static_cast<double>(time) * sampleRate));
}

// ===========================================================================
// Ramp

// Also the one-sample form: with n = 1 the block rule is the one-sample rule
// (the new segment's target is input sample 0).
void Ramp_next(Unit* u, int32_t n) {
  auto* unit = static_cast<RampState*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const float lag = In0(unit, 1);
  // A segment that ends with the block aims at its last input sample, read
  // before the output (which may be the same buffer) overwrites it.
  const float lastIn = in[n - 1];
  const double sampleRate = unit->mRate->mSampleRate;
  double level = unit->mLevel;
  double slope = unit->mSlope;
  int32_t counter = std::max(1, unit->mCounter);
  int32_t done = 0;
  while (done < n) {
    const int32_t k = std::min(n - done, counter);
    for (int32_t i = 0; i < k; ++i) {
      out[done + i] = static_cast<float>(level);
      level += slope;
    }
    done += k;
    counter -= k;
    if (counter <= 0) {
      counter = SegmentCount(lag, sampleRate);
      const double target = done < n ? in[done] : lastIn;
      slope = (target - level) / counter;
    }
  }
  unit->mLevel = level;
  unit->mSlope = slope;
  unit->mCounter = counter;
}

// ===========================================================================
// Lag, Lag2, Lag3

// n samples through N stages, each y <- (y - x) × c + x with the stage's
// input x (the signal, then the previous stage's new value). coefs.Take()
// gives the sample's coefficients, whose For(y, x) is the stage's c.
template <int N, class Coefs>
void Stages_Run(const Unit* unit, double* memory, int32_t n, Coefs coefs) {
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  double y[N];
  for (int s = 0; s < N; ++s) y[s] = memory[s];
  for (int32_t j = 0; j < n; ++j) {
    const auto c = coefs.Take();
    double x = in[j];
    for (int s = 0; s < N; ++s) {
      y[s] = (y[s] - x) * c.For(y[s], x) + x;
      x = y[s];
    }
    out[j] = static_cast<float>(x);
  }
  for (int s = 0; s < N; ++s) memory[s] = Zap(y[s]);
}

// One coefficient for every stage.
template <class Coef>
struct SameForEveryStage {
  Coef b;
  struct Sample {
    double b;
    double For(double, double) const { return b; }
  };
  Sample Take() { return {b.Take()}; }
};

// Each stage rises or falls by its own memory and its own input: the rise
// coefficient when the memory is below the input.
template <class Coef>
struct RiseOrFall {
  Coef rise, fall;
  struct Sample {
    double bu, bd;
    double For(double y, double x) const { return y < x ? bu : bd; }
  };
  Sample Take() {
    const double bu = rise.Take();
    return {bu, fall.Take()};
  }
};

template <int N, class Coef>
void Lag_Run(LagState<N>* unit, int32_t n, Coef coef) {
  Stages_Run<N>(unit, unit->mY, n, SameForEveryStage<Coef>{coef});
}

// "Lag_next", "Lag2_next_k", "Lag3_next": a new lag time moves the
// coefficient per sample, increment first.
template <int N>
void Lag_next_k(Unit* u, int32_t n) {
  auto* unit = static_cast<LagState<N>*>(u);
  const float lag = In0(unit, 1);
  if (lag == unit->mLag) {
    Lag_Run(unit, n, FixedCoef{unit->mB});
    return;
  }
  const double b1 = DecayCoef(unit, lag);
  const LagRamp ramp(unit->mB, b1, unit->mRate->mSlopeFactor);
  unit->mLag = lag;
  unit->mB = b1;
  Lag_Run(unit, n, ramp);
}

// "Lag_next_1": a new lag time takes effect at once.
template <int N>
void Lag_next_1(Unit* u, int32_t n) {
  auto* unit = static_cast<LagState<N>*>(u);
  const float lag = In0(unit, 1);
  if (lag != unit->mLag) {
    unit->mB = DecayCoef(unit, lag);
    unit->mLag = lag;
  }
  Lag_Run(unit, n, FixedCoef{unit->mB});
}

// "Lag2_next_i", "Lag2_next_i_1", "Lag3_next_i_1": a constant lag time, its
// coefficient made by the constructor's first call.
template <int N>
void Lag_next_i(Unit* u, int32_t n) {
  auto* unit = static_cast<LagState<N>*>(u);
  Lag_Run(unit, n, FixedCoef{unit->mB});
}

template <int N>
UnitCalcFunc Lag_Choose(const Unit* unit) {
  const bool constantLag = unit->mInput[1]->mCalcRate == kCalcRate_Scalar;
  const bool oneSample = unit->mBlockLength == 1;
  if constexpr (N == 1) return oneSample ? Lag_next_1<1> : Lag_next_k<1>;
  if constexpr (N == 2) return constantLag ? Lag_next_i<2> : Lag_next_k<2>;
  return (constantLag && oneSample) ? Lag_next_i<N> : Lag_next_k<N>;
}

template <int N>
void LagN_Ctor(Unit* u) {
  auto* unit = static_cast<LagState<N>*>(u);
  unit->mLag = kUnset;
  unit->mB = 0.0;
  for (int s = 0; s < N; ++s) unit->mY[s] = In0(unit, 0);
  unit->mCalcFunc = Lag_Choose<N>(unit);
  Lag_next_k<N>(unit, 1);
}

// ===========================================================================
// LagUD, Lag2UD, Lag3UD

template <int N, class Coef>
void LagUD_Run(LagUDState<N>* unit, int32_t n, Coef rise, Coef fall) {
  Stages_Run<N>(unit, unit->mY, n, RiseOrFall<Coef>{rise, fall});
}

template <int N>
void LagUD_next(Unit* u, int32_t n) {
  auto* unit = static_cast<LagUDState<N>*>(u);
  const float rise = In0(unit, 1);
  const float fall = In0(unit, 2);
  if (rise == unit->mRise && fall == unit->mFall) {
    LagUD_Run(unit, n, FixedCoef{unit->mBu}, FixedCoef{unit->mBd});
    return;
  }
  const double bu1 = DecayCoef(unit, rise);
  const double bd1 = DecayCoef(unit, fall);
  const double slopeFactor = unit->mRate->mSlopeFactor;
  const LagRamp riseRamp(unit->mBu, bu1, slopeFactor);
  const LagRamp fallRamp(unit->mBd, bd1, slopeFactor);
  unit->mRise = rise;
  unit->mFall = fall;
  unit->mBu = bu1;
  unit->mBd = bd1;
  LagUD_Run(unit, n, riseRamp, fallRamp);
}

template <int N>
void LagUDN_Ctor(Unit* u) {
  auto* unit = static_cast<LagUDState<N>*>(u);
  // "Lag2UD" starts from stored times of 0 (with its zero coefficients a
  // consistent pair), so with both times 0 it never recomputes; the others
  // start unset and compute on the first call.
  const float initial = N == 2 ? 0.f : kUnset;
  unit->mRise = initial;
  unit->mFall = initial;
  unit->mBu = 0.0;
  unit->mBd = 0.0;
  for (int s = 0; s < N; ++s) unit->mY[s] = In0(unit, 0);
  unit->mCalcFunc = LagUD_next<N>;
  LagUD_next<N>(unit, 1);
}

// ===========================================================================
// VarLag

// The glide ends at the target on the next sample.
void Glide_Finish(VarLagState* unit, double level, double* slope, int32_t* counter) {
  *counter = 1;
  *slope = static_cast<double>(unit->mTarget) - level;
}

// "VarLag_next" and, with OneSample, "VarLag_next_1" (which rescales with a
// double-precision product and lets a finished glide settle on its target).
template <bool OneSample>
void VarLag_Run(Unit* u, int32_t n) {
  auto* unit = static_cast<VarLagState*>(u);
  const float target = In0(unit, 0);
  const float time = In0(unit, 1);
  float* out = unit->mOutBuf[0];
  double level = unit->mLevel;
  double slope = unit->mSlope;
  int32_t counter = unit->mCounter;

  if (target != unit->mTarget) {
    counter = SegmentCount(time, unit->mRate->mSampleRate);
    slope = (static_cast<double>(target) - level) / counter;
    unit->mTarget = target;
    unit->mTime = time;
  } else if (time != unit->mTime) {
    if (counter > 0) {
      // The rest of the glide is stretched by the ratio of the times so it
      // still ends at the target. A time of 0, below 0 or NaN (or a ratio
      // that is no number of samples) would divide the slope by 0 or NaN:
      // such a glide ends at the target on the next sample instead.
      const float r = time / unit->mTime;
      if (r > 0.f && std::isfinite(r)) {
        const int32_t scaled = OneSample ? truncToInt32(static_cast<double>(counter) * static_cast<double>(r))
                                         : truncToInt32(static_cast<float>(counter) * r);
        counter = std::max(1, scaled);
        slope = slope / r;
      } else {
        Glide_Finish(unit, level, &slope, &counter);
      }
    }
    unit->mTime = time;
  }

  if constexpr (OneSample) {
    for (int32_t j = 0; j < n; ++j) {
      out[j] = static_cast<float>(level);
      if (counter < 1) {
        level = unit->mTarget;
      } else {
        --counter;
        level += slope;
      }
    }
  } else if (counter <= 0) {
    for (int32_t j = 0; j < n; ++j) out[j] = static_cast<float>(level);
  } else {
    for (int32_t j = 0; j < n; ++j) {
      out[j] = static_cast<float>(level);
      if (counter > 0) {
        level += slope;
        --counter;
      } else {
        level = unit->mTarget;
      }
    }
  }
  unit->mLevel = level;
  unit->mSlope = slope;
  unit->mCounter = counter;
}

}  // namespace

void Ramp_Ctor(Unit* u) {
  auto* unit = static_cast<RampState*>(u);
  // "Ramp_next_1" for a block length of 1 is the same rule.
  unit->mCalcFunc = Ramp_next;
  const float x = In0(unit, 0);
  unit->mLevel = x;
  unit->mSlope = 0.0;
  unit->mCounter = 1;
  unit->mOutBuf[0][0] = x;
}

void Lag_Ctor(Unit* unit) { LagN_Ctor<1>(unit); }
void Lag2_Ctor(Unit* unit) { LagN_Ctor<2>(unit); }
void Lag3_Ctor(Unit* unit) { LagN_Ctor<3>(unit); }
void LagUD_Ctor(Unit* unit) { LagUDN_Ctor<1>(unit); }
void Lag2UD_Ctor(Unit* unit) { LagUDN_Ctor<2>(unit); }
void Lag3UD_Ctor(Unit* unit) { LagUDN_Ctor<3>(unit); }

void VarLag_Ctor(Unit* u) {
  auto* unit = static_cast<VarLagState*>(u);
  unit->mCalcFunc = unit->mBlockLength == 1 ? VarLag_Run<true> : VarLag_Run<false>;
  const float target = In0(unit, 0);
  const float time = In0(unit, 1);
  const float start = In0(unit, 2);
  unit->mLevel = start;
  unit->mTarget = target;
  unit->mTime = time;
  unit->mCounter = SegmentCount(time, unit->mRate->mSampleRate);
  unit->mSlope = (static_cast<double>(target) - start) / unit->mCounter;
  unit->mOutBuf[0][0] = start;
}

}  // namespace orvane::filter
