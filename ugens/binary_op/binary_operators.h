// The binary operators: one table of the 47 operators of "BinaryOpUGen"
// (codes 0 to 48; 28 and 29 have none and act as add), from which the plain
// and vectorised calculation functions, their names and the choosers'
// tables are all made.
//
// A row gives, for one code:
//   lane      the operator on one pair of samples (single precision, in the
//             order written); the random operators step the synth's
//             generator once per call
//   demand    the demand shape's formula where it differs (bipolarClip and
//             clipExcess put the two bounds in order)
//   heldB     the shortcut of shape ak (input 1 held at the value p): called
//             with p, input 0's block, the output and the count; true when it
//             wrote the block. Where p is 0 it writes zeros where a formula
//             would give NaN for an infinite sample, and copies keep -0.
//   heldA     the same for shape ka (input 0 held), given input 1's block
//   flags     kRandom: steps the generator; kReciprocalAi: shape ai
//             multiplies by the reciprocal of the scalar
//   vector    the four-lane function of the vectorised shapes (whose lanes
//             differ from `lane` for minimum, maximum, bipolarClip and a zero
//             base of signedPower), and which vectorised functions exist:
//             None; Both (aa, ai, ak, ia, ka, general and 64-sample); OneSize
//             (the five shapes, one function for both sizes); NoRamp (aa, ai,
//             ia, both sizes); Copy (the first operand: aa, one function)
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/float_to_int.h"
#include "ugens/binary_op/binary_op_math.h"
#include "ugens/common/static_tables.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane::binary_op {

using Lane = float (*)(float a, float b, TausRandom* g);
using Held = bool (*)(float p, const float* in, float* out, int32_t n);
using VecLanes = Vec4 (*)(Vec4 a, Vec4 b);

// The flags are separate bits, so one row can carry several at once. In the table below, the two
// random operators carry kRandom, divide carries kReciprocalAi and the other rows carry 0.
inline constexpr uint32_t kRandom = 1;
inline constexpr uint32_t kReciprocalAi = 2;

// These names are also pasted into macro names: the last column of a row selects
// ORVANE_BINARY_NAMES_None, _Both and so on in binary_op_functions.h, as well as VecForms::None
// and the rest here. Renaming or adding an enumerator therefore needs the macro of the same name,
// and the choosers' SimdEntry must know which functions the form has.
enum class VecForms : uint8_t { None, Both, OneSize, NoRamp, Copy };

// ---------------------------------------------------------------------------
// Lanes

