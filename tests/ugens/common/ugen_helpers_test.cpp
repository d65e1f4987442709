// Shared unit-generator helpers and the static tables: exact contracts that
// other families rely on sample for sample.
#include "ugens/common/ugen_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ugens/common/interpolation.h"
#include "ugens/common/running_median.h"
#include "ugens/common/static_tables.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/wrap_clip.h"

namespace orvane {
namespace {

// An output element still holding this value counts as unwritten. The inputs copied or filled into
// guarded buffers here are positive, so a written sample cannot be mistaken for it.
constexpr float kGuard = -777.f;

// Each value is computed from its index, not by adding up, so errors do not build up. With the
// defaults the values are distinct and never 0, so a sample that lands in the wrong place shows.
std::vector<float> Ascending(int n, float start = 1.f, float step = 1.f) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start + step * static_cast<float>(i);
  return v;
}

// How many floats of `v` differ from the guard value.
int Touched(const std::vector<float>& v) {
  return static_cast<int>(std::count_if(v.begin(), v.end(), [](float x) { return x != kGuard; }));
}

TEST(VecStages, SixtyFourSampleStagesWriteExactlyTheirSamples) {
  // Copy64Tail finishes a 64-sample copy after its first 16 samples.
  std::vector<float> in = Ascending(64);
  std::vector<float> out(80, kGuard);
  for (int i = 0; i < 16; ++i) out[static_cast<size_t>(i)] = in[static_cast<size_t>(i)];
  // The tail form takes pointers already moved past the finished part, so it writes 48 samples
  // here, 16 to 63. The guard at 64 catches a write past the end.
  Vec_Copy64Tail(out.data() + 16, in.data() + 16);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], in[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(out[64], kGuard);

  std::vector<float> copy(70, kGuard);
  Vec_Copy64(copy.data(), in.data());
  EXPECT_EQ(std::vector<float>(copy.begin(), copy.begin() + 64), in);
  EXPECT_EQ(Touched(copy), 64);

  std::vector<float> fill(70, kGuard);
  // This tail starts after 4 samples, not 16, which leaves 60 to write: elements 4 to 63.
  Vec_Fill64Tail(fill.data() + 4, Vec4_Splat(2.5f));
  EXPECT_EQ(Touched(fill), 60);
  EXPECT_EQ(fill[4], 2.5f);
  EXPECT_EQ(fill[63], 2.5f);
  EXPECT_EQ(fill[64], kGuard);

  std::vector<float> acc(70, 1.f);
  std::vector<float> ones(70, 1.f);
  // Starting at 12 leaves 64 - 12 = 52 sums of 1 + 1. The neighbours at 11 and 64 must keep their
  // 1.
  Vec_Accumulate64Tail(acc.data() + 12, ones.data() + 12);
  EXPECT_EQ(std::count(acc.begin(), acc.end(), 2.f), 52);
  EXPECT_EQ(acc[11], 1.f);
  EXPECT_EQ(acc[64], 1.f);
}

TEST(VecKernels, AnyCountKernels) {
  struct Case {
    int count;
    int changed;
  };
  // Zero and negative counts must leave the output alone. 7 and 19 are not multiples of four (19 =
  // 4 * 4 + 3), so the leftover samples are covered as well as whole groups.
  for (const Case c : {Case{0, 0}, Case{-3, 0}, Case{1, 1}, Case{7, 7}, Case{16, 16}, Case{19, 19}}) {
    std::vector<float> out(24, 1.f);
    std::vector<float> in = Ascending(24);
    Vec_AccumulateAny(c.count, out.data(), in.data());
    int changed = 0;
    for (int i = 0; i < 24; ++i) {
      const float want = i < c.count ? 1.f + in[static_cast<size_t>(i)] : 1.f;
      EXPECT_EQ(out[static_cast<size_t>(i)], want) << c.count << " " << i;
      // The inputs start at 1, so an added sample turns 1 into 2 or more, and counting values
      // other than 1 counts the samples written.
      changed += out[static_cast<size_t>(i)] != 1.f;
    }
    EXPECT_EQ(changed, c.changed);

    std::vector<float> copy(24, kGuard);
    Vec_CopyAny(c.count, copy.data(), in.data());
    EXPECT_EQ(Touched(copy), c.changed) << c.count;
  }
  // The same array: nothing moves, nothing breaks.
  std::vector<float> same = Ascending(8);
  Vec_CopyAny(8, same.data(), same.data());
  EXPECT_EQ(same, Ascending(8));
}

// The kernels against the scalar arithmetic they stand for, bit for bit: the
// lane ramps advance by four slopes per group of four samples.
TEST(VecKernels, VectorFormsMatchTheirScalarArithmeticBitForBit) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-2.f, 2.f);
  const int n = 48;
  std::vector<float> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[static_cast<size_t>(i)] = dist(rng);
    b[static_cast<size_t>(i)] = dist(rng);
  }
  const orvane::Ramp r0{0.3f, 0.0137f}, r1{0.7f, -0.0137f};
  // Sample i sits in lane i % 4 of group i / 4. For r0 and i = 6 that is lane 2, group 1: 0.3 + 2
  // * 0.0137 = 0.3274, then + 0.0548 = 0.3822. The repeated addition must stay: start + i * slope
  // rounds differently and would fail the exact comparisons.
  auto lane = [](orvane::Ramp r, int i) {
    float v = r.start + static_cast<float>(i % 4) * r.slope;
    for (int g = 0; g < i / 4; ++g) v += 4.f * r.slope;
    return v;
  };

  std::vector<float> out(n);
  Vec_MulRamp(out.data(), a.data(), r0, n);
  for (int i = 0; i < n; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], a[static_cast<size_t>(i)] * lane(r0, i)) << i;

  Vec_MixRamped(out.data(), a.data(), r0, b.data(), r1, n);
  for (int i = 0; i < n; ++i) {
    // Equality here needs the same rounding on both sides. Fusing a multiply with the add on one
    // side only would round once instead of twice and could change the last bit.
    const float want = a[static_cast<size_t>(i)] * lane(r0, i) + b[static_cast<size_t>(i)] * lane(r1, i);
    EXPECT_EQ(out[static_cast<size_t>(i)], want) << i;
  }

  Vec_MixScaled(out.data(), a.data(), 0.25f, b.data(), 0.75f, n);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(out[static_cast<size_t>(i)], a[static_cast<size_t>(i)] * 0.25f + b[static_cast<size_t>(i)] * 0.75f);

  Vec_MulScalar(out.data(), a.data(), 0.5f, n);
  for (int i = 0; i < n; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], a[static_cast<size_t>(i)] * 0.5f);

  // The stages that end 64-sample forms: 16 samples, the lane ramps carried
  // from one stage to the next in the caller's state.
  LaneRamp sa = LaneRamp_Make(r0), sb = LaneRamp_Make(r1);
  std::vector<float> step(32);
  Vec_MixRamped64Step(step.data(), a.data(), sa, b.data(), sb);
  // The second step takes sa and sb as the first left them, so the order of the two calls matters.
  // Fresh ramps would start the gains again at sample 0 instead of 16.
  Vec_MixRamped64Step(step.data() + 16, a.data() + 16, sa, b.data() + 16, sb);
  Vec_MixRamped(out.data(), a.data(), r0, b.data(), r1, 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(step[static_cast<size_t>(i)], out[static_cast<size_t>(i)]) << i;

  Vec_MulScalar64Step(step.data(), a.data(), 3.f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(step[static_cast<size_t>(i)], a[static_cast<size_t>(i)] * 3.f);
}

TEST(Interpolation, CubicEndsAndLines) {
  // The curve runs from the third argument at x = 0 to the fourth at x = 1. The outer points, 5
  // and -3, are far off so that any influence on the ends would show.
  EXPECT_EQ(Interp_Cubic(0.f, 5.f, 1.f, 2.f, -3.f), 1.f);
  EXPECT_NEAR(Interp_Cubic(1.f, 5.f, 1.f, 2.f, -3.f), 2.f, 1e-6);
  for (float x : {0.f, 0.25f, 0.5f, 0.9f}) EXPECT_NEAR(Interp_Cubic(x, 0.f, 1.f, 2.f, 3.f), 1.f + x, 1e-6) << x;
}

TEST(TausRandom, StepsAndUnitRange) {
  // The three recurrences of taus88 on known words, computed by hand.
  TausRandom t{0x12345678u, 0x9ABCDEF0u, 0x0FEDCBA9u};
  // The masks clear the lowest 1, 3 and 4 bits of the three words. Words below 2, 8 and 16
  // respectively would therefore step to 0 and stay there; the seeds used here are far above that.
  const uint32_t s1 = (((0x12345678u << 13) ^ 0x12345678u) >> 19) ^ ((0x12345678u & 0xFFFFFFFEu) << 12);
  const uint32_t s2 = (((0x9ABCDEF0u << 2) ^ 0x9ABCDEF0u) >> 25) ^ ((0x9ABCDEF0u & 0xFFFFFFF8u) << 4);
  const uint32_t s3 = (((0x0FEDCBA9u << 3) ^ 0x0FEDCBA9u) >> 11) ^ ((0x0FEDCBA9u & 0xFFFFFFF0u) << 17);
  const float f = TausRandom_NextUnit(&t);
  EXPECT_EQ(t.s1, s1);
  EXPECT_EQ(t.s2, s2);
  EXPECT_EQ(t.s3, s3);
  // The shift leaves 23 bits for the mantissa, and 0x3F800000 supplies the exponent of 1.0, giving
  // a float in [1, 2). Subtracting 1 maps it to [0, 1): mantissa bits 0x400000 give 1.5 - 1 = 0.5.
  EXPECT_EQ(f, std::bit_cast<float>(((s1 ^ s2 ^ s3) >> 9) | 0x3F800000u) - 1.f);

  TausRandom r{0xDEADBEEFu, 0xCAFEF00Du, 0x8BADF00Du};
  for (int i = 0; i < 100000; ++i) {
    const float x = TausRandom_NextUnit(&r);
    ASSERT_GE(x, 0.f);
    ASSERT_LT(x, 1.f);
  }
}

TEST(MathHelpers, ClipBetween) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, b, c, want;
  };
  // The two bounds may come in either order: 5 clips to 1 for both (0, 1) and (1, 0).
  for (const Case c :
       {Case{5, 0, 1, 1}, Case{5, 1, 0, 1}, Case{-5, 1, 0, 0}, Case{0.5f, 1, 0, 0.5f}, Case{-1, -2, 2, -1}}) {
    EXPECT_EQ(Math_ClipBetween(c.x, c.b, c.c), c.want) << c.x << " " << c.b << " " << c.c;
  }
  // NaN must come through as NaN, not turn into one of the bounds.
  EXPECT_TRUE(std::isnan(Math_ClipBetween(nan, 0.f, 1.f)));
}

