// "UnaryOpUGen": one single-argument operator (its special index, the codes
// of unary_operators.h) applied to input 0, at any rate.
//
// Shapes, every one an instantiation of UnaryOp_Plain or UnaryOp_Vector:
//   UnaryOpUGen_<op>_1       one sample
//   UnaryOpUGen_<op>         the block loop
//   UnaryOpUGen_<op>_d       demand rate: pulls input 0 (a NaN gives the
//                            NaN 0x7FC00000 without evaluating, coinToss
//                            still draws); a count of 0 resets a demand
//                            source
//   UnaryOpUGen_<op>_simd    16-sample steps (any multiple of 16)
//   UnaryOpUGen_<op>_simd64  exactly 64 samples, straight-line code
// The constructor chooses once (the four choosers below); a block length
// that is a multiple of 16 writes sample 0 with the block loop first, so the
// vectorised exceptions (negate's +0, signum's NaN, the logarithms'
// magnitudes, clipToUnit's -0) show from the first block on.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "ugens/unary_op/unary_operators.h"

namespace orvane {

struct PluginInterface;

enum class UnaryShape : uint8_t { kOne, kBlock, kDemand };

template <int Code, UnaryShape Shape>
void UnaryOp_Plain(Unit* unit, int32_t n);
template <int Code, bool Is64>
void UnaryOp_Vector(Unit* unit, int32_t n);

// The codes without an operator: the block copy (nothing when input and
// output are the same block) and the 64-sample copy.
void UnaryOpUGen_passThrough(Unit* unit, int32_t n);
void UnaryOpUGen_passThrough_simd64(Unit* unit, int32_t n);
inline constexpr auto& UnaryOpUGen_passThrough_d = UnaryOp_Plain<unary_op::kCopy, UnaryShape::kDemand>;

#define ORVANE_UNARY_NAMES_PLAIN(name, code)                                             \
  inline constexpr auto& UnaryOpUGen_##name##_1 = UnaryOp_Plain<code, UnaryShape::kOne>; \
  inline constexpr auto& UnaryOpUGen_##name = UnaryOp_Plain<code, UnaryShape::kBlock>;   \
  inline constexpr auto& UnaryOpUGen_##name##_d = UnaryOp_Plain<code, UnaryShape::kDemand>;
#define ORVANE_UNARY_NAMES_Unrolled(name, code)                                   \
  ORVANE_UNARY_NAMES_PLAIN(name, code)                                            \
  inline constexpr auto& UnaryOpUGen_##name##_simd = UnaryOp_Vector<code, false>; \
  inline constexpr auto& UnaryOpUGen_##name##_simd64 = UnaryOp_Vector<code, true>;
#define ORVANE_UNARY_NAMES_Library(name, code) \
  ORVANE_UNARY_NAMES_PLAIN(name, code)         \
  inline constexpr auto& UnaryOpUGen_##name##_simd = UnaryOp_Vector<code, false>;
#define ORVANE_UNARY_NAMES_Loop(name, code) ORVANE_UNARY_NAMES_PLAIN(name, code)
#define ORVANE_UNARY_NAMES_Zero(name, code) \
  inline constexpr auto& UnaryOpUGen_##name##_d = UnaryOp_Plain<code, UnaryShape::kDemand>;
#define ORVANE_UNARY_NAMES(code, name, op, vec, row) ORVANE_UNARY_NAMES_##row(name, code)
ORVANE_UNARY_OPERATORS(ORVANE_UNARY_NAMES)
#undef ORVANE_UNARY_NAMES

UnitCalcFunc UnaryOpUGen_ChooseDemand(Unit* unit);
UnitCalcFunc UnaryOpUGen_ChooseOne(Unit* unit);
UnitCalcFunc UnaryOpUGen_ChooseNormal(Unit* unit);
UnitCalcFunc UnaryOpUGen_ChooseSimd(Unit* unit);

void UnaryOpUGen_Ctor(Unit* unit);
void UnaryOpUnits_Load(PluginInterface* table);

}  // namespace orvane