inline float Lane_Add(float a, float b, TausRandom*) { return a + b; }
inline float Lane_Sub(float a, float b, TausRandom*) { return a - b; }
inline float Lane_Mul(float a, float b, TausRandom*) { return a * b; }
// Rounds down, not towards zero: -7 and 2 give floor(-3.5) = -4. A zero divisor gives an infinity
// or, for 0 / 0, NaN, and floor passes both on.
inline float Lane_IntegerDivide(float a, float b, TausRandom*) { return std::floor(a / b); }
inline float Lane_Div(float a, float b, TausRandom*) { return a / b; }
inline float Lane_Mod(float a, float b, TausRandom*) { return Math_Mod(a, b); }
inline float Lane_Equal(float a, float b, TausRandom*) { return a == b ? 1.f : 0.f; }
// Written as the inverse of the equality test, so a NaN on either side counts as not equal and
// gives 1, while Lane_Equal gives 0.
inline float Lane_NotEqual(float a, float b, TausRandom*) { return a == b ? 0.f : 1.f; }
// A comparison with NaN is false, so this and the three ordered comparisons after it give 0 when
// either operand is NaN.
inline float Lane_Less(float a, float b, TausRandom*) { return a < b ? 1.f : 0.f; }
inline float Lane_Greater(float a, float b, TausRandom*) { return a > b ? 1.f : 0.f; }
inline float Lane_LessOrEqual(float a, float b, TausRandom*) { return a <= b ? 1.f : 0.f; }
inline float Lane_GreaterOrEqual(float a, float b, TausRandom*) { return a >= b ? 1.f : 0.f; }
// The comparison decides what happens with NaN: when either operand is NaN it is false and b is
// returned. So (NaN, 1) gives 1 but (1, NaN) gives NaN. Lane_Max behaves the same way, and
// swapping the operands of either would change this.
inline float Lane_Min(float a, float b, TausRandom*) { return a < b ? a : b; }
inline float Lane_Max(float a, float b, TausRandom*) { return a > b ? a : b; }
// The bit operators work on 32-bit integers and convert the result back to float. A float holds
// integers exactly only up to 2^24 in magnitude, so larger results may be rounded. 6 and 3 give 2.
inline float Lane_BitAnd(float a, float b, TausRandom*) {
  return static_cast<float>(truncToInt32(a) & truncToInt32(b));
}
inline float Lane_BitOr(float a, float b, TausRandom*) { return static_cast<float>(truncToInt32(a) | truncToInt32(b)); }
inline float Lane_BitXor(float a, float b, TausRandom*) {
  return static_cast<float>(truncToInt32(a) ^ truncToInt32(b));
}
// 4 and 6 have the divisor 2 and the product 24, so the result is 12.
inline float Lane_Lcm(float a, float b, TausRandom*) { return Math_Lcm(a, b); }
inline float Lane_Gcd(float a, float b, TausRandom*) {
  return static_cast<float>(Math_Gcd(truncToInt32(a), truncToInt32(b)));
}
// Adding 0.5 before floor sends halves upwards: 7 to a multiple of 2 is floor(4.0) * 2 = 8, and -7
// is floor(-3.0) * 2 = -6. A zero multiple returns a, since dividing by it and multiplying back
// would give NaN.
inline float Lane_RoundToMultiple(float a, float b, TausRandom*) { return b == 0.f ? a : std::floor(a / b + 0.5f) * b; }
// ceil acts on the quotient, so the direction depends on the sign of b: 5 with 2 gives 3 * 2 = 6,
// but 5 with -2 gives ceil(-2.5) * -2 = 4.
inline float Lane_RoundUpToMultiple(float a, float b, TausRandom*) { return b == 0.f ? a : std::ceil(a / b) * b; }
// Uses floor, so for a positive b negative values move away from zero: -5 with 2 gives floor(-2.5)
// * 2 = -6, not -4.
inline float Lane_TruncateToMultiple(float a, float b, TausRandom*) { return b == 0.f ? a : std::floor(a / b) * b; }
// The first operand is the y coordinate and the second the x coordinate. atan2 uses both signs to
// find the quadrant and accepts x = 0.
inline float Lane_ArcTangent2(float a, float b, TausRandom*) { return std::atan2(a, b); }
// std::hypot avoids the overflow or underflow that squaring the operands directly could cause on
// the way to a representable result.
inline float Lane_Hypotenuse(float a, float b, TausRandom*) { return std::hypot(a, b); }
// Takes the sum of the magnitudes and subtracts a fixed share of the smaller one, so no square
// root is needed. With one operand 0 the smaller magnitude is 0 and the result is exact. gSqrt2M1
// is prepared by StaticTables_Init, which BinaryOpUnits_Load calls before it registers the unit;
// this lane depends on that order.
inline float Lane_HypotenuseApprox(float a, float b, TausRandom*) {
  const float x = std::fabs(a), y = std::fabs(b);
  const float m = x < y ? x : y;
  return (x + y) - m * gSqrt2M1;
}
// powf gives NaN for a negative base with a fractional exponent, so the magnitude is raised and
// the sign put back: (-4, 0.5) gives -2 and (-2, 2) gives -4, where powf alone would give 4. A
// zero base, -0 included, takes the first branch, so (0, 0) gives 1.
inline float Lane_SignedPower(float a, float b, TausRandom*) { return a >= 0.f ? ::powf(a, b) : -::powf(-a, b); }
// The shift count is the low five bits; bits shifted out are lost (the shift
// is done unsigned, so it never overflows).
inline float Lane_LeftShift(float a, float b, TausRandom*) {
  // Masking keeps the count within 0 .. 31, as shifting a 32-bit value by 32 or more is undefined:
  // 3 shifted by 33 is 3 shifted by 1, which is 6, and a count of -1 acts as 31.
  const uint32_t bits = static_cast<uint32_t>(truncToInt32(a)) << (truncToInt32(b) & 31);
  // The signed view comes back before the conversion to float, so a bit moved into position 31
  // makes the result negative: 1 shifted by 31 gives -2147483648.
  return static_cast<float>(static_cast<int32_t>(bits));
}
inline float Lane_RightShift(float a, float b, TausRandom*) {
  // The left operand stays signed, so the sign bit is copied in from the left: -8 shifted by 1
  // gives -4, and -1 remains -1 for every count. The count is masked as in Lane_LeftShift.
  return static_cast<float>(truncToInt32(a) >> (truncToInt32(b) & 31));
}
inline float Lane_ProductPlusFirst(float a, float b, TausRandom*) { return a * b + a; }
// When either operand is 0 this reduces to the other one, which is why the row uses
// Held_CopyIfZero for both held inputs.
inline float Lane_ProductPlusBoth(float a, float b, TausRandom*) { return a * b + a + b; }
inline float Lane_SquareTimesSecond(float a, float b, TausRandom*) { return a * a * b; }
// Equal to a * b * (a - b) apart from rounding, so swapping the operands flips the sign: (3, 2)
// gives 18 - 12 = 6 and (2, 3) gives -6. The two held shortcuts for this operator differ for that
// reason.
inline float Lane_SquareProductDifference(float a, float b, TausRandom*) { return a * a * b - a * b * b; }
inline float Lane_DifferenceOfSquares(float a, float b, TausRandom*) { return a * a - b * b; }
inline float Lane_SumOfSquares(float a, float b, TausRandom*) { return a * a + b * b; }
inline float Lane_SquareOfSum(float a, float b, TausRandom*) { return (a + b) * (a + b); }
inline float Lane_SquareOfDifference(float a, float b, TausRandom*) { return (a - b) * (a - b); }
inline float Lane_AbsoluteDifference(float a, float b, TausRandom*) { return std::fabs(a - b); }
// A sample equal to the threshold passes. So does a NaN sample, because its comparison is false.
inline float Lane_Threshold(float a, float b, TausRandom*) { return a < b ? 0.f : a; }
// b + |b| is 2b for a positive b and 0 otherwise, and the factor 0.5 on a cancels the 2: a = 4, b
// = 3 gives 6 * 2 = 12. An infinite a with b <= 0 gives 0 times infinity, which is NaN;
// Held_PositiveGainB writes 0 there.
inline float Lane_PositiveGain(float a, float b, TausRandom*) { return (b + std::fabs(b)) * (a * 0.5f); }
// Only samples below zero are scaled: b = 0.5 turns -4 into -2 and leaves 4 alone.
inline float Lane_NegativeScale(float a, float b, TausRandom*) { return a >= 0.f ? a : a * b; }
// The upper bound is tested first. For b >= 0 this clips to [-b, b]. For b < 0 the bounds cross: a
// sample above b gives b and any other number gives -b, so b = -1 turns 0 into -1 and -5 into 1. A
// NaN sample fails both tests and passes through.
inline float Lane_BipolarClip(float a, float b, TausRandom*) { return a > b ? b : (-b > a ? -b : a); }
// The part of a that lies outside [-b, b], with its sign: for b = 3, 5 gives 2, -5 gives -2 and 1
// gives 0.
inline float Lane_ClipExcess(float a, float b, TausRandom*) { return a > b ? a - b : (-b > a ? b + a : 0.f); }
// The demand shape's clip: the bounds put in order first, so b < 0 clips to
// [b, -b].
inline float Lane_BipolarClipOrdered(float a, float b, TausRandom*) {
  // Whichever of b and -b is larger becomes the upper bound: b = -3 gives nb = 3, and the branch
  // below clips to [-3, 3].
  const float nb = -b;
  if (nb > b) {
    // The sample is limited from above here and from below in the return. The comparison is false
    // for a NaN sample, so t takes the upper bound and NaN would come out as a number; the demand
    // shape's own rule for NaN inputs therefore has to act apart from this lane.
    const float t = a <= nb ? a : nb;
    return b > t ? b : t;
  }
  // The same two steps for b >= 0, where b is the upper bound: 5 with b = 3 gives 3, and -5 gives
  // -3. A NaN b also arrives here and gives NaN.
  const float t = a <= b ? a : b;
  return nb > t ? nb : t;
}
// Subtracts the clipped value from the sample, so the excess follows the same ordered bounds: 5
// with b = -3 gives 5 - 3 = 2, and a sample inside the bounds gives 0.
inline float Lane_ClipExcessOrdered(float a, float b, TausRandom* g) { return a - Lane_BipolarClipOrdered(a, b, g); }
// Reflects between -b and b. With b = 1, 1.5 comes back as 0.5 after one reflection; 4 needs the
// periodic path of Math_Fold: c = 5 - 1 * 4 = 1, and 1 + (-1) = 0.
inline float Lane_BipolarFold(float a, float b, TausRandom*) { return Math_Fold(a, -b, b); }
inline float Lane_BipolarWrap(float a, float b, TausRandom*) { return Math_Wrap(a, -b, b); }
inline float Lane_FirstOperand(float a, float, TausRandom*) { return a; }
inline float Lane_RandomRange(float a, float b, TausRandom* g) {
  // The draw comes before the comparison, so the generator advances by one step whatever the
  // operands are, equal ones included. Moving it into a branch could change the random sequence
  // that later users of the same generator see.
  const float u = TausRandom_NextUnit(g);
  // Starts from the smaller operand and adds a share of the distance, so the order of the operands
  // does not matter: (2, 6) and (6, 2) both give 3 for u = 0.25.
  return b > a ? (b - a) * u + a : (a - b) * u + b;
}
inline float Lane_ExpRandomRange(float a, float b, TausRandom* g) {
  // Puts the operands in order so that swapping them gives the same result from the same draw.
  // Bounds 1 and 16 with u = 0.5 give 1 * 16^0.5 = 4; -16 and -1 give -16 * (1/16)^0.5 = -4. Equal
  // nonzero operands have the ratio 1, whose logarithm is 0, and return their own value.
  const float lo = b > a ? a : b;
  const float hi = b > a ? b : a;
  return static_cast<float>(TausRandom_ExpRange(g, lo, hi));
}

