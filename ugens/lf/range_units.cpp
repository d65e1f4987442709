/*
 * Maps an input signal against bounds, sample by sample: clipping, wrapping, folding, modular
 * distance, range tests, unwrapping, a linear-to-exponential mapping and frequency-dependent gain
 * curves. Each constructor first has its inputs admitted, then fills what state the unit has from
 * the first input values, picks the calculation function from the input rates, and computes one
 * sample so the output holds a value before the first block. The four units with a low and a high
 * bound share one template body, where a bound is read per sample, held, or ramped across the
 * block. Only ramped bounds, and the running offset of the unwrapper, change state from block to
 * block.
 */
#include "ugens/lf/range_units.h"

#include <cmath>

#include "ugens/binary_op/binary_op_math.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/wrap_clip.h"

namespace orvane::lf {

namespace {

// The signal (and "InRect"'s y) is read sample by sample.
bool AdmitRange(Unit* unit, const char* ctorName, uint32_t minInputs, uint32_t blockInputs = Unit_BlockIn(0)) {
  // The mask marks inputs that must supply a whole block; by default that is input 0 alone, and
  // masks combine with |.
  return Unit_Admit(unit, ctorName, UnitNeeds{minInputs, 1, blockInputs, false});
}

// Decides how a bound is read from its input's rate. Demand-rate bounds share the ramp treatment
// with control-rate ones, so callers that must tell them apart have to look at the rate itself.
Bound BoundOf(const Unit* unit, uint32_t i) {
  switch (unit->mInput[i]->mCalcRate) {
    case kCalcRate_Audio: return Bound::kAudio;
    case kCalcRate_Scalar: return Bound::kScalar;
    default: return Bound::kRamp;  // control, demand
  }
}

// One bound of a plain form: a block, the stored value, or the stored value
// moving toward the input's new one by (new - stored) k per sample.
template <Bound B>
struct BoundSource {
  const float* block;
  float value;
  float step;

