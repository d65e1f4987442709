// The four-lane kernels against scalar references written from their lane
// formulas: every named kernel, at 16, 32, 64 and 128 samples, apart and in
// place, with inputs full of signed zeros, infinities and NaNs; the general
// and 64-sample forms against each other; the families' edge cases.
#include "ugens/simd/vec_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/lane_reference.h"

namespace orvane {
namespace {

using test::RampValue;
using test::Same;
using test::Show;

using ::orvane::test::kInf;
using ::orvane::test::kNaN;

// ---------------------------------------------------------------------------
// Lane formulas, as the kernels' families define them

float RAdd(float a, float b) { return a + b; }
// Subtraction is kept as its own operation because adding -b differs on zeros: -0 - 0 gives -0,
// and 0 - 0 gives +0.
float RSub(float a, float b) { return a - b; }
float RMul(float a, float b) { return a * b; }
float RDiv(float a, float b) { return a / b; }
// Comparisons yield exactly 1.0 or +0.0. An operand that is NaN compares unequal, so the result is
// 0 even for NaN against itself, while +0 and -0 count as equal.
float REqual(float a, float b) { return a == b ? 1.f : 0.f; }
// Written as the inverse of equality, so a NaN on either side gives 1.
float RNotEqual(float a, float b) { return a == b ? 0.f : 1.f; }
float RGreater(float a, float b) { return a > b ? 1.f : 0.f; }
float RGreaterOrEqual(float a, float b) { return a >= b ? 1.f : 0.f; }
// Less is greater with the operands swapped. A NaN makes the comparison false in both orders, so
// it gives 0 here and in RLessOrEqual.
float RLess(float a, float b) { return b > a ? 1.f : 0.f; }
float RLessOrEqual(float a, float b) { return b >= a ? 1.f : 0.f; }
// The first operand is kept whenever a > b is false, which covers ties and NaN: min(0, -0) is 0,
// min(1, NaN) is 1 and min(NaN, 1) is NaN. Swapping the operands changes these results, so this is
// not a symmetric minimum.
float RMin(float a, float b) { return a > b ? b : a; }
// Mirrors RMin: b is taken only if it is strictly greater, so max(-0, 0) stays -0 and max(2, NaN)
// stays 2.
float RMax(float a, float b) { return b > a ? b : a; }
// Limits a to b from above, then to -b from below, and the second step has the last word. With a =
// 1 and b = -2, t is -2 and m is 2, so the result is 2. A NaN in a fails the final comparison and
// gives -b; a NaN in b makes m NaN, which is returned.
float RBipolarClip(float a, float b) {
  const float t = a > b ? b : a;
  // Subtracting from zero is not negation: b = 0 gives +0 here, where -b would be -0. The clip of
  // 3 to a bound of 0 therefore ends as +0.
  const float m = 0.f - b;
  return t > m ? t : m;
}
// Anything not strictly positive, including both zeros and NaN, goes through the negated branch.
// For a = 0 and b = 3, powf(-0, 3) is -0 and the result is +0; for b = 2 it is -0. An exponent of
// 0 gives -1 for zero and NaN bases alike, because powf(x, 0) is 1.
float RSignedPower(float a, float b) { return a > 0.f ? ::powf(a, b) : -::powf(-a, b); }
float RPower(float a, float b) { return ::powf(a, b); }
// Computes a*b + a in that order; factoring it as a*(b + 1) would round differently. For 2 and 3
// this is 6 + 2 = 8.
float RProductPlusFirst(float a, float b) {
  const float p = a * b;
  return p + a;
}
// The first operand is added before the second, and the order matters for rounding and overflow.
// With 1e20 and -1e20 the product is already -infinity, and neither addition brings it back.
float RProductPlusBoth(float a, float b) {
  const float p = a * b;
  const float q = p + a;
  return q + b;
}
float RSquareTimesSecond(float a, float b) {
  const float s = a * a;
  return s * b;
}
// Forms (a*a)*b - (a*b)*b, with each product grouped as written. For 3 and 2 this is 18 - 12 = 6.
// For 2 and 1e20 the first product is a finite 4e20 while the second overflows, so the result is
// -infinity.
float RSquareProductDifference(float a, float b) {
  const float s = a * a;
  const float u = s * b;
  const float p = a * b;
  const float v = p * b;
  return u - v;
}
// Both squares are formed before subtracting. With 1e20 twice, each overflows to infinity and the
// difference is NaN, whereas the factored form (a + b)*(a - b) would give 0.
float RDifferenceOfSquares(float a, float b) {
  const float s = a * a;
  const float t = b * b;
  return s - t;
}
float RSumOfSquares(float a, float b) {
  const float s = a * a;
  const float t = b * b;
  return s + t;
}
// The sum is rounded once and then squared, so 2e19 + 2e19 = 4e19 is finite but its square
// overflows to infinity.
float RSquareOfSum(float a, float b) {
  const float s = a + b;
  return s * s;
}
float RSquareOfDifference(float a, float b) {
  const float d = a - b;
  return d * d;
}

// ---------------------------------------------------------------------------
// Every named kernel behind one calling convention

enum class Kind { V, S, R };  // vector, scalar, ramp
// Step kernels handle 16 samples per call and B64 kernels 64, with neither taking a length;
// General kernels are passed the sample count.
enum class Form { Step, B64, General };

// Carries all three shapes of an operand at once; the Kind in the kernel's template arguments
// decides which one is read. The block is borrowed, so the vector behind it must outlive the run,
// and its contents change if the output is placed on it.
struct Operand {
  const float* block = nullptr;
  float scalar = 0.f;
  Ramp ramp{0.f, 0.f};
};

using Runner = void (*)(float* out, const Operand& a, const Operand& b, uint32_t n);

// Picks the argument for one stage. The parentheses in the last return make decltype(auto) deduce
// LaneRamp&, so the kernel advances the caller's ramp; without them each stage would get a copy
// and start again from the first value. Blocks are returned as offset pointers and scalars by
// value.
template <Kind K>
decltype(auto) StageArg(const Operand& o, uint32_t offset, LaneRamp& r) {
  if constexpr (K == Kind::V)
    return o.block + offset;
  else if constexpr (K == Kind::S)
    return o.scalar;
  else
    return (r);
}

// General kernels take the whole run in one call, so the block is passed from its start and the
// ramp as a plain Ramp of start and slope, not as lanes.
template <Kind K>
auto GeneralArg(const Operand& o) {
  if constexpr (K == Kind::V)
    return o.block;
  else if constexpr (K == Kind::S)
    return o.scalar;
  else
    return o.ramp;
}

// Stages run back to back as a calculation function runs them: output and
// vector operands advanced by 16 (64), the lane ramp carried.
template <auto F, Kind A, Kind B, Form Fm>
void Run(float* out, const Operand& a, const Operand& b, uint32_t n) {
  // The branch is settled at compile time, which is required because general kernels take a length
  // and staged ones do not; the discarded call would not compile.
  if constexpr (Fm == Form::General) {
    F(out, GeneralArg<A>(a), GeneralArg<B>(b), n);
  } else {
    // Both lane ramps are set up outside the loop so that they carry on from stage to stage. A
    // ramp belonging to a block or scalar operand is built too but goes unread.
    LaneRamp ra = LaneRamp_Accumulate(a.ramp), rb = LaneRamp_Accumulate(b.ramp);
    const uint32_t size = Fm == Form::B64 ? 64 : 16;
    // A staged run must have n as a multiple of the stage size, since a last partial stage still
    // writes a full one: n = 20 with 16-sample steps would write up to sample 31.
    for (uint32_t k = 0; k < n; k += size) F(out + k, StageArg<A>(a, k, ra), StageArg<B>(b, k, rb));
  }
}

// One row of the kernel table: the kernel's name for lookup and messages, the kinds of its
// operands, its form, the scalar reference and a Run instance. The reference receives its
// arguments in the kernel's own operand order, so a scalar-first kernel passes the scalar as a.
struct KernelCase {
  const char* name;
  Kind a, b;
  Form form;
  float (*ref)(float, float);
  Runner run;
  bool multiplyLanes = false;  // Vec_MulRamp's ramp
};

// Stringizes the kernel's name and instantiates Run for that same function, so the name and the
// code under test cannot drift apart. The trailing multiplyLanes keeps its default of false.
#define K(fn, A, B, F, ref) \
  KernelCase { #fn, Kind::A, Kind::B, Form::F, ref, &Run < &fn, Kind::A, Kind::B, Form::F> }
// Expands one family name into nine kernels: block with block, block with scalar and scalar with
// block, each in general, step and 64-sample form. The position of Scalar in the name follows the
// operand order: Vec_SubScalar is block minus scalar, Vec_ScalarSub the reverse.
#define BLOCK_AND_SCALAR(Op, ref)                                                                       \
  K(Vec_##Op, V, V, General, ref), K(Vec_##Op##Step, V, V, Step, ref), K(Vec_##Op##64, V, V, B64, ref), \
      K(Vec_##Op##Scalar, V, S, General, ref), K(Vec_##Op##ScalarStep, V, S, Step, ref),                \
      K(Vec_##Op##Scalar64, V, S, B64, ref), K(Vec_Scalar##Op, S, V, General, ref),                     \
      K(Vec_Scalar##Op##Step, S, V, Step, ref), K(Vec_Scalar##Op##64, S, V, B64, ref)
// Four ramp kernels per family, with no 64-sample form; the few that have one are listed singly in
// the table.
#define RAMPS(Op, ref)                                                                                                \
  K(Vec_##Op##Ramp, V, R, General, ref), K(Vec_##Op##RampStep, V, R, Step, ref), K(Vec_Ramp##Op, R, V, General, ref), \
      K(Vec_Ramp##Op##Step, R, V, Step, ref)
#define ALL(Op, ref) BLOCK_AND_SCALAR(Op, ref), RAMPS(Op, ref)

// Built once on first use and never changed afterwards, so references into it stay valid for the
// rest of the program. Mul goes without the RAMPS set because its ramp kernels are entered by
// hand.
const std::vector<KernelCase>& Kernels() {
  static const std::vector<KernelCase> cases = [] {
    std::vector<KernelCase> v = {
        ALL(Add, RAdd),
        ALL(Sub, RSub),
        BLOCK_AND_SCALAR(Mul, RMul),
        ALL(Div, RDiv),
        ALL(Equal, REqual),
        ALL(NotEqual, RNotEqual),
        ALL(Greater, RGreater),
        ALL(GreaterOrEqual, RGreaterOrEqual),
        ALL(Less, RLess),
        ALL(LessOrEqual, RLessOrEqual),
        ALL(Min, RMin),
        ALL(Max, RMax),
        ALL(BipolarClip, RBipolarClip),
        ALL(SignedPower, RSignedPower),
        ALL(ProductPlusFirst, RProductPlusFirst),
        ALL(ProductPlusBoth, RProductPlusBoth),
        ALL(SquareTimesSecond, RSquareTimesSecond),
        ALL(SquareProductDifference, RSquareProductDifference),
        ALL(DifferenceOfSquares, RDifferenceOfSquares),
        ALL(SumOfSquares, RSumOfSquares),
        ALL(SquareOfSum, RSquareOfSum),
        ALL(SquareOfDifference, RSquareOfDifference),
        K(Vec_MulScalar64Step, V, S, Step, RMul),
        K(Vec_MulRampStep, V, R, Step, RMul),
        K(Vec_MulRamp64Step, V, R, Step, RMul),
        K(Vec_AddRamp64, V, R, B64, RAdd),
        K(Vec_AddRamp64Step, V, R, Step, RAdd),
        K(Vec_ScalarPower, S, V, General, RPower),
    };
    // The general multiply ramp is checked against differently computed ramp values, hence the
    // flag. Vec_MulRampStep does not need it, because Run hands step kernels a ramp from
    // LaneRamp_Accumulate.
    KernelCase mulRamp = K(Vec_MulRamp, V, R, General, RMul);
    mulRamp.multiplyLanes = true;
    v.push_back(mulRamp);
    return v;
  }();
  return cases;
}

// Throws on an unknown name, so a misspelt row in the edge-case tables fails its test instead of
// being skipped.
const KernelCase& Kernel(const std::string& name) {
  for (const KernelCase& k : Kernels())
    if (name == k.name) return k;
  throw std::runtime_error("no kernel " + name);
}

// Samples with every kind of awkward value, and ordinary values at many
// magnitudes.
std::vector<float> Samples(uint32_t n, uint32_t seed) {
  // The value 1e-40 is below the smallest normal float, and 1e20 is finite but its square
  // overflows.
  static const float kSpecial[] = {0.f, -0.f, kInf,  -kInf,  kNaN,   1.f,   -1.f,    2.f, 0.5f,
                                   3.f, -2.f, 1e20f, 1e-40f, -7.25f, 1e-3f, 65536.f, 0.1f};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mant(-1.f, 1.f);
  std::uniform_int_distribution<int> expo(-20, 20);
  std::vector<float> v(n);
  for (uint32_t i = 0; i < n; ++i) {
    // About one sample in three is drawn from the special list. The others are a fraction in [-1,
    // 1) scaled by 2^-20 to 2^20, so their magnitude does not exceed 1048576.
    if (rng() % 3 == 0)
      v[i] = kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])];
    else
      v[i] = std::ldexp(mant(rng), expo(rng));
  }
  return v;
}

const float kScalars[] = {0.f, -0.f, 1.f, -1.f, 2.5f, -3.f, kNaN, kInf, -kInf, 1e-40f, 0.3f};
// Several ramps meet zero exactly: {-2, 0.5} does so at sample 4 and {1, -0.0625} at sample 16,
// seen only in runs longer than 16. The two that start at -0 differ in the sign of their zero
// slope.
const Ramp kRamps[] = {{0.f, 0.25f},     {-0.f, 0.f},  {1.f, -0.0625f}, {-2.f, 0.5f},
                       {1e-3f, 7.3e-5f}, {0.1f, 0.1f}, {-0.f, -0.f},    {-4.f, 0.37f}};

// Gives the value sample i of an operand should have, with i counted from the start of the run and
// not of a stage, so a ramp that failed to carry over would show up from sample 16 on.
float OperandValue(Kind k, const Operand& o, uint32_t i, bool multiplyLanes) {
  switch (k) {
    case Kind::V: return o.block[i];
    case Kind::S: return o.scalar;
    default: return RampValue(o.ramp, i, multiplyLanes);
  }
}

// Where the output goes: its own block, or the block of A or of B.
enum class Place { Apart, OnA, OnB };

TEST(VecKernels, EveryKernelMatchesItsLaneFormulaAtEveryLengthApartAndInPlace) {
  // Held in a named object so that it lasts to the end of the test; an unnamed temporary would be
  // gone after this statement.
  const test::PlainFloatMode plain;  // denormal operands compared bit for bit
  uint32_t seed = 1;
  int runs = 0;
  for (const KernelCase& k : Kernels()) {
    // A 64-sample kernel writes 64 samples in one call, so it is not tried at 16 or 32.
    const std::vector<uint32_t> lengths =
        k.form == Form::B64 ? std::vector<uint32_t>{64} : std::vector<uint32_t>{16, 32, 64, 128};
    // Every scalar value or every ramp for the operand that takes one.
    const size_t variants = (k.a == Kind::S || k.b == Kind::S)   ? std::size(kScalars)
                            : (k.a == Kind::R || k.b == Kind::R) ? std::size(kRamps)
                                                                 : 3;
    for (uint32_t n : lengths) {
      for (size_t var = 0; var < variants; ++var) {
        for (Place place : {Place::Apart, Place::OnA, Place::OnB}) {
          // In-place runs need a block to overwrite, so a scalar or ramp operand rules out its
          // placement.
          if ((place == Place::OnA && k.a != Kind::V) || (place == Place::OnB && k.b != Kind::V)) continue;
          std::vector<float> blockA = Samples(n, ++seed), blockB = Samples(n, ++seed);
          Operand a, b;
          a.block = blockA.data();
          b.block = blockB.data();
          // The remainder keeps the index valid for the list that is not being stepped through:
          // variant 10 is the last scalar but wraps to ramp 2, which a scalar kernel does not
          // read.
          a.scalar = b.scalar = kScalars[var % std::size(kScalars)];
          a.ramp = b.ramp = kRamps[var % std::size(kRamps)];
          // The expected values must be worked out before the kernel runs, because an in-place run
          // overwrites the very block they are computed from.
          std::vector<float> want(n);
          for (uint32_t i = 0; i < n; ++i)
            want[i] = k.ref(OperandValue(k.a, a, i, k.multiplyLanes), OperandValue(k.b, b, i, k.multiplyLanes));
          // Eight extra samples hold a marker value, so a kernel that writes beyond n is caught
          // below.
          std::vector<float> apart(n + 8, -777.f);
          float* out = place == Place::OnA ? blockA.data() : place == Place::OnB ? blockB.data() : apart.data();
          k.run(out, a, b, n);
          ++runs;
          for (uint32_t i = 0; i < n; ++i) {
            // Same stands in for == because many expected results are NaN, which == would reject.
            ASSERT_TRUE(Same(out[i], want[i]))
                << k.name << " n=" << n << " place=" << static_cast<int>(place) << " variant=" << var << " sample " << i
                << ": " << Show(out[i]) << " want " << Show(want[i]);
          }
          if (place == Place::Apart) {
            for (uint32_t i = n; i < n + 8; ++i) ASSERT_EQ(apart[i], -777.f) << k.name << " wrote past n=" << n;
          }
        }
      }
    }
  }
  // Guards against a table or loop that silently shrinks. One general block-and-scalar kernel
  // alone accounts for 4 lengths x 11 scalars x 2 placements = 88 runs.
  EXPECT_GT(runs, 10000);
}

TEST(VecKernels, GeneralAndSixtyFourSampleFormsGiveTheSameBits) {
  const test::PlainFloatMode plain;  // denormal operands compared bit for bit
  // Every family and operand shape that has both: the same 64 outputs, NaN
  // payloads included.
  int pairs = 0;
  for (const KernelCase& k64 : Kernels()) {
    // Names such as Vec_MulScalar64Step are not picked up, since their form is Step. Vec_AddRamp64
    // is left out because only blocks and scalars are filled in here.
    if (k64.form != Form::B64 || std::string(k64.name) == "Vec_AddRamp64") continue;
    std::string general = k64.name;
    // Dropping the final "64" yields the general kernel's name: Vec_ScalarAdd64 becomes
    // Vec_ScalarAdd. If there is no such kernel, Kernel throws.
    general.resize(general.size() - 2);
    const KernelCase& kg = Kernel(general);
    for (size_t var = 0; var < std::size(kScalars); ++var) {
      const std::vector<float> blockA = Samples(64, 100 + static_cast<uint32_t>(var));
      const std::vector<float> blockB = Samples(64, 200 + static_cast<uint32_t>(var));
      Operand a, b;
      a.block = blockA.data();
      b.block = blockB.data();
      a.scalar = b.scalar = kScalars[var];
      std::vector<float> x(64), y(64);
      k64.run(x.data(), a, b, 64);
      kg.run(y.data(), a, b, 64);
      // Comparing bytes is stricter than comparing values: +0 against -0 counts as a difference,
      // while two NaNs with equal bits match.
      ASSERT_EQ(std::memcmp(x.data(), y.data(), sizeof(float) * 64), 0) << k64.name << " vs " << general;
    }
    ++pairs;
  }
  // Three operand shapes for each of the 22 families. Adding or removing a family in the table
  // means changing this number as well.
  EXPECT_EQ(pairs, 22 * 3);
}

// The families' edge cases, lane by lane: A (a block filled with the value,
// or the scalar) against B; every one of the 16 outputs must be `want`.
TEST(VecKernels, EdgeCases) {
  const test::PlainFloatMode plain;  // denormal operands compared bit for bit
  struct Row {
    const char* kernel;
    float a, b, want;
  };
  // Taken from powf and not from a literal, so the expected value is rounded the same way as the
  // library call behind the scalar reference.
  const float sqrt2 = ::powf(2.f, 0.5f);
  const Row rows[] = {
      // Division: signed zeros give signed infinities, 0/0 NaN.
      {"Vec_DivStep", 1.f, 0.f, kInf},
      {"Vec_DivStep", 1.f, -0.f, -kInf},
      {"Vec_DivStep", 0.f, 0.f, kNaN},
      {"Vec_ScalarDiv", 1.f, 3.f, 1.f / 3.f},
      {"Vec_ScalarDiv", -1.f, -0.f, kInf},
      // Comparisons: NaN columns, +0 against -0, exactly 1.0 or +0.0.
      {"Vec_EqualStep", kNaN, kNaN, 0.f},
      {"Vec_NotEqualStep", kNaN, kNaN, 1.f},
      {"Vec_Equal64", 0.f, -0.f, 1.f},
      {"Vec_GreaterStep", kNaN, 1.f, 0.f},
      {"Vec_GreaterOrEqualStep", 1.f, kNaN, 0.f},
      {"Vec_LessStep", kNaN, 1.f, 0.f},
      {"Vec_LessOrEqualStep", 1.f, kNaN, 0.f},
      {"Vec_GreaterOrEqualScalar", 0.f, -0.f, 1.f},
      {"Vec_GreaterScalar", 0.f, -0.f, 0.f},
      {"Vec_LessScalar", 1.f, kNaN, 0.f},
      {"Vec_NotEqualScalar", 1.f, kNaN, 1.f},
      {"Vec_ScalarGreater", 1.f, 0.f, 1.f},
      {"Vec_ScalarGreater", 1.f, 1.f, 0.f},
      {"Vec_ScalarGreater", 1.f, kNaN, 0.f},
      {"Vec_ScalarLessOrEqual", 2.f, 2.f, 1.f},
      {"Vec_ScalarLessOrEqual", 2.f, -2.f, 0.f},
      {"Vec_ScalarLessOrEqual", 2.f, kNaN, 0.f},
      {"Vec_ScalarGreaterOrEqual", -0.f, 0.f, 1.f},
      {"Vec_ScalarEqual", 0.f, -0.f, 1.f},
      {"Vec_ScalarEqual", kNaN, 1.f, 0.f},
      {"Vec_ScalarNotEqual", kNaN, 1.f, 1.f},
      // Minimum and maximum keep the first operand on ties and NaN.
      {"Vec_MinStep", 0.f, -0.f, 0.f},
      {"Vec_MinStep", -0.f, 0.f, -0.f},
      {"Vec_MaxStep", -0.f, 0.f, -0.f},
      {"Vec_MinStep", kNaN, 1.f, kNaN},
      {"Vec_MinStep", 1.f, kNaN, 1.f},
      {"Vec_Max64", 2.f, kNaN, 2.f},
      {"Vec_Max64", kNaN, 2.f, kNaN},
      {"Vec_MinScalar", 0.f, -0.f, 0.f},
      {"Vec_MaxScalar", -0.f, 0.f, -0.f},
      {"Vec_MaxScalar", 3.f, kNaN, 3.f},
      {"Vec_MinScalar", kNaN, 1.f, kNaN},
      {"Vec_ScalarMax", 1.f, -0.f, 1.f},
      {"Vec_ScalarMax", 1.f, 5.f, 5.f},
      {"Vec_ScalarMax", 1.f, kNaN, 1.f},
      {"Vec_ScalarMax", kNaN, 5.f, kNaN},
      {"Vec_ScalarMin", 0.f, -0.f, 0.f},
      {"Vec_ScalarMin", 0.f, -2.f, -2.f},
      {"Vec_ScalarMin", 0.f, kNaN, 0.f},
      {"Vec_ScalarMin", -0.f, 0.f, -0.f},
      // Bipolar clip: the lower bound wins where the bounds cross.
      {"Vec_BipolarClipStep", 5.f, 2.f, 2.f},
      {"Vec_BipolarClipStep", -5.f, 2.f, -2.f},
      {"Vec_BipolarClipStep", 1.5f, 2.f, 1.5f},
      {"Vec_BipolarClip64", 1.f, -2.f, 2.f},
      {"Vec_BipolarClip64", -7.f, -2.f, 2.f},
      {"Vec_BipolarClipStep", -3.f, -0.f, 0.f},
      {"Vec_BipolarClipStep", 3.f, 0.f, 0.f},
      {"Vec_BipolarClipStep", kNaN, 2.f, -2.f},
      {"Vec_BipolarClipStep", 1.f, kNaN, kNaN},
      {"Vec_BipolarClipScalar", 0.5f, -1.f, 1.f},
      {"Vec_BipolarClipScalar", -0.5f, -0.f, 0.f},
      {"Vec_BipolarClipScalar64", 7.f, kNaN, kNaN},
      {"Vec_ScalarBipolarClip", 5.f, 2.f, 2.f},
      {"Vec_ScalarBipolarClip", 5.f, -2.f, 2.f},
      {"Vec_ScalarBipolarClip", 5.f, 10.f, 5.f},
      {"Vec_ScalarBipolarClip", 5.f, kNaN, kNaN},
      {"Vec_ScalarBipolarClip", -5.f, -3.f, 3.f},
      {"Vec_ScalarBipolarClip", -5.f, -0.f, 0.f},
      {"Vec_ScalarBipolarClip", kNaN, 2.f, -2.f},
      {"Vec_ScalarBipolarClip64", kNaN, -3.f, 3.f},
      // Signed power: a zero base takes the negative branch.
      {"Vec_SignedPowerStep", -2.f, 2.f, -4.f},
      {"Vec_SignedPowerStep", 2.f, 0.5f, sqrt2},
      {"Vec_SignedPowerStep", 0.f, 0.f, -1.f},
      {"Vec_SignedPowerStep", -0.f, 0.f, -1.f},
      {"Vec_SignedPowerStep", 0.f, 2.f, -0.f},
      {"Vec_SignedPowerStep", 0.f, 0.5f, -0.f},
      {"Vec_SignedPowerStep", 0.f, 3.f, 0.f},
      {"Vec_SignedPowerStep", 0.f, -1.f, kInf},
      {"Vec_SignedPowerStep", 0.f, -2.f, -kInf},
      {"Vec_SignedPowerStep", -0.f, -1.f, -kInf},
      {"Vec_SignedPowerStep", kNaN, 0.f, -1.f},
      {"Vec_SignedPowerStep", kNaN, 2.f, kNaN},
      {"Vec_SignedPowerScalar", 0.f, 0.f, -1.f},
      {"Vec_ScalarSignedPower", -2.f, 3.f, -8.f},
      {"Vec_ScalarSignedPower", -2.f, 0.5f, -sqrt2},
      {"Vec_ScalarSignedPower", -2.f, 0.f, -1.f},
      {"Vec_ScalarSignedPower", -0.f, 2.f, -0.f},
      {"Vec_ScalarSignedPower", -0.f, 3.f, -0.f},
      {"Vec_ScalarSignedPower", 0.f, 3.f, 0.f},
      {"Vec_ScalarSignedPower", 0.f, -1.f, kInf},
      {"Vec_ScalarSignedPower", -0.f, -1.f, -kInf},
      {"Vec_ScalarSignedPower", kNaN, 0.f, -1.f},
      {"Vec_ScalarSignedPower", kNaN, 1.f, kNaN},
      {"Vec_ScalarPower", 2.f, 0.f, 1.f},
      {"Vec_ScalarPower", 2.f, -1.f, 0.5f},
      {"Vec_ScalarPower", 0.f, 0.f, 1.f},
      {"Vec_ScalarPower", 0.f, 1.f, 0.f},
      {"Vec_ScalarPower", 0.f, -1.f, kInf},
      // Scalar arithmetic is arithmetic: no fill, no negated addition.
      {"Vec_SubScalar", -0.f, 0.f, -0.f},
      {"Vec_SubScalar", -0.f, -0.f, 0.f},
      {"Vec_SubScalar", 3.f, 3.f, 0.f},
      {"Vec_AddScalar", 0.f, -0.f, 0.f},
      {"Vec_AddScalar", -0.f, 0.f, 0.f},
      {"Vec_AddScalar", -0.f, -0.f, -0.f},
      {"Vec_MulScalar64", -3.f, 0.f, -0.f},
      {"Vec_MulScalar64", kInf, 0.f, kNaN},
      {"Vec_ScalarMul64", 0.f, -kInf, kNaN},
      {"Vec_ScalarSub", 0.f, 0.f, 0.f},
      {"Vec_ScalarSub", 0.f, -0.f, 0.f},
      {"Vec_ScalarSub", -0.f, 0.f, -0.f},
      {"Vec_ScalarSub", -0.f, -0.f, 0.f},
      // Composite products and squares, in their order of operations.
      {"Vec_SquareProductDifferenceStep", 3.f, 2.f, 6.f},
      {"Vec_ProductPlusBoth64", 1e20f, -1e20f, -kInf},
      {"Vec_SquareOfSum64", 2e19f, 2e19f, kInf},
      {"Vec_SumOfSquaresStep", 2e19f, 2e19f, kInf},
      {"Vec_DifferenceOfSquaresStep", kInf, kInf, kNaN},
      {"Vec_DifferenceOfSquaresScalar", 1e20f, 1e20f, kNaN},
      {"Vec_DifferenceOfSquaresScalar", 3.f, 3.f, 0.f},
      {"Vec_SquareOfDifferenceScalar", 3.f, 3.f, 0.f},
      {"Vec_SquareOfDifferenceScalar", 3.f, kNaN, kNaN},
      {"Vec_ProductPlusBothScalarStep", 2.f, 3.f, 11.f},
      {"Vec_ProductPlusFirstScalarStep", 2.f, 3.f, 8.f},
      {"Vec_SquareTimesSecondScalarStep", 2.f, 3.f, 12.f},
      {"Vec_SquareProductDifferenceScalarStep", 2.f, 3.f, -6.f},
      {"Vec_ScalarProductPlusFirstStep", 2.f, 3.f, 8.f},
      {"Vec_ScalarProductPlusBothStep", 2.f, 3.f, 11.f},
      {"Vec_ScalarSquareTimesSecondStep", 2.f, 3.f, 12.f},
      {"Vec_ScalarSquareProductDifferenceStep", 2.f, 3.f, -6.f},
      {"Vec_ScalarDifferenceOfSquares", 2.f, 3.f, -5.f},
      {"Vec_ScalarSumOfSquares", 2.f, 3.f, 13.f},
      {"Vec_ScalarSquareOfSum", 2.f, 3.f, 25.f},
      {"Vec_ScalarSquareOfDifference", 2.f, 3.f, 1.f},
      {"Vec_ScalarSquareProductDifference64", 2.f, 1e20f, -kInf},
      {"Vec_ScalarDifferenceOfSquares64", 2.f, 1e20f, -kInf},
      {"Vec_ScalarSumOfSquares64", 2.f, 1e20f, kInf},
      {"Vec_ScalarSquareOfSum64", 2.f, 1e20f, kInf},
      {"Vec_ScalarSquareOfDifference64", 2.f, 1e20f, kInf},
      {"Vec_ScalarDifferenceOfSquares", 1e20f, 1e20f, kNaN},
  };
  for (const Row& row : rows) {
    const KernelCase& k = Kernel(row.kernel);
    const uint32_t n = k.form == Form::B64 ? 64 : 16;
    // Every sample holds the same value, so each lane must produce the same answer and a fault in
    // a single lane is visible.
    std::vector<float> blockA(n, row.a), blockB(n, row.b), out(n, -777.f);
    Operand a, b;
    // The value is set both as block and as scalar, so a row works whichever kind its kernel
    // takes. Ramps stay at zero, as no row names a ramp kernel.
    a.block = blockA.data();
    a.scalar = row.a;
    b.block = blockB.data();
    b.scalar = row.b;
    k.run(out.data(), a, b, n);
    for (uint32_t i = 0; i < n; ++i)
      ASSERT_TRUE(Same(out[i], row.want)) << row.kernel << "(" << row.a << ", " << row.b << ") sample " << i << ": "
                                          << Show(out[i]) << " want " << Show(row.want);
  }
}

// Ramps: values accumulated group after group, so a ramp that crosses the
// other operand switches the output at the first sample that passes it.
TEST(VecKernels, RampEdgeCases) {
  const test::PlainFloatMode plain;  // denormal operands compared bit for bit
  // A block of one constant value against a ramp. The list of wanted samples may be partial, in
  // which case only those named are checked.
  struct Row {
    const char* kernel;
    float block;  // every sample of the block operand
    Ramp ramp;
    std::vector<std::pair<uint32_t, float>> want;  // sample, value
  };
  std::vector<std::pair<uint32_t, float>> lessRamp, maxRamp, clipRamp, subRamp, rampDiv;
  for (uint32_t i = 0; i < 16; ++i) {
    // The ramp i/16 equals the block value 0.5 at sample 8, where less is still false, and first
    // exceeds it at sample 9. Starts and slopes in this test are sums of powers of two, so the
    // ties are hit exactly.
    lessRamp.push_back({i, i <= 8 ? 0.f : 1.f});
    maxRamp.push_back({i, i <= 8 ? 0.f : 0.125f * static_cast<float>(i - 8)});
    // The ramp -4 + i/2 is limited to the range -1 to 1: it is held at -1 up to sample 6, passes
    // through -0.5, 0 and 0.5 at samples 7 to 9, and is held at 1 from sample 10.
    clipRamp.push_back({i, i <= 6 ? -1.f : i <= 9 ? -4.f + 0.5f * static_cast<float>(i) : 1.f});
    subRamp.push_back({i, 1.f - static_cast<float>(i) / 4.f});
    rampDiv.push_back({i, static_cast<float>(i + 1) / 2.f});
  }
  // In the Vec_DivRamp rows the ramp reaches -2 + 2 = +0 at sample 4, so 1 divided by it is
  // +infinity and 0 divided by it is NaN. The Vec_AddRamp64 row checks late samples to show that
  // the step carries through all groups: 1 + 63/4 = 16.75.
  const std::vector<Row> rows = {
      {"Vec_LessRamp", 0.5f, {0.f, 0.0625f}, lessRamp},
      {"Vec_MaxRamp", 0.f, {-1.f, 0.125f}, maxRamp},
      {"Vec_RampBipolarClip", 1.f, {-4.f, 0.5f}, clipRamp},
      {"Vec_SquareOfDifferenceRamp",
       1.f,
       {0.f, 0.25f},
       {{0, 1.f}, {1, 0.5625f}, {2, 0.25f}, {3, 0.0625f}, {4, 0.f}, {15, 7.5625f}}},
      {"Vec_SquareOfSumRamp", 1.f, {-1.f, 0.125f}, {{0, 0.f}, {15, 3.515625f}}},
      {"Vec_RampSquareOfSum", 1.f, {-1.f, 0.125f}, {{0, 0.f}, {15, 3.515625f}}},
      {"Vec_SubRamp", 1.f, {0.f, 0.25f}, subRamp},
      {"Vec_RampDiv", 2.f, {1.f, 1.f}, rampDiv},
      {"Vec_DivRamp", 1.f, {-2.f, 0.5f}, {{4, kInf}, {3, -2.f}}},
      {"Vec_DivRamp", 0.f, {-2.f, 0.5f}, {{4, kNaN}}},
      {"Vec_AddRamp", -0.f, {-0.f, 0.f}, {{0, 0.f}, {5, 0.f}, {15, 0.f}}},
      {"Vec_RampEqual", 2.f, {0.f, 0.5f}, {{3, 0.f}, {4, 1.f}, {5, 0.f}}},
      {"Vec_RampNotEqual", 2.f, {0.f, 0.5f}, {{3, 1.f}, {4, 0.f}, {5, 1.f}}},
      {"Vec_AddRamp64", 0.f, {1.f, 0.25f}, {{0, 1.f}, {3, 1.75f}, {4, 2.f}, {60, 16.f}, {63, 16.75f}}},
  };
  for (const Row& row : rows) {
    const KernelCase& k = Kernel(row.kernel);
    const uint32_t n = k.form == Form::B64 ? 64 : 16;
    std::vector<float> block(n, row.block), out(n, -777.f);
    Operand a, b;
    // Both operands receive the same block and ramp, so one setup serves kernels with the ramp on
    // either side.
    a.block = b.block = block.data();
    a.ramp = b.ramp = row.ramp;
    k.run(out.data(), a, b, n);
    for (const auto& [i, value] : row.want)
      EXPECT_TRUE(Same(out[i], value)) << row.kernel << " sample " << i << ": " << Show(out[i]) << " want "
                                       << Show(value);
  }
}

TEST(VecKernels, RampLanesAccumulate) {
  const test::PlainFloatMode plain;  // denormal operands compared bit for bit
  // Start 1, slope 0.25: lanes 1, 1.25, 1.5, 1.75, step 1; a slope of 0 adds
  // +0, so a start of -0 becomes +0 (the multiply ramp keeps -0).
  LaneRamp r = LaneRamp_Accumulate({1.f, 0.25f});
  // _mm_store_ps requires a 16-byte aligned address.
  alignas(16) float v[4], s[4];
  _mm_store_ps(v, r.value);
  _mm_store_ps(s, r.step);
  EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{1.f, 1.25f, 1.5f, 1.75f}));
  // The step is four slopes, 4 x 0.25 = 1, because adding it moves all four lanes on to the next
  // group.
  EXPECT_EQ(std::vector<float>(s, s + 4), (std::vector<float>(4, 1.f)));
  _mm_store_ps(v, LaneRamp_Accumulate({-0.f, 0.f}).value);
  // The sign bit is tested directly because -0 == 0 is true and an ordinary comparison would not
  // tell them apart.
  for (float x : v) EXPECT_FALSE(std::signbit(x));
  _mm_store_ps(v, LaneRamp_Make({-0.f, -0.f}).value);
  for (float x : v) EXPECT_TRUE(std::signbit(x));
}

}  // namespace
}  // namespace orvane
