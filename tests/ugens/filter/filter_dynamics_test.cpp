// The level units (Compander, Limiter, Normalizer, Amplitude, DetectSilence,
// Median) and the Hilbert transformer, frequency shifter and ladder filter:
// single-precision followers and the ladder against references written here;
// the look-ahead's delay and ceiling, its lengths and its allocation failure;
// the done action of silence; and what the phase pair and the shifter do to
// a sine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/graph.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/filter/dynamics_units.h"
#include "ugens/filter_render.h"

namespace orvane {
namespace {

using test::ExpectMatches;
using test::FilterHarness;
using test::FilterSpec;
using test::ParamChange;
using test::ParamsAt;
using test::Rate;
using test::RefZap;
using test::Source;
using test::SynthDefBuilder;
using test::TestWaveValue;

using ::orvane::test::kNaN;
constexpr double kSampleRate = test::kFilterSampleRate;

bool Logged(const std::vector<std::string>& log, const std::string& text) {
  for (const std::string& l : log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Followers in single precision

float RefCoef20(float t, double sr) { return t == 0.f ? 0.f : float(std::exp(-2.302585092994046 / (double(t) * sr))); }

float RefFollow(float f, float x, float rise, float fall) {
  const float v = std::fabs(x);
  return v + (f - v) * (f > v ? fall : rise);
}

TEST(LevelUnits, CompanderFollowsItsControlAndRampsItsGainPerBlock) {
  // Signal and control are the same audio wire. Per block: the follower over
  // the control's samples, one target gain from it, the gain moved there
  // sample by sample (use first), the running gain kept.
  struct Row {
    std::vector<float> params;  // threshold, below, above, clamp, relax
  };
  for (const Row& r : std::vector<Row>{{{0.5f, 1, 0.5f, 0.01f, 0.1f}},
                                       {{0.5f, 3, 1, 0.002f, 0.05f}},
                                       {{0.3f, 1, 1, 0.f, 0.f}},
                                       {{0.5f, 1, 0.5f, kNaN, 0.1f}},
                                       // The follower (about 0.5) well above the threshold, and
                                       // each slope its own.
                                       {{0.25f, 2, 0.5f, 0.001f, 0.01f}},
                                       // Gains past 1e15 above the threshold: not clamped there.
                                       {{0.01f, 1, 10, 0.f, 0.f}}}) {
    for (const int32_t bs : {64, 10}) {
      const RateInfo rate = test::AudioRateOf(bs);
      test::FilterHarness f(bs);
      SynthDefBuilder d("comp");
      for (size_t i = 0; i < r.params.size(); ++i)
        d.addControl(std::string("p").append(std::to_string(i)), r.params[i]);
      d.controlUnit();
      const int wave = d.addUnit("TestWave", Rate::Audio, {}, 1);
      std::vector<test::SynthDefInput> in{d.output(wave), d.output(wave)};
      for (size_t i = 0; i < r.params.size(); ++i) in.push_back(d.control(static_cast<int>(i)));
      d.addUnit("Compander", Rate::Audio, in, 1);
      ASSERT_TRUE(f.h.AddDef(d));
      ASSERT_EQ(f.h.NewSynth("comp", 1000), 0);
      Unit* unit = f.h.Synth(1000)->mUnits[f.h.Synth(1000)->mNumUnits - 1];
      const std::vector<float> got = f.Collect(unit, 320);

      float follower = 0, gain = 0, clampT = 0, clampC = 0, relaxT = 0, relaxC = 0;
      auto block = [&](uint32_t first, int32_t n, std::vector<double>* out) {
        const float* p = r.params.data();
        if (p[3] != clampT) clampC = RefCoef20(clampT = p[3], rate.mSampleRate);
        if (p[4] != relaxT) relaxC = RefCoef20(relaxT = p[4], rate.mSampleRate);
        for (int32_t j = 0; j < n; ++j) follower = RefFollow(follower, TestWaveValue(first + j), clampC, relaxC);
        float g;
        if (p[0] > follower) {
          g = p[1] == 1.f ? 1.f : std::pow(follower / p[0], p[1] - 1.f);
          if (std::fabs(g) < 1e-15f) g = 0.f;
          if (std::fabs(g) > 1e15f) g = 1.f;
        } else {
          g = p[2] == 1.f ? 1.f : std::pow(follower / p[0], p[2] - 1.f);
        }
        const float step = (g - gain) * float(rate.mSlopeFactor);
        for (int32_t j = 0; j < n; ++j) {
          if (out) out->push_back(gain * TestWaveValue(first + j));
          gain += step;
        }
      };
      block(0, 1, nullptr);
      std::vector<double> expected;
      for (uint32_t b = 0; expected.size() < 320; ++b) block(b * bs, bs, &expected);
      expected.resize(320);
      ExpectMatches(got, expected, std::string("Compander at block size ").append(std::to_string(bs)));
    }
  }
}

TEST(LevelUnits, CompanderReadsAControlSignalBlockOnlyFromAnAudioWire) {
  // At audio rate the control input is read sample by sample: a control
  // wire holds one value, so the unit is refused (silence and a log line);
  // at control rate it reads one value and runs.
  for (const Rate rate : {Rate::Audio, Rate::Control}) {
    FilterHarness f(64);
    SynthDefBuilder d("comp");
    d.addControl("c", 0.5f);
    d.controlUnit();
    const int wave = d.addUnit("TestWave", Rate::Audio, {}, 1);
    const test::SynthDefInput signal = rate == Rate::Audio ? d.output(wave) : d.control(0);
    d.addUnit(
        "Compander", rate,
        {signal, d.control(0), d.constant(0.5f), d.constant(1), d.constant(1), d.constant(0.01f), d.constant(0.1f)}, 1);
    ASSERT_TRUE(f.h.AddDef(d));
    ASSERT_EQ(f.h.NewSynth("comp", 1000), 0);
    Unit* unit = f.h.Synth(1000)->mUnits[f.h.Synth(1000)->mNumUnits - 1];
    const std::vector<float> got = f.Collect(unit, 128);
    const bool refused = Logged(f.h.TakeLog(), "Compander_Ctor: signal input is not audio rate");
    EXPECT_EQ(refused, rate == Rate::Audio);
    if (refused) {
      for (float v : got) ASSERT_EQ(v, 0.f);
    } else {
      EXPECT_NEAR(got.back(), 0.5f, 1e-3);  // slopes 1: gain 1 once ramped up
    }
  }
}

TEST(LevelUnits, AmplitudeFollowsPerSampleOrGivesTheEndOfAnAudioBlock) {
  // Attack and release 0 give |x| exactly. A control-rate unit on an audio
  // signal runs over the whole audio block and outputs the last value.
  struct Row {
    float attack, release;
    Rate rate;
  };
  for (const Row& r : std::vector<Row>{{0, 0, Rate::Audio},
                                       {0.001f, 0.01f, Rate::Audio},
                                       {0.001f, 0.01f, Rate::Control},
                                       {kNaN, 0.01f, Rate::Audio}}) {
    for (const bool constant : {true, false}) {
      FilterSpec s{"Amplitude", {r.attack, r.release}};
      s.rate = r.rate;
      s.constantParams = constant;
      FilterHarness f(64);
      Unit* unit = f.Start(s);
      ASSERT_NE(unit, nullptr);
      const int samples = r.rate == Rate::Audio ? 256 : 4;
      const std::vector<float> got = f.Collect(unit, samples);
      const double sr = unit->mRate->mSampleRate;
      const float attack = RefCoef20(r.attack, sr), release = RefCoef20(r.release, sr);
      float follower = std::fabs(TestWaveValue(0));
      std::vector<double> expected;
      for (uint32_t j = 0; j < 256; ++j) {
        follower = RefFollow(follower, TestWaveValue(j), attack, release);
        if (r.rate == Rate::Audio || j % 64 == 63) expected.push_back(follower);
      }
      expected.resize(static_cast<size_t>(samples));
      ExpectMatches(got, expected,
                    std::string("Amplitude ").append(std::to_string(r.attack)) + (constant ? " constant" : " control"));
      if (r.attack == 0 && r.release == 0) {
        for (size_t j = 0; j < got.size(); ++j) ASSERT_EQ(got[j], std::fabs(TestWaveValue(uint32_t(j))));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Limiter, Normalizer

// A sine whose amplitude steps through a table of bursts (the product of a
// SinOsc and a control set before chosen blocks), into bus 0, and the unit
// over it into bus 1.
struct LookAhead {
  static constexpr float kLevel = 0.5f;
  FilterHarness f{64};
  Unit* unit = nullptr;

  LookAhead(const char* name, float seconds, float amp = 0.1f) {
    SynthDefBuilder d("look");
    d.addControl("amp", amp);
    d.controlUnit();
    const int osc = d.addUnit("SinOsc", Rate::Audio, {d.constant(700.f), d.constant(0.f)}, 1);
    const int gain = d.addUnit("BinaryOpUGen", Rate::Audio, {d.output(osc), d.control(0)}, 1, 2);  // ×
    const int lim = d.addUnit(name, Rate::Audio, {d.output(gain), d.constant(kLevel), d.constant(seconds)}, 1);
    d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(gain)}, 0);
    d.addUnit("Out", Rate::Audio, {d.constant(1.f), d.output(lim)}, 0);
    EXPECT_TRUE(f.h.AddDef(d));
    EXPECT_EQ(f.h.NewSynth("look", 1000), 0);
    Graph* g = f.h.Synth(1000);
    if (g) unit = g->mUnits[lim];
  }

  // Bus 0 (the input) and bus 1 (the output), block by block, the amplitude
  // set to bursts[b % size] before block b.
  std::vector<std::vector<float>> Render(const std::vector<float>& bursts, int32_t blocks) {
    std::vector<std::vector<float>> io(2);
    for (int32_t b = 0; b < blocks; ++b) {
      if (!bursts.empty()) {
        EXPECT_EQ(f.h.Set(1000, "amp", bursts[size_t(b) % bursts.size()]), 0);
      }
      f.h.RenderBlock();
      for (uint32_t bus = 0; bus < 2; ++bus) {
        const std::vector<float> x = f.h.AudioBus(bus);
        io[bus].insert(io[bus].end(), x.begin(), x.end());
      }
    }
    return io;
  }
};

TEST(LookAheadUnits, LimiterDelaysItsInputAndKeepsEverySampleWithinTheLevel) {
  // L = 49 samples (0.001f s is a little over 48): zeros until the
  // constructor's sample plays at 2L − 1, then the input 2L samples late
  // times a
  // gain in (0, 1]; no burst, quiet or 20 times the level, gets through
  // above the level; a quiet stretch plays exactly as it came in.
  const std::vector<float> bursts = {0.1f,  0.1f,  10.f,  0.2f, 0.2f,  0.2f, 0.2f, 3.f,  0.01f,
                                     0.01f, 0.01f, 0.01f, 0.6f, 0.45f, 10.f, 10.f, 0.05f};
  LookAhead la("Limiter", 0.001f);
  ASSERT_NE(la.unit, nullptr);
  EXPECT_EQ(static_cast<filter::LimiterState*>(la.unit)->mLength, 49);
  const auto io = la.Render(bursts, 3 * 17);
  const std::vector<float>& in = io[0];
  const std::vector<float>& out = io[1];
  constexpr size_t kDelay = 98;
  for (size_t s = 0; s + 1 < kDelay; ++s) ASSERT_EQ(out[s], 0.f) << s;
  float loudest = 0;
  for (size_t s = kDelay; s < out.size(); ++s) {
    ASSERT_LE(std::fabs(out[s]), LookAhead::kLevel * (1 + 1e-5f))
        << "sample " << s;  // the gain ramp accumulates rounding
    loudest = std::max(loudest, std::fabs(out[s]));
    const float x = in[s - kDelay];
    if (std::fabs(x) > 1e-3f) {
      const float g = out[s] / x;
      ASSERT_GT(g, 0.f) << s;
      ASSERT_LE(g, 1.f + 1e-6f) << s;
    }
  }
  EXPECT_GT(loudest, 0.99f * LookAhead::kLevel);  // the loud bursts are brought to the level
  // Input buffer 13 (samples 637 .. 685) lies in the quiet blocks 9-11
  // (0.01), as do its neighbours: it plays at a gain of 1 (up to the
  // rounding of the ramp that brought the gain back).
  for (size_t s = 637 + kDelay; s < 686 + kDelay; ++s) ASSERT_NEAR(out[s] / in[s - kDelay], 1.f, 1e-5f) << s;
}

TEST(LookAheadUnits, NormalizerBringsASteadySignalToTheLevelAndSilenceTowardsItsCeiling) {
  {
    LookAhead la("Normalizer", 0.001f);
    ASSERT_NE(la.unit, nullptr);
    const auto io = la.Render({0.25f}, 40);
    float peak = 0;
    for (size_t s = 30 * 64; s < io[1].size(); ++s) peak = std::max(peak, std::fabs(io[1][s]));
    EXPECT_NEAR(peak, LookAhead::kLevel, 1e-3);
  }
  // Silence: the peak of every buffer is at most 1e-5, so the gain heads for
  // level × 100000 and the output stays silent. (One harness at a time.)
  LookAhead quiet("Normalizer", 0.001f, 0.f);
  ASSERT_NE(quiet.unit, nullptr);
  const auto silent = quiet.Render({0.f}, 20);
  for (float v : silent[1]) ASSERT_EQ(v, 0.f);
  EXPECT_NEAR(static_cast<filter::LimiterState*>(quiet.unit)->mGain, LookAhead::kLevel * 100000.f, 1.f);
}

TEST(LookAheadUnits, LookAheadsWithoutSamplesUseOneAndImpossibleOnesFail) {
  // 0, −1 and NaN seconds give one-sample buffers (the block loop needs at
  // least one sample to advance); 1e6 s (48e9 samples) and infinity cannot
  // be a buffer: the allocation failure path (log line, silence, done).
  struct Row {
    float seconds;
    int32_t length;  // 0: the failure path
  };
  for (const char* name : {"Limiter", "Normalizer"}) {
    for (const Row& r : std::vector<Row>{{0.f, 1}, {-1.f, 1}, {kNaN, 1}, {1e6f, 0}, {INFINITY, 0}, {0.01f, 480}}) {
      LookAhead la(name, r.seconds);
      ASSERT_NE(la.unit, nullptr);
      const std::vector<std::string> log = la.f.h.TakeLog();
      const std::string line =
          std::string(name) + "_Ctor: alloc failed, increase server's RT memory (e.g. via the -m option)";
      const auto io = la.Render({0.2f}, 20);
      if (r.length == 0) {
        EXPECT_TRUE(Logged(log, line)) << name << " " << r.seconds;
        EXPECT_EQ(la.unit->mDone, 1);
        for (float v : io[1]) ASSERT_EQ(v, 0.f);
      } else {
        EXPECT_FALSE(Logged(log, line));
        EXPECT_EQ(static_cast<filter::LimiterState*>(la.unit)->mLength, r.length) << name << " " << r.seconds;
        // The constructor's sample is the first into the buffers: block
        // sample 2L − 1 plays it.
        const size_t delay = 2 * static_cast<size_t>(r.length);
        for (size_t s = 0; s + 1 < delay; ++s) ASSERT_EQ(io[1][s], 0.f) << name << " " << r.seconds << " sample " << s;
        if (r.length == 1) {
          for (size_t s = delay + 64; s < io[1].size(); ++s) ASSERT_NE(io[1][s], 0.f) << s;
        }
      }
      EXPECT_EQ(la.f.h.Free(1000), 0);
      la.f.h.RenderBlock();
    }
  }
}

void* NoMemory(World*, size_t) { return nullptr; }

TEST(LookAheadUnits, AnExhaustedPoolSilencesTheUnitAndItsDestructorReturnsNothing) {
  for (const char* name : {"Limiter", "Normalizer"}) {
    PluginInterface* table = PluginInterface_Get();
    auto* const realAlloc = table->rtAlloc;
    FilterHarness f(64);
    SynthDefBuilder d("look");
    d.controlUnit();
    const int osc = d.addUnit("SinOsc", Rate::Audio, {d.constant(700.f), d.constant(0.f)}, 1);
    const int lim = d.addUnit(name, Rate::Audio, {d.output(osc), d.constant(0.5f), d.constant(0.01f)}, 1);
    d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(lim)}, 0);
    ASSERT_TRUE(f.h.AddDef(d));
    table->rtAlloc = NoMemory;  // the pool has nothing left for the unit
    const int32_t err = f.h.NewSynth("look", 1000);
    table->rtAlloc = realAlloc;
    ASSERT_EQ(err, 0);
    EXPECT_TRUE(Logged(f.h.TakeLog(), std::string(name) + "_Ctor: alloc failed"));
    Unit* unit = f.h.Synth(1000)->mUnits[lim];
    EXPECT_EQ(unit->mDone, 1);
    EXPECT_EQ(static_cast<filter::LimiterState*>(unit)->mTable, nullptr);
    f.h.RenderBlock();
    EXPECT_EQ(f.h.AudioBus(0), std::vector<float>(64, 0.f));
    EXPECT_EQ(f.h.Free(1000), 0);  // the destructor hands nothing to the pool
    f.h.RenderBlock();
  }
}

TEST(LookAheadUnits, ARefusedUnitsDestructorFindsNoMemory) {
  // Refused before its constructor ran (a control-rate signal at audio
  // rate): the destructor still runs when the synth ends.
  FilterHarness f(64);
  FilterSpec s{"Limiter", {0.5f, 0.01f}};
  s.source = Source::kControl;
  Unit* unit = f.Start(s);
  ASSERT_NE(unit, nullptr);
  EXPECT_TRUE(Logged(f.h.TakeLog(), "Limiter_Ctor: signal input is not audio rate"));
  EXPECT_EQ(f.h.Free(test::kFilterSynth), 0);
  f.h.RenderBlock();
}

// ---------------------------------------------------------------------------
// DetectSilence

TEST(DetectSilence, EndsItsSynthAfterTheCountAndNeverBeforeASoundWasHeard) {
  // Threshold 0.1, 0.01 s: trunc(0.01f × 48000) = 479 samples (0.01f is a
  // little below 0.01). Silence (and a level exactly at the threshold) from
  // the start never ends the synth; after one loud block, the 479th silent
  // sample does (done action 2), and the output is 1 from that sample on.
  FilterHarness f(64);
  SynthDefBuilder d("quiet");
  d.addControl("x", 0.f);
  d.controlUnit();
  const int level = d.addUnit("TestLine", Rate::Audio, {d.control(0), d.constant(0.f)}, 1);
  const int det = d.addUnit("DetectSilence", Rate::Audio,
                            {d.output(level), d.constant(0.1f), d.constant(0.01f), d.constant(2.f)}, 1);
  d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(det)}, 0);
  ASSERT_TRUE(f.h.AddDef(d));
  ASSERT_EQ(f.h.NewSynth("quiet", 1000), 0);
  for (int b = 0; b < 20; ++b) f.h.RenderBlock();
  ASSERT_EQ(f.h.Set(1000, "x", 0.1f), 0);  // at the threshold: silent
  for (int b = 0; b < 20; ++b) f.h.RenderBlock();
  ASSERT_NE(f.h.Synth(1000), nullptr);
  EXPECT_EQ(f.h.AudioBus(0), std::vector<float>(64, 0.f));

  ASSERT_EQ(f.h.Set(1000, "x", 1.f), 0);
  f.h.RenderBlock();
  ASSERT_EQ(f.h.Set(1000, "x", 0.f), 0);
  std::vector<float> out;
  for (int b = 0; b < 7; ++b) {
    f.h.RenderBlock();
    const std::vector<float> x = f.h.AudioBus(0);
    out.insert(out.end(), x.begin(), x.end());
    ASSERT_NE(f.h.Synth(1000), nullptr) << "after " << (b + 1) * 64 << " silent samples";
  }
  f.h.RenderBlock();  // silent samples 448 .. 511: the 479th is sample 478
  const std::vector<float> last = f.h.AudioBus(0);
  out.insert(out.end(), last.begin(), last.end());
  for (size_t s = 0; s < out.size(); ++s) ASSERT_EQ(out[s], s >= 478 ? 1.f : 0.f) << s;
  f.h.RenderBlock();
  f.h.RenderBlock();
  EXPECT_EQ(f.h.Synth(1000), nullptr);
}

// ---------------------------------------------------------------------------
// Median

TEST(Median, GivesTheMiddleOfTheLastValues) {
  // Window 3 at control rate over 1, 5, 2, 8, 3 (the window filled with the
  // first value): 1, 1, 2, 5, 3.
  FilterHarness f(64);
  SynthDefBuilder d("med");
  d.addControl("x", 1.f);
  d.controlUnit();
  d.addUnit("Median", Rate::Control, {d.constant(3.f), d.control(0)}, 1);
  ASSERT_TRUE(f.h.AddDef(d));
  ASSERT_EQ(f.h.NewSynth("med", 1000), 0);
  Graph* g = f.h.Synth(1000);
  Unit* unit = g->mUnits[g->mNumUnits - 1];
  std::vector<float> got;
  for (float x : {1.f, 5.f, 2.f, 8.f, 3.f}) {
    ASSERT_EQ(f.h.Set(1000, "x", x), 0);
    f.h.RenderBlock();
    got.push_back(unit->mOutBuf[0][0]);
  }
  EXPECT_EQ(got, (std::vector<float>{1, 1, 2, 5, 3}));
}

TEST(Median, WindowsBelowOneUseOneAndAboveThirtyTwoUseThirtyTwo) {
  // Against the sorted last n inputs of TestRamp (the window starts full of
  // the first sample, which the constructor inserts once more).
  struct Row {
    float window;
    size_t n;
  };
  for (const Row& r : std::vector<Row>{{0, 1}, {-3, 1}, {kNaN, 1}, {0.5f, 1}, {40, 32}, {7, 7}}) {
    FilterHarness f(64);
    SynthDefBuilder d("med");
    d.controlUnit();
    const int ramp = d.addUnit("TestRamp", Rate::Audio, {}, 1);
    d.addUnit("Median", Rate::Audio, {d.constant(r.window), d.output(ramp)}, 1);
    ASSERT_TRUE(f.h.AddDef(d));
    ASSERT_EQ(f.h.NewSynth("med", 1000), 0);
    Graph* g = f.h.Synth(1000);
    const std::vector<float> got = f.Collect(g->mUnits[g->mNumUnits - 1], 320);
    std::vector<float> history(r.n + 1, test::TestRampValue(0));
    for (uint32_t s = 0; s < got.size(); ++s) {
      history.push_back(test::TestRampValue(s));
      std::vector<float> window(history.end() - static_cast<long>(r.n), history.end());
      std::sort(window.begin(), window.end());
      ASSERT_EQ(got[s], window[r.n / 2]) << "window " << r.window << " sample " << s;
    }
  }
}

// ---------------------------------------------------------------------------
// Hilbert, FreqShift, MoogFF

// |DFT| of x[from, to) at frequency f (Goertzel).
double Magnitude(const std::vector<float>& x, size_t from, size_t to, double f) {
  const double w = 2 * M_PI * f / kSampleRate;
  double s1 = 0, s2 = 0;
  for (size_t j = from; j < to; ++j) {
    const double s0 = x[j] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2);
}

TEST(PhaseUnits, HilbertGivesTwoOutputsNinetyDegreesApart) {
  FilterHarness f(64);
  SynthDefBuilder d("hil");
  d.controlUnit();
  const int osc = d.addUnit("SinOsc", Rate::Audio, {d.constant(1000.f), d.constant(0.f)}, 1);
  const int hil = d.addUnit("Hilbert", Rate::Audio, {d.output(osc)}, 2);
  d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(hil, 0), d.output(hil, 1)}, 0);
  ASSERT_TRUE(f.h.AddDef(d));
  ASSERT_EQ(f.h.NewSynth("hil", 1000), 0);
  const auto io = f.h.RenderBuses({0, 1}, 150);
  const std::vector<float>& a = io[0];
  const std::vector<float>& b = io[1];
  double aa = 0, bb = 0, ab = 0;
  for (size_t j = 4800; j < 9600; ++j) {
    aa += double(a[j]) * a[j];
    bb += double(b[j]) * b[j];
    ab += double(a[j]) * b[j];
  }
  EXPECT_NEAR(std::sqrt(aa / bb), 1.0, 1e-3);           // equal amplitudes
  EXPECT_NEAR(std::sqrt(2 * aa / 4800), 1.0, 1e-3);     // all-pass
  EXPECT_LT(std::fabs(ab / std::sqrt(aa * bb)), 0.01);  // cos(phase difference) ≈ 0
}

