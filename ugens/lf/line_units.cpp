#include "ugens/lf/line_units.h"

#include <algorithm>
#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/binary_op/binary_op_functions.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/zero_output.h"

namespace orvane::lf {

namespace {

// The samples of a line of `count` samples from `level`, one step at a time:
// the end (done flag, done action; "XLine" lands exactly on its end value)
// falls wherever the counter reaches 0, and samples after it hold the end.
template <LineKind K>
void Line_Render(LineState* unit, float* out, int32_t count) {
  // Read before the first output sample: the output may share its block.
  const int32_t doneAction = truncToInt32(unit->mInBuf[3][0]);
  double level = unit->mLevel;
  const double step = unit->mStep;
  int32_t counter = unit->mCounter;
  int32_t i = 0;
  while (counter > 0 && i < count) {
    const int32_t m = std::min(count - i, counter);
    counter -= m;
    for (const int32_t end = i + m; i < end; ++i) {
      out[i] = static_cast<float>(level);
      if constexpr (K == LineKind::kLinear)
        level += step;
      else
        level *= step;
    }
    if (counter == 0) {
      if constexpr (K == LineKind::kExponential) level = unit->mEndValue;
      unit->mDone = 1;
      UnitInterface_Get()->applyDoneAction(doneAction, unit);
    }
  }
  const float rest = K == LineKind::kLinear ? unit->mEndValue : static_cast<float>(level);
  for (; i < count; ++i) out[i] = rest;
  unit->mLevel = level;
  unit->mCounter = counter;
}

}  // namespace

int32_t DurationSamples(double x) {
  if (x != x) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  return truncToInt32(x);
}

double Math_PowBySquaring(double x, int32_t n) {
  double result = 1.0;
  for (uint32_t e = static_cast<uint32_t>(std::max(n, 0)); e != 0; e >>= 1) {
    if (e & 1u) result *= x;
    x *= x;
  }
  return result;
}

template <LineKind K, Form F>
void Line_Next(Unit* u, int32_t n) {
  auto* unit = static_cast<LineState*>(u);
  float* out = unit->mOutBuf[0];
  if constexpr (F != Form::kPlain) {
    if (unit->mCounter <= 0) {
      return Fill<F>(out, K == LineKind::kLinear ? unit->mEndValue : static_cast<float>(unit->mLevel), n);
    }
    if (n < unit->mCounter) {
      const float level = static_cast<float>(unit->mLevel);
      const float step = static_cast<float>(unit->mStep);
      if constexpr (K == LineKind::kLinear) {
        Vec_FillRamp(out, level, step, static_cast<uint32_t>(n));
        unit->mLevel += n * unit->mStep;
      } else {
        Vec_FillGeometric(out, level, step, static_cast<uint32_t>(n));
        unit->mLevel *= Math_PowBySquaring(unit->mStep, n);
      }
      unit->mCounter -= n;
      return;
    }
  }
  Line_Render<K>(unit, out, n);
}

template <Form F>
void DC_Next(Unit* u, int32_t n) {
  Fill<F>(u->mOutBuf[0], static_cast<ValueState*>(u)->mValue, n);
}

template <Form F>
void DC_NextZero(Unit* u, int32_t n) {
  Fill<F>(u->mOutBuf[0], 0.f, n);
}

template <Form F>
void K2A_Next(Unit* u, int32_t n) {
  auto* unit = static_cast<ValueState*>(u);
  float* out = unit->mOutBuf[0];
  const float x = unit->mInBuf[0][0];
  const float stored = unit->mValue;
  if (x == stored) return Fill<F>(out, stored, n);
  // From the last block's value towards the new one, reaching it at the
  // start of the next block.
  const float slope = (x - stored) * static_cast<float>(unit->mRate->mSlopeFactor);
  unit->mValue = x;
  if constexpr (F == Form::kPlain) {
    float v = stored;
    for (int32_t i = 0; i < n; ++i) {
      out[i] = v;
      v += slope;
    }
  } else {
    Vec_FillRamp(out, stored, slope, static_cast<uint32_t>(n));
  }
}

namespace {

// A rising edge of the trigger x (after prev) at the clamped offset. The
// callers read the trigger and the offset before clearing the output, which
// may share their blocks.
void T2A_Edge(Unit* unit, float prev, float x, float offset) {
  if (prev <= 0.f && x > 0.f) {
    const int32_t last = std::max(unit->mBlockLength - 1, 0);
    const int32_t k = std::clamp(truncToInt32(offset), 0, last);
    unit->mOutBuf[0][k] = x;
  }
}

}  // namespace

template <Form F>
void T2A_Next(Unit* u, int32_t n) {
  auto* unit = static_cast<T2AState*>(u);
  const float x = unit->mInBuf[0][0];
  const float offset = unit->mInBuf[1][0];
  Fill<F>(unit->mOutBuf[0], 0.f, n);
  T2A_Edge(unit, unit->mPrevTrigger, x, offset);
  unit->mPrevTrigger = x;
}

namespace {

// "A2K" and "T2K" are meant for control rate; made at audio rate they hold
// their value over the whole block (as "Rand" does), not in sample 0 only.
int32_t HeldSamples(const Unit* unit, int32_t n) { return unit->mCalcRate == kCalcRate_Audio ? n : 1; }

void A2K_next_a(Unit* unit, int32_t n) {
  const float v = unit->mInBuf[0][0];
  std::fill_n(unit->mOutBuf[0], HeldSamples(unit, n), v);
}

}  // namespace

void T2K_next(Unit* unit, int32_t n) {
  const float* in = unit->mInBuf[0];
  const int32_t count = unit->mParent->mAudioRate->mBlockLength;
  float m = 0.f;
  for (int32_t i = 0; i < count; ++i) {
    if (in[i] > m) m = in[i];  // a NaN never is
  }
  std::fill_n(unit->mOutBuf[0], HeldSamples(unit, n), m);
}

#define ORVANE_LF_FORMS(F)                                            \
  template void Line_Next<LineKind::kLinear, F>(Unit*, int32_t);      \
  template void Line_Next<LineKind::kExponential, F>(Unit*, int32_t); \
  template void DC_Next<F>(Unit*, int32_t);                           \
  template void DC_NextZero<F>(Unit*, int32_t);                       \
  template void K2A_Next<F>(Unit*, int32_t);                          \
  template void T2A_Next<F>(Unit*, int32_t);
ORVANE_LF_FORMS(Form::kPlain)
ORVANE_LF_FORMS(Form::kSimd)
ORVANE_LF_FORMS(Form::kSimd64)
#undef ORVANE_LF_FORMS

namespace {

// Samples of a line of `seconds` at the unit's rate, rounded to the nearest.
int32_t LineSamples(const Unit* unit, float seconds) {
  return DurationSamples(static_cast<double>(seconds) * unit->mRate->mSampleRate + 0.5);
}

}  // namespace

void Line_Ctor(Unit* u) {
  auto* unit = static_cast<LineState*>(u);
  const float start = unit->mInBuf[0][0];
  const float end = unit->mInBuf[1][0];
  const int32_t n = LineSamples(unit, unit->mInBuf[2][0]);
  // A duration of no samples (negative and NaN ones too) lasts one sample at
  // the end value.
  unit->mCounter = std::max(1, n);
  if (n <= 0) {
    unit->mLevel = end;
    unit->mStep = 0.0;
  } else {
    unit->mLevel = start;
    unit->mStep = (static_cast<double>(end) - static_cast<double>(start)) / unit->mCounter;
  }
  unit->mEndValue = end;
  unit->mCalcFunc = Form_Pick(unit, Line_next, Line_next_simd, Line_next_simd64);
  unit->mOutBuf[0][0] = static_cast<float>(unit->mLevel);
}

void XLine_Ctor(Unit* u) {
  auto* unit = static_cast<LineState*>(u);
  const float start = unit->mInBuf[0][0];
  const float end = unit->mInBuf[1][0];
  const int32_t n = LineSamples(unit, unit->mInBuf[2][0]);
  unit->mEndValue = end;
  if (n <= 0) {
    // No samples to count down: the end value for ever, no done action.
    unit->mCounter = 0;
    unit->mLevel = end;
    unit->mStep = 0.0;
  } else {
    unit->mCounter = n;
    unit->mLevel = start;
    unit->mStep = std::pow(static_cast<double>(end) / static_cast<double>(start), 1.0 / n);
  }
  unit->mCalcFunc = Form_Pick(unit, XLine_next, XLine_next_simd, XLine_next_simd64);
  unit->mOutBuf[0][0] = n <= 0 ? end : start;
}

void DC_Ctor(Unit* u) {
  auto* unit = static_cast<ValueState*>(u);
  unit->mValue = unit->mInBuf[0][0];
  unit->mCalcFunc = unit->mValue == 0.f ? Form_Pick(unit, DC_next_zero, DC_next_zero_simd, Unit_ZeroOutput64)
                                        : Form_Pick(unit, DC_next, DC_next_simd, DC_next_simd64);
  unit->mOutBuf[0][0] = unit->mValue;
}

void K2A_Ctor(Unit* u) {
  auto* unit = static_cast<ValueState*>(u);
  unit->mValue = unit->mInBuf[0][0];
  if (unit->mInput[0]->mCalcRate == kCalcRate_Scalar) {
    unit->mCalcFunc = Form_Pick(unit, DC_next, DC_next_simd, DC_next_simd64);
    unit->mOutBuf[0][0] = unit->mValue;
    return;
  }
  unit->mCalcFunc = Form_Pick(unit, K2A_next, K2A_next_simd, K2A_next_simd64);
  K2A_next(unit, 1);
}

void A2K_Ctor(Unit* unit) {
  unit->mCalcFunc = unit->mCalcRate == kCalcRate_Audio ? A2K_next_a : BinaryOpUGen_firstOperand_1;
  unit->mOutBuf[0][0] = unit->mInBuf[0][0];
}

void T2K_Ctor(Unit* unit) {
  // It reads a whole audio block from its input.
  if (unit->mInput[0]->mCalcRate != kCalcRate_Audio) {
    Unit_Refuse(unit, "T2K_Ctor", "input is not audio rate");
    return;
  }
  unit->mCalcFunc = T2K_next;
  unit->mOutBuf[0][0] = unit->mInBuf[0][0];
}

void T2A_Ctor(Unit* u) {
  auto* unit = static_cast<T2AState*>(u);
  unit->mCalcFunc = Form_Pick(unit, T2A_next, T2A_next_simd, T2A_next_simd64);
  const float x = unit->mInBuf[0][0];
  const float offset = unit->mInBuf[1][0];
  unit->mOutBuf[0][0] = 0.f;
  // Checked against 0 but not remembered: the first block sees the same edge.
  T2A_Edge(unit, 0.f, x, offset);
  unit->mPrevTrigger = 0.f;
}

}  // namespace orvane::lf
