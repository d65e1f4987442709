/*
 * Pins down what the float and double conversions to 32-bit and 64-bit integers return, including
 * inputs where a plain C++ cast is undefined. Tables of inputs and exact results are run through
 * the truncating and flooring functions, and the last test compares constants with values read at
 * run time. Throughout, NaN, infinities and values outside the target range must give the target
 * type's minimum, on the positive side too, so nothing saturates at the maximum.
 */
#include "platform/float_to_int.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using orvane::floorToInt32;
using orvane::truncToInt32;
using orvane::truncToInt64;

// Also the correct result for an input of exactly -2^31, so a caller cannot tell that input from a
// failed conversion by the result alone.
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr double kInf64 = std::numeric_limits<double>::infinity();
constexpr double kNaN64 = std::numeric_limits<double>::quiet_NaN();

struct Case {
  double in;
  int32_t out;
};

TEST(FloatToInt, DoubleToInt32FollowsTruncatingConversion) {
  // The range applies after truncation: -2147483648.9 drops its fraction and fits, while
  // -2147483649.0 does not, though both give kMin32.
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {1.9, 1},
      {-1.9, -1},
      {0.5, 0},
      {-0.5, 0},
      {2147483647.0, 2147483647},
      {2147483647.9, 2147483647},
      {2147483648.0, kMin32},   // just past the top
      {-2147483648.0, kMin32},  // the bottom itself is representable
      {-2147483648.9, kMin32},
      {-2147483649.0, kMin32},
      {1e300, kMin32},
      {-1e300, kMin32},
      {kInf64, kMin32},
      {-kInf64, kMin32},
      {kNaN64, kMin32},
      {-kNaN64, kMin32},
      {5e-324, 0},  // denormal
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncToInt32(c.in), c.out) << "input " << c.in;
  }
}

TEST(FloatToInt, FloatToInt32FollowsTruncatingConversion) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct FCase {
    float in;
    int32_t out;
  };
  // Floats are 128 apart just below 2^31 and 256 apart just beyond -2^31, hence 2147483520 and
  // -2147483904 as nearest neighbours.
  const FCase cases[] = {
      {3.99f, 3},
      {-3.99f, -3},
      {2147483520.0f, 2147483520},  // largest float below 2^31
      {2147483648.0f, kMin32},
      {-2147483648.0f, kMin32},
      {-2147483904.0f, kMin32},  // next float below -2^31
      {inf, kMin32},
      {-inf, kMin32},
      {nan, kMin32},
      {1e-45f, 0},
  };
  for (const FCase& c : cases) {
    EXPECT_EQ(truncToInt32(c.in), c.out) << "input " << c.in;
  }
}

TEST(FloatToInt, DoubleToInt64FollowsTruncatingConversion) {
  struct LCase {
    double in;
    int64_t out;
  };
  // 4294967296.5 is 2^32 + 0.5, so a conversion passing through 32 bits would fail here.
  const LCase cases[] = {
      {4294967296.5, 4294967296LL},
      {-4294967296.5, -4294967296LL},
      {9223372036854774784.0, 9223372036854774784LL},  // largest double below 2^63
      {9223372036854775808.0, kMin64},
      {kInf64, kMin64},
      {-kInf64, kMin64},
      {kNaN64, kMin64},
  };
  for (const LCase& c : cases) {
    EXPECT_EQ(truncToInt64(c.in), c.out) << "input " << c.in;
  }
}

TEST(FloatToInt, FloorRoundsTowardsMinusInfinity) {
  // Negative fractions separate this from truncation: -1e-9 floors to -1 but truncates to 0.
  const Case cases[] = {
      {1.5, 1},    {-1.5, -2},       {-1.0, -1},       {-0.0, 0},
      {-1e-9, -1}, {kNaN64, kMin32}, {kInf64, kMin32}, {-2147483648.0, kMin32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floorToInt32(c.in), c.out) << "input " << c.in;
  }
}

// A value the compiler knows converts as the same value read at run time:
// folding the conversion instruction's intrinsic gave 0 for a constant NaN.
TEST(FloatToInt, ConstantsConvertAsRunTimeValues) {
  constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
  // Volatile makes the compiler load the value, so it cannot fold these conversions.
  volatile float runTimeNaNf = kNaNf;
  volatile double runTimeNaN = kNaN64;
  EXPECT_EQ(truncToInt32(kNaNf), kMin32);
  EXPECT_EQ(truncToInt32(kNaNf), truncToInt32(static_cast<float>(runTimeNaNf)));
  EXPECT_EQ(truncToInt32(kNaN64), kMin32);
  EXPECT_EQ(truncToInt32(kNaN64), truncToInt32(static_cast<double>(runTimeNaN)));
  EXPECT_EQ(truncToInt64(kNaN64), kMin64);
  EXPECT_EQ(truncToInt64(kNaN64), truncToInt64(static_cast<double>(runTimeNaN)));
  EXPECT_EQ(truncToInt32(3.0e9f), kMin32);
  EXPECT_EQ(floorToInt32(kNaN64), kMin32);
}

}  // namespace
