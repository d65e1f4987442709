// Vectorised calculation functions (BinaryOp_Vector): each shape feeds its
// operands to the four-lane kernels of the operator's lane function; the
// general function runs the kernels' general forms, the 64-sample function
// their 64-sample forms, and a ramp always the general form.
//
// What differs from the plain functions, by design:
//  - the lanes of minimum, maximum, bipolarClip and a zero base of
//    signedPower (ugens/simd/vec_kernels.h);
//  - a changed control operand ramps with the kernels' lane ramp (multiply:
//    Vec_MulRamp's) and stores the new value c, where the plain ramp stores
//    the value it reached;
//  - the held shortcuts: add and subtract copy for 0; multiply and divide
//    write zeros for 0 and copy for 1; divide multiplies by the reciprocal
//    (ai, ak held), nothing else does;
//  - add and multiply with input 0 at control rate use the vector-with-
//    scalar and vector-with-ramp kernels on input 1;
//  - signedPower with input 0 at scalar rate (s > 0) or held at control rate
//    (p >= 0) takes the plain power, so a held zero base gives powf(0, b);
//    its shape ai stores nothing.
#include <cmath>

#include "ugens/binary_op/binary_op_functions.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {

namespace {

using binary_op::kAdd;
using binary_op::kDivide;
using binary_op::kFirstOperand;
using binary_op::kMultiply;
using binary_op::kSignedPower;
using binary_op::kSubtract;

template <bool Is64>
void Zeros(float* out, uint32_t n) {
  const Vec4 zero = _mm_setzero_ps();
  if constexpr (Is64) {
    Vec4_Store(out, zero);
    Vec_Fill64Tail(out + 4, zero);
  } else {
    Vec_Fill(out, zero, n);
  }
}

template <bool Is64>
void Copy(float* out, const float* in, uint32_t n) {
  if (out == in) return;
  if constexpr (Is64)
    Vec_Copy64(out, in);
  else
    Vec_Copy(out, in, n);
}

// One of the kernels of the lane function L: the 64-sample form in the
// 64-sample function, else the general form.
template <auto L, bool Is64, class A, class B>
void Run(float* out, A a, B b, uint32_t n) {
  if constexpr (Is64)
    Vec_Pass<L, 16, A, B>(out, a, b);
  else
    Vec_Blocks<L, A, B>(out, a, b, n);
}

// signedPower's ramp: the lane ramp carried through n / 16 stages.
template <bool RampFirst>
void SignedPowerRamp(float* out, const float* block, Ramp ramp, uint32_t n) {
  LaneRamp r = LaneRamp_Accumulate(ramp);
  for (uint32_t k = n >> 4; k != 0; --k, out += 16, block += 16) {
    if constexpr (RampFirst)
      Vec_RampSignedPowerStep(out, r, block);
    else
      Vec_SignedPowerRampStep(out, block, r);
  }
}

// signedPower with a scalar base: the plain power where the base is known
// not to need the sign rule.
void ScalarPowerOrSigned(float* out, float s, const float* b, uint32_t n, bool plainPower) {
  if (plainPower)
    Vec_ScalarPower(out, s, b, n);
  else
    Vec_ScalarSignedPower(out, s, b, n);
}

inline float Slope(const Unit* unit, float p, float c) {
  return static_cast<float>(unit->mRate->mSlopeFactor) * (c - p);
}

}  // namespace

