// The calculation functions of "BinaryOpUGen": the unit's state, the shapes,
// and a name for every function.
//
// Plain functions, one per operator and shape, BinaryOpUGen_<op>_<shape>:
//   1    out[0] = op(a[0], b[0])
//   aa   both inputs audio blocks
//   ai   input 1 a scalar read once per block (ia: input 0)
//   ak   input 1 at control rate: held while it equals mPrevB (with the
//        operator's shortcuts), else a serial ramp from mPrevB by
//        (c - mPrevB) / block length per sample; mPrevB then keeps the
//        value the ramp reached (ka: input 0 and mPrevA)
//   d    demand: both inputs pulled, NaN from either gives NaN; a count of 0
//        resets the demand-rate sources
// firstOperand has 1, aa and d, and BinaryOpUGen_firstOperand_fill, which
// writes input 0's first sample to the block (pairs ka and ia).
//
// Vectorised functions, for audio-rate units whose block length is a
// multiple of 16: BinaryOpUGen_<op>_<shape>_simd (any multiple of 16) and
// _simd64 (exactly 64), through the four-lane kernels. Their ramps are the
// kernels' lane ramps and they store the new control value c itself; their
// lanes follow the kernels (minimum, maximum, bipolarClip, a zero base of
// signedPower differ from the plain functions).
//
// Every function is an instantiation of BinaryOp_Plain or BinaryOp_Vector,
// compiled in the folder's source files; the names below refer to them.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "ugens/binary_op/binary_operators.h"

namespace orvane {

// The unit's state: the operands' values at the end of the last block (at
// first, their values at construction), where the ramps of shapes ak and ka
// start.
struct BinaryOpUGen : Unit {
  float mPrevA;
  float mPrevB;
};

enum class BinaryShape : uint8_t { kOne, kAA, kAI, kAK, kIA, kKA, kDemand, kFill };

template <int Code, BinaryShape Shape>
void BinaryOp_Plain(Unit* unit, int32_t n);

template <int Code, BinaryShape Shape, bool Is64>
void BinaryOp_Vector(Unit* unit, int32_t n);

// ---------------------------------------------------------------------------
// Names

#define ORVANE_BINARY_PLAIN_NAMES_SEVEN(code, name)                                         \
  inline constexpr auto& BinaryOpUGen_##name##_1 = BinaryOp_Plain<code, BinaryShape::kOne>; \
  inline constexpr auto& BinaryOpUGen_##name##_aa = BinaryOp_Plain<code, BinaryShape::kAA>; \
  inline constexpr auto& BinaryOpUGen_##name##_ai = BinaryOp_Plain<code, BinaryShape::kAI>; \
  inline constexpr auto& BinaryOpUGen_##name##_ak = BinaryOp_Plain<code, BinaryShape::kAK>; \
  inline constexpr auto& BinaryOpUGen_##name##_ia = BinaryOp_Plain<code, BinaryShape::kIA>; \
  inline constexpr auto& BinaryOpUGen_##name##_ka = BinaryOp_Plain<code, BinaryShape::kKA>; \
  inline constexpr auto& BinaryOpUGen_##name##_d = BinaryOp_Plain<code, BinaryShape::kDemand>;

#define ORVANE_BINARY_VECTOR_NAMES_FOR(code, name, shape, Shape)                                     \
  inline constexpr auto& BinaryOpUGen_##name##_##shape##_simd = BinaryOp_Vector<code, Shape, false>; \
  inline constexpr auto& BinaryOpUGen_##name##_##shape##_simd64 = BinaryOp_Vector<code, Shape, true>;
#define ORVANE_BINARY_VECTOR_NAME_ONE(code, name, shape, Shape) \
  inline constexpr auto& BinaryOpUGen_##name##_##shape##_simd = BinaryOp_Vector<code, Shape, false>;

#define ORVANE_BINARY_NAMES_None(code, name) ORVANE_BINARY_PLAIN_NAMES_SEVEN(code, name)
#define ORVANE_BINARY_NAMES_Both(code, name)                       \
  ORVANE_BINARY_PLAIN_NAMES_SEVEN(code, name)                      \
  ORVANE_BINARY_VECTOR_NAMES_FOR(code, name, aa, BinaryShape::kAA) \
  ORVANE_BINARY_VECTOR_NAMES_FOR(code, name, ai, BinaryShape::kAI) \
  ORVANE_BINARY_VECTOR_NAMES_FOR(code, name, ak, BinaryShape::kAK) \
  ORVANE_BINARY_VECTOR_NAMES_FOR(code, name, ia, BinaryShape::kIA) \
  ORVANE_BINARY_VECTOR_NAMES_FOR(code, name, ka, BinaryShape::kKA)
#define ORVANE_BINARY_NAMES_OneSize(code, name)                   \
  ORVANE_BINARY_PLAIN_NAMES_SEVEN(code, name)                     \
  ORVANE_BINARY_VECTOR_NAME_ONE(code, name, aa, BinaryShape::kAA) \
  ORVANE_BINARY_VECTOR_NAME_ONE(code, name, ai, BinaryShape::kAI) \
  ORVANE_BINARY_VECTOR_NAME_ONE(code, name, ak, BinaryShape::kAK) \
  ORVANE_BINARY_VECTOR_NAME_ONE(code, name, ia, BinaryShape::kIA) \
  ORVANE_BINARY_VECTOR_NAME_ONE(code, name, ka, BinaryShape::kKA)
#define ORVANE_BINARY_NAMES_NoRamp(code, name)                     \
  ORVANE_BINARY_PLAIN_NAMES_SEVEN(code, name)                      \
  ORVANE_BINARY_VECTOR_NAMES_FOR(code, name, aa, BinaryShape::kAA) \
  ORVANE_BINARY_VECTOR_NAMES_FOR(code, name, ai, BinaryShape::kAI) \
  ORVANE_BINARY_VECTOR_NAMES_FOR(code, name, ia, BinaryShape::kIA)
#define ORVANE_BINARY_NAMES_Copy(code, name)                                                    \
  inline constexpr auto& BinaryOpUGen_##name##_1 = BinaryOp_Plain<code, BinaryShape::kOne>;     \
  inline constexpr auto& BinaryOpUGen_##name##_aa = BinaryOp_Plain<code, BinaryShape::kAA>;     \
  inline constexpr auto& BinaryOpUGen_##name##_d = BinaryOp_Plain<code, BinaryShape::kDemand>;  \
  inline constexpr auto& BinaryOpUGen_##name##_fill = BinaryOp_Plain<code, BinaryShape::kFill>; \
  ORVANE_BINARY_VECTOR_NAME_ONE(code, name, aa, BinaryShape::kAA)

#define ORVANE_BINARY_NAMES(code, name, lane, demand, heldB, heldA, flags, vec, forms) \
  ORVANE_BINARY_NAMES_##forms(code, name)
ORVANE_BINARY_OPERATORS(ORVANE_BINARY_NAMES)
#undef ORVANE_BINARY_NAMES

// Explicit instantiations of the functions of one group of shapes, for the
// folder's source files: PLAIN_SINGLE (1, d), PLAIN_AUDIO (aa, ai, ia, fill),
// PLAIN_RAMPED (ak, ka), VECTOR.
#define ORVANE_BINARY_PLAIN(code, Shape) template void BinaryOp_Plain<code, BinaryShape::Shape>(Unit*, int32_t);
#define ORVANE_BINARY_VECTOR(code, Shape, Is64) \
  template void BinaryOp_Vector<code, BinaryShape::Shape, Is64>(Unit*, int32_t);

}  // namespace orvane