TEST(MathHelpers, Wrap) {
  struct Case {
    float x, lo, hi, want;
  };
  // The range is half open, so hi itself maps to lo. 1.75 in [-1, 1) loses the width 2 and gives
  // -0.25; -3.25 in [0, 1) gains 4 widths and gives 0.75. An empty range, lo == hi, returns lo.
  for (const Case c : {Case{0.5f, 0, 1, 0.5f}, Case{1.25f, 0, 1, 0.25f}, Case{-0.25f, 0, 1, 0.75f},
                       Case{1.75f, -1, 1, -0.25f}, Case{5.5f, 0, 1, 0.5f}, Case{-3.25f, 0, 1, 0.75f},
                       Case{1.f, 0, 1, 0.f}, Case{7.f, 2, 2, 2.f}, Case{-7.f, 2, 2, 2.f}}) {
    EXPECT_FLOAT_EQ(Math_Wrap(c.x, c.lo, c.hi), c.want) << c.x << " in [" << c.lo << ", " << c.hi << ")";
  }
  EXPECT_TRUE(std::isnan(Math_Wrap(std::numeric_limits<float>::quiet_NaN(), 0.f, 1.f)));

  // The double form wraps into [0, range): 10.5 - 2 * 4 = 2.5, and -9 + 3 * 4 = 3.
  EXPECT_DOUBLE_EQ(Math_WrapDouble(10.5, 4.0), 2.5);
  EXPECT_DOUBLE_EQ(Math_WrapDouble(-0.5, 4.0), 3.5);
  EXPECT_DOUBLE_EQ(Math_WrapDouble(-9.0, 4.0), 3.0);
  EXPECT_EQ(Math_WrapDouble(3.0, 0.0), 0.0);  // no range: never NaN

  Unit unit{};
  // With the last argument 1 the position wraps and the done flag stays clear. With 0 it is held
  // within 0 to 4 and the flag is set at either end, where reaching 4 exactly already counts as
  // the end.
  EXPECT_DOUBLE_EQ(Math_WrapOrDone(&unit, 5.0, 4.0, 1), 1.0);
  EXPECT_EQ(unit.mDone, 0);
  EXPECT_DOUBLE_EQ(Math_WrapOrDone(&unit, 2.0, 4.0, 0), 2.0);
  EXPECT_EQ(unit.mDone, 0);
  EXPECT_DOUBLE_EQ(Math_WrapOrDone(&unit, 4.0, 4.0, 0), 4.0);
  EXPECT_EQ(unit.mDone, 1);
  // The call above left the flag at 1, so without this reset the check of the lower end would
  // prove nothing.
  unit.mDone = 0;
  EXPECT_DOUBLE_EQ(Math_WrapOrDone(&unit, -1.0, 4.0, 0), 0.0);
  EXPECT_EQ(unit.mDone, 1);
}