TEST(PhaseUnits, HilbertNeedsTwoOutputs) {
  FilterHarness f(64);
  SynthDefBuilder d("hil");
  d.controlUnit();
  const int osc = d.addUnit("SinOsc", Rate::Audio, {d.constant(1000.f), d.constant(0.f)}, 1);
  d.addUnit("Hilbert", Rate::Audio, {d.output(osc)}, 1);
  EXPECT_FALSE(f.h.AddDef(d));
}

TEST(PhaseUnits, FreqShiftMovesASineByTheShift) {
  // +100 Hz and −100 Hz on a 1 kHz sine: the energy moves to 1.1 kHz (or
  // 900 Hz), the other sideband and the carrier suppressed. The phase
  // accumulator wraps every 3840 samples on the way. Each form: frequency
  // and phase as controls or as audio.
  for (const bool audio : {false, true}) {
    for (const float shift : {100.f, -100.f}) {
      FilterSpec s{"FreqShift", {shift, 0.f}};
      s.source = Source::kSine;
      s.sourceParam = 1000.f;
      s.audioParams = audio;
      const std::vector<float> got = test::RenderFilter(64, s, 9600);
      const double up = Magnitude(got, 4800, 9600, 1100), down = Magnitude(got, 4800, 9600, 900),
                   carrier = Magnitude(got, 4800, 9600, 1000);
      const double wanted = shift > 0 ? up : down, other = shift > 0 ? down : up;
      EXPECT_NEAR(wanted / 2400, 1.0, 0.02) << shift;  // amplitude 1 over 4800 samples
      EXPECT_LT(other, 0.02 * wanted) << shift;
      EXPECT_LT(carrier, 0.01 * wanted) << shift;
    }
  }
}