// ---------------------------------------------------------------------------
// Held-value shortcuts

inline void FillZeros(float* out, int32_t n) {
  // Writes +0 whatever the signs of the operands, where a product could give -0.
  for (int32_t i = 0; i < n; ++i) out[i] = 0.f;
}

// For operators where a held 0 leaves the other input unchanged: a + 0, 0 + b and a - 0. Subtract
// has no such entry for a held first input, because 0 - b is -b and not a copy. False means that
// nothing was written, so the caller still has to compute the block.
inline bool Held_CopyIfZero(float p, const float* in, float* out, int32_t n) {
  // -0 compares equal to 0 and takes the shortcut too; a NaN p does not, and goes to the general
  // formula.
  if (p != 0.f) return false;
  Vec_CopyAny(n, out, in);
  return true;
}

// For a held first operand that makes the result 0, as in 0 / b or 0 * b + 0. The other input is
// not read, so samples for which the formula gives NaN, such as a zero divisor, also become 0.
inline bool Held_ZerosIfZero(float p, const float*, float* out, int32_t n) {
  if (p != 0.f) return false;
  FillZeros(out, n);
  return true;
}

// Multiplication by a held factor, the same for either input: 0 silences the block, 1 copies it,
// and any other factor is left to the caller.
inline bool Held_ZerosOrCopy(float p, const float* in, float* out, int32_t n) {
  if (p == 0.f) {
    FillZeros(out, n);
  } else if (p == 1.f) {
    Vec_CopyAny(n, out, in);
  } else {
    return false;
  }
  return true;
}

