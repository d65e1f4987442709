// The oscillator banks "Klang" and "Klank" against their two-pole
// recurrences run in double precision from the same coefficients, at every
// block length; Klank's pass-through partials, its signal at control rate,
// and both units with nothing left in the real-time pool.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/test_units.h"
#include "ugens/unit_render.h"

namespace orvane {
namespace {

using test::Rate;
using test::Rendered;
using test::RenderHarness;
using test::SynthDefBuilder;
using test::SynthDefInput;

using ::orvane::test::kPi;
constexpr double kRadiansPerSample = 6.283185307179586 / 48000.0;

struct Partial {
  float freq;
  float amp;
  float third;  // phase (Klang) or ring time (Klank)
};

// The partials of a bank of `count`: spread in frequency and amplitude.
std::vector<Partial> Partials(int count, float third) {
  std::vector<Partial> p;
  for (int j = 1; j <= count; ++j) p.push_back({110.f * j + 37.f, 1.f / static_cast<float>(j), third});
  return p;
}

void AddBank(SynthDefBuilder& d, const char* unit, std::vector<SynthDefInput> head, const std::vector<Partial>& ps) {
  for (const Partial& p : ps) {
    head.push_back(d.constant(p.freq));
    head.push_back(d.constant(p.amp));
    head.push_back(d.constant(p.third));
  }
  d.addUnit(unit, Rate::Audio, head, 1);
}

// Klang in double: the unit's single-precision start (w, y1, y2, b1), then
// y0 = b1 y1 - y2 per partial, summed.
std::vector<double> KlangReference(const std::vector<Partial>& ps, float scale, float offset, int samples) {
  const float s = static_cast<float>(scale * kRadiansPerSample);
  const float o = static_cast<float>(offset * kRadiansPerSample);
  std::vector<double> out(static_cast<size_t>(samples), 0.0);
  for (const Partial& p : ps) {
    const float w = s * p.freq + o;
    double y1, y2;
    if (p.third != 0.f) {
      y1 = p.amp * std::sin(p.third - w);
      y2 = p.amp * std::sin(p.third - 2.f * w);
    } else {
      y1 = -p.amp * std::sin(w);
      y2 = -p.amp * std::sin(2.f * w);
    }
    const double b1 = 2.f * std::cos(w);
    for (int k = 0; k < samples; ++k) {
      const double y0 = b1 * y1 - y2;
      y2 = y1;
      y1 = y0;
      out[static_cast<size_t>(k)] += y0;
    }
  }
  return out;
}

// What Klank reads once, besides its partials: the frequency scale and
// offset (Hz) and the scale of every ring time.
struct KlankScales {
  float freqScale = 1.f;
  float freqOffset = 0.f;
  float decayScale = 1.f;
};

// Klank in double from the unit's float coefficients: y0 = x + b1 y1 + b2 y2,
// S = sum of a0 y0, output S[k] - S[k - 2].
std::vector<double> KlankReference(const std::vector<Partial>& ps, const std::vector<float>& x,
                                   const KlankScales& scales = {}) {
  const float s = static_cast<float>(scales.freqScale * kRadiansPerSample);
  const float o = static_cast<float>(scales.freqOffset * kRadiansPerSample);
  std::vector<double> sum(x.size(), 0.0);
  for (const Partial& p : ps) {
    const float w = s * p.freq + o;
    const double ring = static_cast<double>(scales.decayScale) * p.third;
    const double r = ring == 0.0 ? 0.0 : std::exp(-6.907755278982137 / (ring * 48000.0));
    const double b1 = static_cast<float>(2.0 * r * (2.0 * r * std::cos(static_cast<double>(w)) / (1.0 + r * r)));
    const double b2 = static_cast<float>(-r * r);
    const double a0 = 0.25f * p.amp;
    double y1 = 0.0, y2 = 0.0;
    for (size_t k = 0; k < x.size(); ++k) {
      const double y0 = x[k] + b1 * y1 + b2 * y2;
      y2 = y1;
      y1 = y0;
      sum[k] += a0 * y0;
    }
  }
  std::vector<double> out(x.size());
  for (size_t k = 0; k < x.size(); ++k) out[k] = sum[k] - (k >= 2 ? sum[k - 2] : 0.0);
  return out;
}

constexpr int kSamples = 960;

// Tolerance: a float two-pole recurrence carries each rounding of y0 (3e-8
// at amplitude 1) on as a sine of its own, magnified by 1 / sin w (52 for the
// lowest partial, 147 Hz); the error grows with the samples rendered. Over
// 960 samples it was found up to 7e-5, whatever the partial count (the
// lowest, loudest partial dominates); allowed 2e-4.
TEST(OscillatorBanks, KlangFollowsItsRecurrenceAtEveryBlockLength) {
  for (int count = 1; count <= 9; ++count) {
    for (float phase : {0.f, static_cast<float>(kPi / 2)}) {
      SCOPED_TRACE(std::to_string(count) + std::string(" partials, phase ").append(std::to_string(phase)));
      const std::vector<Partial> ps = Partials(count, phase);
      SynthDefBuilder d("klang");
      AddBank(d, "Klang", {d.constant(1.f), d.constant(0.f)}, ps);
      const std::vector<double> expected = KlangReference(ps, 1.f, 0.f, kSamples);
      std::vector<float> first;
      for (int32_t block : test::kFormBlockSizes) {
        const std::vector<float> got = test::RenderLastUnit(block, d, kSamples).samples;
        ASSERT_EQ(got.size(), expected.size());
        if (first.empty()) {
          first = got;
          for (size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], expected[k], 2e-4) << k;
        } else {
          ASSERT_EQ(got, first) << "block length " << block;
        }
      }
      // Phase 0 starts at 0; phase pi/2 at the sum of the amplitudes.
      double amps = 0.0;
      for (const Partial& p : ps) amps += p.amp;
      EXPECT_NEAR(first[0], phase == 0.f ? 0.0 : amps, 1e-6);
    }
  }
}

TEST(OscillatorBanks, KlangWithAFrequencyScaleAndOffset) {
  const std::vector<Partial> ps = Partials(5, 0.3f);
  SynthDefBuilder d("klang");
  AddBank(d, "Klang", {d.constant(1.5f), d.constant(-20.f)}, ps);
  const std::vector<float> got = test::RenderLastUnit(64, d, kSamples).samples;
  const std::vector<double> expected = KlangReference(ps, 1.5f, -20.f, kSamples);
  for (size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], expected[k], 2e-4) << k;
}

