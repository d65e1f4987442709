// The look-ahead limiters: sizes and coefficients from their inputs, the
// delay, the gain's rise through the three means, a shared stereo gain,
// random bursts that never leave the delay above the threshold, and the
// allocation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/sp_limiter/sp_limiter.h"
#include "ugens/unit_render.h"
#include "ugens/unit_signal_render.h"

namespace orvane {
namespace {

using splimiter::SPLimiterUnit;
using test::SignalRender;

using ::orvane::test::kInf;
using ::orvane::test::kNaN;

// Each row starts its own unit and reads the sizes its constructor left in mState. In every row c
// is n + 3 and m is n / 3 + 1 in whole numbers, so 480 gives 483 and 161, and 4 gives 7 and 2. The
// second table calls the coefficient function directly.
TEST(SPLimiter, SizesAndCoefficientsFollowTheInputs) {
  struct Case {
    const char* name;
    float lookahead;
    int32_t n, c, m;
  };
  // At 48 kHz the look-ahead is rounded to whole samples and held within 4 to 65536: 0.01 s is
  // 480, while 10 s would be 480000 and is cut. NaN and negative values land on the lower bound,
  // infinity on the upper.
  const std::vector<Case> cases = {
      {"10 ms", 0.01f, 480, 483, 161},
      {"10 s is clamped", 10.f, 65536, 65539, 21846},
      {"none", 0.f, 4, 7, 2},
      {"negative", -1.f, 4, 7, 2},
      {"NaN", kNaN, 4, 7, 2},
      {"infinite", kInf, 65536, 65539, 21846},
      {"a tiny one", 1e-6f, 4, 7, 2},
      {"one sample and a half", 1.5f / 48000.f, 4, 7, 2},
      {"101.6 samples round to 102", 101.6f / 48000.f, 102, 105, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalRender r(64);
    auto* unit = static_cast<SPLimiterUnit*>(r.Start({"SPLimiter", {1.f, c.lookahead, 0.1f}, 1}, 1));
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->mState.n, c.n);
    EXPECT_EQ(unit->mState.c, c.c);
    EXPECT_EQ(unit->mState.m, c.m);
  }

  struct Coefficients {
    const char* name;
    float threshold, release;
    float T, rel, relSlow;
  };
  const double rs = 0.1 * 48000.0;
  const double rsDefault = 1e-4 * 48000.0;  // 4.8 samples
  // Thresholds that are NaN or negative become 1e-6. The slow release has eight times the time
  // constant of the plain one. In the last row 1e-5 s is 0.48 samples, so the plain coefficient is
  // 0, but eight times that is 3.84 samples and still gives a real decay.
  const std::vector<Coefficients> coefficients = {
      {"as given", 0.5f, 0.1f, 0.5f, static_cast<float>(std::exp(-1.0 / rs)),
       static_cast<float>(std::exp(-1.0 / (8.0 * rs)))},
      {"release 0 uses 1e-4 s", 0.5f, 0.f, 0.5f, static_cast<float>(std::exp(-1.0 / rsDefault)),
       static_cast<float>(std::exp(-1.0 / (8.0 * rsDefault)))},
      {"NaN threshold and release", kNaN, kNaN, 1e-6f, static_cast<float>(std::exp(-1.0 / rsDefault)),
       static_cast<float>(std::exp(-1.0 / (8.0 * rsDefault)))},
      {"negative threshold, a release below one sample", -3.f, 1e-5f, 1e-6f, 0.f,
       static_cast<float>(std::exp(-1.0 / (8.0 * (static_cast<double>(1e-5f) * 48000.0))))},
  };
  for (const Coefficients& c : coefficients) {
    SCOPED_TRACE(c.name);
    // No unit is built here, so the sample rate must be set by hand before the call.
    splimiter::LimiterState s{};
    s.mSampleRate = 48000.0;
    splimiter::SPLimiter_Coefficients(&s, c.threshold, c.release);
    EXPECT_EQ(s.mThreshold, c.T);
    EXPECT_EQ(s.mRelease, c.rel);
    EXPECT_EQ(s.mReleaseSlow, c.relSlow);
    // The envelope's 0.15 s is fixed, so the same value is expected in every row.
    EXPECT_EQ(s.mEnvCoeff, static_cast<float>(1.0 - std::exp(-1.0 / (0.15 * 48000.0))));
  }
}

// Noise within ±0.9 stays under the threshold of 1, so the gain must remain exactly 1 and the
// comparison can be bit for bit.
TEST(SPLimiter, DelaysByTheLookaheadAndPassesQuietSignalsUntouched) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
  std::vector<float> signal(1500);
  for (float& x : signal) x = noise(random);
  // The constructor's sample (0: the synth is made before its first block)
  // leaves the delay one sample before signal[0].
  for (int32_t block : test::kFormBlockSizes) {
    SCOPED_TRACE(block);
    SignalRender r(block);
    auto* unit = static_cast<SPLimiterUnit*>(r.Start({"SPLimiter", {1.f, 0.002f, 0.05f}, 1}, 1));
    ASSERT_NE(unit, nullptr);
    const int32_t n = unit->mState.n;
    ASSERT_EQ(n, 96);
    const auto out = r.Collect(unit, {signal}, 1500);
    // With n = 96 the first 96 outputs are 0 and out[0][96] is signal[0].
    for (size_t j = 0; j < out[0].size(); ++j)
      ASSERT_EQ(out[0][j], j >= static_cast<size_t>(n) ? signal[j - static_cast<size_t>(n)] : 0.f) << j;
  }
}

// Only the left channel exceeds the threshold: 1 / 2 gives a gain of 0.5, which the quiet right
// channel must take too. The third output carries the gain itself.
TEST(SPLimiter, TheGainSettlesThroughTheMeansAndIsSharedByBothChannels) {
  SignalRender r(64);
  Unit* unit = r.Start({"SPLimiter2", {1.f, 0.01f, 0.2f}, 3}, 2);
  ASSERT_NE(unit, nullptr);
  const auto* s = &static_cast<SPLimiterUnit*>(unit)->mState;
  const int32_t m = s->m;
  ASSERT_EQ(m, 161);
  const std::vector<float> left(2048, 2.f), right(2048, 0.25f);
  const auto out = r.Collect(unit, {left, right}, 2048);
  // Block sample j is the unit's sample j + 1 (the constructor ran sample 0,
  // silent): the gain reaches 0.5 at its sample 3m - 2, when all three
  // means hold only the signal's samples.
  const size_t settled = static_cast<size_t>(3 * m - 3);
  // With m = 161 this is sample 480, just where the first loud sample leaves the delay, so the
  // gain has no sample to spare.
  EXPECT_NEAR(out[2][settled], 0.5f, 1e-6f);
  EXPECT_GE(out[2][settled - 1], out[2][settled]);
  EXPECT_GT(out[2][static_cast<size_t>(2 * m)], 0.501f) << "not settled before the third mean is full";
  EXPECT_EQ(s->g, 0.5f);
  for (size_t j = 1; j < 2048; ++j) ASSERT_LE(out[2][j], out[2][j - 1] + 1e-6f) << "the gain only falls here, at " << j;
  // Both channels, delayed by n = 480, take the same gain.
  for (size_t j = 480; j < 2048; ++j) {
    ASSERT_EQ(out[0][j], 2.f * out[2][j]) << j;
    ASSERT_EQ(out[1][j], 0.25f * out[2][j]) << j;
  }
  EXPECT_NEAR(out[0][2047], 1.f, 1e-5f);
}

TEST(SPLimiter, RandomBurstsNeverLeaveAboveTheThreshold) {
  struct Case {
    float threshold, lookahead, release;
    int32_t block;
  };
  const std::vector<Case> cases = {
      {0.5f, 0.005f, 0.05f, 64}, {0.1f, 0.0001f, 0.f, 48}, {1.f, 0.02f, 1.f, 10}, {0.25f, 0.001f, 0.01f, 1}};
  // One generator feeds all the cases in turn, so adding or reordering a case changes the signals
  // of those after it.
  std::mt19937 random(29);
  for (const Case& c : cases) {
    for (const bool stereo : {false, true}) {
      SCOPED_TRACE(std::to_string(c.threshold) + (stereo ? " stereo" : " mono") +
                   std::string(" block ").append(std::to_string(c.block)));
      // Bursts of random length and level, with silence and spikes between.
      std::vector<std::vector<float>> signals(stereo ? 2 : 1, std::vector<float>(12000, 0.f));
      std::uniform_real_distribution<float> level(0.f, 8.f), unit(-1.f, 1.f);
      std::uniform_int_distribution<int> length(1, 600);
      // Each channel draws its own bursts, so in stereo either one may be the louder at a given
      // moment.
      for (auto& sig : signals) {
        for (size_t at = 0; at < sig.size();) {
          const float peak = level(random);
          const size_t end = std::min(sig.size(), at + static_cast<size_t>(length(random)));
          // This loop moves `at` to the burst's end; the next line then skips a gap left at 0.
          // `end` is clipped to the signal, and a gap running past it just ends the outer loop.
          for (; at < end; ++at) sig[at] = peak * unit(random);
          at += static_cast<size_t>(length(random));
        }
      }
      SignalRender r(c.block);
      const auto out = r.Run(
          {stereo ? "SPLimiter2" : "SPLimiter", {c.threshold, c.lookahead, c.release}, stereo ? 2 : 1}, signals, 12000);
      // The relative 1e-5 leaves room for float rounding. A NaN output fails as well, since it
      // compares false.
      for (const auto& channel : out)
        for (size_t j = 0; j < channel.size(); ++j)
          ASSERT_LE(std::fabs(channel[j]), c.threshold * (1.f + 1e-5f)) << "sample " << j;
    }
  }
}

// The 10 s look-ahead asks for the largest delay, 65536 samples, from a renderer made with a small
// third argument. The unit itself must still be created.
TEST(SPLimiter, WithoutItsMemoryItIsSilentAndDone) {
  for (const char* name : {"SPLimiter", "SPLimiter2"}) {
    SCOPED_TRACE(name);
    SignalRender r(64, 48000.0, 256);
    const bool stereo = std::string(name) == "SPLimiter2";
    Unit* unit = r.Start({name, {1.f, 10.f, 0.1f}, stereo ? 2 : 1}, stereo ? 2 : 1);
    ASSERT_NE(unit, nullptr);
    const auto out =
        r.Collect(unit, std::vector<std::vector<float>>(stereo ? 2 : 1, std::vector<float>(128, 1.f)), 128);
    for (const auto& channel : out) EXPECT_TRUE(test::Silent(channel));
    EXPECT_EQ(unit->mDone, 1);
    // Both names log the same "SPLimiter:" text, and taking the log after the render shows that
    // the line is not repeated per block.
    EXPECT_EQ(test::CountLines(r.h.TakeLog(), "SPLimiter: alloc failed, increase the server's RT memory\n"), 1);
  }
}

}  // namespace
}  // namespace orvane
