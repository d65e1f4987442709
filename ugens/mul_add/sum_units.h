// "Sum3" and "Sum4": the sum of three or four inputs, sample by sample.
//
// At control or scalar rate: (in0 + in1) + in2, and ((in0 + in1) + in2) +
// in3, left to right, once per call (Sum3_next_1, Sum4_next_1). At audio
// rate input 0 is an audio wire and the other inputs come in order of
// falling rate; the shape names them (a audio, k control, i scalar), and
// each shape has a function for any block length (Sum3_next_<shape>) and one
// for multiples of 16 (_simd, 64 included), which add (in0 + in1) + in2 and
// (in0 + in1) + (in2 + in3). A control input that changed ramps from its
// stored value as "MulAdd"'s do.
//
// Shapes: "Sum3" aa, ak, ai, kk, ki, ii, and the other orders ka, ia, ik,
// which read each input at its own rate too, one sample at a time (no
// vector kernel takes a scalar or ramp before a block); "Sum4" aaa, aak,
// aai, akk, aki, aii, kkk, kki, kii, iii. Any other combination (a demand
// input, "Sum4" out of order), and input 0 not an audio wire, leaves the
// unit silent with a log line.
//
// Every function is one template, Sum_Next<form, letters...>, instantiated
// in sum_units.cpp.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "ugens/mul_add/operands.h"

namespace orvane {

struct SumState : Unit {
  float mPrevIn[3];  // inputs 1, 2 (and 3) as stored ("Sum3" uses two)
};

template <bool Simd, mul_add::Letter... Ls>
void Sum_Next(Unit* unit, int32_t n);

void Sum3_next_1(Unit* unit, int32_t n);
void Sum4_next_1(Unit* unit, int32_t n);
void Sum3_Ctor(Unit* unit);
void Sum4_Ctor(Unit* unit);

#define ORVANE_SUM3_SHAPES(X) X(aa, kA, kA) X(ak, kA, kK) X(ai, kA, kI) X(kk, kK, kK) X(ki, kK, kI) X(ii, kI, kI)
#define ORVANE_SUM3_OTHER_ORDERS(X) X(ka, kK, kA) X(ia, kI, kA) X(ik, kI, kK)
// clang-format lays these rows out differently on each pass.
// clang-format off
#define ORVANE_SUM4_SHAPES(X)                                                                      \
  X(aaa, kA, kA, kA) X(aak, kA, kA, kK) X(aai, kA, kA, kI) X(akk, kA, kK, kK) X(aki, kA, kK, kI) \
  X(aii, kA, kI, kI) X(kkk, kK, kK, kK) X(kki, kK, kK, kI) X(kii, kK, kI, kI) X(iii, kI, kI, kI)
// clang-format on

#define ORVANE_SUM3_NAMES(shape, B, C)                                                                \
  inline constexpr auto& Sum3_next_##shape = Sum_Next<false, mul_add::Letter::B, mul_add::Letter::C>; \
  inline constexpr auto& Sum3_next_##shape##_simd = Sum_Next<true, mul_add::Letter::B, mul_add::Letter::C>;
#define ORVANE_SUM3_ORDER_NAMES(shape, B, C) \
  inline constexpr auto& Sum3_next_##shape = Sum_Next<false, mul_add::Letter::B, mul_add::Letter::C>;
#define ORVANE_SUM4_NAMES(shape, B, C, D)                                          \
  inline constexpr auto& Sum4_next_##shape =                                       \
      Sum_Next<false, mul_add::Letter::B, mul_add::Letter::C, mul_add::Letter::D>; \
  inline constexpr auto& Sum4_next_##shape##_simd =                                \
      Sum_Next<true, mul_add::Letter::B, mul_add::Letter::C, mul_add::Letter::D>;
ORVANE_SUM3_SHAPES(ORVANE_SUM3_NAMES)
ORVANE_SUM3_OTHER_ORDERS(ORVANE_SUM3_ORDER_NAMES)
ORVANE_SUM4_SHAPES(ORVANE_SUM4_NAMES)
#undef ORVANE_SUM3_NAMES
#undef ORVANE_SUM3_ORDER_NAMES
#undef ORVANE_SUM4_NAMES

}  // namespace orvane
