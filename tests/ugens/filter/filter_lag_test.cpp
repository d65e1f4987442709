// Lags and glides against references written here from their rules: the
// stages with a coefficient ramped per sample (accumulated, the exact new
// value stored), rise or fall chosen per stage, Ramp's segments, VarLag's
// glides (stretched, and ended when the time drops to 0, below or to NaN);
// and the family's zap rule on stored memories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "platform/float_to_int.h"
#include "ugens/filter/biquad_units.h"
#include "ugens/filter/lag_units.h"
#include "ugens/filter/resonator_units.h"
#include "ugens/filter_render.h"

namespace orvane {
namespace {

using test::ExpectMatches;
using test::FilterHarness;
using test::FilterSpec;
using test::ParamChange;
using test::ParamsAt;
using test::RefZap;
using test::SameAsReference;
using test::Source;

using ::orvane::test::kLn001;
using ::orvane::test::kNaN;

double Decay(float t, double sr) { return t == 0.f ? 0.0 : std::exp(kLn001 / (double(t) * sr)); }

// ---------------------------------------------------------------------------
// Lag, Lag2, Lag3, LagUD, Lag2UD, Lag3UD

// N stages; `ud` with rise and fall coefficients chosen per stage. The
// constructor's call runs the block form for one sample.
struct LagReference {
  int stages;
  bool ud;
  double sampleRate, slopeFactor;
  std::vector<float> stored;  // lag, or rise and fall
  std::vector<double> b;      // b, or bu and bd
  std::vector<double> y;

