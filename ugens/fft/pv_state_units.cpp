// The phase-vocoder units with state: arrays made on the first frame they
// see (ugens/fft/pv_driver.h), random orders and shifts chosen from the
// synth's generator then and after each trigger.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "platform/float_to_int.h"
#include "ugens/common/taus_random.h"
#include "ugens/fft/pv_driver.h"
#include "ugens/fft/pv_units.h"

namespace orvane::fft {

namespace {

int32_t* Words(PvUnit* unit) { return static_cast<int32_t*>(unit->mem); }

// The buffer's pairs replaced by the scratch buffer's (dc and nyquist stay).
void Pv_TakeTemp(const PvFrame& f, const float* temp) {
  std::memcpy(f.a + 2, temp + 2, 2 * static_cast<size_t>(f.numBins) * sizeof(float));
}

// numBins × x truncated, clamped to 0 .. numBins.
int32_t Pv_Count(int32_t numBins, float x) {
  return std::clamp(truncToInt32(static_cast<float>(numBins) * x), 0, numBins);
}

// order[i] = i, then each i swapped with an index drawn from the start of
// the array below numBins - i.
void Pv_Shuffle(int32_t* order, int32_t numBins, TausRandom* random) {
  for (int32_t i = 0; i < numBins; ++i) order[i] = i;
  for (int32_t i = 0; i < numBins; ++i) {
    const int32_t j = truncToInt32(static_cast<float>(numBins - i) * TausRandom_NextUnit(random));
    std::swap(order[i], order[j]);
  }
}

// ---------------------------------------------------------------------------
// PV_BinScramble: words toBins then fromBins, then the scratch frame.

void PV_BinScramble_choose(PvUnit* unit, TausRandom* random) {
  const int32_t nb = unit->numBins;
  int32_t* to = Words(unit);
  int32_t* from = to + nb;
  Pv_Shuffle(to, nb, random);
  const int64_t e = truncToInt32(static_cast<float>(nb) * In0(unit, 2));
  for (int32_t i = 0; i < nb; ++i) {
    const int64_t lo = std::max<int64_t>(to[i] - e, 0);
    const int64_t hi = std::min<int64_t>(to[i] + e, nb - 1);
    const int32_t j = truncToInt32(static_cast<float>(hi - lo) * TausRandom_NextUnit(random) + static_cast<float>(lo));
    // A negative width leaves lo above hi: the source stays a bin all the same.
    from[i] = std::clamp(j, 0, nb - 1);
  }
}

void PV_BinScramble(const PvFrame& f) {
  const int32_t nb = f.numBins;
  const int32_t* to = Words(f.unit);
  const int32_t* from = to + nb;
  float* temp = Pv_TempBuf(f, 2);
  const int32_t n = truncToInt32(static_cast<float>(nb) * std::clamp(PvIn(f, 1), 0.f, 1.f));
  for (int32_t j = 0; j < nb; ++j) {
    const float* src = Pv_Pair(f.a, j < n ? from[j] : to[j]);
    float* dst = Pv_Pair(temp, to[j]);
    dst[0] = src[0];
    dst[1] = src[1];
  }
  Pv_TakeTemp(f, temp);
}

// ---------------------------------------------------------------------------
// PV_MagSmear, PV_MagShift, PV_BinShift: the scratch frame only.

void PV_MagSmear(const PvFrame& f) {
  const int32_t nb = f.numBins;
  float* temp = Pv_TempBuf(f, 0);
  const int32_t w = std::clamp(truncToInt32(PvIn(f, 1)), 0, nb - 1);
  const float scale = 1.f / static_cast<float>(2 * w + 1);
  for (int32_t k = 0; k < nb; ++k) {
    float sum = 0.f;
    const int32_t lo = std::max(k - w, 0), hi = std::min(k + w, nb - 1);
    for (int32_t j = lo; j <= hi; ++j) sum += Pv_Pair(f.a, j)[0];
    Pv_Pair(temp, k)[0] = sum * scale;
    Pv_Pair(temp, k)[1] = Pv_Pair(f.a, k)[1];
  }
  Pv_TakeTemp(f, temp);
}

// Target bin of a position rounded to nearest (the sum in double); outside
// the int range gives INT32_MIN, which no bin is.
int32_t Pv_Nearest(float p) { return truncToInt32(static_cast<double>(p) + 0.5); }

void PV_MagShift(const PvFrame& f) {
  const int32_t nb = f.numBins;
  float* temp = Pv_TempBuf(f, 0);
  const float stretch = PvIn(f, 1);
  for (int32_t k = 0; k < nb; ++k) {
    Pv_Pair(temp, k)[0] = 0.f;
    Pv_Pair(temp, k)[1] = Pv_Pair(f.a, k)[1];
  }
  float p = PvIn(f, 2);
  for (int32_t k = 0; k < nb; ++k) {
    const int32_t j = Pv_Nearest(p);
    if (j >= 0 && j < nb) Pv_Pair(temp, j)[0] += Pv_Pair(f.a, k)[0];
    p += stretch;
  }
  Pv_TakeTemp(f, temp);
}

void PV_BinShift(const PvFrame& f) {
  const int32_t nb = f.numBins;
  float* temp = Pv_TempBuf(f, 0);
  std::memset(temp, 0, (2 * static_cast<size_t>(nb) + 2) * sizeof(float));
  const float stretch = PvIn(f, 1);
  const bool interpolate = PvIn(f, 3) > 0.f;
  auto add = [&](int64_t j, float weight, const float* src) {
    if (j < 0 || j >= nb) return;
    float* dst = Pv_Pair(temp, static_cast<int32_t>(j));
    dst[0] += weight * src[0];
    dst[1] += weight * src[1];
  };
  float p = PvIn(f, 2);
  for (int32_t k = 0; k < nb; ++k) {
    const float* src = Pv_Pair(f.a, k);
    if (interpolate) {
      const int32_t j = floorToInt32(p);
      if (j != INT32_MIN) {
        const float r = p - static_cast<float>(j);
        add(j, 1.f - r, src);
        add(int64_t{j} + 1, r, src);
      }
    } else {
      add(Pv_Nearest(p), 1.f, src);
    }
    p += stretch;
  }
  Pv_TakeTemp(f, temp);
}

// ---------------------------------------------------------------------------
// PV_RandWipe, PV_RandComb: one word per bin, the order.

void PV_RandComb_choose(PvUnit* unit, TausRandom* random) { Pv_Shuffle(Words(unit), unit->numBins, random); }

void PV_RandWipe(const PvFrame& f) {
  const int32_t* order = Words(f.unit);
  const int32_t n = Pv_Count(f.numBins, PvIn(f, 2));
  for (int32_t i = 0; i < n; ++i) {
    float* p = Pv_Pair(f.a, order[i]);
    const float* q = Pv_Pair(f.b, order[i]);
    p[0] = q[0];
    p[1] = q[1];
  }
}

void PV_RandComb(const PvFrame& f) {
  const int32_t* order = Words(f.unit);
  const int32_t n = Pv_Count(f.numBins, PvIn(f, 1));
  for (int32_t i = 0; i < n; ++i) {
    float* p = Pv_Pair(f.a, order[i]);
    p[0] = p[1] = 0.f;
  }
  if (n == f.numBins) f.a[0] = 0.f;
}

// ---------------------------------------------------------------------------
// PV_Diffuser: one float per bin, the phase shift.

void PV_Diffuser_choose(PvUnit* unit, TausRandom* random) {
  float* shift = static_cast<float*>(unit->mem);
  for (int32_t k = 0; k < unit->numBins; ++k)
    shift[k] = static_cast<float>(static_cast<double>(TausRandom_NextUnit(random)) * (2.0 * std::numbers::pi));
}

void PV_Diffuser(const PvFrame& f) {
  const float* shift = static_cast<const float*>(f.unit->mem);
  const int32_t n = Pv_Count(f.numBins, PvIn(f, 1));
  for (int32_t k = 0; k < n; ++k) Pv_Pair(f.a, k)[1] += shift[k];
}

// ---------------------------------------------------------------------------
// PV_MagFreeze: one float per bin, the held magnitude.

void PV_MagFreeze(const PvFrame& f) {
  PvUnit* unit = f.unit;
  float* mags = static_cast<float*>(unit->mem);
  const float freeze = f.firstFrame ? 0.f : PvIn(f, 1);
  if (freeze > 0.f) {
    for (int32_t k = 0; k < f.numBins; ++k) Pv_Pair(f.a, k)[0] = mags[k];
    f.a[0] = unit->dc;
    f.a[1] = unit->nyq;
  } else {
    for (int32_t k = 0; k < f.numBins; ++k) mags[k] = Pv_Pair(f.a, k)[0];
    unit->dc = f.a[0];
    unit->nyq = f.a[1];
  }
}

// name, calculation-function name, rule, form, inputs, two buffers, trigger
// input, words per bin, scratch frame, choosing routine.
constexpr PvRow State(const char* name, const char* nextName, PvRule rule, PvForm form, uint8_t minInputs,
                      bool twoBuffers, int8_t trigger, uint8_t words, bool temp, PvChoose choose) {
  return {name, nextName, rule, form, minInputs, twoBuffers, false, trigger, true, words, temp, choose};
}

constexpr PvForm kPolar = PvForm::Polar;
constexpr PvForm kComplex = PvForm::Complex;
constexpr PvForm kStored = PvForm::Stored;

constexpr PvRow kStateRows[] = {
    State("PV_BinScramble", "PV_BinScramble_next", PV_BinScramble, kStored, 4, false, 3, 2, true,
          PV_BinScramble_choose),
    State("PV_MagSmear", "PV_MagSmear_next", PV_MagSmear, kPolar, 2, false, -1, 0, true, nullptr),
    State("PV_MagShift", "PV_MagShift_next", PV_MagShift, kPolar, 3, false, -1, 0, true, nullptr),
    State("PV_BinShift", "PV_BinShift_next", PV_BinShift, kComplex, 4, false, -1, 0, true, nullptr),
    State("PV_RandWipe", "PV_RandWipe_next", PV_RandWipe, kStored, 4, true, 3, 1, false, PV_RandComb_choose),
    State("PV_Diffuser", "PV_Diffuser_next", PV_Diffuser, kPolar, 2, false, 1, 1, false, PV_Diffuser_choose),
    State("PV_RandComb", "PV_RandComb_next", PV_RandComb, kStored, 3, false, 2, 1, false, PV_RandComb_choose),
    State("PV_MagFreeze", "PV_MagFreeze_next", PV_MagFreeze, kPolar, 2, false, -1, 1, false, nullptr),
};

}  // namespace

void PvStateUnits_Load(PluginInterface* table) {
  Pv_RegisterAll<kStateRows>(table, std::make_index_sequence<std::size(kStateRows)>{});
}

}  // namespace orvane::fft
