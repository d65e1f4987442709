// Range and conversion units: "Clip", "Wrap", "Fold" (keep a signal inside a
// range), "ModDif" (distance on a circle), "Unwrap" (undo the jumps of a
// wrapped signal), "InRange", "InRect" (membership), "LinExp" (linear to
// exponential mapping), "AmpComp" and "AmpCompA" (amplitude compensation by
// frequency).
//
// The two-bound units read each bound by its kind (Bound): a block, the
// stored value, or a ramp across the call from the stored value to the
// input's new one. Their plain forms store the ramp's accumulated end; the
// vector forms of "Clip" store the new value itself, treat an unchanged
// control bound as held, and (through Vec_ClipLanes) output lo where the
// bounds cross, while the plain forms clamp into the range either way round.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::lf {

// "Clip", "Wrap", "Fold", "ModDif": the bounds (y and modulus for "ModDif")
// at the end of the last call.
struct BoundsState : Unit {
  float mLo;
  float mHi;
};

struct UnwrapState : Unit {
  float mRange;
  float mHalf;
  float mOffset;
  float mPrevious;
};

struct LinExpState : Unit {
  float mRatio;   // dsthi / dstlo
  float mScale;   // 1 / (srchi - srclo)
  float mOffset;  // -srclo * scale
  float mDstLo;
};

struct AmpCompState : Unit {
  float mRootFactor;  // pow(root, exponent)
  float mNegExponent;
};

struct AmpCompAState : Unit {
  double mScale;
  double mOffset;
};

enum class Bound : uint8_t { kAudio, kScalar, kRamp };
enum class RangeOp : uint8_t { kClip, kWrap, kFold, kModDif };

template <RangeOp Op, Bound Lo, Bound Hi>
void Range_Next(Unit* unit, int32_t n);
// "Clip" with every input read as its current sample (block length 1).
void Clip_next_1(Unit* unit, int32_t n);
// The vector forms of "Clip", lo and hi each a block, held, or (control)
// held while unchanged and ramped otherwise.
template <Bound Lo, Bound Hi>
void Clip_Vector(Unit* unit, int32_t n);

// The plain forms; with a control bound, the kk forms ramp both bounds.
inline constexpr auto& Clip_next_ii = Range_Next<RangeOp::kClip, Bound::kScalar, Bound::kScalar>;
inline constexpr auto& Clip_next_aa = Range_Next<RangeOp::kClip, Bound::kAudio, Bound::kAudio>;
inline constexpr auto& Clip_next_ak = Range_Next<RangeOp::kClip, Bound::kAudio, Bound::kRamp>;
inline constexpr auto& Clip_next_ka = Range_Next<RangeOp::kClip, Bound::kRamp, Bound::kAudio>;
inline constexpr auto& Clip_next_kk = Range_Next<RangeOp::kClip, Bound::kRamp, Bound::kRamp>;
inline constexpr auto& Wrap_next_aa = Range_Next<RangeOp::kWrap, Bound::kAudio, Bound::kAudio>;
inline constexpr auto& Wrap_next_ak = Range_Next<RangeOp::kWrap, Bound::kAudio, Bound::kRamp>;
inline constexpr auto& Wrap_next_ka = Range_Next<RangeOp::kWrap, Bound::kRamp, Bound::kAudio>;
inline constexpr auto& Wrap_next_kk = Range_Next<RangeOp::kWrap, Bound::kRamp, Bound::kRamp>;
inline constexpr auto& Fold_next_aa = Range_Next<RangeOp::kFold, Bound::kAudio, Bound::kAudio>;
inline constexpr auto& Fold_next_ak = Range_Next<RangeOp::kFold, Bound::kAudio, Bound::kRamp>;
inline constexpr auto& Fold_next_ka = Range_Next<RangeOp::kFold, Bound::kRamp, Bound::kAudio>;
inline constexpr auto& Fold_next_kk = Range_Next<RangeOp::kFold, Bound::kRamp, Bound::kRamp>;
inline constexpr auto& ModDif_next_aa = Range_Next<RangeOp::kModDif, Bound::kAudio, Bound::kAudio>;
inline constexpr auto& ModDif_next_ak = Range_Next<RangeOp::kModDif, Bound::kAudio, Bound::kRamp>;
inline constexpr auto& ModDif_next_ka = Range_Next<RangeOp::kModDif, Bound::kRamp, Bound::kAudio>;
inline constexpr auto& ModDif_next_kk = Range_Next<RangeOp::kModDif, Bound::kRamp, Bound::kRamp>;
// Vector forms: letters i scalar, k control, a audio (lo, then hi).
inline constexpr auto& Clip_next_ii_simd = Clip_Vector<Bound::kScalar, Bound::kScalar>;
inline constexpr auto& Clip_next_ik_simd = Clip_Vector<Bound::kScalar, Bound::kRamp>;
inline constexpr auto& Clip_next_ia_simd = Clip_Vector<Bound::kScalar, Bound::kAudio>;
inline constexpr auto& Clip_next_ki_simd = Clip_Vector<Bound::kRamp, Bound::kScalar>;
inline constexpr auto& Clip_next_kk_simd = Clip_Vector<Bound::kRamp, Bound::kRamp>;
inline constexpr auto& Clip_next_ka_simd = Clip_Vector<Bound::kRamp, Bound::kAudio>;
inline constexpr auto& Clip_next_ai_simd = Clip_Vector<Bound::kAudio, Bound::kScalar>;
inline constexpr auto& Clip_next_ak_simd = Clip_Vector<Bound::kAudio, Bound::kRamp>;
inline constexpr auto& Clip_next_aa_simd = Clip_Vector<Bound::kAudio, Bound::kAudio>;

void Unwrap_next(Unit* unit, int32_t n);
void InRange_next(Unit* unit, int32_t n);
void InRect_next(Unit* unit, int32_t n);
// "LinExp" with the bounds stored at construction.
void LinExp_next_ii(Unit* unit, int32_t n);
// "LinExp" with each bound read by its rate (a block or one value per call).
void LinExp_next_kk(Unit* unit, int32_t n);
inline constexpr auto& LinExp_next_ii_simd = LinExp_next_ii;
inline constexpr auto& LinExp_next_kk_simd = LinExp_next_kk;
inline constexpr auto& LinExp_next_aa = LinExp_next_kk;
inline constexpr auto& LinExp_next_ak = LinExp_next_kk;
inline constexpr auto& LinExp_next_ka = LinExp_next_kk;
void AmpComp_next_ii(Unit* unit, int32_t n);
void AmpComp_next(Unit* unit, int32_t n);
void AmpCompA_next(Unit* unit, int32_t n);

// 1 minus the A-weighting magnitude, normalised to 1 near 1 kHz; its lowest
// value, about -0.1575 near 2.5 kHz, is kAmpCompA_Floor's negation.
double AmpCompA_Curve(double frequency);

void Clip_Ctor(Unit* unit);
void Wrap_Ctor(Unit* unit);
void Fold_Ctor(Unit* unit);
void ModDif_Ctor(Unit* unit);
void Unwrap_Ctor(Unit* unit);
void InRange_Ctor(Unit* unit);
void InRect_Ctor(Unit* unit);
void LinExp_Ctor(Unit* unit);
void AmpComp_Ctor(Unit* unit);
void AmpCompA_Ctor(Unit* unit);

}  // namespace orvane::lf
