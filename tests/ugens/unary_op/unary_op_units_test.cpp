// "UnaryOpUGen" rendered in synths: the operators' edge cases over the plain
// shapes (one sample, block loop, demand), the choosers at every kind of
// block length, the vectorised variants against their own formulas bit for
// bit, the pinned differences between the two, the random operators against
// taus88 with exact step counts, the demand protocol, and the codes without
// an operator.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/common/zero_output.h"
#include "ugens/noise_render.h"
#include "ugens/unary_op/unary_op_units.h"
#include "ugens/unit_render.h"

namespace orvane::test {
namespace {

// The positive quiet NaN pattern. The demand checks compare against these exact bits, while the
// pinned-differences table uses it as a marker for any NaN.
constexpr uint32_t kNaNBits = 0x7FC00000u;

// The shape decides both the rate and the block length: kOne forces a block of 1, kBlock keeps the
// length asked for, and kDemand switches the source and the unit to demand rate.
enum class Shape { kOne, kBlock, kDemand };

// A synth with one UnaryOpUGen (code) on a constant x (a -0 arrives as +0:
// the sources add): at audio rate on a
// TestLine (block length 1 takes the one-sample shape, 10 the block loop),
// or at demand rate on a TestDemand holding x.
struct UnaryRig {
  // Owns the running synth; unit and source point into it and must not be used once the rig is
  // gone.
  NoiseRig rig;
  Unit* unit = nullptr;
  Unit* source = nullptr;

