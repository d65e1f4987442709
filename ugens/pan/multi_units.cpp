#include "ugens/pan/multi_units.h"

#include <cmath>

#include "server/world.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/pan/pan_shared.h"

namespace orvane::pan {

namespace {

// ---------------------------------------------------------------------------
// Pan4

// A point outside the square is moved onto its edge first.
void Pan4Gains(float x, float y, float level, float* gains) {
  if (x < -1.f || x > 1.f || y < -1.f || y > 1.f) {
    if (y > std::fabs(x)) {
      x = (y + x) / y - 1.f;
      y = 1.f;
    } else if (y < -std::fabs(x)) {
      x = (x - y) / -y - 1.f;
      y = -1.f;
    } else if (x > std::fabs(y)) {
      y = (y + x) / x - 1.f;
      x = 1.f;
    } else {
      y = (y - x) / -x - 1.f;
      x = -1.f;
    }
  }
  const int32_t kx = EqualPowerIndex(x), ky = EqualPowerIndex(y);
  const int32_t quarter = TableQuarter();
  const float left = TableSin(quarter - kx), right = TableSin(kx);
  const float front = TableSin(ky), back = TableSin(quarter - ky);
  gains[0] = level * front * left;
  gains[1] = level * front * right;
  gains[2] = level * back * left;
  gains[3] = level * back * right;
}

// The gains hold while x, y and level do; a change ramps them over the call
// and stores the values reached.
void Pan4_next(Unit* u, int32_t n) {
  auto* unit = static_cast<Pan4State*>(u);
  const float x = In0(unit, 1), y = In0(unit, 2), level = In0(unit, 3);
  GainRamp g[4];
  for (int k = 0; k < 4; ++k) g[k] = Hold(unit->mGains[k]);
  if (x != unit->mX || y != unit->mY || level != unit->mLevel) {
    unit->mX = x;
    unit->mY = y;
    unit->mLevel = level;
    float target[4];
    Pan4Gains(x, y, level, target);
    for (int k = 0; k < 4; ++k) {
      g[k] = Move(unit, unit->mGains[k], target[k]);
      unit->mGains[k] = g[k].At(n);
    }
  }
  const Signal in = InputSignal(unit, 0);
  float* out[4] = {unit->mOutBuf[0], unit->mOutBuf[1], unit->mOutBuf[2], unit->mOutBuf[3]};
  for (int32_t j = 0; j < n; ++j) {
    const float s = in[j];  // read before the outputs, which may share its block
    for (int k = 0; k < 4; ++k) out[k][j] = s * g[k].At(j);
  }
}

// ---------------------------------------------------------------------------
// PanAz

// What a call's gains are made from: N channels on a ring, a half sine over
// `width` channels centred on the position.
struct AzFrame {
  float channels;
  float halfWidth;
  float orientation;
  float rw;      // 1 / width
  float range;   // channels / width: the period of the wrapped position
  float rrange;  // 1 / range
  float level;
  bool usable;  // a width of 0 or a non-finite width or orientation: silence
};

AzFrame Frame(const Unit* unit) {
  AzFrame f;
  const float width = std::fabs(In0(unit, 3));
  f.channels = static_cast<float>(unit->mNumOutputs);
  f.halfWidth = width * 0.5f;
  f.orientation = In0(unit, 4);
  f.rw = static_cast<float>(1.0 / static_cast<double>(width));
  f.range = f.channels * f.rw;
  f.rrange = static_cast<float>(1.0 / static_cast<double>(f.range));
  f.level = In0(unit, 2);
  f.usable = width != 0.f && std::isfinite(width) && std::isfinite(f.orientation);
  return f;
}

// Channel i's gain at `pos`; 0 outside the half sine and wherever the
// numbers are not finite (the table is never indexed with them).
float AzGain(const AzFrame& f, float pos, uint32_t i) {
  if (!f.usable || !std::isfinite(pos)) return 0.f;
  float c = (pos * 0.5f * f.channels + f.halfWidth + f.orientation - static_cast<float>(i)) * f.rw;
  c -= f.range * std::floor(c * f.rrange);
  if (!(c >= 0.f && c < 1.f)) return 0.f;
  return f.level * TableSin(truncToInt32(c * static_cast<float>(UnitInterface_Get()->sineTableSize >> 1)));
}

// Control-rate position: a gain that changes ramps over the call (the target
// is stored); a gain that holds at 0 writes zeros without reading the input.
template <bool Vector>
void PanAz_next(Unit* u, int32_t n) {
  auto* unit = static_cast<PanAzState*>(u);
  const AzFrame f = Frame(unit);
  const float pos = In0(unit, 1);
  const Signal in = InputSignal(unit, 0);
  for (uint32_t ch = 0; ch < unit->mNumOutputs; ++ch) {
    float* out = unit->mOutBuf[ch];
    const float target = AzGain(f, pos, ch);
    float& stored = unit->mGains[ch];
    if (target != stored) {
      ScaleInto<Vector>(out, in, Move(unit, stored, target), n);
      stored = target;
    } else if (target != 0.f) {
      ScaleInto<Vector>(out, in, Hold(target), n);
    } else if (Vector) {
      Vec_Fill(out, _mm_setzero_ps(), static_cast<uint32_t>(n));
    } else {
      for (int32_t j = 0; j < n; ++j) out[j] = 0.f;
    }
  }
}

// Audio-rate position: each sample's own gains, no memory.
void PanAz_nextAudio(Unit* unit, int32_t n) {
  const AzFrame f = Frame(unit);
  const Signal in = InputSignal(unit, 0), pos = InputSignal(unit, 1);
  for (uint32_t ch = 0; ch < unit->mNumOutputs; ++ch) {
    float* out = unit->mOutBuf[ch];
    for (int32_t j = 0; j < n; ++j) out[j] = AzGain(f, pos[j], ch) * in[j];
  }
}

}  // namespace

void Pan4_Ctor(Unit* u) {
  auto* unit = static_cast<Pan4State*>(u);
  unit->mX = In0(unit, 1);
  unit->mY = In0(unit, 2);
  unit->mLevel = In0(unit, 3);
  Pan4Gains(unit->mX, unit->mY, unit->mLevel, unit->mGains);
  unit->mCalcFunc = Pan4_next;
  for (int k = 0; k < 4; ++k) unit->mOutBuf[k][0] = In0(unit, 0) * unit->mGains[k];
}

void PanAz_Ctor(Unit* u) {
  auto* unit = static_cast<PanAzState*>(u);
  unit->mGains = nullptr;
  if (IsAudioInput(unit, 1)) {
    unit->mCalcFunc = PanAz_nextAudio;
    PanAz_nextAudio(unit, 1);
    return;
  }
  UnitInterface_Get()->zeroUnitOutputs(unit, 1);
  auto* gains = static_cast<float*>(UnitInterface_Get()->rtAlloc(unit->mWorld, sizeof(float) * unit->mNumOutputs));
  if (!gains) return Unit_AllocFailed(unit, "PanAz_Ctor");
  for (uint32_t ch = 0; ch < unit->mNumOutputs; ++ch) gains[ch] = 0.f;
  unit->mGains = gains;
  unit->mCalcFunc = VectorForm(unit, 0, 1) ? PanAz_next<true> : PanAz_next<false>;
  PanAz_next<false>(unit, 1);  // outputs 0, stores the target gains
}

void PanAz_Dtor(Unit* u) {
  auto* unit = static_cast<PanAzState*>(u);
  if (unit->mGains) UnitInterface_Get()->rtFree(unit->mWorld, unit->mGains);
}

}  // namespace orvane::pan
