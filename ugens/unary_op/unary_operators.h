// The unary operators: one table of the operators of "UnaryOpUGen" (codes 0
// to 53; 2, 3, 6, 7, 45 and 47 have none and copy), from which the plain and
// vectorised calculation functions, their names and the choosers' five
// tables are all made.
//
// A row gives, for one code:
//   op      the operator on one sample, single precision in the order
//           written; the random operators step the generator they are given
//           once per draw
//   vector  the four-lane function of the vectorised shapes: the operator's
//           own lanes where they are cheap, else the single-sample formula
//           applied lane by lane (PerLane), with the vectorised formula
//           where it differs from `op` (negate, signum, the logarithms and
//           pitch conversions, saturate, clipToUnit's signed zero)
//   row     which vectorised functions exist: Unrolled (a 16-sample-step
//           variant and a 64-sample one), Library (one 16-sample-step
//           variant for every multiple of 16), Loop (the block loop serves),
//           Zero (the zero functions)
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "platform/float_to_int.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane::unary_op {

using Op = float (*)(float x, TausRandom* g);
using VecLanes = Vec4 (*)(Vec4 x);

// None is what an entry keeps when no table row names its code; Unary_Code sends such a code to
// kCopy.
enum class Row : uint8_t { None, Unrolled, Library, Loop, Zero };

// 1/12, 1/440, 0.05 and 2 pi as floats: the conversions multiply by them.
inline constexpr float k12 = 1.f / 12.f;
inline constexpr float k440 = 1.f / 440.f;
inline constexpr float kTwoPi = 6.2831855f;
// 1 / logf(2), as the vectorised logarithms use it.
inline const float kInvLog2 = 1.f / ::logf(2.f);

// ---------------------------------------------------------------------------
// One sample