// Klank driven by TestRamp (a sawtooth of whole numbers from -50 to 50), so
// the resonators ring at their own frequencies.
SynthDefBuilder KlankOnRamp(const std::vector<Partial>& ps, Rate signalRate = Rate::Audio,
                            const KlankScales& scales = {}) {
  SynthDefBuilder d("klank");
  const int ramp = d.addUnit("TestRamp", signalRate, {}, 1);
  AddBank(d, "Klank",
          {d.output(ramp), d.constant(scales.freqScale), d.constant(scales.freqOffset), d.constant(scales.decayScale)},
          ps);
  return d;
}

// The test units register with the unit registry, which the first World makes.
void TestUnits(RenderHarness&) { test::RegisterTestUnits(); }

std::vector<float> RampSamples(int samples) {
  std::vector<float> x;
  for (int k = 0; k < samples; ++k) x.push_back(test::TestRampValue(static_cast<uint32_t>(k)));
  return x;
}

// Tolerance: the resonators gain up to 1 / (1 - R), about 350 at a ring time
// of 0.05 s, so their states reach thousands and the output (the sum of
// a0 y0 less its value two samples back) hundreds; every float rounding of a
// state is carried on by the recurrence. Found up to 1e-5 of the output's
// peak; allowed 3e-5 of it.
TEST(OscillatorBanks, KlankFollowsItsResonatorsAtEveryBlockLength) {
  struct Row {
    int count;
    KlankScales scales;
  };
  std::vector<Row> rows;
  for (int count = 1; count <= 9; ++count) rows.push_back({count, {}});
  // Every ring time scaled: twice and half as long.
  rows.push_back({5, {1.f, 0.f, 2.f}});
  rows.push_back({3, {1.f, 0.f, 0.5f}});
  rows.push_back({6, {1.5f, -20.f, 2.f}});
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.count) + " partials, frequency scale " + std::to_string(row.scales.freqScale) +
                 ", offset " + std::to_string(row.scales.freqOffset) + ", decay scale " +
                 std::to_string(row.scales.decayScale));
    const std::vector<Partial> ps = Partials(row.count, 0.05f);
    const SynthDefBuilder d = KlankOnRamp(ps, Rate::Audio, row.scales);
    const std::vector<double> expected = KlankReference(ps, RampSamples(kSamples), row.scales);
    double peak = 0.0;
    for (double v : expected) peak = std::max(peak, std::fabs(v));
    std::vector<float> first;
    for (int32_t block : test::kFormBlockSizes) {
      const std::vector<float> got = test::RenderLastUnit(block, d, kSamples, TestUnits).samples;
      if (first.empty()) {
        first = got;
        for (size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], expected[k], 3e-5 * peak) << k;
      } else {
        ASSERT_EQ(got, first) << "block length " << block;
      }
    }
  }
}