  // The input's new value is read here, before the caller's loop writes any output. Member order
  // matters: step is computed from block, which has to be initialised first.
  BoundSource(const Unit* unit, uint32_t i, float stored)
      : block(unit->mInBuf[i]),
        value(stored),
        step(B == Bound::kRamp ? (block[0] - stored) * static_cast<float>(unit->mRate->mSlopeFactor) : 0.f) {}
  float at(int32_t i) const {
    if constexpr (B == Bound::kAudio)
      return block[i];
    else
      return value;
  }
  void advance() {
    if constexpr (B == Bound::kRamp) value += step;
  }
  // Stores the value the ramp actually reached, not the target. The next block takes its slope
  // from that value, so rounding error is corrected instead of adding up.
  void store(float* stored) const {
    if constexpr (B == Bound::kRamp) *stored = value;
  }
};

template <RangeOp Op>
inline float Range_Apply(float x, float lo, float hi) {
  if constexpr (Op == RangeOp::kClip) {
    return Math_ClipBetween(x, lo, hi);
  } else if constexpr (Op == RangeOp::kWrap) {
    return Math_Wrap(x, lo, hi);
  } else if constexpr (Op == RangeOp::kFold) {
    return Math_Fold(x, lo, hi);
  } else {
    // Distance from |x - lo| to the nearest multiple of hi, for a positive hi: a triangle that
    // peaks at hi / 2. With x = 6, lo = 1, hi = 3, the remainder of 5 is 2, and 1.5 - |2 - 1.5|
    // gives 1, the distance from 5 to 6. A hi of 0 gives NaN, from fmod.
    const float half = hi * 0.5f;
    const float d = std::fmod(std::fabs(x - lo), hi);
    return half - std::fabs(d - half);
  }
}

// A vector-form bound handed to `use` as what the clip kernel takes: the
// block, the held value, or a ramp when a control bound changed (whose new
// value is then stored).
template <Bound B, class Use>
inline void Clip_WithBound(Unit* unit, uint32_t i, float* stored, Use&& use) {
  if constexpr (B == Bound::kAudio) {
    use(static_cast<const float*>(unit->mInBuf[i]));
  } else if constexpr (B == Bound::kScalar) {
    use(*stored);
  } else {
    // The ramp starts at the previous value and stops one step short of the new one: going from 0
    // to 1 with a slope factor of 1/64, sample 63 is at 63/64, and the next block starts at 1.
    // Unlike the plain form, this stores the exact new value.
    const float next = unit->mInBuf[i][0];
    const float previous = *stored;
    if (next == previous) {
      use(previous);
    } else {
      *stored = next;
      use(Ramp{previous, (next - previous) * static_cast<float>(unit->mRate->mSlopeFactor)});
    }
  }
}

// Chooses the plain form. A scalar bound beside a non-scalar one can use the ramp form, since its
// input equals the stored value and the step is 0; only clipping picks a separate form for two
// scalar bounds.
template <RangeOp Op>
UnitCalcFunc Range_Plain(Bound lo, Bound hi) {
  if (lo == Bound::kAudio)
    return hi == Bound::kAudio ? &Range_Next<Op, Bound::kAudio, Bound::kAudio>
                               : &Range_Next<Op, Bound::kAudio, Bound::kRamp>;
  if (hi == Bound::kAudio) return &Range_Next<Op, Bound::kRamp, Bound::kAudio>;
  if (Op == RangeOp::kClip && lo == Bound::kScalar && hi == Bound::kScalar)
    return &Range_Next<Op, Bound::kScalar, Bound::kScalar>;
  return &Range_Next<Op, Bound::kRamp, Bound::kRamp>;
}

// Shared constructor of the four two-bound units. If admission fails it returns before touching
// the state or choosing a calculation function.
template <RangeOp Op>
void Range_Start(Unit* unit, const char* ctorName) {
  if (!AdmitRange(unit, ctorName, 3)) return;
  auto* s = static_cast<BoundsState*>(unit);
  s->mLo = unit->mInBuf[1][0];
  s->mHi = unit->mInBuf[2][0];
  const Bound lo = BoundOf(unit, 1), hi = BoundOf(unit, 2);
  if (unit->mBlockLength == 1) {
    // A ramp outputs its stored value first, so with one sample per block the bounds would lag by
    // a call. These forms read the current bounds directly.
    unit->mCalcFunc = Op == RangeOp::kClip ? &Clip_next_1 : &Range_Next<Op, Bound::kAudio, Bound::kAudio>;
  } else {
    unit->mCalcFunc = Range_Plain<Op>(lo, hi);
  }
  if constexpr (Op == RangeOp::kClip) {
    const bool demand =
        unit->mInput[1]->mCalcRate == kCalcRate_Demand || unit->mInput[2]->mCalcRate == kCalcRate_Demand;
    // Replaces the plain choice when the block is a multiple of 16: 48 & 15 is 0, but 40 & 15 is 8
    // and stays plain. A demand bound also stays plain, although BoundOf reports it as a ramp.
    if (unit->mBlockLength != 1 && (unit->mBlockLength & 15) == 0 && !demand) {
      // Indexed by the numeric values of Bound, low bound first, so the order of rows and columns
      // must follow the enumerators.
      static constexpr UnitCalcFunc kVector[3][3] = {
          {&Clip_next_aa_simd, &Clip_next_ai_simd, &Clip_next_ak_simd},
          {&Clip_next_ia_simd, &Clip_next_ii_simd, &Clip_next_ik_simd},
          {&Clip_next_ka_simd, &Clip_next_ki_simd, &Clip_next_kk_simd},
      };
      unit->mCalcFunc = kVector[static_cast<int>(lo)][static_cast<int>(hi)];
    }
    Clip_next_ii(unit, 1);
  } else {
    // The stored bounds were just read from the inputs, so both steps are 0 and this first sample
    // leaves the bounds where they are.
    Range_Next<Op, Bound::kRamp, Bound::kRamp>(unit, 1);
  }
}

float Unwrap_Floor(float bottom, float x, float range) { return std::floor((bottom - x) / range) * range; }

// Where the A-weighting curve is lowest: 1 - its peak magnitude.
constexpr double kAmpCompA_Floor = 0.1575371167435;

}  // namespace

// Both bound sources are built before the loop and written back after it; with audio or scalar
// bounds the write-back does nothing.
template <RangeOp Op, Bound Lo, Bound Hi>
void Range_Next(Unit* unit, int32_t n) {
  auto* s = static_cast<BoundsState*>(unit);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  BoundSource<Lo> lo(unit, 1, s->mLo);
  BoundSource<Hi> hi(unit, 2, s->mHi);
  for (int32_t i = 0; i < n; ++i) {
    out[i] = Range_Apply<Op>(in[i], lo.at(i), hi.at(i));
    lo.advance();
    hi.advance();
  }
  lo.store(&s->mLo);
  hi.store(&s->mHi);
}

void Clip_next_1(Unit* unit, int32_t) {
  unit->mOutBuf[0][0] = Math_ClipBetween(unit->mInBuf[0][0], unit->mInBuf[1][0], unit->mInBuf[2][0]);
}

// The nested callbacks settle the low bound's type, then the high one's, so each pairing of block,
// held value and ramp resolves to its own Vec_Clip call at compile time.
template <Bound Lo, Bound Hi>
void Clip_Vector(Unit* unit, int32_t n) {
  auto* s = static_cast<BoundsState*>(unit);
  float* out = unit->mOutBuf[0];
  const float* x = unit->mInBuf[0];
  Clip_WithBound<Lo>(unit, 1, &s->mLo, [&](auto lo) {
    Clip_WithBound<Hi>(unit, 2, &s->mHi, [&](auto hi) { Vec_Clip(out, x, lo, hi, static_cast<uint32_t>(n)); });
  });
}

// A step of more than half the range counts as a wrap and moves the offset by one range the other
// way. With a range of 2, going from 0.9 to -0.9 is a step of 1.8, so the offset grows by 2 and
// the output is 1.1. Comparison uses the raw input, not the unwrapped output, and a step of
// exactly half is left alone.
void Unwrap_next(Unit* unit, int32_t n) {
  auto* s = static_cast<UnwrapState*>(unit);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  float previous = s->mPrevious, offset = s->mOffset;
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    if (std::fabs(x - previous) > s->mHalf) offset += previous > x ? s->mRange : -s->mRange;
    out[i] = x + offset;
    previous = x;
  }
  s->mPrevious = previous;
  s->mOffset = offset;
}

