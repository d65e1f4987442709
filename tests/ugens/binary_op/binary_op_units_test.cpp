// "BinaryOpUGen" called directly on a unit record of the test's own: the
// choosers by function identity, the constructor's choice and first sample,
// the zero functions, the operators' edge cases, the shapes' held and ramped
// paths, and the arithmetic routines the operators rest on.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/graph.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "test-tools/world_harness.h"
#include "ugens/binary_op/binary_op_functions.h"
#include "ugens/binary_op/binary_op_math.h"
#include "ugens/binary_op/binary_op_reference.h"
#include "ugens/binary_op/binary_op_units.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/zero_output.h"
#include "ugens/test_units.h"

namespace orvane::test {
namespace {

// Output buffers start out filled with this value, so a sample that was not written can be told
// from a written 0. The tests look for it just past the samples a function should write.
constexpr float kSentinel = -777.f;
// One-letter rates keep the tables below readable. In a row, "A, K" means input 0 is audio rate
// and input 1 is control rate, matching the _ak suffix of the functions.
constexpr int A = kCalcRate_Audio, K = kCalcRate_Control, I = kCalcRate_Scalar, D = kCalcRate_Demand;

// A BinaryOpUGen record with its wires, buffers, rate and generator.
struct FakeUnit {
  BinaryOpUGen unit{};
  Wire wires[2]{};
  Wire* inputs[2];
  Wire outWire{};
  Wire* outputs[1];
  // Room for 128 samples is twice the longest block used here, 64, so a function that writes past
  // its block lands in the sentinel tail and shows up in a check instead of leaving the vector.
  std::vector<float> in0 = std::vector<float>(128, 0.f), in1 = std::vector<float>(128, 0.f);
  std::vector<float> out = std::vector<float>(128, kSentinel);
  float* inBufs[2];
  float* outBufs[1];
  RateInfo rate{};
  Graph graph{};
  // Fixed seeds make the draws repeat from run to run. A fresh record starts from the same state,
  // so a test can copy the three words and predict what the random operators will do.
  RGen rgen{0x12345678u, 0x9ABCDEF0u, 0x0FEDCBA9u};

  // Wires the record together by hand and does not call BinaryOpUGen_Ctor. A test that calls a
  // calc function directly must therefore set mPrevA or mPrevB itself wherever the function
  // compares or ramps from the stored value.
  FakeUnit(int special, int r0, int r1, int blockLength = 64, int calcRate = kCalcRate_Audio) {
    wires[0].mCalcRate = r0;
    wires[1].mCalcRate = r1;
    inputs[0] = &wires[0];
    inputs[1] = &wires[1];
    outWire.mCalcRate = calcRate;
    outputs[0] = &outWire;
    inBufs[0] = in0.data();
    inBufs[1] = in1.data();
    outBufs[0] = out.data();
    rate.mBlockLength = blockLength;
    // The reciprocal of the block length turns a control change into a step per sample: with a
    // block of 4 it is 0.25, so a change from 0 to 1 moves by 0.25 a sample.
    rate.mSlopeFactor = 1.0 / blockLength;
    // The random operators find their generator through the unit's parent graph, so this pointer
    // and mParent must both be set before one of them runs.
    graph.mRGen = &rgen;
    unit.mInput = inputs;
    unit.mOutput = outputs;
    unit.mInBuf = inBufs;
    unit.mOutBuf = outBufs;
    unit.mRate = &rate;
    unit.mParent = &graph;
    unit.mNumInputs = 2;
    unit.mNumOutputs = 1;
    unit.mCalcRate = static_cast<int16_t>(calcRate);
    unit.mSpecialIndex = static_cast<int16_t>(special);
    unit.mBlockLength = blockLength;
  }
  // The record points into itself: inputs, outputs, inBufs and the unit's own pointers lead to its
  // members. A copy would still refer to the wires and buffers of the source, and would dangle
  // once that was gone.
  FakeUnit(const FakeUnit&) = delete;
  FakeUnit& operator=(const FakeUnit&) = delete;

