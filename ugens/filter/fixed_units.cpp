#include "ugens/filter/fixed_units.h"

#include <bit>
#include <cstdint>

#include "ugens/filter/filter_shared.h"

namespace orvane::filter {

namespace {

// ===========================================================================
// One past input: x1 <- x after each sample.

struct LPZ1_Rule {
  static double Out(double x, double x1, double) { return 0.5 * (x + x1); }
};
struct HPZ1_Rule {
  static double Out(double x, double x1, double) { return 0.5 * (x - x1); }
};
// The first difference in units per second of the unit's rate.
struct Slope_Rule {
  static double Out(double x, double x1, double sampleRate) { return (x - x1) * sampleRate; }
};

template <class R>
void Zero1_next(Unit* u, int32_t n) {
  auto* unit = static_cast<Zero1State*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const double sampleRate = unit->mRate->mSampleRate;
  double x1 = unit->mX1;
  for (int32_t j = 0; j < n; ++j) {
    const double x = in[j];
    out[j] = static_cast<float>(R::Out(x, x1, sampleRate));
    x1 = x;
  }
  unit->mX1 = x1;
}

// x1 = the first input; the rule's first sample (LPZ1: the input, HPZ1: 0).
template <class R>
void Zero1_Ctor(Unit* u) {
  auto* unit = static_cast<Zero1State*>(u);
  unit->mX1 = In0(unit, 0);
  unit->mCalcFunc = Zero1_next<R>;
  Zero1_next<R>(unit, 1);
}

// ===========================================================================
// Two past inputs, in three-sample groups.

struct LPZ2_Rule {
  static double Out(double x, double x1, double x2) { return 0.25 * (x + 2.0 * x1 + x2); }
};
struct HPZ2_Rule {
  static double Out(double x, double x1, double x2) { return 0.25 * (x - 2.0 * x1 + x2); }
};
struct BPZ2_Rule {
  static double Out(double x, double, double x2) { return 0.5 * (x - x2); }
};
struct BRZ2_Rule {
  static double Out(double x, double, double x2) { return 0.5 * (x + x2); }
};

template <class R>
void Zero2_next(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<Zero2State*>(u);
  double x1 = unit->mX1, x2 = unit->mX2;
  RunGroups(
      unit->mRate, unit->mOutBuf[0], unit->mInBuf[0],
      [&](double x) {
        const double y = R::Out(x, x1, x2);
        x2 = x1;
        x1 = x;
        return y;
      },
      NoGroupHook, NoGroupHook);
  unit->mX1 = x1;
  unit->mX2 = x2;
}

template <class R>
void Zero2_Ctor(Unit* u) {
  auto* unit = static_cast<Zero2State*>(u);
  unit->mX1 = unit->mX2 = In0(unit, 0);
  unit->mCalcFunc = Zero2_next<R>;
  FirstSample_Grouped(unit, Zero2_next<R>);
}

// ===========================================================================
// Delays

void Delay1_next(Unit* u, int32_t n) {
  auto* unit = static_cast<Delay1State*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  float x1 = unit->mX1;
  for (int32_t j = 0; j < n; ++j) {
    const float x = in[j];
    out[j] = x1;
    x1 = x;
  }
  unit->mX1 = x1;
}

void Delay2_next(Unit* u, int32_t n) {
  auto* unit = static_cast<Delay2State*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  float x1 = unit->mX1, x2 = unit->mX2;
  for (int32_t j = 0; j < n; ++j) {
    const float x = in[j];
    out[j] = x2;
    x2 = x1;
    x1 = x;
  }
  unit->mX1 = x1;
  unit->mX2 = x2;
}

// ===========================================================================
// Flip

inline float Negated(float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) ^ 0x80000000u); }

// Negates the positions whose parity is `negate`, copies the others.
inline void Flip_Run(const float* in, float* out, int32_t n, uint32_t negate) {
  for (int32_t j = 0; j < n; ++j) out[j] = (static_cast<uint32_t>(j) & 1u) == negate ? Negated(in[j]) : in[j];
}