inline float Op_Copy(float x, TausRandom*) { return x; }
// Flips the sign bit, so +0 gives -0; V_Negate subtracts from zero and gives +0.
inline float Op_Negate(float x, TausRandom*) { return -x; }
// Zero, negative values and NaN all fail the comparison and give 1.
inline float Op_LogicalNot(float x, TausRandom*) { return x > 0.f ? 0.f : 1.f; }
// For an integer n the result is -n - 1: 3 gives -4, and -1 gives 0.
inline float Op_BitwiseNot(float x, TausRandom*) { return static_cast<float>(~truncToInt32(x)); }
inline float Op_Absolute(float x, TausRandom*) { return std::fabs(x); }
inline float Op_RoundUp(float x, TausRandom*) { return ::ceilf(x); }
inline float Op_RoundDown(float x, TausRandom*) { return ::floorf(x); }
// Measured up from the floor, so negative input gives a positive part: -0.25 - (-1) = 0.75. A tiny
// negative such as -1e-9 rounds to exactly 1, and an infinity gives NaN.
inline float Op_FractionalPart(float x, TausRandom*) { return x - ::floorf(x); }
// NaN fails both comparisons and gives 0 here, where V_Signum gives -1.
inline float Op_Signum(float x, TausRandom*) { return x < 0.f ? -1.f : (x > 0.f ? 1.f : 0.f); }
inline float Op_Square(float x, TausRandom*) { return x * x; }
inline float Op_Cube(float x, TausRandom*) { return (x * x) * x; }
// The root is taken of the magnitude and the sign put back: -4 gives -2. Since -0 is not below 0,
// it goes straight to sqrtf, which returns -0.
inline float Op_SignedSquareRoot(float x, TausRandom*) { return x < 0.f ? -::sqrtf(-x) : ::sqrtf(x); }
inline float Op_Exponential(float x, TausRandom*) { return ::expf(x); }
// No guard for zero: +0 gives +infinity and -0 gives -infinity.
inline float Op_Inverse(float x, TausRandom*) { return 1.f / x; }
// Note 69 is the 440 reference and 12 steps double it: 81 gives 2^1 * 440 = 880.
inline float Op_NoteToFrequency(float x, TausRandom*) { return ::powf(2.f, (x - 69.f) * k12) * 440.f; }
// Inverse of Op_NoteToFrequency: 880 gives log2(2) * 12 + 69 = 81. Zero gives -infinity and a
// negative x gives NaN, unlike Vop_FrequencyToNote, which takes the magnitude.
inline float Op_FrequencyToNote(float x, TausRandom*) { return ::log2f(x * k440) * 12.f + 69.f; }
inline float Op_SemitonesToRatio(float x, TausRandom*) { return ::powf(2.f, x * k12); }
inline float Op_RatioToSemitones(float x, TausRandom*) { return ::log2f(x) * 12.f; }
// Every 20 is a factor of ten: -20 gives 10^-1 = 0.1.
inline float Op_DecibelsToAmplitude(float x, TausRandom*) { return ::powf(10.f, x * 0.05f); }
inline float Op_AmplitudeToDecibels(float x, TausRandom*) { return ::log10f(x) * 20.f; }
// 4.75 is the octave value of 440, so 5.75 gives 880.
inline float Op_OctaveToFrequency(float x, TausRandom*) { return ::powf(2.f, x - 4.75f) * 440.f; }
inline float Op_FrequencyToOctave(float x, TausRandom*) { return ::log2f(x * k440) + 4.75f; }
inline float Op_NaturalLog(float x, TausRandom*) { return ::logf(x); }
inline float Op_BinaryLog(float x, TausRandom*) { return ::log2f(x); }
// The magnitude is taken in this single-sample form and not in Vop_CommonLog: -100 gives 2 here
// and NaN there. Op_AmplitudeToDecibels and its vectorised form are the other way round.
inline float Op_CommonLog(float x, TausRandom*) { return ::log10f(std::fabs(x)); }
inline float Op_Sine(float x, TausRandom*) { return ::sinf(x); }
inline float Op_Cosine(float x, TausRandom*) { return ::cosf(x); }
inline float Op_Tangent(float x, TausRandom*) { return ::tanf(x); }
inline float Op_ArcSine(float x, TausRandom*) { return ::asinf(x); }
inline float Op_ArcCosine(float x, TausRandom*) { return ::acosf(x); }
inline float Op_ArcTangent(float x, TausRandom*) { return ::atanf(x); }
inline float Op_HyperbolicSine(float x, TausRandom*) { return ::sinhf(x); }
inline float Op_HyperbolicCosine(float x, TausRandom*) { return ::coshf(x); }
inline float Op_HyperbolicTangent(float x, TausRandom*) { return ::tanhf(x); }
inline float Op_RandomUpTo(float x, TausRandom* g) { return TausRandom_NextUnit(g) * x; }
inline float Op_RandomBipolar(float x, TausRandom* g) { return TausRandom_NextBipolar(g) * x; }
// The smaller of two draws is scaled, which favours values near 0: draws of 0.7 and 0.2 with x =
// 10 give 2.
inline float Op_RandomLinear(float x, TausRandom* g) {
  const float u1 = TausRandom_NextUnit(g);
  const float u2 = TausRandom_NextUnit(g);
  return (u1 < u2 ? u1 : u2) * x;
}
// The difference of two draws is centred on 0, with small differences the likeliest. Separate
// statements fix which draw is subtracted; inside one expression the order of the two calls would
// be unspecified.
inline float Op_RandomTriangular(float x, TausRandom* g) {
  const float u1 = TausRandom_NextUnit(g);
  const float u2 = TausRandom_NextUnit(g);
  return (u1 - u2) * x;
}
// 0.666666667 in double, not 2/3: the sum's spread is scaled by that value.
inline float Op_RandomSumOfThree(float x, TausRandom* g) {
  const float u1 = TausRandom_NextUnit(g);
  const float u2 = TausRandom_NextUnit(g);
  const float u3 = TausRandom_NextUnit(g);
  // Subtracting 1.5 centres the sum of three draws, and the factor brings -1.5..1.5 back to about
  // -1..1: draws of 0.5, 0.75 and 1 sum to 2.25, giving 0.75 * 0.666666667, or 0.5 as a float,
  // before the scaling by x.
  const float s = (u1 + u2) + u3;
  return static_cast<float>((static_cast<double>(s) - 1.5) * 0.666666667) * x;
}
// Finite input stays within -1..1: 1 gives 0.5 and -3 gives -0.75. An infinity divides by itself
// and gives NaN.
inline float Op_Saturate(float x, TausRandom*) { return x / (std::fabs(x) + 1.f); }
inline float Op_SoftSaturate(float x, TausRandom*) {
  // Dividing by x itself, not by its magnitude, restores the sign: -1 gives 0.75 / -1 = -0.75. The
  // two pieces meet at 0.5, where (0.5 - 0.25) / 0.5 is also 0.5, and x = 0 takes the first piece,
  // so it is never a divisor.
  const float a = std::fabs(x);
  return a <= 0.5f ? x : (a - 0.25f) / x;
}
// The draw comes first, whatever x is.
inline float Op_CoinToss(float x, TausRandom* g) {
  const float u = TausRandom_NextUnit(g);
  // A NaN x fails the comparison and gives 0, but the generator has moved on all the same.
  return x > u ? 1.f : 0.f;
}
inline float Op_Zero(float, TausRandom*) { return 0.f; }
// Both ends count as inside. NaN fails both tests and so counts as inside too: the rectangular
// window gives 1 for it, while the computed windows pass the NaN on.
inline bool OutsideUnit(float x) { return x < 0.f || x > 1.f; }
inline float Op_RectangularWindow(float x, TausRandom*) { return OutsideUnit(x) ? 0.f : 1.f; }
// One full cosine period over 0..1, turned over and lifted: 0 gives 0.5 - 0.5 = 0, and 0.5 gives
// 0.5 + 0.5 = 1.
inline float Op_RaisedCosineWindow(float x, TausRandom*) {
  return OutsideUnit(x) ? 0.f : 0.5f - ::cosf(x * kTwoPi) * 0.5f;
}
// The double sine: sin(pi) is about 1.2e-16, not 0.
inline float Op_HalfSineWindow(float x, TausRandom*) {
  return OutsideUnit(x) ? 0.f : static_cast<float>(std::sin(static_cast<double>(x) * 3.141592653589793));
}
inline float Op_TriangularWindow(float x, TausRandom*) {
  if (OutsideUnit(x)) return 0.f;
  // Rises to 1 at 0.5 and falls back symmetrically: 0.25 and 0.75 both give 0.5.
  return x < 0.5f ? 2.f * x : 2.f - 2.f * x;
}
// The test is <= rather than <, so -0 comes out as +0. NaN fails both tests and is returned
// unchanged.
inline float Op_ClipToUnit(float x, TausRandom*) { return x <= 0.f ? 0.f : (x > 1.f ? 1.f : x); }
inline float Op_SmoothStep(float x, TausRandom*) {
  if (x <= 0.f) return 0.f;
  if (x >= 1.f) return 1.f;
  // The cubic reaches 0 and 1 at the ends, so the early returns join it without a step: 0.25 gives
  // 2.5 * 0.0625 = 0.15625.
  return (3.f - 2.f * x) * (x * x);
}

