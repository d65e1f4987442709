// The body of every plain calculation function (BinaryOp_Plain), for the
// folder's source files that instantiate them: one per group of shapes, each
// instantiating its shapes for every operator of the table.
#pragma once

#include <bit>
#include <cstdint>

#include "server/graph.h"
#include "ugens/binary_op/binary_op_functions.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"

namespace orvane {

namespace binary_op {

// The ramp of a control operand that changed: from the stored value p by
// (c - p) times the slope factor (rounded to single precision first) per
// sample, accumulated serially.
inline float PlainSlope(const Unit* unit, float p, float c) {
  return static_cast<float>(unit->mRate->mSlopeFactor) * (c - p);
}

// Resets the demand-rate source of input i, if it has one.
inline void ResetDemandSource(Unit* unit, uint32_t i) {
  Unit* from = unit->mInput[i]->mFromUnit;
  if (from && from->mCalcRate == kCalcRate_Demand) from->mCalcFunc(from, 0);
}

}  // namespace binary_op

template <int Code, BinaryShape Shape>
void BinaryOp_Plain(Unit* u, int32_t n) {
  using namespace binary_op;
  constexpr OperatorInfo op = kOperators[Code];
  constexpr Lane lane = op.lane;
  auto* unit = static_cast<BinaryOpUGen*>(u);
  float* out = unit->mOutBuf[0];
  const float* a = unit->mInBuf[0];
  // firstOperand's one-sample function serves "A2K" too, which has one input:
  // it never touches input 1.
  constexpr bool kOnlyFirst = Code == kFirstOperand && Shape == BinaryShape::kOne;
  const float* b = kOnlyFirst ? nullptr : unit->mInBuf[1];
  TausRandom* g = nullptr;
  if constexpr ((op.flags & kRandom) != 0) g = unit->mParent->mRGen;

  if constexpr (kOnlyFirst) {
    out[0] = a[0];
  } else if constexpr (Shape == BinaryShape::kOne) {
    out[0] = lane(a[0], b[0], g);
  } else if constexpr (Shape == BinaryShape::kAA) {
    if constexpr (Code == kFirstOperand) {
      Vec_CopyAny(n, out, a);
    } else {
      for (int32_t i = 0; i < n; ++i) out[i] = lane(a[i], b[i], g);
    }
  } else if constexpr (Shape == BinaryShape::kAI) {
    const float s = b[0];
    if constexpr ((op.flags & kReciprocalAi) != 0) {
      const float r = 1.f / s;
      for (int32_t i = 0; i < n; ++i) out[i] = a[i] * r;
    } else {
      for (int32_t i = 0; i < n; ++i) out[i] = lane(a[i], s, g);
    }
  } else if constexpr (Shape == BinaryShape::kIA) {
    const float s = a[0];
    for (int32_t i = 0; i < n; ++i) out[i] = lane(s, b[i], g);
  } else if constexpr (Shape == BinaryShape::kAK) {
    const float p = unit->mPrevB;
    const float c = b[0];
    if (p == c) {
      if constexpr (op.hasHeldB) {
        if (op.heldB(p, a, out, n)) return;
      }
      for (int32_t i = 0; i < n; ++i) out[i] = lane(a[i], p, g);
    } else {
      const float s = PlainSlope(unit, p, c);
      float v = p;
      for (int32_t i = 0; i < n; ++i) {
        out[i] = lane(a[i], v, g);
        v = v + s;
      }
      unit->mPrevB = v;
    }
  } else if constexpr (Shape == BinaryShape::kKA) {
    const float p = unit->mPrevA;
    const float c = a[0];
    if (p == c) {
      if constexpr (op.hasHeldA) {
        if (op.heldA(p, b, out, n)) return;
      }
      for (int32_t i = 0; i < n; ++i) out[i] = lane(p, b[i], g);
    } else {
      const float s = PlainSlope(unit, p, c);
      float v = p;
      for (int32_t i = 0; i < n; ++i) {
        out[i] = lane(v, b[i], g);
        v = v + s;
      }
      unit->mPrevA = v;
    }
  } else if constexpr (Shape == BinaryShape::kDemand) {
    if (n != 0) {
      const float x = Unit_DemandInput(unit, 0, n);
      const float y = Unit_DemandInput(unit, 1, n);
      if (x != x || y != y) {
        out[0] = std::bit_cast<float>(0x7FC00000u);  // no generator step
      } else {
        out[0] = op.demandLane(x, y, g);
      }
    } else {
      ResetDemandSource(unit, 0);
      ResetDemandSource(unit, 1);
    }
  } else {
    static_assert(Shape == BinaryShape::kFill);
    const float v = a[0];
    for (int32_t i = 0; i < n; ++i) out[i] = v;
  }
}

}  // namespace orvane