// The ladder, as the rules give it: k limited to 0 .. 4 and moved per sample
// (single precision, use first) when it changed; b0 and a1 from the cut-off
// by the bilinear transform; memories cleared by the reset input, zapped.
struct MoogReference {
  RateInfo rate;
  float cutoff = kNaN, k = 0;
  double b0 = 0, a1 = 0, s[4] = {0, 0, 0, 0};

  void Run(const std::vector<double>& xs, const std::vector<float>& p, std::vector<double>* out) {
    float kn = p[1] > 4.f ? 4.f : p[1];
    kn = kn < 0.f ? 0.f : kn;
    if (p[2] > 0.f) s[0] = s[1] = s[2] = s[3] = 0;
    if (p[0] != cutoff) {
      const double T = rate.mSampleDur;
      double wc = 2 * std::tan(T * 3.1415927410125732 * double(p[0])) * rate.mSampleRate;
      if (wc < 0) wc = 0;
      const double g = T * wc;
      b0 = g / (g + 2);
      a1 = (g - 2) / (g + 2);
      cutoff = p[0];
    }
    const double b4 = b0 * b0 * b0 * b0;
    float kc = k;
    const float dk = kn != k ? (kn - k) * float(rate.mSlopeFactor) : 0.f;
    k = kn;
    for (double x : xs) {
      const double kk = kc;
      kc += dk;
      const double o = ((((b0 * s[0] + s[1]) * b0 + s[2]) * b0 + s[3]) + b4 * x) / (1 + kk * b4);
      if (out) out->push_back(o);
      const double u = (x - kk * o) * b0, v = (u + s[0]) * b0, w = v + s[1];
      const double n4 = (w * b0 + s[2]) * b0 - o * a1;
      const double n1 = u - (u + s[0]) * a1;
      const double n2 = v - w * a1;
      const double n3 = w * b0 - (w * b0 + s[2]) * a1;
      s[0] = n1;
      s[1] = n2;
      s[2] = n3;
      s[3] = n4;
    }
    for (double& m : s) m = RefZap(m);
  }
};