  Unit* u() { return &unit; }
  // Overwrites only the leading samples and leaves the rest as they were, 0 in a new record. A
  // control or scalar input needs just one value, at index 0. The lengths are not checked, so
  // neither list may exceed the 128 samples of its buffer.
  void Fill(std::vector<float> a, std::vector<float> b) {
    for (size_t i = 0; i < a.size(); ++i) in0[i] = a[i];
    for (size_t i = 0; i < b.size(); ++i) in1[i] = b[i];
  }
};

// ---------------------------------------------------------------------------
// Choosers

TEST(BinaryOpChoosers, PickFunctionsByOperatorPairAndBlockLength) {
  // "normal" and "simd" are the functions expected from the two choosers for the same record.
  // Where both columns are equal, the vectorised chooser falls back to the plain function.
  struct Row {
    int special, r0, r1, blockLength;
    UnitCalcFunc normal, simd;
  };
  const UnitCalcFunc zeroBlock = Unit_ZeroOutputBlock, zeroOne = Unit_ZeroOutputOne;
  // A block of 64 selects the _simd64 function where the operator has one, and 48 or 32 the
  // general _simd one. In the last group an audio or demand input beside a demand one gives the
  // one-sample zero function, while control beside demand gives the block one, even for the
  // out-of-range operator 200.
  const Row rows[] = {
      {0, A, A, 64, BinaryOpUGen_add_aa, BinaryOpUGen_add_aa_simd64},
      {0, A, A, 48, BinaryOpUGen_add_aa, BinaryOpUGen_add_aa_simd},
      {0, K, A, 64, BinaryOpUGen_add_ka, BinaryOpUGen_add_ka_simd64},
      {1, A, K, 32, BinaryOpUGen_subtract_ak, BinaryOpUGen_subtract_ak_simd},
      {2, I, A, 64, BinaryOpUGen_multiply_ia, BinaryOpUGen_multiply_ia_simd64},
      // No operator of their own: add's plain function, from every chooser.
      {28, A, A, 64, BinaryOpUGen_add_aa, BinaryOpUGen_add_aa},
      {29, A, K, 64, BinaryOpUGen_add_ak, BinaryOpUGen_add_ak},
      {49, K, A, 48, BinaryOpUGen_add_ka, BinaryOpUGen_add_ka},
      {200, A, I, 64, BinaryOpUGen_add_ai, BinaryOpUGen_add_ai},
      {-1, I, A, 64, BinaryOpUGen_add_ia, BinaryOpUGen_add_ia},
      // One vectorised function for both sizes.
      {4, A, A, 64, BinaryOpUGen_divide_aa, BinaryOpUGen_divide_aa_simd},
      {4, K, A, 48, BinaryOpUGen_divide_ka, BinaryOpUGen_divide_ka_simd},
      {25, I, A, 64, BinaryOpUGen_signedPower_ia, BinaryOpUGen_signedPower_ia_simd},
      {25, A, K, 64, BinaryOpUGen_signedPower_ak, BinaryOpUGen_signedPower_ak_simd},
      // The composite products have no ramped vectorised shapes.
      {30, A, I, 64, BinaryOpUGen_productPlusFirst_ai, BinaryOpUGen_productPlusFirst_ai_simd64},
      {30, A, K, 64, BinaryOpUGen_productPlusFirst_ak, BinaryOpUGen_productPlusFirst_ak},
      {33, K, A, 48, BinaryOpUGen_squareProductDifference_ka, BinaryOpUGen_squareProductDifference_ka},
      {32, I, A, 48, BinaryOpUGen_squareTimesSecond_ia, BinaryOpUGen_squareTimesSecond_ia_simd},
      {34, K, A, 64, BinaryOpUGen_differenceOfSquares_ka, BinaryOpUGen_differenceOfSquares_ka_simd64},
      {42, A, K, 48, BinaryOpUGen_bipolarClip_ak, BinaryOpUGen_bipolarClip_ak_simd},
      // The first operand: a copy, or input 0's value filled in.
      {46, A, A, 64, BinaryOpUGen_firstOperand_aa, BinaryOpUGen_firstOperand_aa_simd},
      {46, A, A, 48, BinaryOpUGen_firstOperand_aa, BinaryOpUGen_firstOperand_aa_simd},
      {46, A, K, 64, BinaryOpUGen_firstOperand_aa, BinaryOpUGen_firstOperand_aa},
      {46, A, I, 48, BinaryOpUGen_firstOperand_aa, BinaryOpUGen_firstOperand_aa},
      {46, K, A, 64, BinaryOpUGen_firstOperand_fill, BinaryOpUGen_firstOperand_fill},
      {46, I, A, 48, BinaryOpUGen_firstOperand_fill, BinaryOpUGen_firstOperand_fill},
      // Plain in every shape.
      {5, A, K, 64, BinaryOpUGen_modulo_ak, BinaryOpUGen_modulo_ak},
      {47, I, A, 64, BinaryOpUGen_randomRange_ia, BinaryOpUGen_randomRange_ia},
      {48, I, A, 64, BinaryOpUGen_expRandomRange_ia, BinaryOpUGen_expRandomRange_ia},
      {48, I, A, 48, BinaryOpUGen_expRandomRange_ia, BinaryOpUGen_expRandomRange_ia},
      // Pairs without functions.
      {0, K, K, 64, zeroBlock, zeroBlock},
      {0, K, I, 64, zeroBlock, zeroBlock},
      {7, I, K, 48, zeroBlock, zeroBlock},
      {7, I, I, 64, zeroBlock, zeroBlock},
      {0, A, D, 64, zeroOne, zeroOne},
      {13, D, A, 64, zeroOne, zeroOne},
      {13, D, D, 48, zeroOne, zeroOne},
      {200, K, D, 64, zeroBlock, zeroBlock},
  };
  // The choosers only read the record, which is why one record serves both calls and no
  // constructor has to run first.
  for (const Row& row : rows) {
    FakeUnit f(row.special, row.r0, row.r1, row.blockLength);
    const std::string what = std::string("special ").append(std::to_string(row.special)) +
                             std::string(" rates ").append(std::to_string(row.r0)) + "," + std::to_string(row.r1) +
                             std::string(" block ").append(std::to_string(row.blockLength));
    EXPECT_EQ(BinaryOpUGen_ChooseNormal(f.u()), row.normal) << what;
    EXPECT_EQ(BinaryOpUGen_ChooseSimd(f.u()), row.simd) << what;
  }

  struct OneRow {
    int special;
    UnitCalcFunc one, demand;
  };
  // The indices 28, 29, 49, 200 and -1 fall back to add here as well, so a bad index yields a
  // callable function for single-sample and demand units too.
  const OneRow ones[] = {
      {0, BinaryOpUGen_add_1, BinaryOpUGen_add_d},
      {28, BinaryOpUGen_add_1, BinaryOpUGen_add_d},
      {29, BinaryOpUGen_add_1, BinaryOpUGen_add_d},
      {49, BinaryOpUGen_add_1, BinaryOpUGen_add_d},
      {200, BinaryOpUGen_add_1, BinaryOpUGen_add_d},
      {-1, BinaryOpUGen_add_1, BinaryOpUGen_add_d},
      {27, BinaryOpUGen_rightShift_1, BinaryOpUGen_rightShift_d},
      {30, BinaryOpUGen_productPlusFirst_1, BinaryOpUGen_productPlusFirst_d},
      {46, BinaryOpUGen_firstOperand_1, BinaryOpUGen_firstOperand_d},
      {48, BinaryOpUGen_expRandomRange_1, BinaryOpUGen_expRandomRange_d},
  };
  for (const OneRow& row : ones) {
    FakeUnit f(row.special, K, K, 1, kCalcRate_Control);
    EXPECT_EQ(BinaryOpUGen_ChooseOne(f.u()), row.one) << row.special;
    EXPECT_EQ(BinaryOpUGen_ChooseDemand(f.u()), row.demand) << row.special;
  }
}

// The one-sample function must run first, on an untouched buffer. It is passed 64 and still writes
// only index 0; had the block function gone before it, samples 1 to 47 would already be 0 and an
// overrun there would be harder to see.
TEST(BinaryOpChoosers, ZeroFunctionsWriteWhatTheySay) {
  FakeUnit f(0, A, D);
  Unit_ZeroOutputOne(f.u(), 64);
  EXPECT_EQ(f.out[0], 0.f);
  for (size_t i = 1; i < f.out.size(); ++i) ASSERT_EQ(f.out[i], kSentinel) << i;
  Unit_ZeroOutputBlock(f.u(), 48);
  for (size_t i = 0; i < 48; ++i) ASSERT_EQ(f.out[i], 0.f) << i;
  for (size_t i = 48; i < f.out.size(); ++i) ASSERT_EQ(f.out[i], kSentinel) << i;
}

TEST(BinaryOpConstructor, InstallsByRateAndBlockLengthAndComputesTheFirstSample) {
  // A World for the log lines of refused units, and the interface table the
  // families were loaded with.
  WorldHarness h;
  // Refused units are recognised by function identity, so the expected pointer is read from the
  // same interface table and not named directly. The harness has to exist before this line.
  const UnitCalcFunc refused = UnitInterface_Get()->zeroUnitOutputs;
  struct Row {
    int special, calcRate, r0, r1, blockLength;
    UnitCalcFunc installed;
    float firstSample;           // with inputs 3 and 4
    const char* line = nullptr;  // the log line of a refused unit
  };
  // Block lengths decide the first rows: 64 and 48 are multiples of 16 and get vectorised
  // functions, while 50 and 10 are not and get the plain ones. A block of 1 gets the one-sample
  // function even at audio rate, yet two control inputs at that length are still refused.
  const Row rows[] = {
      {0, A, A, A, 64, BinaryOpUGen_add_aa_simd64, 7.f},
      {0, A, A, A, 48, BinaryOpUGen_add_aa_simd, 7.f},
      {0, A, A, A, 50, BinaryOpUGen_add_aa, 7.f},
      {2, A, A, K, 10, BinaryOpUGen_multiply_ak, 12.f},
      {28, A, A, A, 64, BinaryOpUGen_add_aa, 7.f},
      {1, K, K, K, 1, BinaryOpUGen_subtract_1, -1.f},
      {1, I, I, I, 1, BinaryOpUGen_subtract_1, -1.f},
      {9, A, A, A, 1, BinaryOpUGen_greater_1, 0.f},
      // A demand-rate unit writes 0 and computes nothing until it is run.
      {0, D, D, D, 1, BinaryOpUGen_add_d, 0.f},
      // Pairs without functions: a block needs an audio-rate input and no
      // demand-rate one, or the unit is refused, silent, with a line.
      {0, A, A, D, 64, refused, 0.f, "BinaryOpUGen_Ctor: an input is demand rate\n"},
      {0, A, D, A, 48, refused, 0.f, "BinaryOpUGen_Ctor: an input is demand rate\n"},
      {0, A, K, K, 64, refused, 0.f, "BinaryOpUGen_Ctor: no input is audio rate\n"},
      {2, A, K, I, 10, refused, 0.f, "BinaryOpUGen_Ctor: no input is audio rate\n"},
      {4, A, I, K, 64, refused, 0.f, "BinaryOpUGen_Ctor: no input is audio rate\n"},
      {0, A, I, I, 48, refused, 0.f, "BinaryOpUGen_Ctor: no input is audio rate\n"},
      {1, A, K, K, 1, refused, 0.f, "BinaryOpUGen_Ctor: no input is audio rate\n"},
  };
  // Drops whatever was logged while the World was being built; otherwise the first row would
  // compare those lines with its own expectation.
  h.TakeLog();
  for (const Row& row : rows) {
    FakeUnit f(row.special, row.r0, row.r1, row.blockLength, row.calcRate);
    // The constructor logs through the unit's World, so the refused rows need it set before the
    // call.
    f.unit.mWorld = h.world();
    f.Fill({3.f}, {4.f});
    BinaryOpUGen_Ctor(f.u());
    const std::string what = std::string("special ").append(std::to_string(row.special)) +
                             std::string(" block ").append(std::to_string(row.blockLength));
    EXPECT_EQ(h.TakeLog(), row.line ? std::vector<std::string>{row.line} : std::vector<std::string>{}) << what;
    EXPECT_EQ(f.unit.mCalcFunc, row.installed) << what;
    EXPECT_EQ(f.out[0], row.firstSample) << what;
    EXPECT_EQ(f.out[1], kSentinel) << what << ": only the first sample";
    // The inputs are stored as previous values in refused and demand-rate units as well: the rows
    // share this check, whatever function was installed. A later ramp starts from these values.
    EXPECT_EQ(f.unit.mPrevA, 3.f);
    EXPECT_EQ(f.unit.mPrevB, 4.f);
  }
  // The random operators step the generator once for the first sample.
  FakeUnit r(47, A, A, 64);
  // The state must be copied before the constructor draws from it. Both inputs are 0 here, and
  // equal operands hide the draw in the sample, so it is the comparison of the generator words
  // below that proves a step was taken.
  const RGen before = r.rgen;
  BinaryOpUGen_Ctor(r.u());
  Taus ref{before.s1, before.s2, before.s3};
  EXPECT_EQ(r.out[0], RefOp(47, 0.f, 0.f, ref));
  EXPECT_EQ(r.rgen.s1, ref.s1);
  EXPECT_EQ(r.rgen.s3, ref.s3);
}

// ---------------------------------------------------------------------------
// Operators, through the one-sample functions

TEST(BinaryOperators, EdgeCases) {
  struct Row {
    UnitCalcFunc fn;
    const char* what;
    float a, b, want;
  };
  // The expected approximation is the sum 3 + 4 less the smaller operand times a constant. The
  // constant is given by its bits so that the product uses exactly that float and the result can
  // be compared without a tolerance.
  const float approx = 7.f - 3.f * std::bit_cast<float>(0x3ED413CDu);
// Expands to two initialisers, the function and its name, filling "fn" and "what" of a row:
// OP(equal) becomes BinaryOpUGen_equal_1, "equal".
#define OP(name) BinaryOpUGen_##name##_1, #name
  // The integer operators convert to 32 bits first. Shift counts use their low five bits: 33 acts
  // as 1, so 1 becomes 2, and -1 acts as 31, so 1 becomes -2147483648. leastCommonMultiple(65536,
  // 65537) has the product 4295032832, which wraps modulo 2^32 to 65536. Among the float rows,
  // squareProductDifference(3, 2) is 9 * 2 - 3 * 4 = 6, and productPlusBoth(1e20, -1e20) overflows
  // in the product to minus infinity.
  const Row rows[] = {
      {OP(equal), kNaN, kNaN, 0.f},
      {OP(notEqual), kNaN, 1.f, 1.f},
      {OP(less), kNaN, 1.f, 0.f},
      {OP(greaterOrEqual), 1.f, kNaN, 0.f},
      {OP(equal), 0.f, -0.f, 1.f},
      {OP(minimum), kNaN, 1.f, 1.f},
      {OP(minimum), 1.f, kNaN, kNaN},
      {OP(maximum), kNaN, 1.f, 1.f},
      {OP(minimum), 0.f, -0.f, -0.f},
      {OP(integerDivide), -7.f, 2.f, -4.f},
      {OP(integerDivide), 1.f, 0.f, kInf},
      {OP(divide), 1.f, -0.f, -kInf},
      {OP(truncateToMultiple), -7.f, 2.f, -8.f},
      {OP(roundToMultiple), 7.f, 2.f, 8.f},
      {OP(roundUpToMultiple), 7.f, 0.f, 7.f},
      {OP(roundUpToMultiple), 7.f, 2.f, 8.f},
      {OP(truncateToMultiple), 7.f, kNaN, kNaN},
      {OP(modulo), 5.5f, 2.f, 1.5f},
      {OP(modulo), -1.f, 3.f, 2.f},
      {OP(modulo), 1.f, -3.f, -2.f},
      {OP(modulo), 7.f, 0.f, 0.f},
      {OP(modulo), -7.f, 0.f, 0.f},
      {OP(modulo), kNaN, 3.f, kNaN},
      {OP(bitAnd), 6.9f, 3.2f, 2.f},
      {OP(bitOr), -1.5f, 2.f, -1.f},
      {OP(bitXor), kNaN, 0.f, -2147483648.f},
      {OP(leftShift), 1.f, 33.f, 2.f},
      {OP(leftShift), 1.f, -1.f, -2147483648.f},
      {OP(leftShift), 3.f, 31.f, -2147483648.f},
      {OP(rightShift), -8.f, 1.f, -4.f},
      {OP(greatestCommonDivisor), 12.9f, 18.f, 6.f},
      {OP(greatestCommonDivisor), 0.f, 5.f, 5.f},
      {OP(greatestCommonDivisor), -4.f, 6.f, 2.f},
      {OP(greatestCommonDivisor), -4.f, -6.f, -2.f},
      {OP(greatestCommonDivisor), 0.f, -6.f, -6.f},
      {OP(greatestCommonDivisor), 1.f, -7.f, 1.f},
      {OP(greatestCommonDivisor), -1.f, -7.f, -1.f},
      {OP(greatestCommonDivisor), kNaN, 6.f, 6.f},
      {OP(greatestCommonDivisor), kNaN, kNaN, -2147483648.f},
      {OP(leastCommonMultiple), 0.f, 5.f, 0.f},
      {OP(leastCommonMultiple), 4.f, 6.f, 12.f},
      {OP(leastCommonMultiple), -4.f, 6.f, -12.f},
      {OP(leastCommonMultiple), -4.f, -6.f, -12.f},
      {OP(leastCommonMultiple), 65536.f, 65537.f, 65536.f},
      // INT32_MIN / -1: wraps instead of trapping.
      {OP(leastCommonMultiple), -1.f, kNaN, -2147483648.f},
      {OP(leastCommonMultiple), kInf, -1.f, -2147483648.f},
      {OP(leastCommonMultiple), kNaN, kNaN, 0.f},
      {OP(signedPower), -2.f, 2.f, -4.f},
      {OP(signedPower), 0.f, 0.f, 1.f},
      {OP(signedPower), -0.f, 0.f, 1.f},
      {OP(signedPower), 0.f, -1.f, kInf},
      {OP(signedPower), kNaN, 0.f, -1.f},
      {OP(hypotenuseApprox), 3.f, 4.f, approx},
      {OP(hypotenuse), 3.f, 4.f, 5.f},
      {OP(arcTangent2), 1.f, 0.f, std::atan2(1.f, 0.f)},
      {OP(threshold), 0.5f, 1.f, 0.f},
      {OP(threshold), 1.f, 1.f, 1.f},
      {OP(threshold), kNaN, 1.f, kNaN},
      {OP(positiveGain), 2.f, -3.f, 0.f},
      {OP(positiveGain), 2.f, 3.f, 6.f},
      {OP(negativeScale), -2.f, 3.f, -6.f},
      {OP(negativeScale), 2.f, 3.f, 2.f},
      {OP(absoluteDifference), -2.f, 3.f, 5.f},
      {OP(bipolarClip), 5.f, 2.f, 2.f},
      {OP(bipolarClip), -5.f, 2.f, -2.f},
      {OP(bipolarClip), 0.5f, -1.f, -1.f},
      {OP(bipolarClip), kNaN, 1.f, kNaN},
      {OP(bipolarClip), 1.f, kNaN, 1.f},
      {OP(clipExcess), 5.f, 2.f, 3.f},
      {OP(clipExcess), -5.f, 2.f, -3.f},
      {OP(clipExcess), 1.f, 2.f, 0.f},
      {OP(bipolarFold), 1.5f, 1.f, 0.5f},
      {OP(bipolarFold), 3.5f, 1.f, -0.5f},
      {OP(bipolarFold), 5.f, 0.f, -0.f},
      {OP(bipolarWrap), 1.5f, 1.f, -0.5f},
      {OP(squareProductDifference), 3.f, 2.f, 6.f},
      {OP(productPlusBoth), 1e20f, -1e20f, -kInf},
      {OP(firstOperand), -0.f, 5.f, -0.f},
      {OP(randomRange), 2.f, 2.f, 2.f},
      {OP(expRandomRange), 0.f, 1.f, kNaN},
      {OP(expRandomRange), -1.f, 1.f, kNaN},
      {OP(expRandomRange), 3.f, 3.f, 3.f},
  };
#undef OP
  for (const Row& row : rows) {
    FakeUnit f(0, K, K, 1, kCalcRate_Control);
    f.Fill({row.a}, {row.b});
    row.fn(f.u(), 1);
    // EXPECT_EQ would not do here: NaN is unequal to itself, and 0 equals -0, although the table
    // wants a NaN in some rows and tells the two zeros apart in others.
    EXPECT_TRUE(Same(f.out[0], row.want))
        << row.what << "(" << row.a << ", " << row.b << ") = " << Show(f.out[0]) << ", want " << Show(row.want);
    EXPECT_EQ(f.out[1], kSentinel);
  }
}

TEST(BinaryOperators, RandomRangesAndTheirGeneratorSteps) {
  FakeUnit f(0, A, A, 64);
  // The operands come in both orders because the first may be the larger one. The output must stay
  // within 1 and 3 either way, over 200 blocks of 64, or 12800 draws per order.
  for (auto [a, b] : {std::pair{3.f, 1.f}, std::pair{1.f, 3.f}}) {
    f.Fill(std::vector<float>(64, a), std::vector<float>(64, b));
    for (int k = 0; k < 200; ++k) {
      BinaryOpUGen_randomRange_aa(f.u(), 64);
      for (int i = 0; i < 64; ++i) {
        ASSERT_GE(f.out[static_cast<size_t>(i)], 1.f);
        ASSERT_LT(f.out[static_cast<size_t>(i)], 3.f);
      }
    }
  }
  // Equal operands: the value, and still one step per sample.
  f.Fill(std::vector<float>(64, 2.f), std::vector<float>(64, 2.f));
  // Taken after the draws above and before the next call, so both generators start level. A
  // shortcut that returned 2 without drawing would pass the value check but leave the words
  // different after 64 steps.
  Taus ref{f.rgen.s1, f.rgen.s2, f.rgen.s3};
  BinaryOpUGen_randomRange_aa(f.u(), 64);
  for (int i = 0; i < 64; ++i) ref.Step();
  EXPECT_EQ(f.out[0], 2.f);
  EXPECT_EQ(f.rgen.s1, ref.s1);
  EXPECT_EQ(f.rgen.s2, ref.s2);

  // expRandomRange(1, 100): in [1, 100), its logarithm uniform (mean ln 10).
  f.Fill(std::vector<float>(64, 1.f), std::vector<float>(64, 100.f));
  double sum = 0.0;
  int count = 0;
  for (int k = 0; k < 400; ++k) {
    BinaryOpUGen_expRandomRange_aa(f.u(), 64);
    for (int i = 0; i < 64; ++i, ++count) {
      const float x = f.out[static_cast<size_t>(i)];
      ASSERT_GE(x, 1.f);
      ASSERT_LT(x, 100.f);
      sum += std::log(x);
    }
  }
  // The logarithm is uniform from 0 to ln 100, about 4.605, so its mean is ln 10, about 2.303.
  // With 400 * 64 = 25600 draws the standard error is about 0.008, which puts the tolerance of
  // 0.05 at roughly six of them.
  EXPECT_NEAR(sum / count, std::log(10.0), 0.05);
}

// A value the compiler cannot see through: GCC folds the truncating
// conversion of a constant NaN to 0, where the processor gives INT32_MIN.
float Opaque(float x) {
  // A volatile store and load must really happen, so the conversion that follows is done at run
  // time.
  volatile float v = x;
  return v;
}

TEST(BinaryOperators, ArithmeticRoutines) {
  EXPECT_EQ(Math_Gcd(INT32_MIN, 6), 6);
  EXPECT_EQ(Math_Gcd(INT32_MIN, INT32_MIN), INT32_MIN);  // negated with wrap
  EXPECT_EQ(Math_Gcd(-12, -18), -6);
  EXPECT_EQ(Math_Gcd(7, 0), 7);
  EXPECT_EQ(Math_Lcm(-1.f, Opaque(kNaN)), -2147483648.f);
  // 3e9 is above the largest 32-bit integer, 2147483647, so it converts to INT32_MIN just as the
  // NaN above does, and the division by -1 then wraps back to the same value.
  EXPECT_EQ(Math_Lcm(Opaque(3e9f), -1.f), -2147483648.f);
  EXPECT_EQ(Math_Mod(-0.5f, 1.f), 0.5f);
  EXPECT_EQ(Math_Mod(7.5f, 2.f), 1.5f);
  // The remainder takes the sign of the divisor: -7.5 lies 0.5 above -8, the next lower multiple
  // of 2, so the result is 0.5 and not -1.5.
  EXPECT_EQ(Math_Mod(-7.5f, 2.f), 0.5f);
  // The value is reflected at the bounds until it fits: -3.5 mirrors at -1 to 1.5, which mirrors
  // at 1 to 0.5.
  EXPECT_EQ(Math_Fold(-3.5f, -1.f, 1.f), 0.5f);
  EXPECT_EQ(Math_Fold(0.25f, -1.f, 1.f), 0.25f);
  EXPECT_TRUE(std::isnan(Math_Fold(kNaN, -1.f, 1.f)));
  // The exponential range: one step; lo (hi / lo)^(r / 2^32) in double.
  RGen g{0x12345678u, 0x9ABCDEF0u, 0x0FEDCBA9u};
  Taus ref{g.s1, g.s2, g.s3};
  const double x = TausRandom_ExpRange(&g, 2.0, 50.0);
  const uint32_t r = ref.Step();
  // Exact equality on doubles holds only while the routine evaluates this same expression in the
  // same order; an algebraically equal form could differ in the last bit.
  EXPECT_EQ(x, 2.0 * std::exp(std::log(50.0 / 2.0) * (static_cast<double>(r) / 4294967296.0)));
  EXPECT_EQ(g.s2, ref.s2);
}

// ---------------------------------------------------------------------------
// The plain shapes

TEST(BinaryOpPlainShapes, ControlStepRampsAndStoresTheValueReached) {
  // add ak, block 4, slope 0.25, stored 0, control now 1.
  FakeUnit f(0, A, K, 4);
  f.unit.mPrevB = 0.f;
  f.Fill({0.f, 0.f, 0.f, 0.f}, {1.f});
  // The first sample still uses the stored value, so the ramp gives 0, 0.25, 0.5, 0.75 and stops
  // one step short of the new control value. That value is stored and first heard in the next
  // block, where control and stored value agree and nothing ramps.
  BinaryOpUGen_add_ak(f.u(), 4);
  EXPECT_EQ(std::vector<float>(f.out.begin(), f.out.begin() + 4), (std::vector<float>{0.f, 0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(f.unit.mPrevB, 1.f);
  f.Fill({1.f, 2.f, 3.f, -0.f}, {1.f});
  BinaryOpUGen_add_ak(f.u(), 4);
  EXPECT_EQ(std::vector<float>(f.out.begin(), f.out.begin() + 4), (std::vector<float>{2.f, 3.f, 4.f, 1.f}));
}

TEST(BinaryOpPlainShapes, HeldShortcuts) {
  // These samples separate a shortcut from the arithmetic it replaces: infinity or NaN times 0
  // would be NaN where a zero fill gives 0, and -0 + 0 would be 0 where a copy keeps -0.
  const std::vector<float> a = {1.f, -0.f, kInf, kNaN, -2.f, 0.f};
  struct Row {
    UnitCalcFunc fn;
    const char* what;
    bool heldFirst;  // input 0 held (ka), else input 1 (ak)
    float held;
    std::vector<float> want;  // for the block a
  };
#define FN(name) BinaryOpUGen_##name, #name
  // Not every held 0 is a fill or a copy. subtract_ka wants 0 for its last sample, which 0 - 0
  // gives and a negation would turn into -0. modulo_ak by 0 gives 0 for infinity but keeps NaN.
  // squareProductDifference_ka held at 1 is x - x * x, so -2 gives -2 - 4 = -6 and infinity gives
  // NaN.
  const std::vector<Row> rows = {
      {FN(add_ak), false, 0.f, a},
      {FN(subtract_ak), false, -0.f, a},
      {FN(multiply_ak), false, 0.f, {0.f, 0.f, 0.f, 0.f, 0.f, 0.f}},
      {FN(multiply_ak), false, 1.f, a},
      {FN(divide_ak), false, 0.f, {0.f, 0.f, 0.f, 0.f, 0.f, 0.f}},
      {FN(divide_ak), false, 4.f, {0.25f, -0.f, kInf, kNaN, -0.5f, 0.f}},
      {FN(modulo_ak), false, 0.f, {0.f, 0.f, 0.f, kNaN, 0.f, 0.f}},
      {FN(productPlusFirst_ak), false, 0.f, a},
      {FN(productPlusFirst_ak), false, 1.f, {2.f, -0.f, kInf, kNaN, -4.f, 0.f}},
      {FN(squareTimesSecond_ak), false, 0.f, {0.f, 0.f, 0.f, 0.f, 0.f, 0.f}},
      {FN(positiveGain_ak), false, -1.f, {0.f, 0.f, 0.f, 0.f, 0.f, 0.f}},
      {FN(positiveGain_ak), false, 3.f, {3.f, -0.f, kInf, kNaN, -6.f, 0.f}},
      {FN(subtract_ka), true, 0.f, {-1.f, 0.f, -kInf, kNaN, 2.f, 0.f}},
      {FN(add_ka), true, 0.f, a},
      {FN(multiply_ka), true, 0.f, {0.f, 0.f, 0.f, 0.f, 0.f, 0.f}},
      {FN(integerDivide_ka), true, 0.f, {0.f, 0.f, 0.f, 0.f, 0.f, 0.f}},
      {FN(squareTimesSecond_ka), true, 1.f, a},
      {FN(squareProductDifference_ka), true, 1.f, {0.f, -0.f, kNaN, kNaN, -6.f, 0.f}},
  };
#undef FN
  for (const Row& row : rows) {
    FakeUnit f(0, row.heldFirst ? K : A, row.heldFirst ? A : K, 6);
    // Storing the same value as the input is what makes it held. If the two differed, the function
    // would ramp between them and the shortcuts would not be reached.
    if (row.heldFirst) {
      f.Fill({row.held}, a);
      f.unit.mPrevA = row.held;
    } else {
      f.Fill(a, {row.held});
      f.unit.mPrevB = row.held;
    }
    row.fn(f.u(), 6);
    for (size_t i = 0; i < a.size(); ++i)
      EXPECT_TRUE(Same(f.out[i], row.want[i])) << row.what << " held " << row.held << " sample " << i << ": "
                                               << Show(f.out[i]) << " want " << Show(row.want[i]);
    EXPECT_EQ(f.out[6], kSentinel) << row.what;
    EXPECT_EQ(row.heldFirst ? f.unit.mPrevA : f.unit.mPrevB, row.held) << "a held value is not stored";
  }
}

TEST(BinaryOpPlainShapes, ScalarDivisorAndFirstOperandCopy) {
  FakeUnit f(4, A, I, 4);
  f.Fill({1.f, 3.f, 0.f, -2.f}, {4.f});
  BinaryOpUGen_divide_ai(f.u(), 4);
  EXPECT_EQ(std::vector<float>(f.out.begin(), f.out.begin() + 4), (std::vector<float>{0.25f, 0.75f, 0.f, -0.5f}));
  // A scalar divisor of 0 is really divided by: 1 / 0 is infinity, 0 / 0 is NaN and -2 / 0 is
  // minus infinity. The control-rate shape divide_ak gives zeros for a held 0 instead.
  f.Fill({1.f, 3.f, 0.f, -2.f}, {0.f});
  BinaryOpUGen_divide_ai(f.u(), 4);
  EXPECT_EQ(f.out[0], kInf);
  EXPECT_TRUE(std::isnan(f.out[2]));
  EXPECT_EQ(f.out[3], -kInf);

  // The output on input 0's buffer: nothing to write.
  FakeUnit c(46, A, A, 4);
  // The 9s on input 1 would show up in the result if the second operand were copied by mistake.
  c.Fill({1.f, 2.f, 3.f, 4.f}, {9.f, 9.f, 9.f, 9.f});
  c.outBufs[0] = c.in0.data();
  BinaryOpUGen_firstOperand_aa(c.u(), 4);
  EXPECT_EQ(std::vector<float>(c.in0.begin(), c.in0.begin() + 4), (std::vector<float>{1.f, 2.f, 3.f, 4.f}));
  FakeUnit k(46, K, A, 4);
  k.Fill({-0.f}, {9.f, 9.f, 9.f, 9.f});
  // Only input 0's first sample is set, and the fill must repeat it with its sign, hence the
  // comparison through Same and not by ==.
  BinaryOpUGen_firstOperand_fill(k.u(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Same(k.out[static_cast<size_t>(i)], -0.f));
}

// ---------------------------------------------------------------------------
// The vectorised shapes

TEST(BinaryOpVectorShapes, EdgeCases) {
  // multiply ak, the control jumping from 0 to 1: the ramp r_i = i / 64 with
  // the multiply lanes, then a copy.
  FakeUnit f(2, A, K, 64);
  for (size_t i = 0; i < 64; ++i) f.in0[i] = 2.f;
  f.unit.mPrevB = 0.f;
  f.in1[0] = 1.f;
  BinaryOpUGen_multiply_ak_simd64(f.u(), 64);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(f.out[i], 2.f * RampValue({0.f, 1.f / 64.f}, i, true)) << i;
  // The ramp ends one step below its target: 2 * 63 / 64 = 1.96875, and the full value 2 appears
  // only in the next call.
  EXPECT_EQ(f.out[63], 2.f * 63.f / 64.f);
  EXPECT_EQ(f.unit.mPrevB, 1.f);
  f.in0[5] = -0.f;
  BinaryOpUGen_multiply_ak_simd64(f.u(), 64);
  EXPECT_TRUE(Same(f.out[5], -0.f));
  EXPECT_EQ(f.out[6], 2.f);

  // Held at 0 with infinite or NaN samples: zeros.
  f.unit.mPrevB = f.in1[0] = 0.f;
  f.in0[0] = kInf;
  f.in0[1] = kNaN;
  BinaryOpUGen_multiply_ak_simd(f.u(), 64);
  for (size_t i = 0; i < 64; ++i) ASSERT_TRUE(Same(f.out[i], 0.f)) << i;

  // signedPower: a zero base in the lanes gives -powf; a held zero base of
  // shape ka takes the plain power.
  FakeUnit p(25, A, A, 16);
  // The inputs are still 0, so base and exponent are both 0 and the lanes give -1, where the
  // one-sample function gives 1 for the same operands.
  BinaryOpUGen_signedPower_aa_simd(p.u(), 16);
  EXPECT_EQ(p.out[0], -1.f);
  FakeUnit q(25, K, A, 16);
  q.unit.mPrevA = 0.f;
  BinaryOpUGen_signedPower_ka_simd(q.u(), 16);
  EXPECT_EQ(q.out[0], 1.f);

  FakeUnit m(13, A, A, 16);
  // With a NaN on either side the lanes keep the first operand: (2, NaN) gives 2 and (NaN, 2)
  // gives NaN. The one-sample maximum gives the second operand when the first is NaN.
  m.Fill({2.f, kNaN}, {kNaN, 2.f});
  BinaryOpUGen_maximum_aa_simd(m.u(), 16);
  EXPECT_EQ(m.out[0], 2.f);
  EXPECT_TRUE(std::isnan(m.out[1]));
  FakeUnit c(42, A, A, 16);
  // A negative limit swaps the bounds, and the order of the two clips then decides. Taking the
  // minimum of 0 and -1 and then the maximum with 1 gives 1, whereas the one-sample function
  // returns the limit -1 for a value above it.
  c.Fill({0.f}, {-1.f});
  BinaryOpUGen_bipolarClip_aa_simd(c.u(), 16);
  EXPECT_EQ(c.out[0], 1.f);

  // divide: ai by 0 is a product with the reciprocal; held 0 gives zeros.
  FakeUnit d(4, A, I, 16);
  // The reciprocal of 0 is infinity, so the products are 1 * infinity, 0 * infinity and -2 *
  // infinity: infinity, NaN and minus infinity.
  d.Fill({1.f, 0.f, -2.f}, {0.f});
  BinaryOpUGen_divide_ai_simd(d.u(), 16);
  EXPECT_EQ(d.out[0], kInf);
  EXPECT_TRUE(std::isnan(d.out[1]));
  EXPECT_EQ(d.out[2], -kInf);
  FakeUnit e(4, K, A, 16);
  // A real division would give NaN for 0 / 0 and 0 / NaN, so the expected zeros show that a held
  // numerator of 0 fills the block without looking at the divisors.
  e.Fill({0.f}, {1.f, 0.f, kNaN});
  e.unit.mPrevA = 0.f;
  BinaryOpUGen_divide_ka_simd(e.u(), 16);
  for (size_t i = 0; i < 16; ++i) ASSERT_TRUE(Same(e.out[i], 0.f)) << i;
}

// The vectorised functions run in place, the output on either input's buffer.
TEST(BinaryOpVectorShapes, InPlaceGivesTheSameValues) {
  for (auto fn : {BinaryOpUGen_add_aa_simd64, BinaryOpUGen_less_aa_simd, BinaryOpUGen_squareOfSum_aa_simd64,
                  BinaryOpUGen_divide_aa_simd, BinaryOpUGen_bipolarClip_ka_simd64, BinaryOpUGen_subtract_ak_simd}) {
    // In the ka and ak shapes the control value is sample 0 of a buffer that may also be the
    // output, so the function has to read it before writing its first result.
    for (int onto : {0, 1}) {
      FakeUnit apart(0, A, A, 64), inPlace(0, A, A, 64);
      for (size_t i = 0; i < 64; ++i) {
        apart.in0[i] = inPlace.in0[i] = TestValuesValue(static_cast<uint32_t>(i));
        apart.in1[i] = inPlace.in1[i] = TestValuesValue(static_cast<uint32_t>(i), 3, 1) + 0.5f;
      }
      // Equal stored values make both records start their ramps from the same point; -1 is chosen
      // apart from the 0 of an untouched input.
      apart.unit.mPrevA = inPlace.unit.mPrevA = apart.unit.mPrevB = inPlace.unit.mPrevB = -1.f;
      inPlace.outBufs[0] = onto == 0 ? inPlace.in0.data() : inPlace.in1.data();
      fn(apart.u(), 64);
      fn(inPlace.u(), 64);
      // Reads through outBufs because the in-place result lies in an input vector; inPlace.out
      // still holds only sentinels.
      for (size_t i = 0; i < 64; ++i) ASSERT_TRUE(Same(apart.out[i], inPlace.outBufs[0][i])) << onto << " " << i;
    }
  }
}

}  // namespace
}  // namespace orvane::test
