#include "ugens/osc/bank_units.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/common/unit_interface.h"
#include "ugens/osc/osc_shared.h"

namespace orvane::oscillators {

namespace {

// Samples per calculation: the rate's three-sample steps and their remainder.
inline int32_t BankSamples(const RateInfo* rate) { return rate->mFilterLoops * 3 + rate->mFilterRemain; }

// The angular frequency of a partial of frequency f: w = s f + o, with the
// scale s and offset o in radians per sample, in single precision.
struct PartialFrequency {
  float scale;
  float offset;
  float at(float freq) const { return scale * freq + offset; }
};

PartialFrequency Bank_Frequency(const Unit* unit, float scale, float offset) {
  const double radians = unit->mRate->mRadiansPerSample;
  return {static_cast<float>(scale * radians), static_cast<float>(offset * radians)};
}

// ---------------------------------------------------------------------------
// Klang: y0 = b1 y1 - y2 per partial, summed.

constexpr int32_t kKlangStride = 3;  // y1, y2, b1

// `Lanes` partials from c over `count` samples; Add mixes into out, else the
// group writes it.
template <int Lanes, bool Add>
void Klang_Group(float* c, float* out, int32_t count) {
  float y1[Lanes], y2[Lanes], b1[Lanes];
  for (int j = 0; j < Lanes; ++j) {
    y1[j] = c[kKlangStride * j];
    y2[j] = c[kKlangStride * j + 1];
    b1[j] = c[kKlangStride * j + 2];
  }
  for (int32_t k = 0; k < count; ++k) {
    float sum = 0.f;
    for (int j = 0; j < Lanes; ++j) {
      const float y0 = b1[j] * y1[j] - y2[j];
      y2[j] = y1[j];
      y1[j] = y0;
      sum = j == 0 ? y0 : sum + y0;
    }
    out[k] = Add ? out[k] + sum : sum;
  }
  for (int j = 0; j < Lanes; ++j) {
    c[kKlangStride * j] = y1[j];
    c[kKlangStride * j + 1] = y2[j];
  }
}

void Klang_next(Unit* u, int32_t /*n*/) {
  Klang* unit = static_cast<Klang*>(u);
  const int32_t count = BankSamples(unit->mRate);
  float* out = Out(unit);
  float* c = unit->mCoefs;
  const int32_t partials = unit->mNumPartials;
  // The partials left over by groups of four come first and write the output.
  switch (partials % 4) {
    case 1: Klang_Group<1, false>(c, out, count); break;
    case 2: Klang_Group<2, false>(c, out, count); break;
    case 3: Klang_Group<3, false>(c, out, count); break;
    default: std::memset(out, 0, sizeof(float) * static_cast<size_t>(count)); break;
  }
  c += kKlangStride * (partials % 4);
  for (int32_t g = 0; g < partials / 4; ++g, c += 4 * kKlangStride) Klang_Group<4, true>(c, out, count);
}

// ---------------------------------------------------------------------------
// Klank: y0 = x + b1 y1 + b2 y2 per resonator; the output is the sum of
// a0 y0 less its value two samples back.

constexpr int32_t kGroupFloats = 20;
enum GroupRow { kRowY1 = 0, kRowY2 = 4, kRowB1 = 8, kRowB2 = 12, kRowA0 = 16 };

// The last group's one to three partials over `count` samples: they write
// the work buffer.
template <int Lanes>
void Klank_Leftover(float* g, const float* in, uint32_t stride, float* buf, int32_t count) {
  float y1[Lanes], y2[Lanes], b1[Lanes], b2[Lanes], a0[Lanes];
  for (int j = 0; j < Lanes; ++j) {
    y1[j] = g[kRowY1 + j];
    y2[j] = g[kRowY2 + j];
    b1[j] = g[kRowB1 + j];
    b2[j] = g[kRowB2 + j];
    a0[j] = g[kRowA0 + j];
  }
  for (int32_t k = 0; k < count; ++k) {
    const float x = in[static_cast<uint32_t>(k) * stride];
    float sum = 0.f;
    for (int j = 0; j < Lanes; ++j) {
      const float y0 = x + b1[j] * y1[j] + b2[j] * y2[j];
      y2[j] = y1[j];
      y1[j] = y0;
      sum = j == 0 ? a0[j] * y0 : sum + a0[j] * y0;
    }
    buf[k] = sum;
  }
  // Denormals and runaway values (a negative ring time grows) die here.
  for (int j = 0; j < Lanes; ++j) {
    g[kRowY1 + j] = Math_Flush(y1[j]);
    g[kRowY2 + j] = Math_Flush(y2[j]);
  }
}

// The sum of the four lanes, (s0 + s2) + (s1 + s3).
inline float LaneSum(__m128 s) {
  const __m128 pairs = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 0x55)));
}