TEST(MathHelpers, MedianOfARunningWindow) {
  for (int count : {1, 2, 5, 8}) {
    std::vector<float> values(static_cast<size_t>(count), 0.f);
    std::vector<int32_t> ages(static_cast<size_t>(count));
    // The window starts full of equal zeros, so it does not matter which of them leaves first.
    for (int i = 0; i < count; ++i) ages[static_cast<size_t>(i)] = i;
    std::vector<float> window(static_cast<size_t>(count), 0.f);  // newest first
    std::mt19937 rng(static_cast<uint32_t>(count));
    // 300 draws from 101 whole numbers must repeat some, which exercises equal values. Small whole
    // numbers are also exact as floats.
    std::uniform_int_distribution<int> dist(-50, 50);
    for (int step = 0; step < 300; ++step) {
      const float x = static_cast<float>(dist(rng));
      window.insert(window.begin(), x);
      window.pop_back();
      std::vector<float> sorted = window;
      std::sort(sorted.begin(), sorted.end());
      // For an even count the median is the upper of the two middle values, not their mean: with 8
      // values it is index 4, the fifth smallest.
      ASSERT_EQ(Math_MedianInsert(values.data(), ages.data(), count, x), sorted[static_cast<size_t>(count / 2)])
          << "count " << count << " step " << step;
      // The array is state carried into the next insertion, so its ascending order must hold after
      // each call, not only at the end.
      ASSERT_TRUE(std::is_sorted(values.begin(), values.end()));
    }
  }
}