// Both ends are inclusive, and the bounds are read once per call. A NaN input, or a low bound
// above the high one, gives 0.
void InRange_next(Unit* unit, int32_t n) {
  const float* in = unit->mInBuf[0];
  const float lo = unit->mInBuf[1][0], hi = unit->mInBuf[2][0];
  float* out = unit->mOutBuf[0];
  for (int32_t i = 0; i < n; ++i) out[i] = (lo <= in[i] && in[i] <= hi) ? 1.f : 0.f;
}

// All four edges are inclusive and are read once per call; only x and y advance with the signal.
void InRect_next(Unit* unit, int32_t n) {
  const float* x = unit->mInBuf[0];
  const float* y = unit->mInBuf[1];
  const float left = unit->mInBuf[2][0], top = unit->mInBuf[3][0];
  const float right = unit->mInBuf[4][0], bottom = unit->mInBuf[5][0];
  float* out = unit->mOutBuf[0];
  for (int32_t i = 0; i < n; ++i) out[i] = (left <= x[i] && x[i] <= right && top <= y[i] && y[i] <= bottom) ? 1.f : 0.f;
}

// The exponent is the input's position in the source range, 0 at its low end and 1 at its high
// end. From 0..1 to 1..100, an input of 0.5 gives 1 * 100^0.5 = 10. Inputs outside the source
// range are not clamped and continue the curve.
void LinExp_next_ii(Unit* unit, int32_t n) {
  auto* s = static_cast<LinExpState*>(unit);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  for (int32_t i = 0; i < n; ++i) out[i] = s->mDstLo * ::powf(s->mRatio, s->mScale * in[i] + s->mOffset);
}

// Recomputes the whole mapping for each sample, as any bound may move. The destination bounds need
// the same sign and must not be 0: powf of a negative ratio is NaN for a fractional exponent.
void LinExp_next_kk(Unit* unit, int32_t n) {
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  // Audio-rate bounds advance with the signal; the others hold their value.
  const float* b[4];
  int32_t stride[4];
  for (uint32_t k = 0; k < 4; ++k) {
    b[k] = unit->mInBuf[k + 1];
    // A stride of 0 keeps reading element 0, so a bound that is not at audio rate steps at block
    // boundaries instead of ramping.
    stride[k] = unit->mInput[k + 1]->mCalcRate == kCalcRate_Audio ? 1 : 0;
  }
  for (int32_t i = 0; i < n; ++i) {
    const float srcLo = b[0][i * stride[0]], srcHi = b[1][i * stride[1]];
    const float dstLo = b[2][i * stride[2]], dstHi = b[3][i * stride[3]];
    out[i] = dstLo * ::powf(dstHi / dstLo, (in[i] - srcLo) / (srcHi - srcLo));
  }
}