  // One block of n samples; `ramped` is the block form, else the new
  // coefficients apply at once.
  void Run(const std::vector<float>& p, const std::vector<double>& xs, bool ramped, std::vector<double>* out) {
    std::vector<double> run = b, step(b.size(), 0.0);
    if (p != stored) {  // element-wise float inequality: a NaN always differs
      for (size_t k = 0; k < b.size(); ++k) {
        const double b1 = Decay(p[k], sampleRate);
        if (ramped)
          step[k] = (b1 - b[k]) * slopeFactor;
        else
          run[k] = b1;
        b[k] = b1;
      }
      stored = p;
    }
    for (double x : xs) {
      for (size_t k = 0; k < run.size(); ++k) run[k] += step[k];
      for (int s = 0; s < stages; ++s) {
        const double c = !ud ? run[0] : (y[s] < x ? run[0] : run[1]);
        y[s] = (y[s] - x) * c + x;
        x = y[s];
      }
      if (out) out->push_back(x);
    }
    for (double& v : y) v = RefZap(v);
  }
};

std::vector<double> ExpectedLag(const FilterSpec& s, int stages, bool ud, const RateInfo& rate, int samples,
                                const std::vector<ParamChange>& changes) {
  // Lag2UD's times start at 0, the others' unset.
  const float initial = (ud && stages == 2) ? 0.f : kNaN;
  LagReference ref{stages,
                   ud,
                   rate.mSampleRate,
                   rate.mSlopeFactor,
                   std::vector<float>(ud ? 2 : 1, initial),
                   std::vector<double>(ud ? 2 : 1, 0.0),
                   std::vector<double>(static_cast<size_t>(stages), test::SourceValue(s, 0))};
  ref.Run(s.params, {test::SourceValue(s, 0)}, true, nullptr);
  const int32_t bs = rate.mBlockLength;
  // "Lag" at a block length of 1 takes the new coefficient at once.
  const bool ramped = !(stages == 1 && !ud && bs == 1);
  std::vector<double> out;
  for (int32_t b = 0; static_cast<int>(out.size()) < samples; ++b) {
    std::vector<double> xs;
    for (int32_t j = 0; j < bs; ++j) xs.push_back(test::SourceValue(s, static_cast<uint32_t>(b * bs + j)));
    ref.Run(ParamsAt(s, changes, b), xs, ramped, &out);
  }
  out.resize(static_cast<size_t>(samples));
  return out;
}

double StoredLag(Unit* u, int stages) {
  if (stages == 1) return static_cast<filter::LagState<1>*>(u)->mB;
  if (stages == 2) return static_cast<filter::LagState<2>*>(u)->mB;
  return static_cast<filter::LagState<3>*>(u)->mB;
}

double StoredFall(Unit* u, int stages) {
  if (stages == 1) return static_cast<filter::LagUDState<1>*>(u)->mBd;
  if (stages == 2) return static_cast<filter::LagUDState<2>*>(u)->mBd;
  return static_cast<filter::LagUDState<3>*>(u)->mBd;
}

TEST(Lags, RunTheirStagesWithTheCoefficientMovedPerSample) {
  // The lag (or fall) time changes before block 2: the coefficient moves by
  // (b1 − b0) / block length per sample, increment first, accumulated.
  struct Row {
    const char* unit;
    int stages;
    bool ud;
    std::vector<float> params;
  };
  const std::vector<Row> rows = {
      {"Lag", 1, false, {0.1f}},           {"Lag2", 2, false, {0.1f}},           {"Lag3", 3, false, {0.1f}},
      {"LagUD", 1, true, {0.002f, 0.01f}}, {"Lag2UD", 2, true, {0.002f, 0.01f}}, {"Lag3UD", 3, true, {0.002f, 0.01f}},
  };
  for (const int32_t bs : {64, 10, 1}) {
    const RateInfo rate = test::AudioRateOf(bs);
    for (const Row& r : rows) {
      const FilterSpec s{r.unit, r.params};
      const std::string last = std::string("p").append(std::to_string(r.params.size() - 1));
      const std::vector<ParamChange> changes = {{2, last, 1.f}};
      FilterHarness f(bs);
      Unit* unit = f.Start(s);
      ASSERT_NE(unit, nullptr);
      const std::vector<float> got = f.Collect(unit, 320, changes);
      ExpectMatches(got, ExpectedLag(s, r.stages, r.ud, rate, 320, changes),
                    std::string(r.unit) + std::string(" at block size ").append(std::to_string(bs)));
      // The stored coefficient is the exact new one.
      const double b1 = Decay(1.f, rate.mSampleRate);
      EXPECT_EQ(r.ud ? StoredFall(unit, r.stages) : StoredLag(unit, r.stages), b1) << r.unit;
    }
  }
}

TEST(Lags, ATimeOfZeroPassesTheInputThrough) {
  // As constants (the forms without change detection) and as controls.
  const std::vector<FilterSpec> specs = {
      {"Lag", {0}}, {"Lag2", {0}}, {"Lag3", {0}}, {"LagUD", {0, 0}}, {"Lag2UD", {0, 0}}, {"Lag3UD", {0, 0}},
  };
  for (const int32_t bs : {64, 1}) {
    for (FilterSpec s : specs) {
      for (const bool constant : {false, true}) {
        s.constantParams = constant;
        const std::vector<float> got = test::RenderFilter(bs, s, 256);
        for (size_t j = 0; j < got.size(); ++j)
          ASSERT_EQ(got[j], test::TestWaveValue(static_cast<uint32_t>(j))) << s.unit << " sample " << j;
      }
    }
  }
}

TEST(Lags, AStoredNaNTimeIsRecomputed) {
  // NaN != NaN: the first call computes the coefficient from the NaN time
  // (so the output is NaN) rather than keeping the constructor's 0, which
  // would pass the input through. The memories are zapped to 0 each block.
  for (const char* unit : {"Lag", "Lag3", "LagUD"}) {
    FilterSpec s{unit, {kNaN}};
    if (std::string(unit) == "LagUD") s.params = {kNaN, 0.1f};
    FilterHarness f(64);
    Unit* u = f.Start(s);
    ASSERT_NE(u, nullptr);
    const std::vector<float> got = f.Collect(u, 128);
    for (size_t j = 1; j < got.size(); ++j) ASSERT_TRUE(std::isnan(got[j])) << unit << " sample " << j;
  }
}

// ---------------------------------------------------------------------------
// Zapping

TEST(FilterMemories, AreStoredAsZeroOutsideTheUsefulRange) {
  // A constant input (the units at control rate, reading a control) settles
  // the memories on it (or on a multiple of it); after the block each memory
  // is stored as it is only when 1e-15 < |v| < 1e15. TwoZero's and
  // Formlet's memories are stored as they are.
  using Memories = std::function<std::vector<double>(Unit*)>;
  const Memories lag = [](Unit* u) { return std::vector<double>{static_cast<filter::LagState<1>*>(u)->mY[0]}; };
  const Memories lag3 = [](Unit* u) {
    const auto* s = static_cast<filter::LagState<3>*>(u);
    return std::vector<double>{s->mY[0], s->mY[1], s->mY[2]};
  };
  const Memories section = [](Unit* u) {
    const auto* s = static_cast<filter::RingzState*>(u);
    return std::vector<double>{s->mMem[0], s->mMem[1]};
  };
  const Memories formlet = [](Unit* u) {
    const auto* s = static_cast<filter::FormletState*>(u);
    return std::vector<double>{s->mMem[0], s->mMem[2]};
  };
  const Memories biquad = [](Unit* u) {
    const auto* s = static_cast<filter::BiquadCore*>(u);
    return std::vector<double>{s->mY1, s->mY2};
  };
  struct Row {
    FilterSpec spec;
    Memories memories;
    std::vector<double> expected;
  };
  const double tiny = double(1e-16f), small = double(1e-14f), huge = double(2e15f);
  auto in = [](const char* unit, std::vector<float> params, float x) {
    FilterSpec s{unit, std::move(params)};
    s.rate = test::Rate::Control;
    s.source = Source::kControl;
    s.sourceParam = x;
    return s;
  };
  const std::vector<Row> rows = {
      // Lag time 0: y = x.
      {in("Lag", {0}, 1e-16f), lag, {0}},
      {in("Lag", {0}, 2e15f), lag, {0}},
      {in("Lag", {0}, 1e-14f), lag, {small}},
      {in("Lag", {0}, -1e-14f), lag, {-small}},
      {in("Lag3", {0}, 2e15f), lag3, {0, 0, 0}},
      // A lag from y = x = 1e-16: zapped to 0, it stays below 1e-15.
      {in("Lag3", {0.1f}, 1e-16f), lag3, {0, 0, 0}},
      // Radius 0: y = x.
      {in("TwoPole", {1000, 0}, 1e-16f), section, {0, 0}},
      {in("TwoPole", {1000, 0}, 1e-14f), section, {small, small}},
      {in("TwoPole", {1000, 0}, 2e15f), section, {0, 0}},
      {in("TwoZero", {1000, 0}, 1e-16f), section, {tiny, tiny}},
      {in("TwoZero", {1000, 0}, 2e15f), section, {huge, huge}},
      // Ring times of 0: both resonators follow the input.
      {in("Formlet", {1000, 0, 0}, 1e-16f), formlet, {tiny, tiny}},
      {in("BLowPass", {1000, 0.7f}, 2e15f), biquad, {0, 0}},
      {in("BLowPass", {1000, 0.7f}, 1e-18f), biquad, {0, 0}},
  };
  for (const Row& r : rows) {
    FilterHarness f(64);
    Unit* unit = f.Start(r.spec);
    ASSERT_NE(unit, nullptr);
    f.Collect(unit, 64 * 3);
    EXPECT_EQ(r.memories(unit), r.expected) << r.spec.unit << " with input " << r.spec.sourceParam;
  }
}

// ---------------------------------------------------------------------------
// Ramp

// Straight segments of max(1, trunc(lag × rate)) samples, each aiming at
// the input sample where it starts (the block's last when it starts with the
// next block).
std::vector<double> ExpectedRamp(const FilterSpec& s, const RateInfo& rate, int samples) {
  double level = test::SourceValue(s, 0), slope = 0;
  int32_t counter = 1;
  const int32_t bs = rate.mBlockLength;
  std::vector<double> out;
  for (int32_t b = 0; static_cast<int>(out.size()) < samples; ++b) {
    for (int32_t j = 0; j < bs; ++j) {
      out.push_back(level);
      level += slope;
      if (--counter > 0) continue;
      counter = std::max(1, truncToInt32(double(s.params[0]) * rate.mSampleRate));
      const int32_t at = std::min(j + 1, bs - 1);
      slope = (test::SourceValue(s, static_cast<uint32_t>(b * bs + at)) - level) / counter;
    }
  }
  out.resize(static_cast<size_t>(samples));
  return out;
}

TEST(Ramp, RunsStraightSegmentsToTheInput) {
  // 16 samples per segment (every fourth ends with a block of 64), a
  // segment longer than a block, and times that give a segment per sample.
  const std::vector<float> lags = {16.5f / 48000.f, 100.5f / 48000.f, 0.f, 1e-9f, -1.f, kNaN};
  for (const int32_t bs : {64, 10, 1}) {
    const RateInfo rate = test::AudioRateOf(bs);
    for (const float lag : lags) {
      FilterSpec s{"Ramp", {lag}};
      s.source = Source::kRamp;
      const std::vector<float> got = test::RenderFilter(bs, s, 640);
      ExpectMatches(got, ExpectedRamp(s, rate, 640),
                    std::string("Ramp ").append(std::to_string(lag)) + std::string(" at ").append(std::to_string(bs)));
      if (lag > 1e-6f || bs != 64) continue;
      // A segment per sample: within a block the output is the input one
      // sample late.
      for (int32_t j = 2; j < 64; ++j) ASSERT_EQ(got[64 + j], test::TestRampValue(64 + j - 1)) << lag;
    }
  }
}

// ---------------------------------------------------------------------------
// VarLag

// Inputs: target (the control "x"), time, start.
FilterSpec VarLagSpec(float time, float start, float target) {
  FilterSpec s{"VarLag", {time, start}};
  s.source = Source::kControl;
  s.sourceParam = target;
  return s;
}

std::vector<float> RenderVarLag(int32_t bs, const FilterSpec& s, int samples, const std::vector<ParamChange>& c) {
  return test::RenderFilter(bs, s, samples, c);
}

TEST(VarLag, StretchesAGlideWhoseTimeChanges) {
  // From 0 the target becomes 1 at block 1 (0.05 s: 2400 samples); ten
  // blocks later the time doubles: the remaining 1760 samples become 3520,
  // at half the slope, and the glide still ends at its target.
  const FilterSpec s = VarLagSpec(0.05f, 0.f, 0.f);
  const std::vector<ParamChange> changes = {{1, "x", 1.f}, {11, "p0", 0.1f}};
  for (const int32_t bs : {64, 1}) {
    const int32_t start = bs * 1, stretch = bs * 11;  // samples where the changes apply
    const std::vector<float> got = RenderVarLag(bs, s, 4800, changes);
    for (int32_t j = 0; j < start; ++j) ASSERT_EQ(got[j], 0.f);
    const double slope = 1.0 / 2400;
    ASSERT_NEAR(got[stretch], slope * (stretch - start), 1e-6);
    ASSERT_NEAR(got[stretch + 100] - got[stretch], 100 * slope / 2, 1e-6) << "half the slope";
    const int32_t end = stretch + 2 * (2400 - (stretch - start));
    ASSERT_LT(got[end - 2], 1.f);
    ASSERT_NEAR(got[end], 1.f, 1e-5);
    for (int32_t j = end + 2; j < 4800; ++j) ASSERT_EQ(got[j], 1.f) << "block size " << bs << " sample " << j;
  }
}

TEST(VarLag, ATimeDroppingToZeroOrBelowEndsTheGlideAtItsTarget) {
  // Mid-glide the time becomes 0, negative or NaN. Rescaling would divide
  // the slope by a ratio of 0 or NaN (an infinite or NaN sample); instead
  // the glide ends at its target on the next sample.
  for (const float time : {0.f, -0.5f, kNaN}) {
    for (const int32_t bs : {64, 1}) {
      const FilterSpec s = VarLagSpec(0.05f, 0.f, 0.f);
      const std::vector<float> got = RenderVarLag(bs, s, 64 * 8, {{1, "x", 1.f}, {3, "p0", time}});
      for (size_t j = 0; j < got.size(); ++j) ASSERT_TRUE(std::isfinite(got[j])) << time << " sample " << j;
      const size_t at = static_cast<size_t>(3 * bs);
      ASSERT_GT(got[at], 0.f);
      ASSERT_LT(got[at], 0.1f) << "the sample where the time changes still lies on the glide";
      for (size_t j = at + 1; j < got.size(); ++j) ASSERT_EQ(got[j], 1.f) << time << " at " << bs << " sample " << j;
    }
  }
}

TEST(VarLag, StartsAtItsStartValueAndGlidesToTheTargetItWasGiven) {
  // Output 0 is the start value; the first glide runs from it to input 0
  // over the time, a finished glide stays at its target when the time
  // changes later.
  const FilterSpec s = VarLagSpec(0.015625f, -2.f, 2.f);  // 750 samples
  FilterHarness f(64);
  Unit* unit = f.Start(s);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->mOutBuf[0][0], -2.f);
  const std::vector<float> got = f.Collect(unit, 64 * 16, {{13, "p0", 3.f}});
  EXPECT_EQ(got[0], -2.f);
  EXPECT_NEAR(got[375], 0.f, 1e-5);
  EXPECT_LT(got[749], 2.f);
  for (size_t j = 751; j < got.size(); ++j) ASSERT_EQ(got[j], 2.f) << j;
}

}  // namespace
}  // namespace orvane