// ---------------------------------------------------------------------------
// Four lanes

// The formula F applied to each lane in turn (library calls).
template <Op F>
Vec4 PerLane(Vec4 x) {
  // The aligned store and load below fault on an address that is not a multiple of 16.
  alignas(16) float v[4];
  _mm_store_ps(v, x);
  // F gets no generator, so an operator that draws must not be used with PerLane; the random rows
  // and coinToss have no vector function for that reason.
  for (float& f : v) f = F(f, nullptr);
  return _mm_load_ps(v);
}

// The vectorised formulas that differ from the single-sample ones.
inline float Vop_FrequencyToNote(float x, TausRandom*) {
  // log2 is made from the natural logarithm, so the last bits can differ from Op_FrequencyToNote.
  // The magnitude makes -880 give 81, as 880 does.
  return 69.f + 12.f * (kInvLog2 * ::logf(std::fabs(x * k440)));
}
inline float Vop_FrequencyToOctave(float x, TausRandom*) { return kInvLog2 * ::logf(std::fabs(x * k440)) + 4.75f; }
// Takes the magnitude, so -0.1 gives -20 where Op_AmplitudeToDecibels gives NaN.
inline float Vop_AmplitudeToDecibels(float x, TausRandom*) { return ::log10f(std::fabs(x)) * 20.f; }
inline float Vop_CommonLog(float x, TausRandom*) { return ::log10f(x); }
// No magnitude here: a negative x gives NaN, as with log2f, though the last bits of other results
// can differ from it.
inline float Vop_BinaryLog(float x, TausRandom*) { return kInvLog2 * ::logf(x); }
inline float Vop_RatioToSemitones(float x, TausRandom*) { return (kInvLog2 * ::logf(x)) * 12.f; }