TEST(MathHelpers, DecayFeedback) {
  EXPECT_EQ(Math_DecayFeedback(0.f, 1.f), 0.f);
  EXPECT_EQ(Math_DecayFeedback(0.1f, 0.f), 0.f);
  // Delay and decay times are equal, so the exponent is kLog001 itself and the feedback is 0.001.
  EXPECT_EQ(Math_DecayFeedback(0.2f, 0.2f), static_cast<float>(std::exp(kLog001)));
  EXPECT_NEAR(Math_DecayFeedback(0.2f, 0.2f), 0.001f, 1e-9);
  // A negative decay time gives negative feedback of the same size. Half the decay time halves the
  // exponent: the square root of 0.001 is 0.0316228.
  EXPECT_EQ(Math_DecayFeedback(0.1f, -0.2f), -static_cast<float>(std::exp(kLog001 * 0.1f / 0.2f)));
  EXPECT_NEAR(Math_DecayFeedback(0.1f, -0.2f), -0.0316228f, 1e-6);
}

TEST(StaticTables, SineTablesAndConstants) {
  StaticTables_Init();
  EXPECT_EQ(std::bit_cast<uint32_t>(gSqrt2M1), 0x3ED413CDu);
  const float* sine = SpectralSineTable();
  EXPECT_EQ(sine[0], 0.f);
  // One cycle spans 8192 steps, so 2048 is the quarter, 4096 the half and 6144 the three-quarter
  // point. Entry 8192 closes the cycle.
  EXPECT_EQ(sine[2048], 1.f);
  EXPECT_EQ(sine[6144], -1.f);
  // The double nearest to pi is not pi, so its sine is a tiny non-zero number that a float can
  // still hold. The table keeps that residue, and replacing it with a neat 0 would break the exact
  // match.
  EXPECT_EQ(sine[4096], static_cast<float>(std::sin(std::acos(-1.0))));
  EXPECT_NE(sine[4096], 0.f);
  EXPECT_EQ(sine[8192], static_cast<float>(std::sin(2.0 * std::acos(-1.0))));
  // The interface's tables are built by the same start-up.
  EXPECT_EQ(gCosecantTable[4096], 1e20f);
  EXPECT_EQ(gCosecantTable[9], static_cast<float>(1.0 / static_cast<double>(gSineTable[9])));
  // Index 16382 is 2 * 8191, belonging to the last sine sample. The entry is twice that sample
  // minus its successor, which wraps round to sample 0.
  EXPECT_EQ(gSineWavetable[16382], static_cast<float>(2.0 * gSineTable[8191] - gSineTable[0]));
}

}  // namespace
}  // namespace orvane