// Computes (root / x)^e as root^e * x^-e, which saves a division per sample. With root 100 and e
// 0.5 the stored factor is 10, and x = 400 gives 10 * 0.05 = 0.5. Negative inputs are raised by
// magnitude and the sign is put back, since powf would return NaN for a fractional exponent.
void AmpComp_next_ii(Unit* unit, int32_t n) {
  auto* s = static_cast<AmpCompState*>(unit);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  const float e = s->mNegExponent;
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    out[i] = s->mRootFactor * (x >= 0.f ? ::powf(x, e) : -::powf(-x, e));
  }
}

void AmpComp_next(Unit* unit, int32_t n) {
  const float* in = unit->mInBuf[0];
  const float root = unit->mInBuf[1][0], e = unit->mInBuf[2][0];
  float* out = unit->mOutBuf[0];
  for (int32_t i = 0; i < n; ++i) {
    const float b = root / in[i];
    out[i] = b >= 0.f ? ::powf(b, e) : -::powf(-b, e);
  }
}

// One minus the A-weighting magnitude, r being its square. The result is 1 at frequency 0, dips
// below 0 around the peak and rises towards 1 again at high frequencies. Only the square of the
// frequency enters, so its sign has no effect.
double AmpCompA_Curve(double frequency) {
  const double s = frequency * frequency;
  const double a = s + 424.31867740600904;
  const double d = s + 148698928.24308902;
  const double r =
      3.5041384e16 * (s * s * s * s) / (a * a * (s + 11589.0930520225) * (s + 544440.6704605728) * (d * d));
  return 1.0 - std::sqrt(r);
}

void AmpCompA_next(Unit* unit, int32_t n) {
  auto* s = static_cast<AmpCompAState*>(unit);
  const float* in = unit->mInBuf[0];
  float* out = unit->mOutBuf[0];
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<float>(AmpCompA_Curve(in[i]) * s->mScale + s->mOffset);
}

void Clip_Ctor(Unit* unit) { Range_Start<RangeOp::kClip>(unit, "Clip_Ctor"); }
void Wrap_Ctor(Unit* unit) { Range_Start<RangeOp::kWrap>(unit, "Wrap_Ctor"); }
void Fold_Ctor(Unit* unit) { Range_Start<RangeOp::kFold>(unit, "Fold_Ctor"); }
void ModDif_Ctor(Unit* unit) { Range_Start<RangeOp::kModDif>(unit, "ModDif_Ctor"); }

void Unwrap_Ctor(Unit* unit) {
  if (!AdmitRange(unit, "Unwrap_Ctor", 3)) return;
  auto* s = static_cast<UnwrapState*>(unit);
  const float a = unit->mInBuf[1][0], b = unit->mInBuf[2][0];
  // The two bounds may come in either order.
  const float top = a > b ? a : b, bottom = a > b ? b : a;
  const float x = unit->mInBuf[0][0];
  s->mRange = std::fabs(top - bottom);
  s->mHalf = s->mRange * 0.5f;
  s->mOffset = (bottom <= x && x < top) ? 0.f : Unwrap_Floor(bottom, x, s->mRange);
  // The first sample is its own predecessor: no jump at the start.
  s->mPrevious = x;
  unit->mCalcFunc = &Unwrap_next;
  Unwrap_next(unit, 1);
}

void InRange_Ctor(Unit* unit) {
  if (!AdmitRange(unit, "InRange_Ctor", 3)) return;
  unit->mCalcFunc = &InRange_next;
  InRange_next(unit, 1);
}

void InRect_Ctor(Unit* unit) {
  if (!AdmitRange(unit, "InRect_Ctor", 6, Unit_BlockIn(0) | Unit_BlockIn(1))) return;
  unit->mCalcFunc = &InRect_next;
  InRect_next(unit, 1);
}