  // With Shape::kOne the block argument is ignored, so callers can pass one length for all three
  // shapes.
  UnaryRig(int code, Shape shape, float x, int32_t block = 64) : rig(shape == Shape::kOne ? 1 : block) {
    SynthDefBuilder d("u");
    int src;
    Rate rate = Rate::Audio;
    if (shape == Shape::kDemand) {
      // The second input is the step added per pull; 0 makes every pull give x again.
      src = d.addUnit("TestDemand", Rate::Demand, {d.constant(x), d.constant(0.f)}, 1);
      rate = Rate::Demand;
    } else {
      src = d.addUnit("TestLine", Rate::Audio, {d.constant(x), d.constant(0.f)}, 1);
    }
    const int u = d.addUnit("UnaryOpUGen", rate, {SynthDefBuilder::output(src)}, 1, code);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(rig.Start(d));
    unit = rig.unit(u);
    source = rig.unit(src);
  }
  // The output after one block (a demand-rate unit: after its constructor's
  // pull).
  std::vector<float> Out() {
    // Reads the buffer without rendering, so a demand-rate unit yields exactly one value and is
    // not pulled again.
    if (unit->mCalcRate == kCalcRate_Demand) return {unit->mOutBuf[0][0]};
    return rig.Collect(unit, 1);
  }
};

// Comparing bits tells -0 from +0 and lets a NaN equal itself, neither of which a float == does.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(UnaryOpUnits, EdgeCasesOfThePlainShapes) {
  struct Row {
    int code;
    float x;
    float want;
  };
  // For code 4, 2.7 is cut to 2, whose bitwise complement is -3, and -2.7 to -2, giving 1; the
  // 2147483648 of the last two rows is 2147483647 rounded to float. For code 43, 1 gives (1 -
  // 0.25) / 1 = 0.75. The first row depends on the bit comparison: negating +0 must give -0.
  const std::vector<Row> rows = {
      {0, 0.f, -0.f},
      {11, kNaN, 0.f},
      {11, -3.f, -1.f},
      {1, kNaN, 1.f},
      {1, 0.f, 1.f},
      {1, 2.f, 0.f},
      {4, 2.7f, -3.f},
      {4, -2.7f, 1.f},
      {4, 3e9f, 2147483648.f},
      {4, kNaN, 2147483648.f},
      {17, 69.f, 440.f},
      {23, 4.75f, 440.f},
      {18, 440.f, 69.f},
      {22, -1.f, kNaN},
      {27, -100.f, 2.f},
      {43, 0.5f, 0.5f},
      {43, 1.f, 0.75f},
      {43, -1.f, -0.75f},
      {48, 0.f, 1.f},
      {48, 1.f, 1.f},
      {48, -0.001f, 0.f},
      {48, 1.001f, 0.f},
      {48, kNaN, 1.f},
      {51, 0.f, 0.f},
      {51, 0.5f, 1.f},
      {51, 1.f, 0.f},
      {49, 0.f, 0.f},
      {49, 0.5f, 1.f},
      {52, 1.f, 1.f},
      {52, 0.f, 0.f},
      {53, 0.5f, 0.5f},
      {53, kNaN, kNaN},
      {16, 0.f, kInf},
      {46, 5.f, 0.f},
      {13, -2.f, -8.f},
      {14, -4.f, -2.f},
      {10, -0.25f, 0.75f},
      {50, 1.f, static_cast<float>(std::sin(3.141592653589793))},
      {49, 1.f, 0.5f - ::cosf(6.2831855f) * 0.5f},
  };
  for (const Row& r : rows) {
    for (Shape shape : {Shape::kOne, Shape::kBlock, Shape::kDemand}) {
      // A block of 10 keeps kBlock on the plain loop; 64 or 48 would select the vector variants,
      // which differ for some of these rows.
      UnaryRig u(r.code, shape, r.x, 10);
      const std::vector<float> out = u.Out();
      // At demand rate a NaN input gives the NaN pattern unevaluated.
      const uint32_t want = shape == Shape::kDemand && std::isnan(r.x) ? kNaNBits : Bits(r.want);
      for (float y : out) {
        // Outside demand rate a wanted NaN only has to be some NaN, as its sign and payload are
        // not part of the rule.
        if (std::isnan(r.want) && shape != Shape::kDemand)
          EXPECT_TRUE(std::isnan(y)) << r.code << "(" << r.x << ")";
        else
          EXPECT_EQ(Bits(y), want) << r.code << "(" << r.x << ") shape " << int(shape);
      }
    }
  }
}

// Compares the installed calc function itself, so a wrong choice is caught even where two variants
// would give the same samples.
TEST(UnaryOpUnits, ChoosersByBlockLengthAndRate) {
  struct Row {
    int code;
    // b64 is for exactly 64 samples and b48 for 48 and 16. The lengths 10 and 100 both expect
    // loop, so being a multiple of 4, as 100 is, does not earn a vector variant.
    UnitCalcFunc b64, b48, one, loop, demand;
  };
  // An operator need not have separate forms: code 15 shares one vector function between 64 and
  // 48, and code 1 uses its plain loop at every length above 1. Codes 47 and -1 must choose the
  // same copy functions.
  const std::vector<Row> rows = {
      {0, UnaryOpUGen_negate_simd64, UnaryOpUGen_negate_simd, UnaryOpUGen_negate_1, UnaryOpUGen_negate,
       UnaryOpUGen_negate_d},
      {15, UnaryOpUGen_exponential_simd, UnaryOpUGen_exponential_simd, UnaryOpUGen_exponential_1,
       UnaryOpUGen_exponential, UnaryOpUGen_exponential_d},
      {1, UnaryOpUGen_logicalNot, UnaryOpUGen_logicalNot, UnaryOpUGen_logicalNot_1, UnaryOpUGen_logicalNot,
       UnaryOpUGen_logicalNot_d},
      {46, Unit_ZeroOutput64, Unit_ZeroOutputSimd, Unit_ZeroOutputBlock, Unit_ZeroOutputBlock, UnaryOpUGen_zero_d},
      {47, UnaryOpUGen_passThrough_simd64, Unit_PassThrough, UnaryOpUGen_passThrough, UnaryOpUGen_passThrough,
       UnaryOpUGen_passThrough_d},
      {-1, UnaryOpUGen_passThrough_simd64, Unit_PassThrough, UnaryOpUGen_passThrough, UnaryOpUGen_passThrough,
       UnaryOpUGen_passThrough_d},
  };
  for (const Row& r : rows) {
    // The rig is a temporary that ends with the expression, so each line's harness is gone before
    // the next one is built.
    EXPECT_EQ(UnaryRig(r.code, Shape::kBlock, 1.f, 64).unit->mCalcFunc, r.b64) << r.code;
    EXPECT_EQ(UnaryRig(r.code, Shape::kBlock, 1.f, 48).unit->mCalcFunc, r.b48) << r.code;
    EXPECT_EQ(UnaryRig(r.code, Shape::kBlock, 1.f, 16).unit->mCalcFunc, r.b48) << r.code;
    EXPECT_EQ(UnaryRig(r.code, Shape::kOne, 1.f).unit->mCalcFunc, r.one) << r.code;
    EXPECT_EQ(UnaryRig(r.code, Shape::kBlock, 1.f, 10).unit->mCalcFunc, r.loop) << r.code;
    EXPECT_EQ(UnaryRig(r.code, Shape::kBlock, 1.f, 100).unit->mCalcFunc, r.loop) << r.code;
    EXPECT_EQ(UnaryRig(r.code, Shape::kDemand, 1.f, 64).unit->mCalcFunc, r.demand) << r.code;
  }
}

// The vectorised variants' formulas, written out: the plain ones but for the
// table of exceptions.
float VectorReference(int code, float x) {
  // Logarithms to base 2 are formed as ln(x) times this rounded reciprocal. Calling log2f instead
  // could change the last bit and fail the comparison.
  const float r = 1.f / ::logf(2.f);
  // Multiplying by a rounded reciprocal does not always equal dividing by 12 or 440, so these must
  // stay products.
  const float k12 = 1.f / 12.f, k440 = 1.f / 440.f;
  switch (code) {
    // Subtracting from 0 turns +0 into +0, where a plain negation gives -0.
    case 0: return 0.f - x;
    case 5: return std::fabs(x);
    case 8: return ::ceilf(x);
    case 9: return ::floorf(x);
    case 10: return x - ::floorf(x);
    // NaN fails both comparisons and falls through to -1.
    case 11: return x > 0.f ? 1.f : (x == 0.f ? 0.f : -1.f);
    case 12: return x * x;
    case 13: return (x * x) * x;
    case 14: return x < 0.f ? -::sqrtf(-x) : ::sqrtf(x);
    case 15: return ::expf(x);
    case 16: return 1.f / x;
    case 17: return ::powf(2.f, (x - 69.f) * k12) * 440.f;
    case 18: return 69.f + 12.f * (r * ::logf(std::fabs(x * k440)));
    case 19: return ::powf(2.f, x * k12);
    case 20: return (r * ::logf(x)) * 12.f;
    case 21: return ::powf(10.f, x * 0.05f);
    // The absolute value makes -1 give 0 instead of NaN; code 27 below takes none, so negative
    // input there is NaN.
    case 22: return ::log10f(std::fabs(x)) * 20.f;
    case 23: return ::powf(2.f, x - 4.75f) * 440.f;
    case 24: return r * ::logf(std::fabs(x * k440)) + 4.75f;
    case 25: return ::logf(x);
    case 26: return r * ::logf(x);
    case 27: return ::log10f(x);
    case 28: return ::sinf(x);
    case 29: return ::cosf(x);
    case 30: return ::tanf(x);
    case 31: return ::asinf(x);
    case 32: return ::acosf(x);
    case 33: return ::atanf(x);
    case 36: return ::tanhf(x);
    case 42: return x * (1.f / (std::fabs(x) + 1.f));
    // Below 0.5 in magnitude x passes unchanged. An infinite x becomes inf / inf, which is NaN.
    case 43: return std::fabs(x) < 0.5f ? x : (std::fabs(x) - 0.25f) / x;
    case 52: {
      // NaN fails this comparison and the next, so it comes through as NaN; -0 likewise stays -0,
      // because 0 > -0 is false.
      const float m = x > 1.f ? 1.f : x;
      return 0.f > m ? 0.f : m;
    }
    // At 0.5 this is (3 - 1) * 0.25 = 0.5. NaN fails both bounds and stays NaN through the
    // polynomial.
    case 53: return x <= 0.f ? 0.f : (x >= 1.f ? 1.f : (3.f - 2.f * x) * (x * x));
    default: return kNaN;
  }
}

TEST(UnaryOpUnits, VectorVariantsFollowTheirFormulasBitForBit) {
  // Each code here needs a case in VectorReference; without one the reference would be NaN for
  // every sample.
  const std::vector<int> codes = {0,  5,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                  23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 36, 42, 43, 52, 53};
  // Both lengths select vector variants, and some operators have a different function for each.
  for (int32_t block : {64, 48}) {
    for (int code : codes) {
      NoiseRig rig(block);
      SynthDefBuilder d("v");
      // The awkward values (signed zeros, infinities, NaN, huge, tiny) in
      // every order, then a wave using every mantissa bit.
      const int values = d.addUnit("TestValues", Rate::Audio, {d.constant(0.f), d.constant(1.f)}, 1);
      const int wave = d.addUnit("TestWave", Rate::Audio, {}, 1);
      const int a = d.addUnit("UnaryOpUGen", Rate::Audio, {SynthDefBuilder::output(values)}, 1, code);
      const int b = d.addUnit("UnaryOpUGen", Rate::Audio, {SynthDefBuilder::output(wave)}, 1, code);
      ASSERT_TRUE(rig.Start(d));
      const auto out = rig.Collect({rig.unit(a), rig.unit(b)}, 12);
      for (size_t s = 0; s < out[0].size(); ++s) {
        // The inputs are recomputed from the sample index, which starts at 0 with the first
        // rendered sample; the two constants must match the inputs given to TestValues above.
        const float xs[2] = {TestValuesValue(static_cast<uint32_t>(s), 0, 1), TestWaveValue(static_cast<uint32_t>(s))};
        for (int k = 0; k < 2; ++k) {
          const float want = VectorReference(code, xs[k]);
          const float got = out[size_t(k)][s];
          if (std::isnan(want))
            ASSERT_TRUE(std::isnan(got)) << code << "(" << xs[k] << ") at " << block;
          else
            ASSERT_EQ(Bits(got), Bits(want)) << code << "(" << xs[k] << ") at " << block;
        }
      }
    }
  }
}

// These disagreements between the shapes are expected behaviour here, so making the variants agree
// would fail the test.
TEST(UnaryOpUnits, PinnedDifferencesBetweenVectorAndPlainShapes) {
  struct Row {
    int code;
    float x;
    uint32_t at64, at10, at1;  // bits; kNaNBits stands for any NaN
  };
  // Codes 22 and 27 differ in opposite directions: for 22 the vector form takes the absolute
  // value, so -1 gives 0 and the plain forms give NaN; for 27 the plain forms take it, so -100
  // gives 2 and the vector form gives NaN.
  const std::vector<Row> rows = {
      {22, -1.f, Bits(0.f), kNaNBits, kNaNBits},
      {27, -100.f, kNaNBits, Bits(2.f), Bits(2.f)},
      {11, kNaN, Bits(-1.f), Bits(0.f), Bits(0.f)},
      {0, 0.f, Bits(0.f), Bits(-0.f), Bits(-0.f)},
  };
  auto check = [](uint32_t want, float got, const std::string& where) {
    if (want == kNaNBits)
      EXPECT_TRUE(std::isnan(got)) << where;
    else
      EXPECT_EQ(Bits(got), want) << where;
  };
  for (const Row& r : rows) {
    const std::string name = std::to_string(r.code);
    {
      // The constructor's sample has to be read before Out() renders, since the first block
      // overwrites it.
      UnaryRig u(r.code, Shape::kBlock, r.x, 64);
      // The constructor's sample comes from the block loop.
      check(r.at10, u.unit->mOutBuf[0][0], name + " constructor");
      for (int b = 0; b < 3; ++b)
        for (float y : u.Out()) check(r.at64, y, name + " at 64");
    }
    {
      UnaryRig u(r.code, Shape::kBlock, r.x, 10);
      for (float y : u.Out()) check(r.at10, y, name + " at 10");
    }
    {
      UnaryRig u(r.code, Shape::kOne, r.x);
      for (float y : u.Out()) check(r.at1, y, name + " at 1");
    }
  }
}

TEST(UnaryOpUnits, RandomOperatorsDrawFromTheSynthsGenerator) {
  for (int code = 37; code <= 44; ++code) {
    // Codes 42 and 43 lie inside the range but draw no random numbers; their formulas are in
    // VectorReference.
    if (code == 42 || code == 43) continue;
    NoiseRig rig(64);
    SynthDefBuilder d("rnd");
    const int line = d.addUnit("TestLine", Rate::Audio, {d.constant(2.f), d.constant(0.f)}, 1);
    const int u = d.addUnit("UnaryOpUGen", Rate::Audio, {SynthDefBuilder::output(line)}, 1, code);
    ASSERT_TRUE(rig.Start(d));
    RefTaus ref = rig.Ref();
    // Replays one sample with the same number of draws in the same order as the unit. The draws go
    // into separate variables because C++ does not fix the order in which the operands of a
    // subtraction are evaluated.
    auto next = [&](float x) -> float {
      switch (code) {
        case 37: return ref.Uniform() * x;
        case 38: return ref.Bipolar() * x;
        case 39: {
          const float a = ref.Uniform(), b = ref.Uniform();
          return (a < b ? a : b) * x;
        }
        case 40: {
          const float a = ref.Uniform(), b = ref.Uniform();
          return (a - b) * x;
        }
        case 41: {
          const float a = ref.Uniform(), b = ref.Uniform(), c = ref.Uniform();
          // The sum is taken in float, the shift and scale in double, and the result is narrowed
          // before multiplying by x; moving any of these roundings could change the bits.
          return static_cast<float>((static_cast<double>((a + b) + c) - 1.5) * 0.666666667) * x;
        }
        default: return x > ref.Uniform() ? 1.f : 0.f;
      }
    };
    // Without this discarded value the reference would lag one sample behind, as the unit already
    // drew for it when constructed.
    next(2.f);  // the constructor's sample
    const std::vector<float> got = rig.Collect(rig.unit(u), 3);
    for (size_t s = 0; s < got.size(); ++s) ASSERT_EQ(Bits(got[s]), Bits(next(2.f))) << code << " at " << s;
    // Equal end states show that the unit drew exactly as often as the reference. Code 39, for
    // example, takes two draws for each of 1 + 192 samples, 386 in all.
    EXPECT_TRUE(ref.Same(rig.f.h.world()->mRandomGenerators[0])) << code;
  }
  // randomSumOfThree with u1 = u2 = u3 = 0.5 and x = 1 gives 0.
  EXPECT_EQ(static_cast<float>((static_cast<double>(1.5f) - 1.5) * 0.666666667), 0.f);
}

TEST(UnaryOpUnits, DemandShapeDrawsNothingOnNaNButCoinTossDoes) {
  for (int code : {37, 38, 39, 40, 41, 44}) {
    UnaryRig u(code, Shape::kDemand, kNaN);
    RefTaus ref = u.rig.Ref();
    // The coin toss uses up one draw although its output is still the NaN pattern, so the
    // reference has to step once to match.
    if (code == 44) ref.Next();
    EXPECT_EQ(Bits(u.unit->mOutBuf[0][0]), kNaNBits) << code;
    EXPECT_TRUE(ref.Same(u.rig.f.h.world()->mRandomGenerators[0])) << code;
  }
}

TEST(UnaryOpUnits, DemandPullResetAndConstructionPull) {
  NoiseRig rig(64);
  SynthDefBuilder d("dem");
  // Starts at 5 and rises by 1 per pull, so the squares show which pull is being seen: 25, then
  // 36.
  const int src = d.addUnit("TestDemand", Rate::Demand, {d.constant(5.f), d.constant(1.f)}, 1);
  const int u = d.addUnit("UnaryOpUGen", Rate::Demand, {SynthDefBuilder::output(src)}, 1, 12);  // square
  ASSERT_TRUE(rig.Start(d));
  auto* source = static_cast<TestDemandState*>(rig.unit(src));
  Unit* unit = rig.unit(u);
  // The constructor pulled once.
  EXPECT_EQ(source->mPulls, 1u);
  EXPECT_EQ(unit->mOutBuf[0][0], 25.f);
  // The second argument selects the action: 1 pulls a value and 0 resets.
  unit->mCalcFunc(unit, 1);
  EXPECT_EQ(source->mPulls, 2u);
  EXPECT_EQ(unit->mOutBuf[0][0], 36.f);
  // A reset goes to the source and leaves the output.
  unit->mCalcFunc(unit, 0);
  EXPECT_EQ(source->mResets, 1u);
  EXPECT_EQ(source->mPulls, 2u);
  EXPECT_EQ(unit->mOutBuf[0][0], 36.f);
  // Getting 25 again, not 49, shows that the reset really restarted the source at 5.
  unit->mCalcFunc(unit, 1);
  EXPECT_EQ(unit->mOutBuf[0][0], 25.f);
}

TEST(UnaryOpUnits, CodesWithoutAnOperatorCopy) {
  // Covers a gap among the operator codes as well as values beyond both ends of them.
  for (int code : {2, 47, 54, 1000, -1}) {
    // The three lengths reach the three block copy functions listed in the chooser test.
    for (int32_t block : {64, 48, 10}) {
      NoiseRig rig(block);
      SynthDefBuilder d("copy");
      const int values = d.addUnit("TestValues", Rate::Audio, {d.constant(3.f), d.constant(1.f)}, 1);
      const int u = d.addUnit("UnaryOpUGen", Rate::Audio, {SynthDefBuilder::output(values)}, 1, code);
      ASSERT_TRUE(rig.Start(d));
      const std::vector<float> got = rig.Collect(rig.unit(u), 3);
      // Comparing bits requires a true copy: signed zeros and NaN patterns must arrive unchanged.
      for (size_t s = 0; s < got.size(); ++s)
        ASSERT_EQ(Bits(got[s]), Bits(TestValuesValue(static_cast<uint32_t>(s), 3, 1))) << code << " at " << s;
    }
    // One World at a time.
    EXPECT_EQ(UnaryRig(code, Shape::kOne, -7.5f).Out()[0], -7.5f);
    EXPECT_EQ(UnaryRig(code, Shape::kDemand, -7.5f).Out()[0], -7.5f);
    EXPECT_EQ(Bits(UnaryRig(code, Shape::kDemand, kNaN).Out()[0]), kNaNBits);
  }
}

}  // namespace
}  // namespace orvane::test