// `Groups` consecutive full groups, four partials a vector, mixed into buf:
// each sample adds the groups' sums in group order, as one pass per group
// would; several groups in one pass only give the processor independent
// recurrences to overlap.
template <int Groups>
void Klank_FullGroups(float* groups, const float* in, uint32_t stride, float* buf, int32_t count) {
  __m128 y1[Groups], y2[Groups], b1[Groups], b2[Groups], a0[Groups];
  for (int h = 0; h < Groups; ++h) {
    const float* g = groups + kGroupFloats * h;
    y1[h] = _mm_loadu_ps(g + kRowY1);
    y2[h] = _mm_loadu_ps(g + kRowY2);
    b1[h] = _mm_loadu_ps(g + kRowB1);
    b2[h] = _mm_loadu_ps(g + kRowB2);
    a0[h] = _mm_loadu_ps(g + kRowA0);
  }
  for (int32_t k = 0; k < count; ++k) {
    const __m128 x = _mm_set1_ps(in[static_cast<uint32_t>(k) * stride]);
    float acc = buf[k];
    for (int h = 0; h < Groups; ++h) {
      const __m128 y0 = _mm_add_ps(_mm_add_ps(x, _mm_mul_ps(b1[h], y1[h])), _mm_mul_ps(b2[h], y2[h]));
      y2[h] = y1[h];
      y1[h] = y0;
      acc += LaneSum(_mm_mul_ps(a0[h], y0));
    }
    buf[k] = acc;
  }
  for (int h = 0; h < Groups; ++h) {
    float* g = groups + kGroupFloats * h;
    _mm_storeu_ps(g + kRowY1, y1[h]);
    _mm_storeu_ps(g + kRowY2, y2[h]);
    for (int j = 0; j < 4; ++j) {
      g[kRowY1 + j] = Math_Flush(g[kRowY1 + j]);
      g[kRowY2 + j] = Math_Flush(g[kRowY2 + j]);
    }
  }
}

// `count` samples: the block's, or one for the constructor's first sample.
void Klank_Run(Klank* unit, int32_t count) {
  // A signal wire that is not audio rate holds one value: held over the block.
  const float* in = In(unit, 0);
  const uint32_t stride = InStride(unit, 0);
  float* buf = unit->mBuf;
  const int32_t partials = unit->mNumPartials;
  float* last = unit->mCoefs + kGroupFloats * (partials / 4);
  switch (partials % 4) {
    case 1: Klank_Leftover<1>(last, in, stride, buf, count); break;
    case 2: Klank_Leftover<2>(last, in, stride, buf, count); break;
    case 3: Klank_Leftover<3>(last, in, stride, buf, count); break;
    default: std::memset(buf, 0, sizeof(float) * static_cast<size_t>(count)); break;
  }
  const int32_t full = partials / 4;
  int32_t g = 0;
  for (; g + 4 <= full; g += 4) Klank_FullGroups<4>(unit->mCoefs + kGroupFloats * g, in, stride, buf, count);
  for (; g + 2 <= full; g += 2) Klank_FullGroups<2>(unit->mCoefs + kGroupFloats * g, in, stride, buf, count);
  if (g < full) Klank_FullGroups<1>(unit->mCoefs + kGroupFloats * g, in, stride, buf, count);

  float* out = Out(unit);
  float x1 = unit->mX1, x2 = unit->mX2;
  for (int32_t k = 0; k < count; ++k) {
    const float x0 = buf[k];
    out[k] = x0 - x2;
    x2 = x1;
    x1 = x0;
  }
  unit->mX1 = x1;
  unit->mX2 = x2;
}

void Klank_next(Unit* unit, int32_t /*n*/) { Klank_Run(static_cast<Klank*>(unit), BankSamples(unit->mRate)); }