// Takes a where the mask is set and b elsewhere, bit by bit. Each mask lane must be all ones or
// all zeros, as the SSE comparisons return; any other pattern would mix the bits of both values.
inline Vec4 Mask_Select(Vec4 mask, Vec4 a, Vec4 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
// INT32_MIN has only its top bit set, which is the sign bit of a float lane.
inline Vec4 SignMask() { return _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN)); }
inline Vec4 Abs4(Vec4 x) { return _mm_andnot_ps(SignMask(), x); }

// 0 - x: both zeros give +0.
inline Vec4 V_Negate(Vec4 x) { return _mm_sub_ps(_mm_setzero_ps(), x); }
inline Vec4 V_Absolute(Vec4 x) { return Abs4(x); }
// 1 above 0, 0 at either zero, -1 below 0 and for NaN.
inline Vec4 V_Signum(Vec4 x) {
  const Vec4 zero = _mm_setzero_ps();
  const Vec4 gt = _mm_cmpgt_ps(x, zero);
  const Vec4 eq = _mm_cmpeq_ps(x, zero);
  // Lanes not above zero start as -1, and the eq mask clears them to +0 at either zero. NaN is in
  // neither mask, so it keeps the -1.
  return Mask_Select(gt, _mm_set1_ps(1.f), _mm_andnot_ps(eq, _mm_set1_ps(-1.f)));
}
inline Vec4 V_Square(Vec4 x) { return _mm_mul_ps(x, x); }
inline Vec4 V_Cube(Vec4 x) { return _mm_mul_ps(_mm_mul_ps(x, x), x); }
inline Vec4 V_SignedSquareRoot(Vec4 x) {
  // The same mask is used twice: it turns negative lanes positive before the root and turns the
  // root negative after it, so -9 becomes 9, then 3, then -3. A -0 lane is not below zero and
  // stays -0.
  const Vec4 negative = _mm_cmplt_ps(x, _mm_setzero_ps());
  const Vec4 flipped = _mm_xor_ps(x, _mm_and_ps(negative, SignMask()));
  const Vec4 root = _mm_sqrt_ps(flipped);
  return _mm_xor_ps(root, _mm_and_ps(negative, SignMask()));
}
inline Vec4 V_Inverse(Vec4 x) { return _mm_div_ps(_mm_set1_ps(1.f), x); }
inline Vec4 V_Saturate(Vec4 x) {
  // Multiplies by a reciprocal where Op_Saturate divides once; the extra rounding can change the
  // last bit. An infinity becomes infinity * 0, NaN as in the single-sample form.
  return _mm_mul_ps(x, _mm_div_ps(_mm_set1_ps(1.f), _mm_add_ps(Abs4(x), _mm_set1_ps(1.f))));
}
inline Vec4 V_SoftSaturate(Vec4 x) {
  const Vec4 a = Abs4(x);
  // Strictly below 0.5, where Op_SoftSaturate uses <=; at exactly 0.5 both pieces give 0.5, so the
  // results agree.
  const Vec4 inner = _mm_cmplt_ps(a, _mm_set1_ps(0.5f));
  // The quotient is computed for every lane, also where x is 0; the infinity that gives is dropped
  // by the mask.
  return Mask_Select(inner, x, _mm_div_ps(_mm_sub_ps(a, _mm_set1_ps(0.25f)), x));
}
inline Vec4 V_ClipToUnit(Vec4 x) { return Vec_ClipLanes(x, _mm_setzero_ps(), _mm_set1_ps(1.f)); }
inline Vec4 V_SmoothStep(Vec4 x) {
  // Computed for all lanes, including those outside 0..1, whose values the two masks below
  // replace.
  const Vec4 curve = _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(3.f), _mm_mul_ps(_mm_set1_ps(2.f), x)), _mm_mul_ps(x, x));
  const Vec4 low = _mm_cmple_ps(x, _mm_setzero_ps());
  const Vec4 high = _mm_cmpge_ps(x, _mm_set1_ps(1.f));
  // Lanes at or above 1 become 1 first, then lanes at or below 0 are cleared to +0. A NaN lane is
  // in neither mask and keeps the NaN of the curve.
  return _mm_andnot_ps(low, Mask_Select(high, _mm_set1_ps(1.f), curve));
}

