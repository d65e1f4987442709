// The named four-lane kernels: arithmetic, comparisons, minimum and maximum,
// bipolar clip, signed power and the composite products and squares, plus
// the copy, fill, multiply and mix kernels that every family shares.
//
// Every name is a kernel of the one driver (vec_driver.h), bound to a lane
// function; the names follow Vec_<Op><Operands><Size>:
//   <Operands>  nothing: vector with vector; Scalar after Op: vector with
//               scalar; Scalar before Op: scalar with vector; Ramp after Op:
//               vector with ramp; Ramp before Op: ramp with vector. The
//               operand named first is the operation's first operand.
//   <Size>      nothing: general form (out, A, B, n); Step: a 16-sample
//               stage (out, A, B); 64: a 64-sample block (out, A, B);
//               64Step: a stage that ends a 64-sample form.
// Operands are passed as vec_driver.h describes: a vector as its first
// sample, a scalar as a float, a ramp as a Ramp {start, slope} to a general
// form and as the caller's LaneRamp (carried from call to call) to a stage or
// 64-sample form. Example: Vec_MulStep(destination, a, b) multiplies 16
// samples; Vec_MulScalar64(output, input, gain) 64.
//
// Lane results are single-precision IEEE operations in the order the lane
// function shows, without fused multiply-adds or approximate reciprocals: a
// kernel gives the bits of the scalar formula lane by lane. Comparisons give
// exactly 1.0 or +0.0.
#pragma once

#include <cstdint>

#include "ugens/simd/vec_driver.h"