// An even block length keeps the stream's parity from block to block.
void Flip_next_even(Unit* unit, int32_t n) { Flip_Run(unit->mInBuf[0], unit->mOutBuf[0], n, 0u); }

// An odd one alternates it; the World's block count says which block this
// is (odd: position 0 copied).
void Flip_next_odd(Unit* unit, int32_t n) {
  const uint32_t odd = static_cast<uint32_t>(unit->mWorld->mBlockCount) & 1u;
  Flip_Run(unit->mInBuf[0], unit->mOutBuf[0], n, odd);
}

// ===========================================================================
// Slew

// The limits per sample in single precision; crossed limits (fall above
// rise) clamp each step between them in ascending order.
void Slew_next(Unit* u, int32_t n) {
  auto* unit = static_cast<SlewState*>(u);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const float dt = static_cast<float>(unit->mRate->mSampleDur);
  const float upF = dt * In0(unit, 1);
  const float downF = -(dt * In0(unit, 2));
  const bool ordered = downF <= upF;
  const double lo = ordered ? downF : upF;
  const double hi = ordered ? upF : downF;
  double level = unit->mLevel;
  for (int32_t j = 0; j < n; ++j) {
    const double d = static_cast<double>(in[j]) - level;
    const double below = d < hi ? d : hi;
    level += lo > below ? lo : below;
    out[j] = static_cast<float>(level);
  }
  unit->mLevel = level;
}

}  // namespace

void LPZ1_Ctor(Unit* unit) { Zero1_Ctor<LPZ1_Rule>(unit); }
void HPZ1_Ctor(Unit* unit) { Zero1_Ctor<HPZ1_Rule>(unit); }
void LPZ2_Ctor(Unit* unit) { Zero2_Ctor<LPZ2_Rule>(unit); }
void HPZ2_Ctor(Unit* unit) { Zero2_Ctor<HPZ2_Rule>(unit); }
void BPZ2_Ctor(Unit* unit) { Zero2_Ctor<BPZ2_Rule>(unit); }
void BRZ2_Ctor(Unit* unit) { Zero2_Ctor<BRZ2_Rule>(unit); }

// Output 0 is the initial previous value (no calculation runs).
void Delay1_Ctor(Unit* u) {
  auto* unit = static_cast<Delay1State*>(u);
  unit->mX1 = In0(unit, 1);
  unit->mCalcFunc = Delay1_next;
  unit->mOutBuf[0][0] = unit->mX1;
}

void Delay2_Ctor(Unit* u) {
  auto* unit = static_cast<Delay2State*>(u);
  unit->mX1 = In0(unit, 1);
  unit->mX2 = In0(unit, 2);
  unit->mCalcFunc = Delay2_next;
  unit->mOutBuf[0][0] = unit->mX2;
}

// With an even block length output 0 is the input as it is.
void Flip_Ctor(Unit* unit) {
  if (unit->mBlockLength & 1) {
    unit->mCalcFunc = Flip_next_odd;
    Flip_next_odd(unit, 1);
  } else {
    unit->mCalcFunc = Flip_next_even;
    unit->mOutBuf[0][0] = In0(unit, 0);
  }
}

// Output 0 is 0.
void Slope_Ctor(Unit* u) {
  auto* unit = static_cast<Zero1State*>(u);
  unit->mX1 = In0(unit, 0);
  unit->mCalcFunc = Zero1_next<Slope_Rule>;
  unit->mOutBuf[0][0] = 0.f;
}

void Slew_Ctor(Unit* u) {
  auto* unit = static_cast<SlewState*>(u);
  unit->mLevel = In0(unit, 0);
  unit->mCalcFunc = Slew_next;
  Slew_next(unit, 1);
}

}  // namespace orvane::filter
