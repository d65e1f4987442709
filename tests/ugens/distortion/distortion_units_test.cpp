// The distortion family: the Parts' cases as tables over constant and
// waveform inputs, the dead zone of an infinite knee, and the half-wave
// decisions of Disintegrator.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ugens/demand_render.h"
#include "ugens/distortion/distortion_units.h"

namespace orvane {
namespace {

using test::DemandRig;
using test::Rate;
using test::SynthDefBuilder;
using test::SynthDefInput;
using test::TestWaveValue;

// The unit over a DC input x with constant parameters: its first block.
std::vector<float> OverLevel(const std::string& unit, float x, const std::vector<float>& params) {
  DemandRig rig;
  SynthDefBuilder d("dist");
  std::vector<SynthDefInput> in{d.output(d.addUnit("DC", Rate::Audio, {d.constant(x)}, 1))};
  for (float p : params) in.push_back(d.constant(p));
  const int u = d.addUnit(unit, Rate::Audio, in, 1);
  if (!rig.Start(d)) return {};
  return std::vector<float>(rig.unit(u)->mOutBuf[0], rig.unit(u)->mOutBuf[0] + 64);
}

// The unit over TestWave (0.75 sin(0.1 s)) with constant parameters.
std::vector<float> OverWave(const std::string& unit, const std::vector<float>& params, int blocks = 4) {
  DemandRig rig;
  SynthDefBuilder d("distw");
  std::vector<SynthDefInput> in{d.output(d.addUnit("TestWave", Rate::Audio, {}, 1))};
  for (float p : params) in.push_back(d.constant(p));
  const int u = d.addUnit(unit, Rate::Audio, in, 1);
  if (!rig.Start(d)) return {};
  std::vector<float> out(rig.unit(u)->mOutBuf[0], rig.unit(u)->mOutBuf[0] + 64);
  const auto more = rig.Render(u, blocks - 1)[0];
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

TEST(DistortionUnits, ConstantInputsGiveTheFormula) {
  const float step8 = std::pow(0.5f, 8.f - 0.999f);
  struct Row {
    const char* unit;
    float x;
    std::vector<float> params;
    float want;
  };
  const Row rows[] = {
      {"CrossoverDistortion", 0.8f, {0.5f, 0.5f}, 0.3f},
      {"CrossoverDistortion", -0.8f, {0.5f, 0.5f}, -0.3f},
      {"CrossoverDistortion", 0.25f, {0.5f, 0.5f}, 0.f},  // (-0.25 × 4 + 1) × 0.5 × -0.25
      {"CrossoverDistortion", 0.4f, {0.5f, 0.5f}, (-0.1f * 4.f + 1.f) * 0.5f * (0.4f - 0.5f)},
      {"CrossoverDistortion", -0.4f, {0.5f, 0.5f}, -((-0.1f * 4.f + 1.f) * 0.5f * (0.4f - 0.5f))},
      {"CrossoverDistortion", 0.25f, {0.5f, 0.f}, 0.f},  // an infinite knee: 0, not NaN
      {"CrossoverDistortion", 0.8f, {0.5f, 0.f}, 0.3f},
      {"SineShaper", 0.7f, {1.f}, std::sin(0.7f)},
      {"SineShaper", 0.7f, {2.f}, std::sin(0.5f * 0.7f) * 2.f},
      // Decimator at full rate: the held levels lie half a step off the
      // multiples of the step.
      {"Decimator", step8 / 4, {48000.f, 8.f}, -step8 / 2},
      {"Decimator", -step8 / 4, {48000.f, 8.f}, step8 / 2},
      {"Decimator", 0.3f, {96000.f, 32.f}, 0.3f},
      {"Decimator", 0.3f, {48000.f, 0.f}, 0.3f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.unit) + std::string(" ").append(std::to_string(r.x)));
    const std::vector<float> out = OverLevel(r.unit, r.x, r.params);
    ASSERT_EQ(out.size(), 64u);
    for (float v : out) ASSERT_NEAR(v, r.want, 1e-6f);
  }
}

TEST(DistortionUnits, DecimatorQuantisesToItsStep) {
  // bits 8: step 0.5^7.001; every held value is x less its fractional part
  // of (x ± step/2) / step.
  const float step = std::pow(0.5f, 8.f - 0.999f);
  const std::vector<float> out = OverWave("Decimator", {48000.f, 8.f});
  for (size_t j = 0; j < out.size(); ++j) {
    const float x = TestWaveValue(static_cast<uint32_t>(j));
    double whole;
    const double g = x < 0.f ? -1.0 : 1.0;
    const double m = std::modf((static_cast<double>(x) + static_cast<double>(step) * g * 0.5) * (1.f / step), &whole);
    ASSERT_EQ(out[j], x - static_cast<float>(m * step)) << j;
  }
}

TEST(DistortionUnits, SmoothDecimatorHoldsAndDelays) {
  // Rate at the sample rate: a new sample every sample, and smoothing 0
  // gives the oldest of the four held (three behind; the constructor's
  // sample is held twice). Rate 0: nothing is ever taken.
  const std::vector<float> every = OverWave("SmoothDecimator", {48000.f, 0.f});
  for (size_t j = 3; j < every.size(); ++j) ASSERT_EQ(every[j], TestWaveValue(static_cast<uint32_t>(j - 3))) << j;
  const std::vector<float> never = OverWave("SmoothDecimator", {0.f, 1.f});
  for (float v : never) ASSERT_EQ(v, 0.f);
}

// A rate that is not a number for one block used to freeze the phase for
// the synth's life: Decimator then held one value for ever, SmoothDecimator
// gave NaN. Once the rate is a number again, both follow the wave at once
// (SmoothDecimator three samples behind, as it always is at full rate).
TEST(DistortionUnits, DecimatorsRecoverAsSoonAsTheRateIsANumberAgain) {
  struct Row {
    const char* unit;
    float third;  // bits or smoothing
    uint32_t behind;
  };
  const Row rows[] = {{"Decimator", 32.f, 0}, {"SmoothDecimator", 0.f, 3}};
  for (const Row& r : rows) {
    for (const float bad : {test::kNaN, test::kInf, -test::kInf}) {
      SCOPED_TRACE(std::string(r.unit) + std::string(" ").append(std::to_string(bad)));
      DemandRig rig;
      SynthDefBuilder d("decim");
      d.addControl("rate", 48000.f);
      d.controlUnit();
      const int wave = d.addUnit("TestWave", Rate::Audio, {}, 1);
      const int u = d.addUnit(r.unit, Rate::Audio, {d.output(wave), d.control(0), d.constant(r.third)}, 1);
      ASSERT_TRUE(rig.Start(d));
      ASSERT_EQ(rig.h.Set(1000, "rate", bad), 0);
      rig.Render(u, 1);
      ASSERT_EQ(rig.h.Set(1000, "rate", 48000.f), 0);
      const std::vector<float> out = rig.Render(u, 2)[0];
      ASSERT_EQ(out.size(), 128u);
      for (uint32_t j = r.behind; j < out.size(); ++j) ASSERT_EQ(out[j], TestWaveValue(2 * 64 + j - r.behind)) << j;
    }
  }
}

TEST(DistortionUnits, InfiniteKneeRampsGiveNoNaN) {
  // Smooth moving to 0 and back (an infinite knee at one end of each ramp).
  DemandRig rig;
  SynthDefBuilder d("xover");
  d.addControl("smooth", 0.5f);
  d.controlUnit();
  const int wave = d.addUnit("TestWave", Rate::Audio, {}, 1);
  const int u = d.addUnit("CrossoverDistortion", Rate::Audio, {d.output(wave), d.constant(0.5f), d.control(0)}, 1);
  ASSERT_TRUE(rig.Start(d));
  for (const float s : {0.f, 0.f, 0.5f, 0.f}) {
    rig.h.Set(1000, "smooth", s);
    const std::vector<float> out = rig.Render(u, 1)[0];
    for (float v : out) ASSERT_FALSE(std::isnan(v)) << s;
  }
}

TEST(DistortionUnits, DisintegratorScalesWholeHalfWaves) {
  // Probability 0: unchanged. Multiplier -1, probability 1: every half-wave
  // after the first crossing inverted, but for draws of 32767 (none from
  // the fixed start).
  Disintegrator_RestartDraws();
  const std::vector<float> unchanged = OverWave("Disintegrator", {0.f, -1.f});
  for (size_t j = 0; j < unchanged.size(); ++j) ASSERT_EQ(unchanged[j], TestWaveValue(static_cast<uint32_t>(j)));
  Disintegrator_RestartDraws();
  const std::vector<float> inverted = OverWave("Disintegrator", {1.f, -1.f});
  bool crossed = false;
  for (size_t j = 0; j < inverted.size(); ++j) {
    const float x = TestWaveValue(static_cast<uint32_t>(j));
    // Sample 0 is 0 and the wave first falls below 0 at about 31.4.
    if (j > 0 && x < 0.f) crossed = true;
    ASSERT_EQ(inverted[j], crossed ? -x : x) << j;
  }
}

}  // namespace
}  // namespace orvane
