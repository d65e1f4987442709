// The noise generators and the low-frequency noises against taus88 written
// here and started from the World generator's words: every sample bit for
// bit, every draw accounted for (the generator's words after the run), the
// segments' lengths across blocks; and the functions of the input's bits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/random_seed.h"
#include "ugens/noise/lf_noise_units.h"
#include "ugens/noise_render.h"

namespace orvane {
namespace {

using test::BitsToFloat;
using test::FloatToBits;
using test::NoiseRig;
using test::Rate;
using test::RefTaus;
using test::SynthDefBuilder;
using test::TestWaveValue;

using ::orvane::test::kNaN;
constexpr double kSampleDur = 1.0 / 48000.0;

// The expected samples: the constructor's first (dropped), then `samples`
// more.
using Reference = std::function<std::vector<float>(RefTaus&, int samples)>;

std::vector<float> PerSample(RefTaus& g, int samples, const std::function<float(RefTaus&)>& next) {
  std::vector<float> out;
  for (int s = 0; s <= samples; ++s) out.push_back(next(g));
  return out;
}

// Thomas Wang's 32-bit integer hash.
uint32_t WangHash(uint32_t k) {
  k += ~(k << 15);
  k ^= k >> 10;
  k += k << 3;
  k ^= k >> 6;
  k += ~(k << 11);
  k ^= k >> 16;
  return k;
}

TEST(NoiseGenerators, MatchTaus88BitForBit) {
  struct Row {
    const char* unit;
    std::vector<float> inputs;  // constants
    Reference ref;
  };
  auto dust = [](float density, bool bipolar) -> Reference {
    return [=](RefTaus& g, int samples) {
      const float threshold = float(double(density) * kSampleDur);
      const float scale = threshold > 0 ? (bipolar ? 2.f : 1.f) / threshold : 0.f;
      return PerSample(g, samples, [=](RefTaus& r) {
        const float z = r.Uniform();
        return threshold > z ? (bipolar ? z * scale - 1.f : z * scale) : 0.f;
      });
    };
  };
  auto crackle = [](float p) -> Reference {
    return [=](RefTaus& g, int samples) {
      float a = float(g.Fraction()), b = 0.f;
      std::vector<float> out;
      for (int s = 0; s <= samples; ++s) {
        const float y0 = std::fabs((a * p - b) - 0.05f);
        b = a;
        a = y0;
        out.push_back(y0);
      }
      return out;
    };
  };
  const std::vector<Row> rows = {
      {"WhiteNoise", {}, [](RefTaus& g, int n) { return PerSample(g, n, [](RefTaus& r) { return r.Bipolar(); }); }},
      {"ClipNoise", {}, [](RefTaus& g, int n) { return PerSample(g, n, [](RefTaus& r) { return r.Sign(); }); }},
      {"GrayNoise",
       {},
       [](RefTaus& g, int n) {
         uint32_t counter = 0;
         return PerSample(g, n, [&](RefTaus& r) {
           counter ^= 1u << (r.Next() & 31);
           return float(int32_t(counter)) / 2147483648.f;
         });
       }},
      {"BrownNoise",
       {},
       [](RefTaus& g, int n) {
         float level = g.Bipolar();  // output 0, no calculation
         std::vector<float> out{level};
         for (int s = 0; s < n; ++s) {
           float z = (BitsToFloat((g.Next() >> 9) | 0x3E800000u) - 0.375f) + level;
           if (z > 1)
             z = 2 - z;
           else if (z < -1)
             z = -2 - z;
           out.push_back(level = z);
         }
         return out;
       }},
      {"PinkNoise",
       {},
       [](RefTaus& g, int n) {
         uint32_t rows[16], total = 0;
         for (uint32_t& row : rows) total += row = g.Next() >> 13;
         return PerSample(g, n, [&](RefTaus& r) {
           const uint32_t w = r.Next();
           int k = 0;
           while (k < 32 && !(w >> k & 1)) ++k;
           k %= 16;
           total = total - rows[k] + (w >> 13);
           rows[k] = w >> 13;
           return BitsToFloat(((r.Next() >> 13) + total) | 0x40000000u) - 3.f;
         });
       }},
      {"Dust", {48000}, dust(48000, false)},  // threshold 1, scale 1: the draws themselves
      {"Dust", {4800}, dust(4800, false)},
      {"Dust2", {4800}, dust(4800, true)},
      {"Dust", {0}, dust(0, false)},
      {"Dust", {-10}, dust(-10, false)},
      {"Dust2", {kNaN}, dust(kNaN, true)},
      {"Crackle", {1.5f}, crackle(1.5f)},
      {"Crackle", {0.f}, crackle(0.f)},  // the even and odd samples each rise by 0.05
  };
  for (const Row& r : rows) {
    NoiseRig rig;
    SynthDefBuilder d("noise");
    d.controlUnit();
    std::vector<test::SynthDefInput> in;
    for (float v : r.inputs) in.push_back(d.constant(v));
    const int u = d.addUnit(r.unit, Rate::Audio, in, 1);
    ASSERT_TRUE(rig.Start(d)) << r.unit;
    const std::vector<float> got = rig.Collect(rig.unit(u), 3);
    RefTaus g = rig.Ref();
    const std::vector<float> want = r.ref(g, 192);
    for (size_t s = 0; s < got.size(); ++s)
      ASSERT_EQ(FloatToBits(got[s]), FloatToBits(want[s + 1])) << r.unit << " sample " << s;
    EXPECT_TRUE(g.Same(rig.f.h.world()->mRandomGenerators[0])) << r.unit << ": the draws differ in number";
  }
}

TEST(NoiseGenerators, RangesOfTheDrawForms) {
  // WhiteNoise in [−1, 1), ClipNoise ±1 only; PinkNoise in [−1, 1.25) with
  // its documented mean of about 0.0625 (its slowest rows change about once
  // in 65536 samples: a long run from a fixed seed).
  NoiseRig rig;
  SynthDefBuilder d("noise");
  d.controlUnit();
  const int white = d.addUnit("WhiteNoise", Rate::Audio, {}, 1);
  const int clip = d.addUnit("ClipNoise", Rate::Audio, {}, 1);
  const int pink = d.addUnit("PinkNoise", Rate::Audio, {}, 1);
  RGen_Seed(&rig.f.h.world()->mRandomGenerators[0], 1234);
  ASSERT_TRUE(rig.Start(d));
  const auto out = rig.Collect({rig.unit(white), rig.unit(clip), rig.unit(pink)}, 32768);
  double sum = 0;
  for (size_t s = 0; s < out[0].size(); ++s) {
    ASSERT_TRUE(out[0][s] >= -1.f && out[0][s] < 1.f);
    ASSERT_TRUE(out[1][s] == 1.f || out[1][s] == -1.f);
    ASSERT_TRUE(out[2][s] >= -1.f && out[2][s] < 1.25f);
    sum += out[2][s];
  }
  EXPECT_NEAR(sum / double(out[2].size()), 0.0625, 0.015) << "mean";
}

TEST(NoiseGenerators, LogisticIteratesPerSampleOrPerHold) {
  // p = 4 from 0.5: 1.0 after one iteration (output 0), then 0.0 for ever.
  // At control rate, or with p not constant, the stepped form holds each
  // value for rate / frequency samples (at least 1).
  struct Row {
    Rate rate;
    bool constantP;
    float p, freq, y0;
    int hold;  // samples per iteration
  };
  for (const Row& r : std::vector<Row>{{Rate::Audio, true, 4, 48000, 0.5f, 1},
                                       {Rate::Audio, true, 3.7f, 96000, 0.3f, 1},
                                       {Rate::Audio, false, 3.7f, 48000, 0.3f, 1},
                                       {Rate::Audio, true, 3.7f, 1000, 0.3f, 48},
                                       {Rate::Audio, true, 3.7f, 0, 0.3f, 47999997},
                                       {Rate::Audio, true, 3.7f, kNaN, 0.3f, 47999997},
                                       {Rate::Control, true, 3.7f, 48000, 0.3f, 1},
                                       {Rate::Control, true, 3.7f, 250, 0.3f, 3}}) {
    NoiseRig rig;
    SynthDefBuilder d("logistic");
    d.addControl("p", r.p);
    d.controlUnit();
    const int u = d.addUnit("Logistic", r.rate,
                            {r.constantP ? d.constant(r.p) : d.control(0), d.constant(r.freq), d.constant(r.y0)}, 1);
    ASSERT_TRUE(rig.Start(d));
    const int samples = r.rate == Rate::Audio ? 192 : 12;
    const std::vector<float> got = rig.Collect(rig.unit(u), r.rate == Rate::Audio ? 3 : 12);
    double y = (double(r.y0) * double(r.p)) * (1.0 - double(r.y0));
    int counter = 0;
    for (int s = 0; s < samples; ++s) {
      if (counter <= 0) {
        counter = r.hold;
        y = (y * double(r.p)) * (1.0 - y);
      }
      --counter;
      ASSERT_EQ(got[size_t(s)], float(y)) << r.p << " " << r.freq << " sample " << s;
    }
    if (r.p == 4) {
      EXPECT_EQ(rig.unit(u)->mOutBuf[0][0], 0.f);
    }
  }
}

TEST(NoiseGenerators, HasherAndMantissaMaskWorkOnTheInputsBits) {
  // Hasher: Wang's hash of the bit pattern in [−1, 1); +0 and −0 differ.
  // MantissaMask keeps the named number of mantissa bits: 23 all, 0 sign and
  // exponent, 24 the sign alone (the count taken modulo 32).
  {
    NoiseRig rig;
    SynthDefBuilder d("bits");
    d.controlUnit();
    const int wave = d.addUnit("TestWave", Rate::Audio, {}, 1);
    const int hasher = d.addUnit("Hasher", Rate::Audio, {d.output(wave)}, 1);
    std::vector<int> masks;
    for (float bits : {23.f, 0.f, 24.f, 10.f, -9.f, kNaN})
      masks.push_back(d.addUnit("MantissaMask", Rate::Audio, {d.output(wave), d.constant(bits)}, 1));
    ASSERT_TRUE(rig.Start(d));
    std::vector<Unit*> units{rig.unit(hasher)};
    for (int m : masks) units.push_back(rig.unit(m));
    const auto out = rig.Collect(units, 2);
    const uint32_t kMasks[] = {0xFFFFFFFFu, 0xFF800000u, 0x80000000u, 0xFFFFE000u, 0xFFFFFFFFu << 0, 0xFFFFFFFFu << 23};
    for (uint32_t s = 0; s < 128; ++s) {
      const uint32_t x = FloatToBits(TestWaveValue(s));
      ASSERT_EQ(FloatToBits(out[0][s]), FloatToBits(BitsToFloat((WangHash(x) >> 9) | 0x40000000u) - 3.f)) << s;
      for (size_t m = 0; m < masks.size(); ++m)
        ASSERT_EQ(FloatToBits(out[m + 1][s]), x & kMasks[m]) << "mask " << m << " sample " << s;
    }
    EXPECT_TRUE(rig.Ref().Same(rig.f.h.world()->mRandomGenerators[0]));  // no draws
  }
  NoiseRig rig;
  SynthDefBuilder d("zero");
  d.addControl("x", 0.f);
  d.controlUnit();
  const int u = d.addUnit("Hasher", Rate::Control, {d.control(0)}, 1);
  ASSERT_TRUE(rig.Start(d));
  rig.f.h.RenderBlock();
  const float plus = rig.unit(u)->mOutBuf[0][0];
  ASSERT_EQ(rig.f.h.Set(1000, "x", -0.f), 0);
  rig.f.h.RenderBlock();
  const float minus = rig.unit(u)->mOutBuf[0][0];
  EXPECT_NE(plus, minus);
  EXPECT_EQ(plus, BitsToFloat((WangHash(0) >> 9) | 0x40000000u) - 3.f);
  EXPECT_EQ(minus, BitsToFloat((WangHash(0x80000000u) >> 9) | 0x40000000u) - 3.f);
}

// ---------------------------------------------------------------------------
// Low-frequency noise

// The four shapes sample by sample: where a segment ends a new one starts
// with length max(trunc(rate / max(f, 0.001)), minimum).
struct LFReference {
  std::string unit;
  double rate;
  RefTaus g;
  float level = 0, slope = 0, curve = 0, nextValue = 0, nextMid = 0;
  int32_t counter = 0;