// Coefficients of every partial, resonators at rest, from the inputs as the
// constructor found them (its first sample may have overwritten one).
void Klank_InitResonators(Klank* unit, const FirstSamples& in) {
  const PartialFrequency w = Bank_Frequency(unit, in(unit, 1), in(unit, 2));
  const float decayScale = in(unit, 3);
  const double sampleRate = static_cast<float>(unit->mRate->mSampleRate);
  const int32_t partials = unit->mNumPartials;
  std::memset(unit->mCoefs, 0, sizeof(float) * kGroupFloats * static_cast<size_t>((partials + 3) / 4));
  for (int32_t i = 0; i < partials; ++i) {
    const uint32_t base = 4 + 3 * static_cast<uint32_t>(i);
    const float angle = w.at(in(unit, base));
    const float amp = in(unit, base + 1);
    const float ringTime = decayScale * in(unit, base + 2);
    // R falls by 60 dB in the ring time; no ring time passes the input through.
    const double r = ringTime == 0.f ? 0.0 : std::exp(kLog001 / (ringTime * sampleRate));
    const double r2 = r * r;
    float* g = unit->mCoefs + kGroupFloats * (i / 4);
    const int32_t j = i % 4;
    g[kRowB1 + j] = static_cast<float>(2.0 * r * (2.0 * r * std::cos(static_cast<double>(angle)) / (1.0 + r2)));
    g[kRowB2 + j] = static_cast<float>(-r2);
    g[kRowA0 + j] = 0.25f * amp;
  }
}

}  // namespace

void Klang_Ctor(Unit* u) {
  Klang* unit = static_cast<Klang*>(u);
  unit->mCoefs = nullptr;
  const int32_t partials = static_cast<int32_t>((unit->mNumInputs - 2) / 3);
  unit->mNumPartials = partials;
  if (partials == 0) {
    Unit_Silence(unit);
    return;
  }
  auto* coefs = static_cast<float*>(
      UnitInterface_Get()->rtAlloc(unit->mWorld, sizeof(float) * kKlangStride * static_cast<size_t>(partials)));
  if (!coefs) {
    Unit_AllocFailed(unit, "Klang_Ctor");
    return;
  }
  unit->mCoefs = coefs;
  const PartialFrequency w = Bank_Frequency(unit, In0(unit, 0), In0(unit, 1));
  float first = 0.f;
  for (int32_t i = 0; i < partials; ++i) {
    const uint32_t base = 2 + 3 * static_cast<uint32_t>(i);
    const float angle = w.at(In0(unit, base));
    const float amp = In0(unit, base + 1);
    const float phase = In0(unit, base + 2);
    float* c = coefs + kKlangStride * i;
    // The two samples before the first, so that the recurrence starts at
    // amp sin(phase).
    if (phase != 0.f) {
      c[0] = amp * std::sin(phase - angle);
      c[1] = amp * std::sin(phase - 2.f * angle);
      first += amp * std::sin(phase);
    } else {
      c[0] = -amp * std::sin(angle);
      c[1] = -amp * std::sin(2.f * angle);
    }
    c[2] = 2.f * std::cos(angle);
  }
  unit->mCalcFunc = Klang_next;
  Out(unit)[0] = first;
}

void Klank_Ctor(Unit* u) {
  Klank* unit = static_cast<Klank*>(u);
  unit->mCoefs = nullptr;
  unit->mX1 = unit->mX2 = 0.f;
  const int32_t partials = static_cast<int32_t>((unit->mNumInputs - 4) / 3);
  unit->mNumPartials = partials;
  const size_t coefFloats = kGroupFloats * static_cast<size_t>((partials + 3) / 4);
  const size_t floats = coefFloats + static_cast<size_t>(unit->mRate->mBlockLength);
  auto* block = static_cast<float*>(UnitInterface_Get()->rtAlloc(unit->mWorld, sizeof(float) * floats));
  if (!block) {
    Unit_AllocFailed(unit, "Klank_Ctor");
    return;
  }
  unit->mCoefs = block;
  unit->mBuf = block + coefFloats;
  const FirstSamples in = FirstSamples::Take(unit);
  Klank_InitResonators(unit, in);
  // The first sample; then every resonator starts again at rest.
  Klank_Run(unit, 1);
  unit->mX1 = unit->mX2 = 0.f;
  Klank_InitResonators(unit, in);
  unit->mCalcFunc = Klank_next;
}

void Klang_Dtor(Unit* unit) {
  float* coefs = static_cast<Bank*>(unit)->mCoefs;
  if (coefs) UnitInterface_Get()->rtFree(unit->mWorld, coefs);
}

}  // namespace orvane::oscillators
