// The band-limited oscillators "Blip", "Saw" and "Pulse" against their kernel
// evaluated in double precision from the same tables, their edge cases, and
// Blip's spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "platform/float_to_int.h"
#include "server/sine_tables.h"
#include "ugens/unit_render.h"

namespace orvane {
namespace {

using test::Rate;
using test::Rendered;
using test::RenderHarness;
using test::SynthDefBuilder;

using ::orvane::test::kPi;
constexpr double kSampleRate = 48000.0;
// Phase units per hertz: one fundamental cycle is 2^28 phase units.
constexpr double kFreqFactor = 268435456.0 / kSampleRate;

uint32_t Increment(float freq) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<double>(freq) * kFreqFactor));
}

// The kernel of the oscillators, in double from the float tables: a linear
// read of the sine at Q p times the cosecant at p, or divided by the sine
// where the cosecant carries its marker, and the singular value below a
// sine of 0.0005.
struct Reference {
  static double Read(const float* t, uint32_t p) {
    const uint32_t i = (p >> 16) & 8191u;
    const double f = (p & 0xFFFFu) / 65536.0;
    return t[i] + (static_cast<double>(t[i + 1]) - t[i]) * f;
  }
  // B(p) for Q; false when singular.
  static bool B(uint32_t q, uint32_t p, double* b) {
    const uint32_t i = (p >> 16) & 8191u;
    const double s = Read(gSineTable, q * p);
    if (gCosecantTable[i] != 1e20f && gCosecantTable[i + 1] != 1e20f) {
      *b = s * Read(gCosecantTable, p);
      return true;
    }
    const double d = Read(gSineTable, p);
    if (std::fabs(d) < 0.0005) return false;
    *b = s / d;
    return true;
  }
  static uint32_t Q(int32_t n) { return 2u * static_cast<uint32_t>(n) + 1u; }
  static double Scale(int32_t n) { return 0.5f / static_cast<float>(n); }
  // V = (B - 1) scale, fading from N `from` by x; 1 where singular.
  static double V(int32_t n, uint32_t p, int32_t from = 0, double x = 1.0) {
    double b;
    if (!B(Q(n), p, &b)) return 1.0;
    const double v = (b - 1.0) * Scale(n);
    if (!from) return v;
    double bo = 0.0;
    B(Q(from), p, &bo);
    const double old = (bo - 1.0) * Scale(from);
    return old + x * (v - old);
  }
  // B where the singular value is Q.
  static double Impulse(int32_t n, uint32_t p) {
    double b;
    return B(Q(n), p, &b) ? b : Q(n);
  }
};

int32_t Harmonics(float freq) { return std::max(1, static_cast<int>(kSampleRate * 0.5 / freq)); }
// 0.999 as the units hold it.
constexpr double kLeak = 0.999f;

// ---------------------------------------------------------------------------

// Tolerance against the double kernel. The units read, interpolate and
// multiply in single precision: each sample of V is off by a few float
// roundings of its largest term (B up to Q, times 0.5 / N), found up to
// 1.2e-7. The integrators of Saw and Pulse carry each sample's error on with
// the leak 0.999; the errors alternate in sign with the kernel, so the sum
// stays within ten or so samples' worth (found up to 1.6e-6).
TEST(BandLimited, MatchTheirKernelInDouble) {
  struct Case {
    const char* unit;
    float freq;
    float second;  // harmonics (Blip), width (Pulse)
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"Blip", 440.f, 7.f, 5e-7},   {"Blip", 100.f, 200.f, 5e-7},  {"Blip", 3000.f, 1.f, 5e-7},
      {"Blip", 1e-3f, 3.f, 5e-7},   {"Saw", 440.f, 0.f, 5e-6},     {"Saw", 3517.f, 0.f, 5e-6},
      {"Pulse", 440.f, 0.3f, 5e-6}, {"Pulse", 1000.f, 0.5f, 5e-6},
  };
  constexpr int kSamples = 4800;
  for (const Case& c : cases) {
    const std::string unit = c.unit;
    SynthDefBuilder d("blit");
    std::vector<test::SynthDefInput> in{d.constant(c.freq)};
    if (unit != "Saw") in.push_back(d.constant(c.second));
    d.addUnit(unit, Rate::Audio, in, 1);
    const Rendered r = test::RenderLastUnit(64, d, kSamples);
    ASSERT_EQ(r.samples.size(), static_cast<size_t>(kSamples)) << unit;

    const uint32_t inc = Increment(c.freq);
    const int32_t m = Harmonics(c.freq);
    const int32_t n = unit == "Blip" ? std::max(1, std::min(static_cast<int32_t>(c.second), m)) : m;
    double y = unit == "Saw" ? static_cast<double>(-0.46f) : 0.0;
    const uint32_t width = static_cast<uint32_t>(truncToInt32(c.second * 268435456.0));
    const uint32_t widthStep = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int32_t>(width) / 64.0));
    double worst = 0.0;
    for (int k = 0; k < kSamples; ++k) {
      const uint32_t p = static_cast<uint32_t>(k) * inc;
      double expected;
      if (unit == "Blip") {
        expected = Reference::V(n, p);
      } else if (unit == "Saw") {
        y = kLeak * y + Reference::V(n, p);
        expected = y;
      } else {
        // The width moves from 0 to its value over the first block.
        const uint32_t o = k < 64 ? static_cast<uint32_t>(k) * widthStep : width;
        y = kLeak * y + (Reference::Impulse(n, p) - Reference::Impulse(n, p + o)) * Reference::Scale(n);
        expected = y;
      }
      worst = std::max(worst, std::fabs(r.samples[k] - expected));
      ASSERT_NEAR(r.samples[k], expected, c.tolerance) << unit << " " << c.freq << " sample " << k;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", worst);
    RecordProperty(unit + std::string("_").append(std::to_string(c.freq)) + "_worst", text);
  }
}