template <int Code, BinaryShape Shape, bool Is64>
void BinaryOp_Vector(Unit* u, int32_t count) {
  constexpr auto L = binary_op::kOperators[Code].vecLanes;
  using V = const float*;
  auto* unit = static_cast<BinaryOpUGen*>(u);
  const uint32_t n = static_cast<uint32_t>(count);
  float* out = unit->mOutBuf[0];
  const float* a = unit->mInBuf[0];
  const float* b = unit->mInBuf[1];

  if constexpr (Shape == BinaryShape::kAA) {
    if constexpr (Code == kFirstOperand)
      Copy<false>(out, a, n);
    else
      Run<L, Is64, V, V>(out, a, b, n);
  } else if constexpr (Shape == BinaryShape::kAI) {
    const float s = b[0];
    if constexpr (Code == kDivide)
      Vec_MulScalar(out, a, 1.f / s, n);
    else
      Run<L, Is64, V, float>(out, a, s, n);
    if constexpr (Code != kSignedPower) unit->mPrevB = s;
  } else if constexpr (Shape == BinaryShape::kIA) {
    const float s = a[0];
    if constexpr (Code == kSignedPower)
      ScalarPowerOrSigned(out, s, b, n, s > 0.f);
    else
      Run<L, Is64, float, V>(out, s, b, n);
    unit->mPrevA = s;
  } else if constexpr (Shape == BinaryShape::kAK) {
    const float p = unit->mPrevB;
    const float c = b[0];
    if (p == c) {
      if constexpr (Code == kAdd || Code == kSubtract) {
        if (p == 0.f) return Copy<Is64>(out, a, n);
      } else if constexpr (Code == kMultiply || Code == kDivide) {
        if (p == 0.f) return Zeros<Is64>(out, n);
        if (p == 1.f) return Copy<Is64>(out, a, n);
      }
      if constexpr (Code == kDivide)
        Vec_MulScalar(out, a, 1.f / p, n);
      else
        Run<L, Is64, V, float>(out, a, p, n);
    } else {
      const Ramp ramp{p, Slope(unit, p, c)};
      if constexpr (Code == kMultiply)
        Vec_MulRamp(out, a, ramp, n);
      else if constexpr (Code == kSignedPower)
        SignedPowerRamp<false>(out, a, ramp, n);
      else
        Vec_Blocks<L, V, Ramp>(out, a, ramp, n);
      unit->mPrevB = c;
    }
  } else {
    static_assert(Shape == BinaryShape::kKA);
    const float p = unit->mPrevA;
    const float c = a[0];
    if (p == c) {
      if constexpr (Code == kAdd || Code == kMultiply) {
        // The sum and product are formed as input 1 (op) p.
        if constexpr (Code == kAdd) {
          if (p == 0.f) return Copy<Is64>(out, b, n);
        } else {
          if (p == 0.f) return Zeros<Is64>(out, n);
          if (p == 1.f) return Copy<Is64>(out, b, n);
        }
        Run<L, Is64, V, float>(out, b, p, n);
      } else if constexpr (Code == kDivide) {
        if (p == 0.f) return Zeros<Is64>(out, n);
        Vec_ScalarDiv(out, p, b, n);
      } else if constexpr (Code == kSignedPower) {
        ScalarPowerOrSigned(out, p, b, n, !(p < 0.f || p != p));
      } else {
        Run<L, Is64, float, V>(out, p, b, n);
      }
    } else {
      const Ramp ramp{p, Slope(unit, p, c)};
      if constexpr (Code == kAdd)
        Vec_AddRamp(out, b, ramp, n);
      else if constexpr (Code == kMultiply)
        Vec_MulRamp(out, b, ramp, n);
      else if constexpr (Code == kSignedPower)
        SignedPowerRamp<true>(out, b, ramp, n);
      else
        Vec_Blocks<L, Ramp, V>(out, ramp, b, n);
      unit->mPrevA = c;
    }
  }
}

#define ORVANE_VECTOR_BOTH_SIZES(code, Shape) \
  ORVANE_BINARY_VECTOR(code, Shape, false)    \
  ORVANE_BINARY_VECTOR(code, Shape, true)
#define ORVANE_VECTOR_None(code)
#define ORVANE_VECTOR_Both(code)      \
  ORVANE_VECTOR_BOTH_SIZES(code, kAA) \
  ORVANE_VECTOR_BOTH_SIZES(code, kAI) \
  ORVANE_VECTOR_BOTH_SIZES(code, kAK) \
  ORVANE_VECTOR_BOTH_SIZES(code, kIA) \
  ORVANE_VECTOR_BOTH_SIZES(code, kKA)
#define ORVANE_VECTOR_OneSize(code)      \
  ORVANE_BINARY_VECTOR(code, kAA, false) \
  ORVANE_BINARY_VECTOR(code, kAI, false) \
  ORVANE_BINARY_VECTOR(code, kAK, false) \
  ORVANE_BINARY_VECTOR(code, kIA, false) \
  ORVANE_BINARY_VECTOR(code, kKA, false)
#define ORVANE_VECTOR_NoRamp(code)    \
  ORVANE_VECTOR_BOTH_SIZES(code, kAA) \
  ORVANE_VECTOR_BOTH_SIZES(code, kAI) \
  ORVANE_VECTOR_BOTH_SIZES(code, kIA)
#define ORVANE_VECTOR_Copy(code) ORVANE_BINARY_VECTOR(code, kAA, false)
#define ORVANE_VECTOR(code, name, lane, demand, heldB, heldA, flags, vec, forms) ORVANE_VECTOR_##forms(code)
ORVANE_BINARY_OPERATORS(ORVANE_VECTOR)

}  // namespace orvane
