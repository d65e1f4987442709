// Every calculation function of "UnaryOpUGen": the plain shapes of each
// operator and the vectorised variants, the latter on the four-lane driver.
#include <bit>
#include <cmath>

#include "ugens/common/taus_random.h"
#include "ugens/simd/vec_driver_body.h"
#include "ugens/unary_op/unary_op_units.h"

namespace orvane {

using unary_op::kOperators;

template <int Code, UnaryShape Shape>
void UnaryOp_Plain(Unit* unit, int32_t n) {
  constexpr unary_op::Op op = kOperators[Code].op;
  TausRandom* g = unit->mParent->mRGen;
  float* out = unit->mOutBuf[0];
  if constexpr (Shape == UnaryShape::kOne) {
    out[0] = op(unit->mInBuf[0][0], g);
  } else if constexpr (Shape == UnaryShape::kBlock) {
    const float* in = unit->mInBuf[0];
    for (int32_t i = 0; i < n; ++i) out[i] = op(in[i], g);
  } else {
    // A call with n = 0 is handed on to a demand-rate source with the same count; the output keeps
    // its last value and no random number is drawn.
    if (n == 0) {
      Unit* from = unit->mInput[0]->mFromUnit;
      if (from && from->mCalcRate == kCalcRate_Demand) from->mCalcFunc(from, 0);
      return;
    }
    const float x = Unit_DemandInput(unit, 0, n);
    if (std::isnan(x)) {
      // The operator is skipped on NaN, but the coin toss still takes a step of the generator,
      // which comes from the parent graph; without the step, later draws from it would differ.
      if constexpr (Code == unary_op::kCoinToss) TausRandom_Step(g);
      out[0] = std::bit_cast<float>(0x7FC00000u);
      return;
    }
    out[0] = op(x, g);
  }
}

template <int Code, bool Is64>
void UnaryOp_Vector(Unit* unit, int32_t n) {
  constexpr unary_op::VecLanes lanes = kOperators[Code].vec;
  // The count is ignored here: 16 steps of four lanes make 64 samples, so this form fits only
  // blocks of exactly 64.
  if constexpr (Is64)
    Vec_Pass<lanes, 16, const float*>(unit->mOutBuf[0], unit->mInBuf[0]);
  else
    Vec_Blocks<lanes, const float*>(unit->mOutBuf[0], unit->mInBuf[0], static_cast<uint32_t>(n));
}

void UnaryOpUGen_passThrough(Unit* unit, int32_t n) { Vec_CopyAny(n, unit->mOutBuf[0], unit->mInBuf[0]); }

void UnaryOpUGen_passThrough_simd64(Unit* unit, int32_t) {
  if (unit->mOutBuf[0] != unit->mInBuf[0]) Vec_Copy64(unit->mOutBuf[0], unit->mInBuf[0]);
}

// The template bodies are in this source, while unary_op_units.cpp takes their addresses, so a
// combination that its Entry function names must be instantiated here or the link fails.
#define ORVANE_UNARY_PLAIN(code)                                         \
  template void UnaryOp_Plain<code, UnaryShape::kOne>(Unit*, int32_t);   \
  template void UnaryOp_Plain<code, UnaryShape::kBlock>(Unit*, int32_t); \
  template void UnaryOp_Plain<code, UnaryShape::kDemand>(Unit*, int32_t);
#define ORVANE_UNARY_SHAPES_Unrolled(code)                   \
  ORVANE_UNARY_PLAIN(code)                                   \
  template void UnaryOp_Vector<code, false>(Unit*, int32_t); \
  template void UnaryOp_Vector<code, true>(Unit*, int32_t);
#define ORVANE_UNARY_SHAPES_Library(code) \
  ORVANE_UNARY_PLAIN(code)                \
  template void UnaryOp_Vector<code, false>(Unit*, int32_t);
#define ORVANE_UNARY_SHAPES_Loop(code) ORVANE_UNARY_PLAIN(code)
// The other choices for these operators use the Unit_ZeroOutput functions, so the demand form is
// the only one needed.
#define ORVANE_UNARY_SHAPES_Zero(code) template void UnaryOp_Plain<code, UnaryShape::kDemand>(Unit*, int32_t);
// Pastes the row name onto the macro name, so a row of Loop expands
// ORVANE_UNARY_SHAPES_Loop(code); a new kind of row needs a macro of its own.
#define ORVANE_UNARY_SHAPES(code, name, op, vec, row) ORVANE_UNARY_SHAPES_##row(code)
ORVANE_UNARY_OPERATORS(ORVANE_UNARY_SHAPES)
template void UnaryOp_Plain<unary_op::kCopy, UnaryShape::kDemand>(Unit*, int32_t);

}  // namespace orvane
