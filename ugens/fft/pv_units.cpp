// The phase-vocoder units without state: one rule per unit, applied to the
// frame in the unit's form (ugens/fft/pv_driver.h).
#include "ugens/fft/pv_units.h"

#include <cmath>
#include <cstring>

#include "platform/float_to_int.h"
#include "ugens/common/taus_random.h"
#include "ugens/fft/pv_driver.h"

namespace orvane::fft {

namespace {

// Polar rules of one threshold: what becomes of dc, nyquist (by absolute
// value) and each magnitude.
template <class Keep, class Mag>
void Pv_Threshold(const PvFrame& f, Keep keepEnd, Mag mag) {
  const float t = PvIn(f, 1);
  f.a[0] = keepEnd(f.a[0], t);
  f.a[1] = keepEnd(f.a[1], t);
  for (int32_t k = 0; k < f.numBins; ++k) {
    float* p = Pv_Pair(f.a, k);
    p[0] = mag(p[0], t);
  }
}

void PV_MagAbove(const PvFrame& f) {
  Pv_Threshold(
      f, [](float x, float t) { return t > std::abs(x) ? 0.f : x; }, [](float m, float t) { return t > m ? 0.f : m; });
}

void PV_MagBelow(const PvFrame& f) {
  Pv_Threshold(
      f, [](float x, float t) { return t < std::abs(x) ? 0.f : x; }, [](float m, float t) { return t < m ? 0.f : m; });
}

void PV_MagClip(const PvFrame& f) {
  Pv_Threshold(
      f, [](float x, float t) { return std::abs(x) > t ? std::copysign(t, x) : x; },
      [](float m, float t) { return m > t ? t : m; });
}

// dc, nyquist and each magnitude of A combined with B's.
template <class Op>
void Pv_Magnitudes(const PvFrame& f, Op op) {
  f.a[0] = op(f.a[0], f.b[0]);
  f.a[1] = op(f.a[1], f.b[1]);
  for (int32_t k = 0; k < f.numBins; ++k) Pv_Pair(f.a, k)[0] = op(Pv_Pair(f.a, k)[0], Pv_Pair(f.b, k)[0]);
}

void PV_MagMul(const PvFrame& f) {
  Pv_Magnitudes(f, [](float x, float y) { return x * y; });
}

void PV_MagDiv(const PvFrame& f) {
  const float z = PvIn(f, 2);
  Pv_Magnitudes(f, [z](float x, float y) { return x / (y < z ? z : y); });
}

void PV_MagSquared(const PvFrame& f) {
  f.a[0] *= f.a[0];
  f.a[1] *= f.a[1];
  for (int32_t k = 0; k < f.numBins; ++k) {
    float* p = Pv_Pair(f.a, k);
    p[0] *= p[0];
  }
}

void PV_MagNoise(const PvFrame& f) {
  TausRandom random = *f.unit->mParent->mRGen;
  const bool complex = f.bufA->mCoord == kSpectrumComplex;
  for (int32_t k = 0; k < f.numBins; ++k) {
    float* p = Pv_Pair(f.a, k);
    const float r = TausRandom_NextBipolar(&random);
    p[0] *= r;
    if (complex) p[1] *= r;
  }
  f.a[0] *= TausRandom_NextBipolar(&random);
  f.a[1] *= TausRandom_NextBipolar(&random);
  *f.unit->mParent->mRGen = random;
}

void PV_Copy(const PvFrame& f) {
  std::memmove(f.b, f.a, static_cast<size_t>(f.bufA->mSamples) * sizeof(float));
  f.bufB->mCoord = f.bufA->mCoord;
}

void PV_CopyPhase(const PvFrame& f) {
  for (int32_t i = 0; i < 2; ++i)
    if ((f.b[i] < 0.f) == (f.a[i] > 0.f)) f.a[i] = -f.a[i];
  for (int32_t k = 0; k < f.numBins; ++k) Pv_Pair(f.a, k)[1] = Pv_Pair(f.b, k)[1];
}

void PV_PhaseShift(const PvFrame& f) {
  float s = PvIn(f, 1);
  if (truncToInt32(PvIn(f, 2)) > 0) {
    s += f.unit->phaseOffset;
    f.unit->phaseOffset = std::fmod(s, 6.2831855f);
  }
  for (int32_t k = 0; k < f.numBins; ++k) Pv_Pair(f.a, k)[1] += s;
}

// Each complex pair through a rotation by a quarter turn.
template <int Sign>
void PV_PhaseShiftQuarter(const PvFrame& f) {
  for (int32_t k = 0; k < f.numBins; ++k) {
    float* p = Pv_Pair(f.a, k);
    const float re = p[0], im = p[1];
    p[0] = -Sign * im;
    p[1] = Sign * re;
  }
}

void PV_Conj(const PvFrame& f) {
  for (int32_t k = 0; k < f.numBins; ++k) Pv_Pair(f.a, k)[1] = -Pv_Pair(f.a, k)[1];
}

// PV_Min (Max false) and PV_Max: B's value wherever it is the smaller or
// larger by magnitude.
template <bool Max>
void PV_MinMax(const PvFrame& f) {
  auto takeB = [](float a, float b) { return Max ? b > a : a > b; };
  for (int32_t i = 0; i < 2; ++i)
    if (takeB(std::abs(f.a[i]), std::abs(f.b[i]))) f.a[i] = f.b[i];
  for (int32_t k = 0; k < f.numBins; ++k) {
    float* p = Pv_Pair(f.a, k);
    const float* q = Pv_Pair(f.b, k);
    if (takeB(p[0], q[0])) {
      p[0] = q[0];
      p[1] = q[1];
    }
  }
}

// Complex pair rules of two spectra; dc and nyquist by the real operation.
template <class Real, class Pair>
void Pv_Complex2(const PvFrame& f, Real real, Pair pair) {
  f.a[0] = real(f.a[0], f.b[0]);
  f.a[1] = real(f.a[1], f.b[1]);
  for (int32_t k = 0; k < f.numBins; ++k) pair(Pv_Pair(f.a, k), Pv_Pair(f.b, k));
}

void PV_Mul(const PvFrame& f) {
  Pv_Complex2(
      f, [](float x, float y) { return x * y; },
      [](float* p, const float* q) {
        const float a = p[0], b = p[1], c = q[0], d = q[1];
        const float pr = a * c, qr = b * d;
        p[0] = pr - qr;
        p[1] = (d + c) * (b + a) - pr - qr;
      });
}

void PV_Div(const PvFrame& f) {
  Pv_Complex2(
      f, [](float x, float y) { return x / y; },
      [](float* p, const float* q) {
        const float a = p[0], b = p[1], c = q[0], d = q[1];
        const float m = d * d + c * c;
        p[0] = (d * b + c * a) / m;
        p[1] = (b * c - a * d) / m;
      });
}

void PV_Add(const PvFrame& f) {
  Pv_Complex2(
      f, [](float x, float y) { return x + y; },
      [](float* p, const float* q) {
        p[0] += q[0];
        p[1] += q[1];
      });
}

// Puts B's value at index i of A, or zero when there is no B.
void Pv_Replace(const PvFrame& f, const float* source, int32_t i) { f.a[i] = source ? source[i] : 0.f; }
void Pv_ReplacePair(const PvFrame& f, const float* source, int32_t k) {
  Pv_Replace(f, source, 2 + 2 * k);
  Pv_Replace(f, source, 3 + 2 * k);
}

float WrapOnce(float p) {
  if (p >= 1.f) return p - 1.f;
  if (p < 0.f) return p + 1.f;
  return p;
}

// The comb walk of PV_RectComb (source none: zeroes) and PV_RectComb2
// (source B), inputs from `first` on: teeth, phase, width.
void Pv_RectComb(const PvFrame& f, const float* source, uint32_t first) {
  const float teeth = PvIn(f, first), phase = PvIn(f, first + 1), width = PvIn(f, first + 2);
  if (phase > width) Pv_Replace(f, source, 0);
  const float step = teeth / static_cast<float>(f.numBins + 1);
  float p = WrapOnce(step + phase);
  for (int32_t k = 0; k < f.numBins; ++k) {
    if (p > width) Pv_ReplacePair(f, source, k);
    p = WrapOnce(step + p);
  }
  if (p > width) Pv_Replace(f, source, 1);
}

void PV_RectComb(const PvFrame& f) { Pv_RectComb(f, nullptr, 1); }
void PV_RectComb2(const PvFrame& f) { Pv_RectComb(f, f.b, 2); }

// The wipe of PV_BrickWall (source none: zeroes) and PV_BinWipe (source B):
// a positive wipe from the bottom, a negative one from the top.
void Pv_Wipe(const PvFrame& f, const float* source, float x) {
  const int32_t nb = f.numBins;
  const int32_t n = truncToInt32(static_cast<float>(nb) * x);
  if (n >= 1) {
    Pv_Replace(f, source, 0);
    const int32_t end = n < nb ? n : nb;
    for (int32_t k = 0; k < end; ++k) Pv_ReplacePair(f, source, k);
    if (n >= nb) Pv_Replace(f, source, 1);
  } else if (n <= -1) {
    const int32_t s = (n > -nb ? n : -nb) + nb;
    if (s == 0) Pv_Replace(f, source, 0);
    for (int32_t k = s; k < nb; ++k) Pv_ReplacePair(f, source, k);
    Pv_Replace(f, source, 1);
  }
}

void PV_BrickWall(const PvFrame& f) { Pv_Wipe(f, nullptr, PvIn(f, 1)); }
void PV_BinWipe(const PvFrame& f) { Pv_Wipe(f, f.b, PvIn(f, 2)); }

// Keeps the magnitudes that stand above the threshold and both neighbours,
// walking upwards in place (the left neighbour as already processed). dc
// and nyquist are the outer neighbours of the first and last pair; with one
// pair, that pair is first and last at once.
void PV_LocalMax(const PvFrame& f) {
  const float t = PvIn(f, 1);
  const int32_t last = f.numBins - 1;
  auto mag = [&](int32_t k) -> float& { return Pv_Pair(f.a, k)[0]; };
  const float d = std::abs(f.a[0]);
  const float g = std::abs(f.a[1]);
  if (t > d || mag(0) > d) f.a[0] = 0.f;
  const float lastRead = mag(last);
  for (int32_t k = 0; k <= last; ++k) {
    const float m = mag(k);
    const float left = k == 0 ? d : mag(k - 1);
    const bool below = t > m || m < left || (k < last ? m < mag(k + 1) : g > m);
    if (below) mag(k) = 0.f;
  }
  if (t > g || lastRead > g) f.a[1] = 0.f;
}

constexpr PvRow Rule(const char* name, PvRule rule, PvForm form, uint8_t minInputs, bool twoBuffers = false,
                     bool outputsB = false) {
  return {name, nullptr, rule, form, minInputs, twoBuffers, outputsB, -1, false, 0, false, nullptr};
}

constexpr PvForm P = PvForm::Polar;
constexpr PvForm C = PvForm::Complex;
constexpr PvForm S = PvForm::Stored;

constexpr PvRow kPvRows[] = {
    Rule("PV_MagAbove", PV_MagAbove, P, 2),
    Rule("PV_MagBelow", PV_MagBelow, P, 2),
    Rule("PV_MagClip", PV_MagClip, P, 2),
    Rule("PV_MagMul", PV_MagMul, P, 2, true),
    Rule("PV_MagDiv", PV_MagDiv, P, 3, true),
    Rule("PV_MagSquared", PV_MagSquared, P, 1),
    Rule("PV_MagNoise", PV_MagNoise, S, 1),
    Rule("PV_Copy", PV_Copy, S, 2, true, true),
    Rule("PV_CopyPhase", PV_CopyPhase, P, 2, true),
    Rule("PV_PhaseShift", PV_PhaseShift, P, 3),
    Rule("PV_PhaseShift90", PV_PhaseShiftQuarter<1>, C, 1),
    Rule("PV_PhaseShift270", PV_PhaseShiftQuarter<-1>, C, 1),
    Rule("PV_Min", PV_MinMax<false>, P, 2, true),
    Rule("PV_Max", PV_MinMax<true>, P, 2, true),
    Rule("PV_Mul", PV_Mul, C, 2, true),
    Rule("PV_Div", PV_Div, C, 2, true),
    Rule("PV_Add", PV_Add, C, 2, true),
    Rule("PV_RectComb", PV_RectComb, S, 4),
    Rule("PV_RectComb2", PV_RectComb2, S, 5, true),
    Rule("PV_BrickWall", PV_BrickWall, S, 2),
    Rule("PV_BinWipe", PV_BinWipe, S, 3, true),
    Rule("PV_LocalMax", PV_LocalMax, P, 2),
    Rule("PV_Conj", PV_Conj, C, 1),
};
static_assert(std::size(kPvRows) == 23);

}  // namespace

void PvBinUnits_Load(PluginInterface* table) {
  Pv_RegisterAll<kPvRows>(table, std::make_index_sequence<std::size(kPvRows)>{});
}

}  // namespace orvane::fft