// ---------------------------------------------------------------------------
// The table

// clang-format off
#define ORVANE_UNARY_OPERATORS(X) \
  /* code name                  op                          vector                                row */ \
  X(0,  negate,               Op_Negate,               &V_Negate,                          Unrolled) \
  X(1,  logicalNot,           Op_LogicalNot,           nullptr,                            Loop)     \
  X(4,  bitwiseNot,           Op_BitwiseNot,           nullptr,                            Loop)     \
  X(5,  absolute,             Op_Absolute,             &V_Absolute,                        Unrolled) \
  X(8,  roundUp,              Op_RoundUp,              &PerLane<Op_RoundUp>,               Unrolled) \
  X(9,  roundDown,            Op_RoundDown,            &PerLane<Op_RoundDown>,             Unrolled) \
  X(10, fractionalPart,       Op_FractionalPart,       &PerLane<Op_FractionalPart>,        Unrolled) \
  X(11, signum,               Op_Signum,               &V_Signum,                          Unrolled) \
  X(12, square,               Op_Square,               &V_Square,                          Unrolled) \
  X(13, cube,                 Op_Cube,                 &V_Cube,                            Unrolled) \
  X(14, signedSquareRoot,     Op_SignedSquareRoot,     &V_SignedSquareRoot,                Unrolled) \
  X(15, exponential,          Op_Exponential,          &PerLane<Op_Exponential>,           Library)  \
  X(16, inverse,              Op_Inverse,              &V_Inverse,                         Unrolled) \
  X(17, noteToFrequency,      Op_NoteToFrequency,      &PerLane<Op_NoteToFrequency>,       Library)  \
  X(18, frequencyToNote,      Op_FrequencyToNote,      &PerLane<Vop_FrequencyToNote>,      Library)  \
  X(19, semitonesToRatio,     Op_SemitonesToRatio,     &PerLane<Op_SemitonesToRatio>,      Library)  \
  X(20, ratioToSemitones,     Op_RatioToSemitones,     &PerLane<Vop_RatioToSemitones>,     Library)  \
  X(21, decibelsToAmplitude,  Op_DecibelsToAmplitude,  &PerLane<Op_DecibelsToAmplitude>,   Library)  \
  X(22, amplitudeToDecibels,  Op_AmplitudeToDecibels,  &PerLane<Vop_AmplitudeToDecibels>,  Library)  \
  X(23, octaveToFrequency,    Op_OctaveToFrequency,    &PerLane<Op_OctaveToFrequency>,     Library)  \
  X(24, frequencyToOctave,    Op_FrequencyToOctave,    &PerLane<Vop_FrequencyToOctave>,    Library)  \
  X(25, naturalLog,           Op_NaturalLog,           &PerLane<Op_NaturalLog>,            Library)  \
  X(26, binaryLog,            Op_BinaryLog,            &PerLane<Vop_BinaryLog>,            Library)  \
  X(27, commonLog,            Op_CommonLog,            &PerLane<Vop_CommonLog>,            Library)  \
  X(28, sine,                 Op_Sine,                 &PerLane<Op_Sine>,                  Library)  \
  X(29, cosine,               Op_Cosine,               &PerLane<Op_Cosine>,                Library)  \
  X(30, tangent,              Op_Tangent,              &PerLane<Op_Tangent>,               Library)  \
  X(31, arcSine,              Op_ArcSine,              &PerLane<Op_ArcSine>,               Library)  \
  X(32, arcCosine,            Op_ArcCosine,            &PerLane<Op_ArcCosine>,             Library)  \
  X(33, arcTangent,           Op_ArcTangent,           &PerLane<Op_ArcTangent>,            Library)  \
  X(34, hyperbolicSine,       Op_HyperbolicSine,       nullptr,                            Loop)     \
  X(35, hyperbolicCosine,     Op_HyperbolicCosine,     nullptr,                            Loop)     \
  X(36, hyperbolicTangent,    Op_HyperbolicTangent,    &PerLane<Op_HyperbolicTangent>,     Library)  \
  X(37, randomUpTo,           Op_RandomUpTo,           nullptr,                            Loop)     \
  X(38, randomBipolar,        Op_RandomBipolar,        nullptr,                            Loop)     \
  X(39, randomLinear,         Op_RandomLinear,         nullptr,                            Loop)     \
  X(40, randomTriangular,     Op_RandomTriangular,     nullptr,                            Loop)     \
  X(41, randomSumOfThree,     Op_RandomSumOfThree,     nullptr,                            Loop)     \
  X(42, saturate,             Op_Saturate,             &V_Saturate,                        Unrolled) \
  X(43, softSaturate,         Op_SoftSaturate,         &V_SoftSaturate,                    Unrolled) \
  X(44, coinToss,             Op_CoinToss,             nullptr,                            Loop)     \
  X(46, zero,                 Op_Zero,                 nullptr,                            Zero)     \
  X(48, rectangularWindow,    Op_RectangularWindow,    nullptr,                            Loop)     \
  X(49, raisedCosineWindow,   Op_RaisedCosineWindow,   nullptr,                            Loop)     \
  X(50, halfSineWindow,       Op_HalfSineWindow,       nullptr,                            Loop)     \
  X(51, triangularWindow,     Op_TriangularWindow,     nullptr,                            Loop)     \
  X(52, clipToUnit,           Op_ClipToUnit,           &V_ClipToUnit,                      Unrolled) \
  X(53, smoothStep,           Op_SmoothStep,           &V_SmoothStep,                      Unrolled)