namespace orvane {

// ---------------------------------------------------------------------------
// Lane functions (one group of each operand in, four results out)

// Hidden, so that position-independent code may compile a lane function into
// its kernels instead of calling it.
#define ORVANE_LANES [[gnu::visibility("hidden")]]

// a + b, a - b, a * b, a / b (a true quotient in every lane).
ORVANE_LANES Vec4 Vec_AddLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_SubLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_MulLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_DivLanes(Vec4 a, Vec4 b);
// a: copies and fills.
ORVANE_LANES Vec4 Vec_CopyLanes(Vec4 a);
// a * ka + b * kb, each product rounded, then the sum.
ORVANE_LANES Vec4 Vec_MixLanes(Vec4 a, Vec4 ka, Vec4 b, Vec4 kb);

// 1.0 where the relation holds, else +0.0. equal and notEqual use the
// four-lane masks (notEqual holds for an unordered pair); the four orderings
// are ordered compares, so a NaN gives 0.0. less is "b > a", lessOrEqual
// "b >= a".
ORVANE_LANES Vec4 Vec_EqualLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_NotEqualLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_GreaterLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_GreaterOrEqualLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_LessLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_LessOrEqualLanes(Vec4 a, Vec4 b);
// b if a > b, else a; b if b > a, else a. An unordered pair or a tie (+0
// against -0 included) keeps a, bit for bit.
ORVANE_LANES Vec4 Vec_MinLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_MaxLanes(Vec4 a, Vec4 b);

// t = b if a > b, else a; m = 0 - b; t if t > m, else m. The lower bound wins
// where the bounds cross: b < 0 gives -b, a NaN a gives -b, a NaN b NaN.
ORVANE_LANES Vec4 Vec_BipolarClipLanes(Vec4 a, Vec4 b);
// powf(a, b) if a > 0, else -powf(-a, b) (sign bits flipped): a zero base
// takes the negative branch.
ORVANE_LANES Vec4 Vec_SignedPowerLanes(Vec4 a, Vec4 b);
// powf(a, b) without the sign rule.
ORVANE_LANES Vec4 Vec_PowerLanes(Vec4 a, Vec4 b);

// (a b) + a; ((a b) + a) + b; (a a) b; ((a a) b) - ((a b) b); (a a) - (b b);
// (a a) + (b b); (a + b)(a + b); (a - b)(a - b).
ORVANE_LANES Vec4 Vec_ProductPlusFirstLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_ProductPlusBothLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_SquareTimesSecondLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_SquareProductDifferenceLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_DifferenceOfSquaresLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_SumOfSquaresLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_SquareOfSumLanes(Vec4 a, Vec4 b);
ORVANE_LANES Vec4 Vec_SquareOfDifferenceLanes(Vec4 a, Vec4 b);

// in * m + a, the product rounded before the sum (multiply-add).
ORVANE_LANES Vec4 Vec_MulAddLanes(Vec4 in, Vec4 m, Vec4 a);
// (a + b) + c; (a + b) + (c + d) (the sums).
ORVANE_LANES Vec4 Vec_Sum3Lanes(Vec4 a, Vec4 b, Vec4 c);
ORVANE_LANES Vec4 Vec_Sum4Lanes(Vec4 a, Vec4 b, Vec4 c, Vec4 d);
// max(min(x, upper), lower): upper only where x > upper, then lower only
// where lower > that; a NaN signal passes, crossed bounds give lower.
ORVANE_LANES Vec4 Vec_ClipLanes(Vec4 x, Vec4 lower, Vec4 upper);

// ---------------------------------------------------------------------------
// Names

// Vector with vector, vector with scalar and scalar with vector, every form.
#define ORVANE_VEC_NAME_BLOCK_AND_SCALAR_FORMS(Op)                                                   \
  inline constexpr auto& Vec_##Op = Vec_Blocks<&Vec_##Op##Lanes, const float*, const float*>;        \
  inline constexpr auto& Vec_##Op##Step = Vec_Pass<&Vec_##Op##Lanes, 4, const float*, const float*>; \
  inline constexpr auto& Vec_##Op##64 = Vec_Pass<&Vec_##Op##Lanes, 16, const float*, const float*>;  \
  inline constexpr auto& Vec_##Op##Scalar = Vec_Blocks<&Vec_##Op##Lanes, const float*, float>;       \
  inline constexpr auto& Vec_##Op##ScalarStep = Vec_Pass<&Vec_##Op##Lanes, 4, const float*, float>;  \
  inline constexpr auto& Vec_##Op##Scalar64 = Vec_Pass<&Vec_##Op##Lanes, 16, const float*, float>;   \
  inline constexpr auto& Vec_Scalar##Op = Vec_Blocks<&Vec_##Op##Lanes, float, const float*>;         \
  inline constexpr auto& Vec_Scalar##Op##Step = Vec_Pass<&Vec_##Op##Lanes, 4, float, const float*>;  \
  inline constexpr auto& Vec_Scalar##Op##64 = Vec_Pass<&Vec_##Op##Lanes, 16, float, const float*>;

// Vector with ramp and ramp with vector: general forms and stages.
#define ORVANE_VEC_NAME_RAMP_FORMS(Op)                                                                \
  inline constexpr auto& Vec_##Op##Ramp = Vec_Blocks<&Vec_##Op##Lanes, const float*, Ramp>;           \
  inline constexpr auto& Vec_##Op##RampStep = Vec_Pass<&Vec_##Op##Lanes, 4, const float*, LaneRamp&>; \
  inline constexpr auto& Vec_Ramp##Op = Vec_Blocks<&Vec_##Op##Lanes, Ramp, const float*>;             \
  inline constexpr auto& Vec_Ramp##Op##Step = Vec_Pass<&Vec_##Op##Lanes, 4, LaneRamp&, const float*>;

#define ORVANE_VEC_NAME_ALL_FORMS(Op)        \
  ORVANE_VEC_NAME_BLOCK_AND_SCALAR_FORMS(Op) \
  ORVANE_VEC_NAME_RAMP_FORMS(Op)

ORVANE_VEC_NAME_ALL_FORMS(Add)
ORVANE_VEC_NAME_ALL_FORMS(Sub)
ORVANE_VEC_NAME_BLOCK_AND_SCALAR_FORMS(Mul)  // its general ramp form is Vec_MulRamp below
ORVANE_VEC_NAME_ALL_FORMS(Div)
ORVANE_VEC_NAME_ALL_FORMS(Equal)
ORVANE_VEC_NAME_ALL_FORMS(NotEqual)
ORVANE_VEC_NAME_ALL_FORMS(Greater)
ORVANE_VEC_NAME_ALL_FORMS(GreaterOrEqual)
ORVANE_VEC_NAME_ALL_FORMS(Less)
ORVANE_VEC_NAME_ALL_FORMS(LessOrEqual)
ORVANE_VEC_NAME_ALL_FORMS(Min)
ORVANE_VEC_NAME_ALL_FORMS(Max)
ORVANE_VEC_NAME_ALL_FORMS(BipolarClip)
ORVANE_VEC_NAME_ALL_FORMS(SignedPower)
ORVANE_VEC_NAME_ALL_FORMS(ProductPlusFirst)
ORVANE_VEC_NAME_ALL_FORMS(ProductPlusBoth)
ORVANE_VEC_NAME_ALL_FORMS(SquareTimesSecond)
ORVANE_VEC_NAME_ALL_FORMS(SquareProductDifference)
ORVANE_VEC_NAME_ALL_FORMS(DifferenceOfSquares)
ORVANE_VEC_NAME_ALL_FORMS(SumOfSquares)
ORVANE_VEC_NAME_ALL_FORMS(SquareOfSum)
ORVANE_VEC_NAME_ALL_FORMS(SquareOfDifference)

#undef ORVANE_VEC_NAME_ALL_FORMS
#undef ORVANE_VEC_NAME_RAMP_FORMS
#undef ORVANE_VEC_NAME_BLOCK_AND_SCALAR_FORMS

// The stages that end 64-sample forms (the same stages under the names the
// 64-sample forms' callers use).
inline constexpr auto& Vec_MulScalar64Step = Vec_MulScalarStep;
inline constexpr auto& Vec_MulRampStep = Vec_Pass<&Vec_MulLanes, 4, const float*, LaneRamp&>;
inline constexpr auto& Vec_MulRamp64Step = Vec_MulRampStep;
inline constexpr auto& Vec_AddRamp64 = Vec_Pass<&Vec_AddLanes, 16, const float*, LaneRamp&>;
inline constexpr auto& Vec_AddRamp64Step = Vec_AddRampStep;

// powf(s, y) for a scalar base, without the sign rule.
inline constexpr auto& Vec_ScalarPower = Vec_Blocks<&Vec_PowerLanes, float, const float*>;

// ---------------------------------------------------------------------------
// Multiply-add and sums
//
// Operand kinds by letter: V a vector, S a scalar, R a ramp. The multiply-add
// kernels Vec_Mul<M>Add<A> take (out, in, mul, add, n) in the general form
// and (out, in, mul, add) in the 64-sample form (with the caller's LaneRamp,
// built with LaneRamp_Accumulate); <M> and <A> are empty for a vector,
// Scalar or Ramp. The sum kernels exist in the general form only: Vec_Sum3
// and Vec_Sum4 for vectors, else one word per operand after input 0.

#define ORVANE_VEC_KIND_V_GENERAL const float*
#define ORVANE_VEC_KIND_S_GENERAL float
#define ORVANE_VEC_KIND_R_GENERAL Ramp
#define ORVANE_VEC_KIND_V_STAGE const float*
#define ORVANE_VEC_KIND_S_STAGE float
#define ORVANE_VEC_KIND_R_STAGE LaneRamp&
#define ORVANE_VEC_GENERAL(K) ORVANE_VEC_KIND_##K##_GENERAL
#define ORVANE_VEC_STAGE(K) ORVANE_VEC_KIND_##K##_STAGE

// X(name, mul kind, add kind) for the nine multiply-add kernels.
#define ORVANE_VEC_MUL_ADD_KERNELS(X) \
  X(MulAdd, V, V)                     \
  X(MulAddScalar, V, S)               \
  X(MulAddRamp, V, R)                 \
  X(MulScalarAdd, S, V)               \
  X(MulScalarAddScalar, S, S)         \
  X(MulScalarAddRamp, S, R)           \
  X(MulRampAdd, R, V)                 \
  X(MulRampAddScalar, R, S)           \
  X(MulRampAddRamp, R, R)

// X(name, kinds of the operands after input 0...) for the 22 sum kernels.
#define ORVANE_VEC_SUM3_KERNELS(X) \
  X(Sum3, V, V)                    \
  X(Sum3VectorScalar, V, S)        \
  X(Sum3VectorRamp, V, R)          \
  X(Sum3ScalarScalar, S, S)        \
  X(Sum3RampScalar, R, S)          \
  X(Sum3ScalarRamp, S, R)          \
  X(Sum3RampRamp, R, R)
#define ORVANE_VEC_SUM4_KERNELS(X)   \
  X(Sum4, V, V, V)                   \
  X(Sum4VectorVectorScalar, V, V, S) \
  X(Sum4VectorVectorRamp, V, V, R)   \
  X(Sum4VectorScalarScalar, V, S, S) \
  X(Sum4VectorRampScalar, V, R, S)   \
  X(Sum4VectorScalarRamp, V, S, R)   \
  X(Sum4VectorRampRamp, V, R, R)     \
  X(Sum4ScalarScalarScalar, S, S, S) \
  X(Sum4RampScalarScalar, R, S, S)   \
  X(Sum4ScalarRampScalar, S, R, S)   \
  X(Sum4RampRampScalar, R, R, S)     \
  X(Sum4ScalarScalarRamp, S, S, R)   \
  X(Sum4RampScalarRamp, R, S, R)     \
  X(Sum4ScalarRampRamp, S, R, R)     \
  X(Sum4RampRampRamp, R, R, R)

#define ORVANE_VEC_NAME_MUL_ADD(Name, M, A)                                                     \
  inline constexpr auto& Vec_##Name =                                                           \
      Vec_Blocks<&Vec_MulAddLanes, const float*, ORVANE_VEC_GENERAL(M), ORVANE_VEC_GENERAL(A)>; \
  inline constexpr auto& Vec_##Name##64 =                                                       \
      Vec_Pass<&Vec_MulAddLanes, 16, const float*, ORVANE_VEC_STAGE(M), ORVANE_VEC_STAGE(A)>;
#define ORVANE_VEC_NAME_SUM3(Name, B, C) \
  inline constexpr auto& Vec_##Name =    \
      Vec_Blocks<&Vec_Sum3Lanes, const float*, ORVANE_VEC_GENERAL(B), ORVANE_VEC_GENERAL(C)>;
#define ORVANE_VEC_NAME_SUM4(Name, B, C, D) \
  inline constexpr auto& Vec_##Name =       \
      Vec_Blocks<&Vec_Sum4Lanes, const float*, ORVANE_VEC_GENERAL(B), ORVANE_VEC_GENERAL(C), ORVANE_VEC_GENERAL(D)>;
ORVANE_VEC_MUL_ADD_KERNELS(ORVANE_VEC_NAME_MUL_ADD)
ORVANE_VEC_SUM3_KERNELS(ORVANE_VEC_NAME_SUM3)
ORVANE_VEC_SUM4_KERNELS(ORVANE_VEC_NAME_SUM4)
#undef ORVANE_VEC_NAME_MUL_ADD
#undef ORVANE_VEC_NAME_SUM3
#undef ORVANE_VEC_NAME_SUM4

// The 64-sample form of vector times ramp, with the kernels' lane ramp (the
// general form is Vec_MulRamp below, with the multiply lanes).
inline constexpr auto& Vec_MulRamp64 = Vec_Pass<&Vec_MulLanes, 16, const float*, LaneRamp&>;

// ---------------------------------------------------------------------------
// Copies, fills, sums and mixes shared by every family ("n" a positive
// multiple of 16)

// out[i] = in[i]. Callers skip a copy onto the same block.
inline constexpr auto& Vec_Copy = Vec_Blocks<&Vec_CopyLanes, const float*>;
inline constexpr auto& Vec_CopyStep = Vec_Pass<&Vec_CopyLanes, 4, const float*>;
inline constexpr auto& Vec_Copy64 = Vec_Pass<&Vec_CopyLanes, 16, const float*>;
// 48 samples: the part of a 64-sample copy after its first 16 samples
// (callers pass block + 16).
inline constexpr auto& Vec_Copy64Tail = Vec_Pass<&Vec_CopyLanes, 12, const float*>;

// out[4k + j] = pattern[j].
inline constexpr auto& Vec_Fill = Vec_Blocks<&Vec_CopyLanes, Vec4>;
// 60 samples of the pattern. Callers store it at samples 0..3 and pass
// block + 4.
inline constexpr auto& Vec_Fill64Tail = Vec_Pass<&Vec_CopyLanes, 15, Vec4>;

// out[i] += in[i].
inline void Vec_Accumulate(float* out, const float* in, uint32_t n) { Vec_Add(out, out, in, n); }
// 52 samples: out[i] += in[i]. Callers add samples 0..11 and pass block + 12.
inline void Vec_Accumulate64Tail(float* out, const float* in) {
  Vec_Pass<&Vec_AddLanes, 13, const float*, const float*>(out, out, in);
}

// out[i] = start + i slope in single precision, the lanes of LaneRamp_Fill
// (lines, envelopes, multiply-add).
void Vec_FillRamp(float* out, float start, float slope, uint32_t n);
// out[i] = start * ratio^i in single precision, the lanes of
// LaneGeometric_Make (exponential lines and envelopes).
void Vec_FillGeometric(float* out, float start, float ratio, uint32_t n);

// out[i] = in[i] * (start + i slope), the lanes of LaneRamp_Make.
void Vec_MulRamp(float* out, const float* in, Ramp ramp, uint32_t n);

// out[i] = in0[i] * k0 + in1[i] * k1.
inline constexpr auto& Vec_MixScaled = Vec_Blocks<&Vec_MixLanes, const float*, float, const float*, float>;
inline constexpr auto& Vec_MixScaled64Step = Vec_Pass<&Vec_MixLanes, 4, const float*, float, const float*, float>;
// out[i] = in0[i] * (s0 + i d0) + in1[i] * (s1 + i d1), the lanes of
// LaneRamp_Make.
void Vec_MixRamped(float* out, const float* in0, Ramp ramp0, const float* in1, Ramp ramp1, uint32_t n);
inline constexpr auto& Vec_MixRamped64Step =
    Vec_Pass<&Vec_MixLanes, 4, const float*, LaneRamp&, const float*, LaneRamp&>;

// x clamped per lane between a lower and an upper bound, each a block, a
// held value or a Ramp (every pairing, general form); the 16-sample stage
// with held bounds.
template <class Lo, class Hi>
inline void Vec_Clip(float* out, const float* x, Lo lower, Hi upper, uint32_t n) {
  Vec_Blocks<&Vec_ClipLanes, const float*, Lo, Hi>(out, x, lower, upper, n);
}
inline constexpr auto& Vec_ClipScalarStep = Vec_Pass<&Vec_ClipLanes, 4, const float*, float, float>;

}  // namespace orvane