// The edge cases, each a rendered unit and a check of its samples.
TEST(BandLimited, EdgeCases) {
  struct Case {
    std::string what;
    std::function<void(SynthDefBuilder&)> build;
    std::function<void(const std::vector<float>&)> check;
  };
  // cos 2 pi f t at the frequency the truncated increment gives. The
  // interpolated cosecant is off by up to 0.3 % next to its marker, which
  // sin 3 theta there (0.02) turns into 5e-3 of the output.
  auto cosine = [](float freq) {
    return [freq](const std::vector<float>& out) {
      const uint32_t inc = Increment(freq);
      for (size_t k = 0; k < out.size(); ++k) {
        const double theta = kPi * static_cast<double>(static_cast<uint32_t>(k) * inc) / 268435456.0;
        ASSERT_NEAR(out[k], std::cos(2 * theta), 5e-3) << k;
      }
    };
  };
  auto blip = [](float freq, float harmonics) {
    return [=](SynthDefBuilder& d) { d.addUnit("Blip", Rate::Audio, {d.constant(freq), d.constant(harmonics)}, 1); };
  };
  const std::vector<Case> cases = {
      {"Blip with 0 harmonics is cos 2 pi f t", blip(440.f, 0.f), cosine(440.f)},
      {"Blip with 1 harmonic is cos 2 pi f t", blip(440.f, 1.f), cosine(440.f)},
      {"Blip with -5 harmonics is cos 2 pi f t", blip(440.f, -5.f), cosine(440.f)},
      {"Blip above a quarter of the sample rate has 1 harmonic", blip(13000.f, 50.f), cosine(13000.f)},
      {"Blip starts at its singular value 1.0", blip(440.f, 12.f),
       [](const std::vector<float>& out) { EXPECT_EQ(out[0], 1.f); }},
      {"Saw starts from -0.46", [](SynthDefBuilder& d) { d.addUnit("Saw", Rate::Audio, {d.constant(440.f)}, 1); },
       [](const std::vector<float>& out) { EXPECT_EQ(out[0], 0.999f * -0.46f + 1.f); }},
      {"Pulse of width 0 stays at rest",
       [](SynthDefBuilder& d) {
         d.addUnit("Pulse", Rate::Audio, {d.constant(440.f), d.constant(0.f)}, 1);
       },
       [](const std::vector<float>& out) { EXPECT_TRUE(test::Silent(out)); }},
      {"Pulse of width 0.5 is a square wave",
       [](SynthDefBuilder& d) {
         d.addUnit("Pulse", Rate::Audio, {d.constant(200.f), d.constant(0.5f)}, 1);
       },
       [](const std::vector<float>& out) {
         // 240 samples a period; once the start has leaked away (0.999^7200
         // is below 1e-3) each half period is the other's negative, high in
         // the first half.
         for (size_t k = 7200; k + 120 < out.size(); ++k) ASSERT_NEAR(out[k + 120], -out[k], 2e-3) << k;
         for (size_t k = 7200 + 10; k < 7200 + 110; ++k) ASSERT_GT(out[k], 0.25f) << k;
         for (size_t k = 7200 + 130; k < 7200 + 230; ++k) ASSERT_LT(out[k], -0.25f) << k;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SynthDefBuilder d("edge");
    c.build(d);
    c.check(test::RenderLastUnit(64, d, 7200 + 960).samples);
  }
}

TEST(BandLimited, PulseOfWidthZeroOnlyDecays) {
  // A square wave, then width 0: once the width has reached 0 (one block),
  // nothing enters the integrator and each sample is 0.999 times the last.
  RenderHarness h(64, kSampleRate);
  test::EnsureOscUnits();
  SynthDefBuilder d("decay");
  d.addControl("width", 0.5f);
  d.controlUnit();
  d.addUnit("Pulse", Rate::Audio, {d.constant(200.f), d.control(0)}, 1);
  const Rendered r = test::RenderIn(h, d, 1000, 64 * 12, [&](Graph*, int block) {
    if (block == 10) {
      ASSERT_EQ(h.Set(1000, "width", 0.f), 0);
    }
  });
  ASSERT_NE(r.samples[64 * 11 - 1], 0.f);
  for (int k = 64 * 11; k < 64 * 12; ++k) ASSERT_EQ(r.samples[k], 0.999f * r.samples[k - 1]) << k;
}

TEST(BandLimited, BlipCrossfadesANewHarmonicCountOverOneBlock) {
  RenderHarness h(64, kSampleRate);
  test::EnsureOscUnits();
  SynthDefBuilder d("fade");
  d.addControl("harmonics", 10.f);
  d.controlUnit();
  // 375 Hz: 128 samples a period; the fade block holds an impulse's rise.
  d.addUnit("Blip", Rate::Audio, {d.constant(375.f), d.control(0)}, 1);
  const Rendered r = test::RenderIn(h, d, 1000, 64 * 4, [&](Graph*, int block) {
    if (block == 2) {
      ASSERT_EQ(h.Set(1000, "harmonics", 20.f), 0);
    }
  });
  const uint32_t inc = Increment(375.f);
  for (int k = 0; k < 64 * 4; ++k) {
    const uint32_t p = static_cast<uint32_t>(k) * inc;
    double expected;
    if (k < 128)
      expected = Reference::V(10, p);
    else if (k < 192)
      expected = Reference::V(20, p, 10, (k - 128) / 64.0);
    else
      expected = Reference::V(20, p);
    ASSERT_NEAR(r.samples[k], expected, 2e-6) << k;
  }
  // Inside the fade block the output is neither spectrum alone.
  double apartFromOld = 0.0, apartFromNew = 0.0;
  for (int k = 128; k < 192; ++k) {
    const uint32_t p = static_cast<uint32_t>(k) * inc;
    apartFromOld = std::max(apartFromOld, std::fabs(r.samples[k] - Reference::V(10, p)));
    apartFromNew = std::max(apartFromNew, std::fabs(r.samples[k] - Reference::V(20, p)));
  }
  EXPECT_GT(apartFromOld, 0.05);
  EXPECT_GT(apartFromNew, 0.05);
}

TEST(BandLimited, BlipOfFiveHarmonicsHoldsThemAndNothingElse) {
  // 375 Hz: 128 samples a period exactly, so a DFT over 8 periods puts
  // harmonic h in bin 8h.
  SynthDefBuilder d("spectrum");
  d.addUnit("Blip", Rate::Audio, {d.constant(375.f), d.constant(5.f)}, 1);
  const Rendered r = test::RenderLastUnit(64, d, 1024);
  const int n = 1024;
  std::vector<double> magnitude(n / 2 + 1);
  for (int bin = 0; bin <= n / 2; ++bin) {
    std::complex<double> sum = 0.0;
    for (int k = 0; k < n; ++k) sum += static_cast<double>(r.samples[k]) * std::polar(1.0, -2 * kPi * bin * k / n);
    magnitude[bin] = std::abs(sum);
  }
  const double harmonic = magnitude[8];
  // Each harmonic has amplitude 1/5: its bin holds n/2 of it.
  EXPECT_NEAR(harmonic, n / 2 / 5.0, 1.0);
  for (int h = 2; h <= 5; ++h) EXPECT_NEAR(magnitude[8 * h], harmonic, harmonic * 0.01) << h;
  for (int bin = 0; bin <= n / 2; ++bin) {
    if (bin % 8 == 0 && bin >= 8 && bin <= 40) continue;
    ASSERT_LT(magnitude[bin], harmonic * 0.01) << "bin " << bin;  // 40 dB down
  }
}

TEST(BandLimited, SameSamplesAtEveryBlockLength) {
  // Steady inputs. Pulse is left out: its width starts at 0 and reaches its
  // value over the first block, whose length the integrator remembers.
  const std::vector<std::function<void(SynthDefBuilder&)>> builds = {
      [](SynthDefBuilder& d) {
        d.addUnit("Blip", Rate::Audio, {d.constant(523.f), d.constant(9.f)}, 1);
      },
      [](SynthDefBuilder& d) { d.addUnit("Saw", Rate::Audio, {d.constant(523.f)}, 1); },
  };
  for (size_t i = 0; i < builds.size(); ++i) {
    std::vector<float> reference;
    for (int32_t block : test::kFormBlockSizes) {
      SynthDefBuilder d("steady");
      builds[i](d);
      const std::vector<float> got = test::RenderLastUnit(block, d, 960).samples;
      if (reference.empty())
        reference = got;
      else
        ASSERT_EQ(got, reference) << i << " at block length " << block;
    }
  }
}

}  // namespace
}  // namespace orvane
