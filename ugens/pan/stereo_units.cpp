#include "ugens/pan/stereo_units.h"

#include "ugens/common/unit_interface.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/pan/pan_shared.h"

namespace orvane::pan {

namespace {

// ---------------------------------------------------------------------------
// Pan2, LinPan2, Balance2, XFade2: two gains from a position and a level

enum class Law { kEqualPower, kLinear };
// Pan: one signal onto two outputs (inputs signal, position, level).
// Balance: each of two signals onto its own output (left, right, position,
// level). XFade: two signals into one output (A, B, pan, level).
enum class Shape { kPan, kBalance, kXFade };

struct Pair {
  float g0;
  float g1;
};

template <Law L>
Pair Gains(float pos, float level) {
  if constexpr (L == Law::kEqualPower) {
    const int32_t k = EqualPowerIndex(pos);
    return {level * TableSin(TableQuarter() - k), level * TableSin(k)};
  } else {
    const float right = level * (pos * 0.5f + 0.5f);  // the position is not clamped
    return {level - right, right};
  }
}

template <Shape S>
constexpr uint32_t kPosInput = S == Shape::kPan ? 1 : 2;
template <Shape S>
constexpr uint32_t kSignals = S == Shape::kPan ? 1 : 2;

template <Shape S, bool Vector>
void Write(Unit* unit, GainRamp g0, GainRamp g1, int32_t n) {
  const Signal a = InputSignal(unit, 0);
  if constexpr (S == Shape::kPan) {
    ScalePair<Vector>(unit->mOutBuf[0], unit->mOutBuf[1], a, g0, g1, n);
  } else if constexpr (S == Shape::kBalance) {
    ScaleInto<Vector>(unit->mOutBuf[0], a, g0, n);
    ScaleInto<Vector>(unit->mOutBuf[1], InputSignal(unit, 1), g1, n);
  } else {
    MixInto<Vector>(unit->mOutBuf[0], a, g0, InputSignal(unit, 1), g1, n);
  }
}

// Control-rate position: the gains hold while position and level do, and
// ramp over the call after a change (the targets are stored).
template <Law L, Shape S, bool Vector>
void StereoPan_next(Unit* u, int32_t n) {
  auto* unit = static_cast<StereoPanState*>(u);
  const float pos = In0(unit, kPosInput<S>);
  const float level = In0(unit, kPosInput<S> + 1);
  GainRamp g0 = Hold(unit->mGain0), g1 = Hold(unit->mGain1);
  if (pos != unit->mPos || level != unit->mLevel) {
    const Pair p = Gains<L>(pos, level);
    g0 = Move(unit, unit->mGain0, p.g0);
    g1 = Move(unit, unit->mGain1, p.g1);
    unit->mPos = pos;
    unit->mLevel = level;
    unit->mGain0 = p.g0;
    unit->mGain1 = p.g1;
  }
  Write<S, Vector>(unit, g0, g1, n);
}

// Audio-rate position: the gains of each sample's position, the level
// ramping toward its input (the value reached is stored).
template <Law L, Shape S>
void StereoPan_nextAudio(Unit* u, int32_t n) {
  auto* unit = static_cast<StereoPanState*>(u);
  const Signal a = InputSignal(unit, 0);
  const Signal b = InputSignal(unit, kSignals<S> == 2 ? 1 : 0);
  const Signal pos = InputSignal(unit, kPosInput<S>);
  const GainRamp ramp = Move(unit, unit->mLevel, In0(unit, kPosInput<S> + 1));
  float* out0 = unit->mOutBuf[0];
  float* out1 = S == Shape::kXFade ? nullptr : unit->mOutBuf[1];
  float l = ramp.start;
  for (int32_t i = 0; i < n; ++i) {
    const Pair g = Gains<L>(pos[i], l);
    const float x = a[i], y = b[i];
    if constexpr (S == Shape::kPan) {
      out0[i] = g.g0 * x;
      out1[i] = x * g.g1;
    } else if constexpr (S == Shape::kBalance) {
      out0[i] = x * g.g0;
      out1[i] = y * g.g1;
    } else {
      out0[i] = x * g.g0 + y * g.g1;
    }
    l += ramp.step;
  }
  unit->mLevel = l;
}

template <Law L, Shape S>
void StereoPan_Ctor(Unit* u) {
  auto* unit = static_cast<StereoPanState*>(u);
  unit->mPos = In0(unit, kPosInput<S>);
  unit->mLevel = In0(unit, kPosInput<S> + 1);
  const Pair p = Gains<L>(unit->mPos, unit->mLevel);
  unit->mGain0 = p.g0;
  unit->mGain1 = p.g1;
  if (IsAudioInput(unit, kPosInput<S>))
    unit->mCalcFunc = StereoPan_nextAudio<L, S>;
  else if (VectorForm(unit, 0, kSignals<S>))
    unit->mCalcFunc = StereoPan_next<L, S, true>;
  else
    unit->mCalcFunc = StereoPan_next<L, S, false>;
  StereoPan_nextAudio<L, S>(unit, 1);
}

// ---------------------------------------------------------------------------
// LinXFade2: output = (B - A) × gain + A with gain = pan × 0.5 + 0.5, the pan
// clamped to [-1, 1]. The vector forms mix A × (1 - gain) + B × gain.

inline float ClampedPan(float pan) { return Math_ClipBetween(pan, -1.f, 1.f); }
inline float GainB(float clampedPan) { return clampedPan * 0.5f + 0.5f; }

template <bool Vector>
void LinXFade_Write(Unit* unit, GainRamp g, int32_t n) {
  const Signal a = InputSignal(unit, 0), b = InputSignal(unit, 1);
  float* out = unit->mOutBuf[0];
  if constexpr (Vector) {
    MixInto<true>(out, a, GainRamp{1.f - g.start, -g.step}, b, g, n);
  } else {
    for (int32_t j = 0; j < n; ++j) out[j] = (b[j] - a[j]) * g.At(j) + a[j];
  }
}

// Scalar pan: the gain of the constructor, for ever.
template <bool Vector>
void LinXFade2_nextFixed(Unit* unit, int32_t n) {
  LinXFade_Write<Vector>(unit, Hold(static_cast<LinXFadeState*>(unit)->mGainB), n);
}

// Control-rate pan: a change ramps the gain over the call; the clamped pan
// and the gain reached are stored.
template <bool Vector>
void LinXFade2_next(Unit* u, int32_t n) {
  auto* unit = static_cast<LinXFadeState*>(u);
  const float pan = In0(unit, 2);
  GainRamp g = Hold(unit->mGainB);
  if (pan != unit->mPan) {
    unit->mPan = ClampedPan(pan);
    g = Move(unit, unit->mGainB, GainB(unit->mPan));
    unit->mGainB = g.At(n);
  }
  LinXFade_Write<Vector>(unit, g, n);
}

void LinXFade2_nextAudio(Unit* unit, int32_t n) {
  const Signal a = InputSignal(unit, 0), b = InputSignal(unit, 1), pan = InputSignal(unit, 2);
  float* out = unit->mOutBuf[0];
  for (int32_t j = 0; j < n; ++j) out[j] = (b[j] - a[j]) * GainB(ClampedPan(pan[j])) + a[j];
}

// ---------------------------------------------------------------------------
// Rotate2: x' = x cos + y sin, y' = y cos - x sin; ±1 is a half turn.

void Rotate2_next(Unit* u, int32_t n) {
  auto* unit = static_cast<RotateState*>(u);
  const Signal x = InputSignal(unit, 0), y = InputSignal(unit, 1);
  const float pos = In0(unit, 2);
  GainRamp s = Hold(unit->mSin), c = Hold(unit->mCos);
  if (pos != unit->mPos) {
    const int32_t k = AngleIndex(pos, static_cast<float>(UnitInterface_Get()->sineTableSize >> 1));
    s = Move(unit, unit->mSin, TableSin(k));
    c = Move(unit, unit->mCos, TableCos(k));
    unit->mPos = pos;
    unit->mSin = TableSin(k);
    unit->mCos = TableCos(k);
  }
  float* out0 = unit->mOutBuf[0];
  float* out1 = unit->mOutBuf[1];
  for (int32_t j = 0; j < n; ++j) {
    const float xj = x[j], yj = y[j];
    const float sj = s.At(j), cj = c.At(j);
    out0[j] = xj * cj + yj * sj;
    out1[j] = yj * cj - xj * sj;
  }
}

}  // namespace

void Pan2_Ctor(Unit* u) { StereoPan_Ctor<Law::kEqualPower, Shape::kPan>(u); }
void LinPan2_Ctor(Unit* u) { StereoPan_Ctor<Law::kLinear, Shape::kPan>(u); }
void Balance2_Ctor(Unit* u) { StereoPan_Ctor<Law::kEqualPower, Shape::kBalance>(u); }
void XFade2_Ctor(Unit* u) { StereoPan_Ctor<Law::kEqualPower, Shape::kXFade>(u); }

void LinXFade2_Ctor(Unit* u) {
  auto* unit = static_cast<LinXFadeState*>(u);
  unit->mPan = ClampedPan(In0(unit, 2));
  unit->mGainB = GainB(unit->mPan);
  const bool vector = VectorForm(unit, 0, 2);
  switch (unit->mInput[2]->mCalcRate) {
    case kCalcRate_Audio: unit->mCalcFunc = LinXFade2_nextAudio; break;
    case kCalcRate_Scalar: unit->mCalcFunc = vector ? LinXFade2_nextFixed<true> : LinXFade2_nextFixed<false>; break;
    default: unit->mCalcFunc = vector ? LinXFade2_next<true> : LinXFade2_next<false>; break;
  }
  LinXFade_Write<false>(unit, Hold(unit->mGainB), 1);
}

void Rotate2_Ctor(Unit* u) {
  auto* unit = static_cast<RotateState*>(u);
  unit->mPos = In0(unit, 2);
  const int32_t k = AngleIndex(unit->mPos, static_cast<float>(UnitInterface_Get()->sineTableSize >> 1));
  unit->mSin = TableSin(k);
  unit->mCos = TableCos(k);
  unit->mCalcFunc = Rotate2_next;
  Rotate2_next(unit, 1);
}

}  // namespace orvane::pan