// Division by a held divisor multiplies by its reciprocal, computed once.
inline bool Held_DivideBy(float p, const float* in, float* out, int32_t n) {
  // A held divisor of 0 gives a block of zeros, where Lane_Div would give infinities or NaN. This
  // test must stay ahead of the reciprocal, which would be infinite.
  if (p == 0.f) {
    FillZeros(out, n);
  } else if (p == 1.f) {
    Vec_CopyAny(n, out, in);
  } else {
    // Exact when p is a power of two with a representable reciprocal (p = 4 gives r = 0.25);
    // otherwise the result is rounded twice and may differ slightly from in[i] / p. Every branch
    // writes the block, so the function returns true for any p, NaN included.
    const float r = 1.f / p;
    for (int32_t i = 0; i < n; ++i) out[i] = in[i] * r;
  }
  return true;
}

// a * p + a with p held: p = 0 leaves a, and p = 1 gives 2a, formed as a sum. The held first
// operand uses Held_ZerosIfZero instead, since a = 0 makes both terms 0.
inline bool Held_ProductPlusFirstB(float p, const float* in, float* out, int32_t n) {
  if (p == 0.f) {
    Vec_CopyAny(n, out, in);
  } else if (p == 1.f) {
    for (int32_t i = 0; i < n; ++i) out[i] = in[i] + in[i];
  } else {
    return false;
  }
  return true;
}