void LinExp_Ctor(Unit* unit) {
  if (!AdmitRange(unit, "LinExp_Ctor", 5)) return;
  auto* s = static_cast<LinExpState*>(unit);
  float* const* in = unit->mInBuf;
  s->mDstLo = in[3][0];
  s->mRatio = in[4][0] / in[3][0];
  s->mScale = 1.f / (in[2][0] - in[1][0]);
  // Folds the subtraction of the source's low end into a constant. For a source of 2..6 the scale
  // is 0.25 and the offset -0.5, so an input of 4 gives the exponent 0.5.
  s->mOffset = -in[1][0] * s->mScale;
  bool allScalar = true;
  for (uint32_t k = 1; k <= 4; ++k) allScalar = allScalar && unit->mInput[k]->mCalcRate == kCalcRate_Scalar;
  unit->mCalcFunc = allScalar ? &LinExp_next_ii : &LinExp_next_kk;
  // The scalar form serves for the first sample in either case, because its state was just derived
  // from the current bounds. The per-sample form never reads that state.
  LinExp_next_ii(unit, 1);
}

void AmpComp_Ctor(Unit* unit) {
  if (!AdmitRange(unit, "AmpComp_Ctor", 3)) return;
  auto* s = static_cast<AmpCompState*>(unit);
  const float root = unit->mInBuf[1][0], e = unit->mInBuf[2][0];
  s->mRootFactor = ::powf(root, e);
  s->mNegExponent = -e;
  // Both root and exponent must be fixed for the precomputed factor to stay valid; otherwise they
  // are read again on each call.
  const bool scalar = unit->mInput[1]->mCalcRate == kCalcRate_Scalar && unit->mInput[2]->mCalcRate == kCalcRate_Scalar;
  unit->mCalcFunc = scalar ? &AmpComp_next_ii : &AmpComp_next;
  AmpComp_next(unit, 1);
}

void AmpCompA_Ctor(Unit* unit) {
  if (!AdmitRange(unit, "AmpCompA_Ctor", 4)) return;
  auto* s = static_cast<AmpCompAState*>(unit);
  const double root = unit->mInBuf[1][0];
  const double minimum = unit->mInBuf[2][0], rootAmp = unit->mInBuf[3][0];
  // Solves for a line through two points: the curve's lowest value, -kAmpCompA_Floor, maps to
  // minimum, and its value at root maps to rootAmp. With minimum 0.32 and rootAmp 1, the output at
  // root is 0.32 + 0.68 = 1. All three settings are read only here, so later changes to them have
  // no effect.
  s->mScale = (rootAmp - minimum) / (AmpCompA_Curve(root) + kAmpCompA_Floor);
  s->mOffset = minimum + kAmpCompA_Floor * s->mScale;
  unit->mCalcFunc = &AmpCompA_next;
  AmpCompA_next(unit, 1);
}

// The template bodies live in this source file, so code elsewhere should rely only on the pairings
// instantiated here. Scalar beside audio or ramp is absent because Range_Plain turns that scalar
// into a ramp.
#define ORVANE_RANGE_FORMS(Op)                                                \
  template void Range_Next<Op, Bound::kAudio, Bound::kAudio>(Unit*, int32_t); \
  template void Range_Next<Op, Bound::kAudio, Bound::kRamp>(Unit*, int32_t);  \
  template void Range_Next<Op, Bound::kRamp, Bound::kAudio>(Unit*, int32_t);  \
  template void Range_Next<Op, Bound::kRamp, Bound::kRamp>(Unit*, int32_t);   \
  template void Range_Next<Op, Bound::kScalar, Bound::kScalar>(Unit*, int32_t);
ORVANE_RANGE_FORMS(RangeOp::kClip)
ORVANE_RANGE_FORMS(RangeOp::kWrap)
ORVANE_RANGE_FORMS(RangeOp::kFold)
ORVANE_RANGE_FORMS(RangeOp::kModDif)
#undef ORVANE_RANGE_FORMS

#define ORVANE_CLIP_VECTOR_ROW(Lo)                               \
  template void Clip_Vector<Lo, Bound::kAudio>(Unit*, int32_t);  \
  template void Clip_Vector<Lo, Bound::kScalar>(Unit*, int32_t); \
  template void Clip_Vector<Lo, Bound::kRamp>(Unit*, int32_t);
ORVANE_CLIP_VECTOR_ROW(Bound::kAudio)
ORVANE_CLIP_VECTOR_ROW(Bound::kScalar)
ORVANE_CLIP_VECTOR_ROW(Bound::kRamp)
#undef ORVANE_CLIP_VECTOR_ROW

}  // namespace orvane::lf