TEST(OscillatorBanks, KlankWithoutRingTimePassesItsInputThrough) {
  // R = 0: each sample is 0.25 A (x[k] - x[k - 2]), exactly for whole-number
  // inputs and A = 0.5.
  const SynthDefBuilder d = KlankOnRamp({{440.f, 0.5f, 0.f}});
  const std::vector<float> got = test::RenderLastUnit(64, d, kSamples, TestUnits).samples;
  const std::vector<float> x = RampSamples(kSamples);
  for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], 0.125f * x[k] - (k >= 2 ? 0.125f * x[k - 2] : 0.f)) << k;
}

TEST(OscillatorBanks, KlankHoldsASignalThatIsNotAudioRate) {
  // A control-rate signal wire holds one value: the resonators see it held
  // over the block. TestRamp at control rate steps once per block.
  const std::vector<Partial> ps = Partials(3, 0.05f);
  const SynthDefBuilder d = KlankOnRamp(ps, Rate::Control);
  const std::vector<float> got = test::RenderLastUnit(64, d, kSamples, TestUnits).samples;
  std::vector<float> held;
  for (int k = 0; k < kSamples; ++k) held.push_back(test::TestRampValue(static_cast<uint32_t>(k / 64)));
  const std::vector<double> expected = KlankReference(ps, held);
  double peak = 0.0;
  for (double v : expected) peak = std::max(peak, std::fabs(v));
  // Steps of up to 100 drive the resonators harder than the ramp does: the
  // roundings were found up to 4e-5 of the peak.
  for (size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], expected[k], 1e-4 * peak) << k;
}

void* NoMemory(World*, size_t) { return nullptr; }

TEST(OscillatorBanks, NoRealTimeMemoryLeavesASilentFinishedUnit) {
  for (const char* unit : {"Klank", "Klang"}) {
    SCOPED_TRACE(unit);
    RenderHarness h(64);
    test::EnsureOscUnits();
    SynthDefBuilder d("bank");
    // A second unit keeps the synth running once the bank is done.
    d.addUnit("SinOsc", Rate::Audio, {d.constant(440.f), d.constant(0.f)}, 1);
    const std::vector<Partial> ps = Partials(5, 0.5f);
    if (std::string(unit) == "Klank")
      AddBank(d, unit, {d.constant(1.f), d.constant(1.f), d.constant(0.f), d.constant(1.f)}, ps);
    else
      AddBank(d, unit, {d.constant(1.f), d.constant(0.f)}, ps);
    ASSERT_TRUE(h.AddDef(d));
    PluginInterface* table = PluginInterface_Get();
    auto* const realAlloc = table->rtAlloc;
    table->rtAlloc = NoMemory;  // the pool has nothing left for the unit
    const int32_t err = h.NewSynth("bank", 1000);
    table->rtAlloc = realAlloc;
    ASSERT_EQ(err, 0);
    const std::string line =
        std::string(unit) + "_Ctor: alloc failed, increase server's RT memory (e.g. via the -m option)\n";
    EXPECT_EQ(test::CountLines(h.TakeLog(), line), 1);
    Graph* g = h.Synth(1000);
    ASSERT_NE(g, nullptr);
    Unit* bank = g->mUnits[g->mNumUnits - 1];
    EXPECT_EQ(bank->mDone, 1);
    for (int b = 0; b < 3; ++b) {
      h.RenderBlock();
      EXPECT_TRUE(test::Silent(std::vector<float>(bank->mOutBuf[0], bank->mOutBuf[0] + 64)));
    }
    // Freeing the synth runs the destructor on a unit that holds nothing.
    EXPECT_EQ(h.Free(1000), 0);
    h.RenderBlock();
  }
}

}  // namespace
}  // namespace orvane