// a * a * p with the second operand held, so `in` holds the values to be squared. Nothing can be
// computed ahead for other p, and those return false.
inline bool Held_SquareTimesSecondB(float p, const float* in, float* out, int32_t n) {
  if (p == 0.f) {
    FillZeros(out, n);
  } else if (p == 1.f) {
    for (int32_t i = 0; i < n; ++i) out[i] = in[i] * in[i];
  } else {
    return false;
  }
  return true;
}

// Here the held value is the squared operand and `in` is the plain factor, so p = 1 is a copy and
// not a square as in Held_SquareTimesSecondB.
inline bool Held_SquareTimesSecondA(float p, const float* in, float* out, int32_t n) {
  if (p == 0.f) {
    FillZeros(out, n);
  } else if (p == 1.f) {
    Vec_CopyAny(n, out, in);
  } else {
    // The square is the same for the whole block and is formed once: p = 3 gives 9 * in[i]. This
    // keeps the order (a * a) * b of Lane_SquareTimesSecond, and every p is handled, so the
    // function returns true for all of them.
    const float square = p * p;
    for (int32_t i = 0; i < n; ++i) out[i] = square * in[i];
  }
  return true;
}

// a * a * p - a * p * p with p held: for p = 1 it becomes a * a - a, so a sample of 3 gives 6. For
// p = 0 both terms vanish.
inline bool Held_SquareProductDifferenceB(float p, const float* in, float* out, int32_t n) {
  if (p == 0.f) {
    FillZeros(out, n);
  } else if (p == 1.f) {
    for (int32_t i = 0; i < n; ++i) out[i] = in[i] * in[i] - in[i];
  } else {
    return false;
  }
  return true;
}

