// The dynamic low-frequency noise units against a reference written from
// their definition, on taus88 started from the World generator's words:
// levels bit for bit, step counts exact, at audio and control rate, with
// frequency 0, 10 values per second, and frequencies at or above the rate.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ugens/noise_render.h"

namespace orvane::test {
namespace {

struct LfdReference {
  std::string name;
  float T;
  bool perSample;
  RefTaus g;
  float phase = 0.f, level = 0.f, prev = 0.f, next = 0.f;
  float y[4] = {0.f, 0.f, 0.f, 0.f};
  int draws = 0;

  LfdReference(std::string n, double rate, bool audio, RefTaus taus)
      : name(std::move(n)), T(static_cast<float>(1.0 / rate)), perSample(audio), g(taus) {
    if (name == "LFDNoise1") next = g.Bipolar();
    if (name == "LFDNoise3")
      for (float& v : y) v = 0.8f * g.Bipolar();
  }
  float Draw() {
    ++draws;
    if (name == "LFDClipNoise") return g.Sign();
    return g.Bipolar();
  }
  float Next(float f, bool blockForm) {
    const float d = (blockForm && name == "LFDNoise3") ? static_cast<float>(double(f) * double(T)) : f * T;
    phase -= d;
    if (phase < 0.f) {
      phase += 1.f;
      if (phase < 0.f) phase -= std::floor(phase);
      if (name == "LFDNoise1") {
        prev = next;
        next = Draw();
      } else if (name == "LFDNoise3") {
        y[0] = y[1];
        y[1] = y[2];
        y[2] = y[3];
        y[3] = 0.8f * Draw();
      } else {
        level = Draw();
      }
    }
    if (name == "LFDNoise1") return (prev - next) * phase + next;
    if (name == "LFDNoise3") {
      const float x = 1.f - phase;
      const float c3 = (y[1] - y[2]) * 1.5f + (y[3] - y[0]) * 0.5f;
      const float c2 = ((y[0] - y[1] * 2.5f) + (y[2] + y[2])) - y[3] * 0.5f;
      const float c1 = (y[2] - y[0]) * 0.5f;
      return ((c3 * x + c2) * x + c1) * x + y[1];
    }
    return level;
  }
};

TEST(LfdNoise, LevelsAndStepsMatchTaus88) {
  struct Row {
    Rate rate;
    bool audioFreq;  // the frequency from an audio-rate TestLine
    float freq;
    float slope = 0.f;  // of that line, per sample: the frequency changes within every segment
  };
  const std::vector<Row> rows = {{Rate::Audio, false, 10.f},        {Rate::Audio, true, 10.f},
                                 {Rate::Control, false, 10.f},      {Rate::Audio, false, 0.f},
                                 {Rate::Audio, false, 48000.f},     {Rate::Audio, true, 100000.f},
                                 {Rate::Audio, false, 1234.5f},     {Rate::Audio, false, -50.f},
                                 {Rate::Audio, true, 5.f, 0.05f},      // 5 Hz rising to 2405 Hz over the second
                                 {Rate::Audio, true, 3000.f, -0.1f}};  // 3000 Hz falling through 0 to -1800 Hz
  for (const char* name : {"LFDNoise0", "LFDNoise1", "LFDNoise3", "LFDClipNoise"}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(name) + std::string(" ").append(std::to_string(r.freq)) + (r.audioFreq ? " audio" : "") +
                   " slope " + std::to_string(r.slope));
      NoiseRig rig(64);
      SynthDefBuilder d("lfd");
      d.addControl("f", r.freq);
      d.controlUnit();
      SynthDefInput f = d.control(0);
      if (r.audioFreq)
        f = SynthDefBuilder::output(d.addUnit("TestLine", Rate::Audio, {d.control(0), d.constant(r.slope)}, 1));
      const int u = d.addUnit(name, r.rate, {f}, 1);
      ASSERT_TRUE(rig.Start(d));
      const bool audio = r.rate == Rate::Audio;
      const double rate = audio ? 48000.0 : 750.0;
      LfdReference ref(name, rate, r.audioFreq, rig.Ref());
      // The frequency of sample s: the line's value there (its sample 0
      // also at construction).
      auto freqAt = [&](size_t s) { return TestLineValue(r.freq, r.slope, static_cast<uint32_t>(s)); };
      ref.Next(freqAt(0), false);            // the constructor runs the per-sample form
      const int blocks = audio ? 750 : 750;  // one second at either rate
      const std::vector<float> got = rig.Collect(rig.unit(u), blocks);
      for (size_t s = 0; s < got.size(); ++s) {
        const float want = ref.Next(freqAt(s), !r.audioFreq);
        ASSERT_EQ(FloatToBits(got[s]), FloatToBits(want)) << "sample " << s;
        if (std::string(name) == "LFDClipNoise" && ref.draws > 0) {
          ASSERT_TRUE(got[s] == 1.f || got[s] == -1.f);
        }
      }
      EXPECT_TRUE(ref.g.Same(rig.f.h.world()->mRandomGenerators[0]));
      if (r.slope != 0.f) {
        // Over a second of the rising frequency: its mean, 1205 values.
        if (r.slope > 0.f) {
          EXPECT_GE(ref.draws, 1204);
          EXPECT_LE(ref.draws, 1206);
        }
      } else if (r.freq == 10.f) {
        // 10 values per second of the unit's own rate.
        EXPECT_GE(ref.draws, 10);
        EXPECT_LE(ref.draws, 11);
      }
      if (r.freq <= 0.f) {
        EXPECT_EQ(ref.draws, 0);
      }
      if (r.freq >= 48000.f) {
        EXPECT_EQ(ref.draws, static_cast<int>(got.size()) + 1);
        EXPECT_GE(ref.phase, 0.f);
        EXPECT_LT(ref.phase, 1.f);
      }
    }
  }
}

TEST(LfdNoise, FrequencyZeroHoldsTheConstructorsLevels) {
  for (const char* name : {"LFDNoise0", "LFDNoise1", "LFDNoise3", "LFDClipNoise"}) {
    NoiseRig rig(64);
    SynthDefBuilder d("zero");
    const int u = d.addUnit(name, Rate::Audio, {d.constant(0.f)}, 1);
    ASSERT_TRUE(rig.Start(d));
    RefTaus ref = rig.Ref();
    float want = 0.f;
    if (std::string(name) == "LFDNoise1") want = ref.Bipolar();
    if (std::string(name) == "LFDNoise3") {
      float y[4];
      for (float& v : y) v = 0.8f * ref.Bipolar();
      want = y[2];
    }
    for (float v : rig.Collect(rig.unit(u), 4)) EXPECT_NEAR(v, want, 1e-6) << name;
    EXPECT_TRUE(ref.Same(rig.f.h.world()->mRandomGenerators[0])) << name;
  }
}

}  // namespace
}  // namespace orvane::test
