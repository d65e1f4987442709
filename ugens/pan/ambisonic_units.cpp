/*
 * Encodes one or two signals into first-order ambisonic channels and decodes W, X and Y onto a
 * ring of loudspeakers. An encoder's constructor stores the starting parameters and gains, picks
 * the calculation function and runs it for one sample; later calls recompute the gains when a
 * parameter differs from its stored value. The decoder fixes its gains at construction, and each
 * call turns local copies of them from one loudspeaker to the next.
 */
#include "ugens/pan/ambisonic_units.h"

#include <cmath>

#include "ugens/common/unit_interface.h"
#include "ugens/pan/pan_shared.h"

namespace orvane::pan {

namespace {

// 1/√2, the weight of W.
constexpr float kWeightW = 0.70710677f;

// ---------------------------------------------------------------------------
// Encoders

// PanB2: signal, azimuth, gain. BiPanB2: A, B, azimuth, gain. PanB: signal,
// azimuth, elevation, gain. Azimuth ±1 is a half turn, elevation ±1 a
// quarter turn.
enum class Encoder { kPanB2, kBiPanB2, kPanB };

template <Encoder E>
constexpr uint32_t kAzimuthInput = E == Encoder::kBiPanB2 ? 2 : 1;
template <Encoder E>
constexpr uint32_t kGainInput = E == Encoder::kPanB2 ? 2 : 3;
// PanB2 and BiPanB2 have no Z: their fourth gain is never set, so loops over the gains must stop
// at this count.
template <Encoder E>
constexpr int kNumGains = E == Encoder::kPanB ? 4 : 3;

template <Encoder E>
void EncoderGains(float azimuth, float elevation, float gain, float* g) {
  // Half the table is a half turn. Azimuth 0.5 at gain 1 gives about W 0.707, X 0, Y -1: positive
  // azimuths turn towards negative Y.
  const int32_t ka = AngleIndex(azimuth, static_cast<float>(UnitInterface_Get()->sineTableSize >> 1));
  g[0] = gain * kWeightW;
  if constexpr (E == Encoder::kPanB) {
    const int32_t ke = AngleIndex(elevation, static_cast<float>(TableQuarter()));
    // Elevation shrinks X and Y by its cosine while Z follows its sine: at elevation 1, X and Y
    // are about 0 and Z is the full gain.
    const float cosElevation = TableCos(ke);
    g[1] = gain * TableCos(ka) * cosElevation;
    g[2] = -gain * TableSin(ka) * cosElevation;
    g[3] = gain * TableSin(ke);
  } else {
    g[1] = gain * TableCos(ka);
    g[2] = -gain * TableSin(ka);
  }
}

template <Encoder E>
void ReadParams(const Unit* unit, float* azimuth, float* elevation, float* gain) {
  *azimuth = In0(unit, kAzimuthInput<E>);
  *elevation = E == Encoder::kPanB ? In0(unit, 2) : 0.f;
  *gain = In0(unit, kGainInput<E>);
}

// The gains hold while the parameters do; a change ramps them over the call
// (the targets are stored).
template <Encoder E, bool Vector>
void Encoder_next(Unit* u, int32_t n) {
  auto* unit = static_cast<AmbiPanState*>(u);
  constexpr int K = kNumGains<E>;
  float azimuth, elevation, gain;
  ReadParams<E>(unit, &azimuth, &elevation, &gain);
  GainRamp g[4];
  for (int k = 0; k < K; ++k) g[k] = Hold(unit->mGains[k]);
  if (azimuth != unit->mAzimuth || elevation != unit->mElevation || gain != unit->mGain) {
    unit->mAzimuth = azimuth;
    unit->mElevation = elevation;
    unit->mGain = gain;
    float target[4];
    EncoderGains<E>(azimuth, elevation, gain, target);
    for (int k = 0; k < K; ++k) {
      // The ramp starts from the stored gain, so it must be built before that gain is replaced.
      g[k] = Move(unit, unit->mGains[k], target[k]);
      unit->mGains[k] = target[k];
    }
  }
  const Signal a = InputSignal(unit, 0);
  if constexpr (E == Encoder::kPanB2) {
    for (int k = 0; k < K; ++k) ScaleInto<Vector>(unit->mOutBuf[k], a, g[k], n);
  } else if constexpr (E == Encoder::kBiPanB2) {
    const Signal b = InputSignal(unit, 1);
    float *w = unit->mOutBuf[0], *x = unit->mOutBuf[1], *y = unit->mOutBuf[2];
    for (int32_t j = 0; j < n; ++j) {
      // B enters X and Y negated, which places it half a turn from A, while W takes both with the
      // same sign.
      const float sum = a[j] + b[j], difference = a[j] - b[j];  // read before any output is written
      w[j] = sum * g[0].At(j);
      x[j] = difference * g[1].At(j);
      y[j] = difference * g[2].At(j);
    }
  } else {
    for (int32_t j = 0; j < n; ++j) {
      const float s = a[j];
      for (int k = 0; k < K; ++k) unit->mOutBuf[k][j] = s * g[k].At(j);
    }
  }
}

template <Encoder E>
void Encoder_Ctor(Unit* u) {
  auto* unit = static_cast<AmbiPanState*>(u);
  ReadParams<E>(unit, &unit->mAzimuth, &unit->mElevation, &unit->mGain);
  EncoderGains<E>(unit->mAzimuth, unit->mElevation, unit->mGain, unit->mGains);
  // Only PanB2 has a vector form; its outputs never share the input's block.
  if (E == Encoder::kPanB2 && VectorForm(unit, 0, 1))
    unit->mCalcFunc = Encoder_next<E, true>;
  else
    unit->mCalcFunc = Encoder_next<E, false>;
  // The parameters and gains must be stored by now, so that this first sample uses them without a
  // ramp. The scalar form is needed because a vector step writes four samples.
  Encoder_next<E, false>(unit, 1);
}

// ---------------------------------------------------------------------------
// DecodeB2

// Loudspeaker i gets X × x_i + W × w + Y × y_i, with (x_i, y_i) the gains of
// loudspeaker 0 turned i steps; one 2 × 2 rotation per loudspeaker and call.
template <bool Vector>
void DecodeB2_next(Unit* u, int32_t n) {
  auto* unit = static_cast<DecodeB2State*>(u);
  const Signal w = InputSignal(unit, 0), x = InputSignal(unit, 1), y = InputSignal(unit, 2);
  const float wg = unit->mW, c = unit->mCosStep, s = unit->mSinStep;
  // Local copies: each call starts again at loudspeaker 0, so rounding in the rotation can't build
  // up across calls.
  float xg = unit->mX, yg = unit->mY;
  for (uint32_t ch = 0; ch < unit->mNumOutputs; ++ch) {
    float* out = unit->mOutBuf[ch];
    if constexpr (Vector) {
      const Vec4 vx = Vec4_Splat(xg), vw = Vec4_Splat(wg), vy = Vec4_Splat(yg);
      for (int32_t j = 0; j < n; j += 4) {
        const Vec4 sum = _mm_add_ps(_mm_mul_ps(Vec4_Load(x.data + j), vx), _mm_mul_ps(Vec4_Load(w.data + j), vw));
        Vec4_Store(out + j, _mm_add_ps(sum, _mm_mul_ps(Vec4_Load(y.data + j), vy)));
      }
    } else {
      for (int32_t j = 0; j < n; ++j) out[j] = x[j] * xg + w[j] * wg + y[j] * yg;
    }
    // Turns the gains back by one step; xg still needs the old yg. With four loudspeakers and
    // orientation 0, (0.5, 0) becomes about (0, -0.5), then (-0.5, 0), then (0, 0.5).
    const float nextY = c * yg - s * xg;
    xg = s * yg + c * xg;
    yg = nextY;
  }
}

}  // namespace

void PanB_Ctor(Unit* u) { Encoder_Ctor<Encoder::kPanB>(u); }
void PanB2_Ctor(Unit* u) { Encoder_Ctor<Encoder::kPanB2>(u); }
void BiPanB2_Ctor(Unit* u) { Encoder_Ctor<Encoder::kBiPanB2>(u); }

void DecodeB2_Ctor(Unit* u) {
  auto* unit = static_cast<DecodeB2State*>(u);
  const float step = 6.2831855f / static_cast<float>(unit->mNumOutputs);
  // Read only at construction and counted in loudspeaker steps: 0.5 with four outputs is 45
  // degrees, so X and Y both start at about 0.354.
  const float orientation = In0(unit, 3);
  unit->mCosStep = std::cos(step);
  unit->mSinStep = std::sin(step);
  unit->mW = kWeightW;
  unit->mX = 0.5f * std::cos(step * orientation);
  unit->mY = 0.5f * std::sin(step * orientation);
  unit->mCalcFunc = VectorForm(unit, 0, 3) ? DecodeB2_next<true> : DecodeB2_next<false>;
  DecodeB2_next<false>(unit, 1);
}

}  // namespace orvane::pan
