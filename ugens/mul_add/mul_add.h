// "MulAdd": output = in * mul + add, sample by sample (inputs 0 in, 1 mul,
// 2 add; one output).
//
// At control or scalar rate the unit writes in[0] * mul[0] + add[0] once per
// call (MulAdd_next_1). At audio rate the constructor names mul and add by
// one letter each (a audio, k control, 1 and 0 scalars of those values (-0
// counts as 0), i any other scalar, a NaN included) and picks the shape's
// function in the block form: MulAdd_next_<shape> (one sample at a time),
// _simd (a multiple of 16), _simd64 (exactly 64); shape 00's _simd function
// is Unit_ZeroOutputSimd. Multiplications by 1 and 0 and additions of 0 are
// left out (a copy, a fill or zeros instead), for scalars and for control
// inputs that held their value. A control input that changed ramps from its
// stored value to the new one across the block (ending one slope short) and
// stores the new value first. Input 0 must be an audio wire, and no operand
// may be at demand rate: otherwise the unit is silent and says so.
//
// Every function is one template, MulAdd_Next<mul letter, add letter, form>,
// instantiated in mul_add.cpp; the names below refer to its instances.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "ugens/common/zero_output.h"
#include "ugens/mul_add/operands.h"

namespace orvane {

struct MulAddState : Unit {
  float mPrevMul;  // mul at construction, or its value when it last changed
  float mPrevAdd;
};

template <mul_add::Letter M, mul_add::Letter A, mul_add::Form F>
void MulAdd_Next(Unit* unit, int32_t n);

void MulAdd_next_1(Unit* unit, int32_t n);
void MulAdd_Ctor(Unit* unit);

// The function the constructor installs for an audio-rate unit (without the
// first-sample run), or none for inputs it refuses.
UnitCalcFunc MulAdd_Choose(const Unit* unit);

// The twenty shapes, mul letter first: X(shape, mul, add).
#define ORVANE_MUL_ADD_SHAPES(X) \
  X(aa, kA, kA)                  \
  X(ak, kA, kK)                  \
  X(a0, kA, kZero)               \
  X(ai, kA, kI)                  \
  X(ka, kK, kA)                  \
  X(kk, kK, kK)                  \
  X(k0, kK, kZero)               \
  X(ki, kK, kI)                  \
  X(1a, kOne, kA)                \
  X(0a, kZero, kA)               \
  X(ia, kI, kA)                  \
  X(1k, kOne, kK)                \
  X(0k, kZero, kK)               \
  X(ik, kI, kK)                  \
  X(10, kOne, kZero)             \
  X(1i, kOne, kI)                \
  X(00, kZero, kZero)            \
  X(0i, kZero, kI)               \
  X(i0, kI, kZero)               \
  X(ii, kI, kI)

// The function of a shape and form: the template's instance, except
// Unit_ZeroOutputSimd for shape 00's vector form.
template <mul_add::Letter M, mul_add::Letter A, mul_add::Form F>
constexpr UnitCalcFunc MulAdd_Function() {
  if constexpr (M == mul_add::Letter::kZero && A == mul_add::Letter::kZero && F == mul_add::Form::kSimd)
    return &Unit_ZeroOutputSimd;
  else
    return &MulAdd_Next<M, A, F>;
}

#define ORVANE_MUL_ADD_NAMES(shape, M, A)                                                 \
  inline constexpr UnitCalcFunc MulAdd_next_##shape =                                     \
      MulAdd_Function<mul_add::Letter::M, mul_add::Letter::A, mul_add::Form::kGeneral>(); \
  inline constexpr UnitCalcFunc MulAdd_next_##shape##_simd =                              \
      MulAdd_Function<mul_add::Letter::M, mul_add::Letter::A, mul_add::Form::kSimd>();    \
  inline constexpr UnitCalcFunc MulAdd_next_##shape##_simd64 =                            \
      MulAdd_Function<mul_add::Letter::M, mul_add::Letter::A, mul_add::Form::kSimd64>();
ORVANE_MUL_ADD_SHAPES(ORVANE_MUL_ADD_NAMES)
#undef ORVANE_MUL_ADD_NAMES

}  // namespace orvane