// The mirrored case, with the first operand held: p = 1 leaves b - b * b, so a sample of 3 gives
// -6, the opposite sign to Held_SquareProductDifferenceB. The two must not be exchanged in the
// table.
inline bool Held_SquareProductDifferenceA(float p, const float* in, float* out, int32_t n) {
  if (p == 0.f) {
    FillZeros(out, n);
  } else if (p == 1.f) {
    for (int32_t i = 0; i < n; ++i) out[i] = in[i] - in[i] * in[i];
  } else {
    return false;
  }
  return true;
}

// For p > 0 the lane's (p + |p|) * (a * 0.5) comes down to p * a, so p = 3 and a sample of 4 give
// 12. Zero, negative and NaN values of p fail the test and give zeros. The function handles every
// p and returns true each time.
inline bool Held_PositiveGainB(float p, const float* in, float* out, int32_t n) {
  if (p > 0.f) {
    for (int32_t i = 0; i < n; ++i) out[i] = p * in[i];
  } else {
    FillZeros(out, n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The table

// clang-format off
#define ORVANE_BINARY_OPERATORS(X) \
  /* code name                    lane                          demand                      heldB (ak)                     heldA (ka)                     flags          vector lanes                        vector forms */ \
  X(0,  add,                     Lane_Add,                     nullptr,                    Held_CopyIfZero,               Held_CopyIfZero,               0,             &Vec_AddLanes,                      Both)    \
  X(1,  subtract,                Lane_Sub,                     nullptr,                    Held_CopyIfZero,               nullptr,                       0,             &Vec_SubLanes,                      Both)    \
  X(2,  multiply,                Lane_Mul,                     nullptr,                    Held_ZerosOrCopy,              Held_ZerosOrCopy,              0,             &Vec_MulLanes,                      Both)    \
  X(3,  integerDivide,           Lane_IntegerDivide,           nullptr,                    nullptr,                       Held_ZerosIfZero,              0,             nullptr,                            None)    \
  X(4,  divide,                  Lane_Div,                     nullptr,                    Held_DivideBy,                 Held_ZerosIfZero,              kReciprocalAi, &Vec_DivLanes,                      OneSize) \
  X(5,  modulo,                  Lane_Mod,                     nullptr,                    nullptr,                       Held_ZerosIfZero,              0,             nullptr,                            None)    \
  X(6,  equal,                   Lane_Equal,                   nullptr,                    nullptr,                       nullptr,                       0,             &Vec_EqualLanes,                    Both)    \
  X(7,  notEqual,                Lane_NotEqual,                nullptr,                    nullptr,                       nullptr,                       0,             &Vec_NotEqualLanes,                 Both)    \
  X(8,  less,                    Lane_Less,                    nullptr,                    nullptr,                       nullptr,                       0,             &Vec_LessLanes,                     Both)    \
  X(9,  greater,                 Lane_Greater,                 nullptr,                    nullptr,                       nullptr,                       0,             &Vec_GreaterLanes,                  Both)    \
  X(10, lessOrEqual,             Lane_LessOrEqual,             nullptr,                    nullptr,                       nullptr,                       0,             &Vec_LessOrEqualLanes,              Both)    \
  X(11, greaterOrEqual,          Lane_GreaterOrEqual,          nullptr,                    nullptr,                       nullptr,                       0,             &Vec_GreaterOrEqualLanes,           Both)    \
  X(12, minimum,                 Lane_Min,                     nullptr,                    nullptr,                       nullptr,                       0,             &Vec_MinLanes,                      Both)    \
  X(13, maximum,                 Lane_Max,                     nullptr,                    nullptr,                       nullptr,                       0,             &Vec_MaxLanes,                      Both)    \
  X(14, bitAnd,                  Lane_BitAnd,                  nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(15, bitOr,                   Lane_BitOr,                   nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(16, bitXor,                  Lane_BitXor,                  nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(17, leastCommonMultiple,     Lane_Lcm,                     nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(18, greatestCommonDivisor,   Lane_Gcd,                     nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(19, roundToMultiple,         Lane_RoundToMultiple,         nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(20, roundUpToMultiple,       Lane_RoundUpToMultiple,       nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(21, truncateToMultiple,      Lane_TruncateToMultiple,      nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(22, arcTangent2,             Lane_ArcTangent2,             nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(23, hypotenuse,              Lane_Hypotenuse,              nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(24, hypotenuseApprox,        Lane_HypotenuseApprox,        nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(25, signedPower,             Lane_SignedPower,             nullptr,                    nullptr,                       nullptr,                       0,             &Vec_SignedPowerLanes,              OneSize) \
  X(26, leftShift,               Lane_LeftShift,               nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(27, rightShift,              Lane_RightShift,              nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(30, productPlusFirst,        Lane_ProductPlusFirst,        nullptr,                    Held_ProductPlusFirstB,        Held_ZerosIfZero,              0,             &Vec_ProductPlusFirstLanes,         NoRamp)  \
  X(31, productPlusBoth,         Lane_ProductPlusBoth,         nullptr,                    Held_CopyIfZero,               Held_CopyIfZero,               0,             &Vec_ProductPlusBothLanes,          NoRamp)  \
  X(32, squareTimesSecond,       Lane_SquareTimesSecond,       nullptr,                    Held_SquareTimesSecondB,       Held_SquareTimesSecondA,       0,             &Vec_SquareTimesSecondLanes,        NoRamp)  \
  X(33, squareProductDifference, Lane_SquareProductDifference, nullptr,                    Held_SquareProductDifferenceB, Held_SquareProductDifferenceA, 0,             &Vec_SquareProductDifferenceLanes,  NoRamp)  \
  X(34, differenceOfSquares,     Lane_DifferenceOfSquares,     nullptr,                    nullptr,                       nullptr,                       0,             &Vec_DifferenceOfSquaresLanes,      Both)    \
  X(35, sumOfSquares,            Lane_SumOfSquares,            nullptr,                    nullptr,                       nullptr,                       0,             &Vec_SumOfSquaresLanes,             Both)    \
  X(36, squareOfSum,             Lane_SquareOfSum,             nullptr,                    nullptr,                       nullptr,                       0,             &Vec_SquareOfSumLanes,              Both)    \
  X(37, squareOfDifference,      Lane_SquareOfDifference,      nullptr,                    nullptr,                       nullptr,                       0,             &Vec_SquareOfDifferenceLanes,       Both)    \
  X(38, absoluteDifference,      Lane_AbsoluteDifference,      nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(39, threshold,               Lane_Threshold,               nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(40, positiveGain,            Lane_PositiveGain,            nullptr,                    Held_PositiveGainB,            nullptr,                       0,             nullptr,                            None)    \
  X(41, negativeScale,           Lane_NegativeScale,           nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(42, bipolarClip,             Lane_BipolarClip,             Lane_BipolarClipOrdered,    nullptr,                       nullptr,                       0,             &Vec_BipolarClipLanes,              Both)    \
  X(43, clipExcess,              Lane_ClipExcess,              Lane_ClipExcessOrdered,     nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(44, bipolarFold,             Lane_BipolarFold,             nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(45, bipolarWrap,             Lane_BipolarWrap,             nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            None)    \
  X(46, firstOperand,            Lane_FirstOperand,            nullptr,                    nullptr,                       nullptr,                       0,             nullptr,                            Copy)    \
  X(47, randomRange,             Lane_RandomRange,             nullptr,                    nullptr,                       nullptr,                       kRandom,       nullptr,                            None)    \
  X(48, expRandomRange,          Lane_ExpRandomRange,          nullptr,                    nullptr,                       nullptr,                       kRandom,       nullptr,                            None)
// clang-format on

// Codes of the operators whose shapes differ from the rest.
inline constexpr int kAdd = 0;
// These constants repeat the codes of the table's rows and are not derived from them, so a change
// of a code has to be made in both places.
inline constexpr int kMultiply = 2;
inline constexpr int kSubtract = 1;
inline constexpr int kDivide = 4;
inline constexpr int kSignedPower = 25;
// PlainEntry in binary_op_units.cpp tests this code: the operator depends on input 0 alone, so its
// pairs ka and ia use the fill function and the others the aa function.
inline constexpr int kFirstOperand = 46;
// Sizes kOperators and the choosers' tables, and is the limit that OperatorOf compares the special
// index with. It counts the gaps at 28 and 29, so it is one more than the highest code and not the
// number of operators.
inline constexpr int kNumCodes = 49;  // 0 .. 48

// Whether the code has an operator of its own (not 28 or 29, not outside 0 .. 48).
constexpr bool IsOperator(int code) { return code >= 0 && code < kNumCodes && code != 28 && code != 29; }

// One row of the table in a form that templates can read at compile time. The defaults are what
// codes 28 and 29 keep: null functions and no vectorised form. Code that indexes the table by a
// raw special index has to replace those two first, as FunctionCode does with add's code.
struct OperatorInfo {
  const char* name = nullptr;
  Lane lane = nullptr;
  // Not null in any row of the table: without a demand formula of its own, an operator gets its
  // ordinary lane here.
  Lane demandLane = nullptr;
  Held heldB = nullptr;
  Held heldA = nullptr;
  // Says the same as heldB != nullptr, but as a plain constant that a template can test without
  // comparing a function's address.
  bool hasHeldB = false;
  bool hasHeldA = false;
  uint32_t flags = 0;
  // Null where vecForms is None and also for Copy, which has a vectorised function but no
  // four-lane operator.
  VecLanes vecLanes = nullptr;
  VecForms vecForms = VecForms::None;
};

// Whether a column names a function, told by its type: a function's address
// is not a constant that builds with sanitizers may compare with null.
constexpr bool Given(std::nullptr_t) { return false; }
// Overload resolution does the test: a column written as nullptr has the type std::nullptr_t and
// matches the overload above, while a function's name or address matches this one.
template <class F>
constexpr bool Given(F*) {
  return true;
}
// Chooses by type in the same way: a nullptr column takes the ordinary lane, and a function's name
// converts to Lane and is kept.
constexpr Lane Either(std::nullptr_t, Lane otherwise) { return otherwise; }
constexpr Lane Either(Lane given, Lane) { return given; }

// Built by a lambda that runs at compile time, which lets SimdEntry use a row's vecForms in `if
// constexpr` and so name only those vectorised functions that exist.
inline constexpr std::array<OperatorInfo, kNumCodes> kOperators = [] {
  // The braces give every entry its defaults before the rows are written, so codes without a row
  // are well defined.
  std::array<OperatorInfo, kNumCodes> t{};
// The parameters end in an underscore because the preprocessor replaces every matching word in the
// body: a parameter called `name` would also replace the member in `row.name`. The braces give
// each expansion its own `row`.
#define ORVANE_BINARY_ROW(code, name_, lane_, demand_, heldB_, heldA_, flags_, vec_, forms_) \
  {                                                                                          \
    OperatorInfo& row = t[code];                                                             \
    row.name = #name_;                                                                       \
    row.lane = lane_;                                                                        \
    row.demandLane = Either(demand_, lane_);                                                 \
    row.heldB = heldB_;                                                                      \
    row.heldA = heldA_;                                                                      \
    row.hasHeldB = Given(heldB_);                                                            \
    row.hasHeldA = Given(heldA_);                                                            \
    row.flags = flags_;                                                                      \
    row.vecLanes = vec_;                                                                     \
    row.vecForms = VecForms::forms_;                                                         \
  }
  // Expands to one block per row. A code outside the array would stop compilation, since this is a
  // constant expression, but a repeated code would silently overwrite the earlier row.
  ORVANE_BINARY_OPERATORS(ORVANE_BINARY_ROW)
#undef ORVANE_BINARY_ROW
  return t;
}();

}  // namespace orvane::binary_op
