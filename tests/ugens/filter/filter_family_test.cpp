// The filter family as a whole: what a unit is refused for, the shared rate
// record left as constructors found it, the same samples at every block
// size while parameters stay constant, and answers known without the
// family's formulas (the cut-off's −3 dB, identities at 0 dB, zeros that
// cancel a sine, the first output samples).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "server/graph.h"
#include "ugens/filter_render.h"

namespace orvane {
namespace {

using test::FilterHarness;
using test::FilterSpec;
using test::Rate;
using test::Source;
using test::SynthDefBuilder;

// Every unit of the family with ordinary parameters (inputs 1 ..).
const std::vector<FilterSpec>& AllUnits() {
  static const std::vector<FilterSpec> specs = {
      {"Ramp", {0.002f}},
      {"Lag", {0.01f}},
      {"Lag2", {0.01f}},
      {"Lag3", {0.01f}},
      {"LagUD", {0.002f, 0.01f}},
      {"Lag2UD", {0.002f, 0.01f}},
      {"Lag3UD", {0.002f, 0.01f}},
      {"VarLag", {0.01f, -1.f}},
      {"TwoPole", {800, 0.9f}},
      {"TwoZero", {800, 0.9f}},
      {"APF", {800, 0.9f}},
      {"LPF", {800}},
      {"HPF", {800}},
      {"BPF", {800, 0.5f}},
      {"BRF", {800, 0.5f}},
      {"RLPF", {800, 0.3f}},
      {"RHPF", {800, 0.3f}},
      {"MidEQ", {800, 0.5f, 6}},
      {"Resonz", {800, 0.2f}},
      {"Ringz", {800, 0.02f}},
      {"Formlet", {800, 0.005f, 0.02f}},
      {"BLowPass", {800, 0.7f}},
      {"BHiPass", {800, 0.7f}},
      {"BBandPass", {800, 1}},
      {"BBandStop", {800, 1}},
      {"BPeakEQ", {800, 1, 6}},
      {"BAllPass", {800, 1}},
      {"BLowShelf", {800, 1, 6}},
      {"BHiShelf", {800, 1, 6}},
      {"OnePole", {0.9f}},
      {"OneZero", {0.5f}},
      {"FOS", {0.5f, 0.3f, 0.9f}},
      {"SOS", {0.1f, 0.2f, 0.1f, 1.6f, -0.8f}},
      {"Integrator", {0.99f}},
      {"LeakDC", {0.995f}},
      {"Decay", {0.01f}},
      {"Decay2", {0.001f, 0.01f}},
      {"LPZ1", {}},
      {"HPZ1", {}},
      {"LPZ2", {}},
      {"HPZ2", {}},
      {"BPZ2", {}},
      {"BRZ2", {}},
      {"Delay1", {0.25f}},
      {"Delay2", {0.25f, -0.5f}},
      {"Slope", {}},
      {"Slew", {1000, 500}},
      {"Limiter", {0.5f, 0.001f}},
      {"Normalizer", {0.5f, 0.001f}},
      {"Amplitude", {0.01f, 0.1f}},
      {"DetectSilence", {1e-4f, 0.1f, 2}},
      {"MoogFF", {1000, 2, 0}},
      // (Compander's gain target is made once per block, FreqShift's
      // memories are stored in single precision at the end of each block,
      // Flip's phase follows the World's block count; Median and Hilbert are
      // wired differently: their tests are their own.)
  };
  return specs;
}

// The constant-input form the lags need for block-size independent
// samples: VarLag reads its target once per block, Ramp at each segment's
// start.
FilterSpec WithItsSource(FilterSpec s) {
  if (s.unit == "VarLag") {
    s.source = Source::kControl;
    s.sourceParam = 0.5f;
  } else if (s.unit == "Ramp") {
    s.source = Source::kLevel;
    s.sourceParam = 0.5f;
  }
  return s;
}

bool SameRate(const RateInfo& a, const RateInfo& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------

TEST(FilterFamily, RefusesAnAudioRateUnitWhoseSignalIsNotAudio) {
  // At audio rate input 0 is read sample by sample: a control (one value)
  // would be read past its end. The unit is silenced with a log line; at
  // control rate, and for VarLag (which reads one value per block), the same
  // wiring is fine.
  for (const FilterSpec& base : AllUnits()) {
    FilterSpec s = base;
    s.source = Source::kControl;
    s.sourceParam = 0.5f;
    for (const Rate rate : {Rate::Audio, Rate::Control}) {
      s.rate = rate;
      FilterHarness f(64);
      Unit* unit = f.Start(s);
      ASSERT_NE(unit, nullptr) << s.unit;
      const std::vector<float> got = f.Collect(unit, 64);
      const std::vector<std::string> log = f.h.TakeLog();
      const bool refused = rate == Rate::Audio && s.unit != "VarLag";
      const std::string line = s.unit + "_Ctor: signal input is not audio rate";
      bool logged = false;
      for (const std::string& l : log) logged |= l.find(line) != std::string::npos;
      EXPECT_EQ(logged, refused) << s.unit;
      if (refused) {
        for (float v : got) ASSERT_EQ(v, 0.f) << s.unit;
      }
    }
  }
}

TEST(FilterFamily, DefinitionsGivingAUnitTooFewInputsAreRefused) {
  struct Row {
    const char* unit;
    int inputs;
  };
  for (const Row& r : std::vector<Row>{{"LPF", 1},
                                       {"Lag", 1},
                                       {"MidEQ", 3},
                                       {"VarLag", 2},
                                       {"Formlet", 3},
                                       {"BPeakEQ", 3},
                                       {"BHiShelf", 3},
                                       {"LagUD", 2}}) {
    FilterHarness f(64);
    SynthDefBuilder d("short");
    std::vector<test::SynthDefInput> inputs;
    for (int i = 0; i < r.inputs; ++i) inputs.push_back(d.constant(100.f));
    d.addUnit(r.unit, Rate::Control, inputs, 1);
    EXPECT_FALSE(f.h.AddDef(d)) << r.unit;
    SynthDefBuilder none("no_output");
    none.addUnit(r.unit, Rate::Control, std::vector<test::SynthDefInput>(6, none.constant(1.f)), 0);
    EXPECT_FALSE(f.h.AddDef(none)) << r.unit << " without an output";
  }
}

TEST(FilterFamily, ConstructorsLeaveTheSharedRateRecordAsTheyFoundIt) {
  // The constructors that compute output 0 under the one-sample override of
  // the group count and remainder restore the record every unit of the rate
  // shares: the World's, and a synth's own (block size 16: 5 groups and 1).
  for (const int32_t ownBlock : {0, 16}) {
    FilterHarness f(64);
    SynthDefBuilder d("all");
    const int wave = d.addUnit("TestWave", Rate::Audio, {}, 1);
    for (const Rate rate : {Rate::Audio, Rate::Control}) {
      for (const FilterSpec& s : AllUnits()) {
        std::vector<test::SynthDefInput> inputs{d.output(wave)};
        for (float p : s.params) inputs.push_back(d.constant(p));
        d.addUnit(s.unit, rate, inputs, 1);
      }
    }
    if (ownBlock) d.setTiming(ownBlock, 0, 1.f, 0);
    ASSERT_TRUE(f.h.AddDef(d, ownBlock ? 3 : 2));
    const RateInfo audio = f.h.world()->mAudioRate, control = f.h.world()->mControlRate;
    ASSERT_EQ(f.h.NewSynth("all", 1000), 0);
    EXPECT_TRUE(SameRate(f.h.world()->mAudioRate, audio));
    EXPECT_TRUE(SameRate(f.h.world()->mControlRate, control));
    const Graph* g = f.h.Synth(1000);
    ASSERT_NE(g, nullptr);
    const RateInfo* own = g->mAudioRate;
    EXPECT_EQ(own->mBlockLength, ownBlock ? ownBlock : 64);
    EXPECT_EQ(own->mFilterLoops, own->mBlockLength / 3);
    EXPECT_EQ(own->mFilterRemain, own->mBlockLength % 3);
    EXPECT_EQ(g->mControlRate->mFilterLoops, 0);
    EXPECT_EQ(g->mControlRate->mFilterRemain, 1);
  }
}

TEST(FilterFamily, ConstantParametersGiveTheSameSamplesAtEveryBlockSize) {
  // Group boundaries, remainders and the one-sample forms all lead to the
  // samples of a plain per-sample loop while nothing changes.
  for (const FilterSpec& base : AllUnits()) {
    const FilterSpec s = WithItsSource(base);
    const std::vector<float> at64 = test::RenderFilter(64, s, 960);
    ASSERT_EQ(at64.size(), 960u);
    for (const int32_t bs : {48, 10, 1}) {
      const std::vector<float> got = test::RenderFilter(bs, s, 960);
      ASSERT_EQ(got.size(), 960u);
      for (size_t j = 0; j < got.size(); ++j)
        ASSERT_EQ(got[j], at64[j]) << s.unit << " at block size " << bs << ", sample " << j;
    }
  }
}

// ---------------------------------------------------------------------------
// Known answers

// Root mean square of samples [from, to).
double Rms(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t j = from; j < to; ++j) sum += double(x[j]) * x[j];
  return std::sqrt(sum / double(to - from));
}

TEST(FilterFamily, LPFIsThreeDecibelsDownAtItsCutOff) {
  // A sine at the cut-off (1 kHz, 48 cycles in 2400 samples) after the
  // filter has settled: 10^(−3.0103/20) = 0.7071 of its amplitude.
  FilterSpec s{"LPF", {1000}};
  s.source = Source::kSine;
  s.sourceParam = 1000.f;
  const std::vector<float> got = test::RenderFilter(64, s, 9600);
  const double gain = Rms(got, 4800, 9600) / std::sqrt(0.5);
  EXPECT_NEAR(gain, std::sqrt(0.5), 2e-3);
  // An octave below it passes almost untouched, an octave above it is
  // 12 dB per octave down (second order).
  s.sourceParam = 500.f;
  EXPECT_NEAR(Rms(test::RenderFilter(64, s, 9600), 4800, 9600) / std::sqrt(0.5), 0.97, 0.01);
  s.sourceParam = 4000.f;
  EXPECT_LT(Rms(test::RenderFilter(64, s, 9600), 4800, 9600) / std::sqrt(0.5), 0.07);
}

TEST(FilterFamily, EqualisersAtZeroDecibelsPassTheirInput) {
  for (FilterSpec s : std::vector<FilterSpec>{{"MidEQ", {1000, 0.5f, 0}},
                                              {"BPeakEQ", {1000, 1, 0}},
                                              {"BLowShelf", {300, 1, 0}},
                                              {"BHiShelf", {3000, 0.5f, 0}}}) {
    const std::vector<float> got = test::RenderFilter(64, s, 1280);
    for (size_t j = 0; j < got.size(); ++j)
      ASSERT_NEAR(got[j], test::TestWaveValue(static_cast<uint32_t>(j)), 1e-6) << s.unit << " sample " << j;
  }
}

TEST(FilterFamily, ZerosOnTheUnitCircleCancelASineAndEqualRingTimesCancelEachOther) {
  // TwoZero with radius 1 at the sine's frequency: silence after two samples.
  FilterSpec zeros{"TwoZero", {1000, 1}};
  zeros.source = Source::kSine;
  zeros.sourceParam = 1000.f;
  const std::vector<float> a = test::RenderFilter(64, zeros, 640);
  for (size_t j = 2; j < a.size(); ++j) ASSERT_NEAR(a[j], 0.f, 2e-6) << j;
  // Formlet's two resonators with the same ring time subtract to nothing.
  const std::vector<float> b = test::RenderFilter(64, {"Formlet", {1000, 0.01f, 0.01f}}, 640);
  for (size_t j = 0; j < b.size(); ++j) ASSERT_EQ(b[j], 0.f) << j;
}

TEST(FilterFamily, FirstOutputSamples) {
  // Output 0, written by the constructor for an input of 0.6: Resonz runs it
  // with its zero a0 (0), TwoPole with zero feedback (the input), a biquad
  // with the coefficients of its parameters (a0 × input).
  struct Row {
    FilterSpec spec;
    double expected;
  };
  const double w0 = 1000.0 * 6.283185307179586 / 48000.0;
  const double alpha = std::sin(w0) * 0.5 * double(0.7f);
  const double a0 = (1 - std::cos(w0)) * 0.5 / (1 + alpha);
  for (Row r : std::vector<Row>{{{"Resonz", {1000, 0.1f}}, 0.0},
                                {{"TwoPole", {1000, 0.9f}}, 0.6},
                                {{"MidEQ", {1000, 0.5f, 6}}, 0.6},
                                {{"BLowPass", {1000, 0.7f}}, a0 * 0.6}}) {
    r.spec.source = Source::kLevel;
    r.spec.sourceParam = 0.6f;
    FilterHarness f(64);
    Unit* unit = f.Start(r.spec);
    ASSERT_NE(unit, nullptr);
    EXPECT_NEAR(unit->mOutBuf[0][0], r.expected, 1e-7) << r.spec.unit;
  }
}

}  // namespace
}  // namespace orvane