TEST(PhaseUnits, MoogFFFollowsItsEquations) {
  struct Row {
    std::vector<float> params;  // cut-off, k, reset
    std::vector<ParamChange> changes;
  };
  const std::vector<Row> rows = {
      {{1000, 2, 0}, {{2, "p1", 3.5f}}},
      {{1000, 0, 0}, {{2, "p0", 4000.f}}},
      {{800, 7, 0}, {{2, "p1", -1.f}}},
      {{1000, 3, 1}, {}},
      {{-100, 2, 0}, {{2, "p0", 500.f}}},
      {{kNaN, 2, 0}, {{2, "p0", 500.f}}},
      {{20000, 4, 0}, {{3, "p2", 1.f}, {4, "p2", 0.f}}},
  };
  for (const int32_t bs : {64, 10, 1}) {
    const RateInfo rate = test::AudioRateOf(bs);
    for (const Row& r : rows) {
      const FilterSpec s{"MoogFF", r.params};
      FilterHarness f(bs);
      Unit* unit = f.Start(s);
      ASSERT_NE(unit, nullptr);
      const std::vector<float> got = f.Collect(unit, 320, r.changes);
      MoogReference ref{rate};
      ref.k = r.params[1];
      ref.Run({TestWaveValue(0)}, r.params, nullptr);
      std::vector<double> expected;
      for (int32_t b = 0; expected.size() < 320; ++b) {
        std::vector<double> xs;
        for (int32_t j = 0; j < bs; ++j) xs.push_back(TestWaveValue(static_cast<uint32_t>(b * bs + j)));
        ref.Run(xs, ParamsAt(s, r.changes, b), &expected);
      }
      expected.resize(320);
      ExpectMatches(
          got, expected,
          std::string("MoogFF ").append(std::to_string(r.params[0])) + std::string(" at ").append(std::to_string(bs)));
    }
  }
}

TEST(PhaseUnits, MoogFFWithKAboveFourIsMoogFFWithFour) {
  // The source starts at 0, so the first-sample call (k still 7 there) leaves
  // no trace in the memories.
  FilterSpec s{"MoogFF", {1500, 7, 0}};
  const std::vector<float> seven = test::RenderFilter(64, s, 640);
  s.params[1] = 4;
  EXPECT_EQ(seven, test::RenderFilter(64, s, 640));
}

}  // namespace
}  // namespace orvane