  LFReference(std::string u, double r, RefTaus taus) : unit(std::move(u)), rate(r), g(taus) {
    if (unit == "LFNoise1") level = g.Bipolar();
    if (unit == "LFNoise2") {
      nextValue = g.Bipolar();
      nextMid = nextValue * 0.5f;
    }
  }
  int32_t Length(float f) const {
    const float lim = f > 0.001f ? f : 0.001f;
    const int32_t l = int32_t(rate / double(lim));
    const int32_t minimum = unit == "LFNoise2" ? 2 : 1;
    return l > minimum ? l : minimum;
  }
  float Next(float f) {
    if (counter <= 0) {
      counter = Length(f);
      if (unit == "LFClipNoise") {
        level = g.Sign();
      } else if (unit == "LFNoise0") {
        level = g.Bipolar();
      } else if (unit == "LFNoise1") {
        slope = (g.Bipolar() - level) / float(counter);
      } else {
        const float value = nextValue;
        level = nextMid;
        nextValue = g.Bipolar();
        nextMid = float(double(nextValue + value) * 0.5);
        const float S = float(counter);
        curve = 2.f * ((nextMid - level) - S * slope) / (S * S + S);
      }
    }
    --counter;
    if (unit == "LFNoise2") slope += curve;
    const float out = level;
    if (unit == "LFNoise1" || unit == "LFNoise2") level += slope;
    return out;
  }
};

TEST(LFNoise, SegmentsMatchTaus88AcrossBlocks) {
  // Frequencies at the rate (a value per sample; LFNoise2 every 2), 480 Hz
  // (segments of 100 samples across 64-sample blocks), 0 (the 0.001 Hz
  // floor: one segment for the whole run), and a change to 4800 Hz in block
  // 3 that waits for the running segment to end. At control rate (750 Hz)
  // the segments count blocks.
  struct Row {
    Rate rate;
    float freq, changed;
  };
  const std::vector<Row> rows = {{Rate::Audio, 48000, 48000}, {Rate::Audio, 480, 480},  {Rate::Audio, 0, 0},
                                 {Rate::Audio, 480, 4800},    {Rate::Audio, kNaN, 480}, {Rate::Control, 75, 75},
                                 {Rate::Control, 750, 75}};
  for (const char* name : {"LFClipNoise", "LFNoise0", "LFNoise1", "LFNoise2"}) {
    for (const Row& r : rows) {
      NoiseRig rig;
      SynthDefBuilder d("lf");
      d.addControl("f", r.freq);
      d.controlUnit();
      const int u = d.addUnit(name, r.rate, {d.control(0)}, 1);
      ASSERT_TRUE(rig.Start(d));
      const bool audio = r.rate == Rate::Audio;
      LFReference ref(name, audio ? 48000.0 : 750.0, rig.Ref());
      ref.Next(r.freq);  // the constructor's sample
      std::vector<float> got;
      std::vector<float> want;
      const int blocks = audio ? 8 : 40;
      for (int b = 0; b < blocks; ++b) {
        const float f = b >= 3 ? r.changed : r.freq;
        if (b == 3) {
          ASSERT_EQ(rig.f.h.Set(1000, "f", f), 0);
        }
        const std::vector<float> x = rig.Collect(rig.unit(u), 1);
        got.insert(got.end(), x.begin(), x.end());
        for (size_t j = 0; j < x.size(); ++j) want.push_back(ref.Next(f));
      }
      for (size_t s = 0; s < got.size(); ++s)
        ASSERT_EQ(FloatToBits(got[s]), FloatToBits(want[s])) << name << " at " << r.freq << ", sample " << s;
      EXPECT_TRUE(ref.g.Same(rig.f.h.world()->mRandomGenerators[0])) << name << " at " << r.freq;
      if (std::string(name) == "LFNoise0" && r.freq == 0 && audio) {
        // One segment of 47,999,997 samples, 1 + 8 × 64 of them played.
        EXPECT_EQ(static_cast<noise::LFNoise0State*>(rig.unit(u))->mCounter, 47999997 - 513);
      }
    }
  }
}

TEST(LFNoise, LineAndParabolaReachTheirTargets) {
  // LFNoise1 arrives at each drawn value as the first sample of the next
  // segment; LFNoise2 starts at half its first value.
  {
    NoiseRig rig;
    SynthDefBuilder d("lf1");
    d.controlUnit();
    const int u = d.addUnit("LFNoise1", Rate::Audio, {d.constant(480.f)}, 1);
    ASSERT_TRUE(rig.Start(d));
    const std::vector<float> got = rig.Collect(rig.unit(u), 8);
    RefTaus g = rig.Ref();
    g.Bipolar();  // the starting level
    const float first = g.Bipolar(), second = g.Bipolar();
    // Segment 1 is the constructor's sample and samples 0 .. 98.
    EXPECT_NEAR(got[99], first, 1e-5);
    EXPECT_NEAR(got[199], second, 1e-5);
  }
  NoiseRig rig;
  SynthDefBuilder d("lf2");
  d.controlUnit();
  const int u = d.addUnit("LFNoise2", Rate::Audio, {d.constant(480.f)}, 1);
  ASSERT_TRUE(rig.Start(d));
  EXPECT_EQ(rig.unit(u)->mOutBuf[0][0], rig.Ref().Bipolar() * 0.5f);
}

}  // namespace
}  // namespace orvane
