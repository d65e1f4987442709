// Lines, constants and rate converters rendered in synths: "Line" and
// "XLine" with their done actions and zero or negative lengths, "DC", "K2A"
// ramps, "T2A" offsets, "T2K" over NaN and negative blocks, "A2K".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "test-tools/render_harness.h"
#include "ugens/test_units.h"
#include "ugens/unit_render.h"

namespace orvane::test {
namespace {

SynthDefBuilder LineDef(const char* unit, float start, float end, float seconds, float doneAction) {
  SynthDefBuilder d("line");
  d.addUnit(unit, Rate::Audio, {d.constant(start), d.constant(end), d.constant(seconds), d.constant(doneAction)}, 1);
  return d;
}

TEST(LineUnitsTest, LineOverOneHundredSamplesEndsInTheSecondBlock) {
  for (int32_t block : {64, 48, 10}) {
    SCOPED_TRACE(block);
    RenderHarness h(block, 48000.0);
    const Rendered r = RenderIn(h, LineDef("Line", 0.f, 1.f, 100.f / 48000.f, 2.f), 1000, 400);
    // Freed by its done action in the block that holds sample 100.
    EXPECT_TRUE(r.ended);
    const size_t blocks = (100 + size_t(block) - 1) / size_t(block);
    ASSERT_EQ(r.samples.size(), blocks * size_t(block));
    for (size_t i = 0; i < 100; ++i) EXPECT_NEAR(r.samples[i], double(i) / 100.0, 1e-6) << i;
    for (size_t i = 100; i < r.samples.size(); ++i) EXPECT_EQ(r.samples[i], 1.f) << i;
  }
}

TEST(LineUnitsTest, ZeroAndNegativeDurations) {
  for (float seconds : {0.f, -1.f, kNaN}) {
    SCOPED_TRACE(seconds);
    {
      // "Line": the end value, and the done action after one sample.
      RenderHarness h(64, 48000.0);
      const Rendered r = RenderIn(h, LineDef("Line", 0.f, 5.f, seconds, 2.f), 1000, 256);
      EXPECT_TRUE(r.ended);
      EXPECT_EQ(r.samples, std::vector<float>(64, 5.f));
    }
    {
      // "XLine": the end value for ever, no done action.
      RenderHarness h(64, 48000.0);
      const Rendered r = RenderIn(h, LineDef("XLine", 1.f, 2.f, seconds, 2.f), 1000, 256);
      EXPECT_FALSE(r.ended);
      EXPECT_EQ(r.samples, std::vector<float>(256, 2.f));
    }
  }
}

TEST(LineUnitsTest, XLineIsGeometricAndLandsOnItsEnd) {
  for (int32_t block : {64, 48, 10}) {
    SCOPED_TRACE(block);
    RenderHarness h(block, 48000.0);
    const Rendered r = RenderIn(h, LineDef("XLine", 1.f, 8.f, 300.f / 48000.f, 0.f), 1000, 480);
    ASSERT_EQ(r.samples.size(), 480u);
    // The vector forms fill whole blocks in single precision, the ratio
    // rounded to float: a few parts in a million.
    for (size_t i = 0; i < 300; ++i) {
      const double want = std::pow(8.0, double(i) / 300.0);
      EXPECT_NEAR(r.samples[i], want, 1e-5 * want) << i;
    }
    for (size_t i = 300; i < 480; ++i) EXPECT_EQ(r.samples[i], 8.f) << i;
  }
}

TEST(LineUnitsTest, DCFillsEveryForm) {
  for (int32_t block : {64, 48, 10}) {
    for (float v : {0.5f, 0.f}) {
      RenderHarness h(block, 48000.0);
      SynthDefBuilder d("dc");
      d.addUnit("DC", Rate::Audio, {d.constant(v)}, 1);
      EXPECT_EQ(RenderIn(h, d, 1000, block * 3).samples, std::vector<float>(size_t(block) * 3, v));
    }
  }
}

TEST(LineUnitsTest, K2AHoldsAConstantAndRampsAfterAStep) {
  for (int32_t block : {64, 48, 10}) {
    SCOPED_TRACE(block);
    RenderHarness h(block, 48000.0);
    SynthDefBuilder d("k2a");
    d.addControl("k", 1.f);
    d.controlUnit();
    d.addUnit("K2A", Rate::Audio, {d.control(0)}, 1);
    const Rendered r = RenderIn(h, d, 1000, block * 3, [&](Graph*, int b) {
      if (b == 1) h.Set(1000, "k", 2.f);
    });
    ASSERT_EQ(r.samples.size(), size_t(block) * 3);
    for (int32_t i = 0; i < block; ++i) {
      EXPECT_EQ(r.samples[size_t(i)], 1.f);
      // a + i d within float rounding (the vector forms fill by lanes).
      EXPECT_NEAR(r.samples[size_t(block + i)], 1.0 + i / double(block), 1e-6) << i;
      EXPECT_EQ(r.samples[size_t(2 * block + i)], 2.f);
    }
  }
}

TEST(LineUnitsTest, T2AWritesARisingTriggerAtItsClampedOffset) {
  struct Case {
    float offset;
    size_t at;
  };
  for (const Case& c : {Case{5.f, 5}, Case{-3.f, 0}, Case{1000.f, 63}, Case{kNaN, 0}}) {
    SCOPED_TRACE(c.offset);
    RenderHarness h(64, 48000.0);
    SynthDefBuilder d("t2a");
    d.addControl("t", 0.f);
    d.controlUnit();
    d.addUnit("T2A", Rate::Audio, {d.control(0), d.constant(c.offset)}, 1);
    const Rendered r = RenderIn(h, d, 1000, 64 * 3, [&](Graph*, int b) {
      if (b == 1) h.Set(1000, "t", 0.7f);
    });
    std::vector<float> want(64 * 3, 0.f);
    want[64 + c.at] = 0.7f;
    EXPECT_EQ(r.samples, want);
  }
}

TEST(LineUnitsTest, T2KTakesTheLargestSampleAndPassesOverNaN) {
  RenderHarness h(64, 48000.0);
  RegisterTestUnits();
  SynthDefBuilder d("t2k");
  // Block 0 of TestValues holds NaN, infinities and 1e20; the NaN ramp below
  // is NaN in every sample; the negative one below 0.
  const int values = d.addUnit("TestValues", Rate::Audio, {d.constant(2.f), d.constant(0.f)}, 1);
  const int ramp = d.addUnit("TestRamp", Rate::Audio, {d.constant(0.f)}, 1);
  const int nan = d.addUnit("MulAdd", Rate::Audio, {d.output(ramp), d.constant(kNaN), d.constant(0.f)}, 1);
  const int negative = d.addUnit("MulAdd", Rate::Audio, {d.output(ramp), d.constant(0.f), d.constant(-3.f)}, 1);
  const int a = d.addUnit("T2K", Rate::Control, {d.output(nan)}, 1);
  const int b = d.addUnit("T2K", Rate::Control, {d.output(negative)}, 1);
  const int s = d.addUnit("Sum3", Rate::Control, {d.output(a), d.output(b), d.constant(0.f)}, 1);
  d.addUnit("Out", Rate::Control, {d.constant(0.f), d.output(s)}, 0);
  d.addUnit("T2K", Rate::Control, {d.output(values)}, 1);
  ASSERT_TRUE(h.AddDef(d));
  ASSERT_EQ(h.NewSynth("t2k", 1000), 0);
  h.RenderBlock();
  EXPECT_EQ(h.ControlBus(0), 0.f);
  Graph* g = h.Synth(1000);
  ASSERT_NE(g, nullptr);
  float want = 0.f;
  for (uint32_t i = 0; i < 64; ++i) {
    const float x = TestValuesValue(i, 2);
    if (x > want) want = x;
  }
  EXPECT_EQ(g->mUnits[g->mNumUnits - 1]->mOutBuf[0][0], want);
}

TEST(LineUnitsTest, T2KOfAControlInputIsRefusedAndSilent) {
  RenderHarness h(64, 48000.0);
  SynthDefBuilder d("t2k");
  d.addControl("k", 3.f);
  d.controlUnit();
  d.addUnit("T2K", Rate::Control, {d.control(0)}, 1);
  const Rendered r = RenderIn(h, d, 1000, 3);
  EXPECT_EQ(r.samples, std::vector<float>(3, 0.f));
  EXPECT_EQ(CountLines(r.log, "T2K_Ctor: input is not audio rate\n"), 1);
}

// "A2K" takes the first sample of each block, "T2K" the largest (and 0).
// Made at audio rate, both hold that value over the whole block: they used
// to write sample 0 only and leave the rest of the block as it was.
TEST(LineUnitsTest, A2KAndT2KHoldTheirValueOverTheBlockAtEitherRate) {
  for (const char* unit : {"A2K", "T2K"}) {
    for (const Rate rate : {Rate::Control, Rate::Audio}) {
      const bool audio = rate == Rate::Audio;
      SCOPED_TRACE(std::string(unit) + (audio ? " audio" : " control"));
      RenderHarness h(64, 48000.0);
      RegisterTestUnits();
      SynthDefBuilder d("a2k");
      const int ramp = d.addUnit("TestRamp", Rate::Audio, {d.constant(0.f)}, 1);
      d.addUnit(unit, rate, {d.output(ramp)}, 1);
      const int per = audio ? 64 : 1;
      const Rendered r = RenderIn(h, d, 1000, 3 * per);
      std::vector<float> want;
      for (uint32_t b = 0; b < 3; ++b) {
        float v = TestRampValue(64 * b);
        if (std::string(unit) == "T2K") {
          v = 0.f;
          for (uint32_t i = 0; i < 64; ++i) v = std::max(v, TestRampValue(64 * b + i));
        }
        want.insert(want.end(), static_cast<size_t>(per), v);
      }
      EXPECT_EQ(r.samples, want);
    }
  }
}

}  // namespace
}  // namespace orvane::test