// clang-format on

inline constexpr int kNumCodes = 54;  // 0 .. 53
// Its own table entry has no row, so it holds the defaults, with Op_Copy as the operator.
inline constexpr int kCopy = 2;       // a code without an operator
// Must stay equal to the code of the coinToss row; nothing ties the two together at compile time.
// The same goes for kZero below and the zero row.
inline constexpr int kCoinToss = 44;
inline constexpr int kZero = 46;

// The defaults describe a code without an operator. vec is also null in the Loop and Zero rows, so
// it may be called only for Unrolled and Library rows.
struct OperatorInfo {
  const char* name = nullptr;
  Op op = &Op_Copy;
  VecLanes vec = nullptr;
  Row row = Row::None;
};

// Filled at compile time and indexed directly by code, so the entries of absent codes keep the
// defaults of OperatorInfo.
inline constexpr std::array<OperatorInfo, kNumCodes> kOperators = [] {
  std::array<OperatorInfo, kNumCodes> t{};
// Each row is stored by its code, so the order of the rows does not matter, but a repeated code
// would silently replace the earlier entry. A code outside the array stops the build, since the
// table is a constant expression.
#define ORVANE_UNARY_ROW(code, name_, op_, vec_, row_) t[code] = OperatorInfo{#name_, &op_, vec_, Row::row_};
  ORVANE_UNARY_OPERATORS(ORVANE_UNARY_ROW)
#undef ORVANE_UNARY_ROW
  return t;
}();

// The code of the unit's special index, widened with its sign and compared
// unsigned: every negative index and every index above 53 has no operator
// (returned as kCopy).
inline int Unary_Code(int16_t specialIndex) {
  // Index -1 becomes 4294967295 here, so the single comparison below rejects both ends of the
  // range before the table is read.
  const auto code = static_cast<uint32_t>(static_cast<int32_t>(specialIndex));
  if (code > 53u) return kCopy;
  // A code inside the range but without a row, such as 45, also becomes kCopy, so the result
  // always names either a real operator or the copy.
  return kOperators[code].row == Row::None ? kCopy : static_cast<int>(code);
}

}  // namespace orvane::unary_op
