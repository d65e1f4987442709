// The sine and wavetable oscillators, rendered offline: accuracy against a
// double-precision reference, the same samples at every block length (which
// catches the four-sample vector paths drifting from the one-sample path),
// table sizes and buffer numbers, and the units' particular behaviours.
#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "fixtures/world_fixture.h"
#include "server/graph.h"
#include "server/node.h"
#include "server/plugin_interface.h"
#include "server/unit_registry.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/osc/osc_units.h"
#include "ugens/unit_render.h"

namespace orvane {
namespace {

using test::EnsureOscUnits;
using test::Prepare;
using test::Rate;
using test::Rendered;
using test::RenderHarness;
using test::RenderIn;
using test::RenderLastUnit;
using test::Silent;
using test::SynthDefBuilder;

using ::orvane::test::kPi;
constexpr double kSampleRate = 48000.0;
// One cycle of the sine tables in phase units (8192 points x 65536).
constexpr double kSineCycle = 536870912.0;
using ::orvane::test::kId;
// A length that every block length below divides.
constexpr int kSamples = 960;
const std::vector<int32_t> kBlockSizes = {64, 48, 10, 1};

// World buffer n as a wavetable of `points` points holding amp sin(x), or as a
// plain table of that many samples.
void SineTable(World* world, uint32_t n, int32_t samples, float amp, bool wavetable) {
  SoundBuffer* buf = world->mBuffers + n;
  ASSERT_EQ(SoundBuffer_AllocData(buf, 1, samples, kSampleRate), 0);
  const int32_t points = wavetable ? samples / 2 : samples;
  std::vector<double> a(static_cast<size_t>(points) + 1);
  for (int32_t j = 0; j <= points; ++j) a[static_cast<size_t>(j)] = amp * std::sin(2 * kPi * j / points);
  for (int32_t j = 0; j < points; ++j) {
    if (wavetable) {
      buf->mData[2 * j] = static_cast<float>(2 * a[j] - a[j + 1]);
      buf->mData[2 * j + 1] = static_cast<float>(a[j + 1] - a[j]);
    } else {
      buf->mData[j] = static_cast<float>(a[j]);
    }
  }
}

// ---------------------------------------------------------------------------

TEST(SinOsc, MatchesADoublePrecisionSine) {
  // Tolerance: linear interpolation of an 8192-point table is off by at most
  // (2 pi / 8192)^2 / 8 = 7.4e-8, the stored pairs and the multiply-add are
  // rounded to float (about 1.2e-7 together): 2.5e-7 against a sine at the
  // accumulator's exact phase. Against the ideal frequency, the truncated
  // increment adds its drift, under one phase unit (2 pi / 2^29 rad) per sample.
  const float freq = 440.f;
  const float phase = 0.3f;
  SynthDefBuilder d("sine");
  d.addUnit("SinOsc", Rate::Audio, {d.constant(freq), d.constant(phase)}, 1);
  const Rendered r = RenderLastUnit(64, d, 4800);
  ASSERT_EQ(r.samples.size(), 4800u);

  const double freqFactor = 8192.0 * (1.0 / kSampleRate) * 65536.0;
  const auto inc = static_cast<uint32_t>(static_cast<int32_t>(freq * freqFactor));
  const auto start = static_cast<uint32_t>(static_cast<int32_t>(phase * (8192.0 * kPhaseUnitsPerRadian)));
  const double drift = freq * freqFactor - inc;  // phase units lost per sample
  double worstExact = 0.0;
  for (size_t k = 0; k < r.samples.size(); ++k) {
    const uint32_t p = start + static_cast<uint32_t>(k) * inc;
    const double exact = std::sin(2 * kPi * (p % 536870912u) / kSineCycle);
    worstExact = std::max(worstExact, std::fabs(r.samples[k] - exact));
    ASSERT_NEAR(r.samples[k], exact, 2.5e-7) << k;
    const double ideal = std::sin(2 * kPi * freq * static_cast<double>(k) / kSampleRate + phase);
    ASSERT_NEAR(r.samples[k], ideal, 2.5e-7 + (1.0 + drift * k) * 2 * kPi / kSineCycle) << k;
  }
  RecordProperty("worst_error", std::to_string(worstExact));
}

TEST(SinOsc, ZeroHertzAtAQuarterCycleIsOne) {
  SynthDefBuilder d("quarter");
  d.addUnit("SinOsc", Rate::Audio, {d.constant(0.f), d.constant(static_cast<float>(kPi / 2))}, 1);
  const Rendered r = RenderLastUnit(64, d, 128);
  for (float x : r.samples) ASSERT_NEAR(x, 1.0, 1e-6);
}

TEST(SinOsc, APhaseChangeAtControlRateIsSpreadOverTheBlock) {
  // 0 Hz; "n_set" moves the phase control from 0 to 1 radian.
  RenderHarness h(64, kSampleRate);
  EnsureOscUnits();
  SynthDefBuilder d("step");
  d.addControl("freq", 0.f);
  d.addControl("phase", 0.f);
  d.controlUnit();
  d.addUnit("SinOsc", Rate::Audio, {d.control(0), d.control(1)}, 1);
  ASSERT_TRUE(h.AddDef(d));
  ASSERT_EQ(h.NewSynth("step", kId), 0);
  Graph* g = h.Synth(kId);
  Unit* osc = g->mUnits[g->mNumUnits - 1];
  h.RenderBlock();
  for (int k = 0; k < 64; ++k) ASSERT_NEAR(osc->mOutBuf[0][k], 0.0, 1e-6);
  ASSERT_EQ(h.Set(kId, "phase", 1.f), 0);
  h.RenderBlock();
  // A ramp from 0 to 1 radian over the block, in equal steps.
  for (int k = 0; k < 64; ++k) ASSERT_NEAR(osc->mOutBuf[0][k], std::sin(k / 64.0), 2e-6) << k;
  h.RenderBlock();
  for (int k = 0; k < 64; ++k) ASSERT_NEAR(osc->mOutBuf[0][k], std::sin(1.0), 2e-6) << k;
  // The frequency control takes effect at the next block.
  ASSERT_EQ(h.Set(kId, "freq", 750.f), 0);
  h.RenderBlock();
  for (int k = 0; k < 64; ++k)
    ASSERT_NEAR(osc->mOutBuf[0][k], std::sin(1.0 + 2 * kPi * 750.0 * k / kSampleRate), 2e-5) << k;
}

// ---------------------------------------------------------------------------
// The same samples at block lengths 64, 48, 10 and 1.

struct FormCase {
  std::string what;
  std::function<void(SynthDefBuilder&)> build;  // the unit under test last
};

// Buffer 1: a 1024-sample wavetable of 400 sin (a frequency source of +-400
// Hz through Osc); buffer 2: a 512-point wavetable of a sine; buffer 3: a
// plain 256-sample sine table.
void Tables(World* world) {
  SineTable(world, 1, 1024, 400.f, true);
  SineTable(world, 2, 1024, 1.f, true);
  SineTable(world, 3, 256, 1.f, false);
}

// Audio-rate +-400 Hz at 3 Hz: Osc on buffer 1.
int FreqSource(SynthDefBuilder& d) {
  return d.addUnit("Osc", Rate::Audio, {d.constant(1.f), d.constant(3.f), d.constant(0.f)}, 1);
}
// Audio-rate phase in +-1 radian at 7 Hz.
int PhaseSource(SynthDefBuilder& d) { return d.addUnit("SinOsc", Rate::Audio, {d.constant(7.f), d.constant(0.f)}, 1); }
// Control-rate constant: a 0 Hz SinOsc at phase 1.2 outputs sin 1.2.
int ControlConstant(SynthDefBuilder& d) {
  return d.addUnit("SinOsc", Rate::Control, {d.constant(0.f), d.constant(1.2f)}, 1);
}
// Control-rate constant frequency of about 373 Hz: Osc.kr on buffer 1 at 0 Hz.
int ControlFreq(SynthDefBuilder& d) {
  return d.addUnit("Osc", Rate::Control, {d.constant(1.f), d.constant(0.f), d.constant(1.2f)}, 1);
}

std::vector<FormCase> FormCases() {
  std::vector<FormCase> cases;
  // SinOsc, Osc and OscN in their five forms.
  struct Table {
    const char* unit;
    float buffer;  // -1: SinOsc (no buffer input)
  };
  for (Table t : {Table{"SinOsc", -1.f}, Table{"Osc", 2.f}, Table{"OscN", 3.f}}) {
    auto inputs = [t](SynthDefBuilder& d, test::SynthDefInput f, test::SynthDefInput p) {
      std::vector<test::SynthDefInput> in;
      if (t.buffer >= 0) in.push_back(d.constant(t.buffer));
      in.push_back(f);
      in.push_back(p);
      d.addUnit(t.unit, Rate::Audio, in, 1);
    };
    const std::string u = t.unit;
    cases.push_back({u + " aa", [=](SynthDefBuilder& d) {
                       int f = FreqSource(d), p = PhaseSource(d);
                       inputs(d, d.output(f), d.output(p));
                     }});
    cases.push_back({u + " ak", [=](SynthDefBuilder& d) {
                       int f = FreqSource(d), p = ControlConstant(d);
                       inputs(d, d.output(f), d.output(p));
                     }});
    cases.push_back({u + " ai", [=](SynthDefBuilder& d) {
                       int f = FreqSource(d);
                       inputs(d, d.output(f), d.constant(0.4f));
                     }});
    cases.push_back({u + " ka", [=](SynthDefBuilder& d) {
                       int p = PhaseSource(d);
                       inputs(d, d.constant(523.25f), d.output(p));
                     }});
    cases.push_back({u + " kk", [=](SynthDefBuilder& d) {
                       int f = ControlFreq(d);
                       inputs(d, d.output(f), d.constant(0.4f));
                     }});
  }
  cases.push_back({"SinOscFB", [](SynthDefBuilder& d) {
                     d.addUnit("SinOscFB", Rate::Audio, {d.constant(311.f), d.constant(1.3f)}, 1);
                   }});
  cases.push_back({"COsc", [](SynthDefBuilder& d) {
                     d.addUnit("COsc", Rate::Audio, {d.constant(2.f), d.constant(220.f), d.constant(0.7f)}, 1);
                   }});
  cases.push_back({"Formant", [](SynthDefBuilder& d) {
                     d.addUnit("Formant", Rate::Audio, {d.constant(190.f), d.constant(1400.f), d.constant(430.f)}, 1);
                   }});
  cases.push_back({"FSinOsc scalar frequency", [](SynthDefBuilder& d) {
                     d.addUnit("FSinOsc", Rate::Audio, {d.constant(300.f), d.constant(0.5f)}, 1);
                   }});
  cases.push_back({"FSinOsc control frequency", [](SynthDefBuilder& d) {
                     int f = ControlFreq(d);
                     d.addUnit("FSinOsc", Rate::Audio, {d.output(f), d.constant(0.5f)}, 1);
                   }});
  cases.push_back({"PSinGrain", [](SynthDefBuilder& d) {
                     d.addUnit("PSinGrain", Rate::Audio, {d.constant(700.f), d.constant(0.0125f), d.constant(0.5f)}, 1);
                   }});
  return cases;
}

TEST(OscillatorForms, SameSamplesAtEveryBlockLength) {
  const std::vector<FormCase> cases = FormCases();
  std::vector<std::vector<float>> reference(cases.size());
  for (size_t b = 0; b < kBlockSizes.size(); ++b) {
    // One World per block length; each case is a synth of its own.
    RenderHarness h(kBlockSizes[b], kSampleRate);
    EnsureOscUnits();
    Tables(h.world());
    for (size_t i = 0; i < cases.size(); ++i) {
      const FormCase& c = cases[i];
      SynthDefBuilder d(std::string("form").append(std::to_string(i)));
      c.build(d);
      // PSinGrain lasts 600 samples and then ends its synth.
      const int samples = c.what == "PSinGrain" ? 600 : kSamples;
      const Rendered r = RenderIn(h, d, kId + static_cast<int32_t>(i), samples);
      ASSERT_EQ(static_cast<int>(r.samples.size()), samples) << c.what;
      if (b == 0) {
        float peak = 0.f;
        for (float x : r.samples) peak = std::max(peak, std::fabs(x));
        EXPECT_GT(peak, 0.1f) << c.what << " is silent";
        reference[i] = r.samples;
        continue;
      }
      for (size_t k = 0; k < r.samples.size(); ++k)
        ASSERT_EQ(r.samples[k], reference[i][k]) << c.what << " at block length " << kBlockSizes[b] << ", sample " << k;
    }
  }
}

// ---------------------------------------------------------------------------
// Buffers

Rendered RenderOsc(const char* unit, float buffer, int32_t tableSamples, int blocks = 2, float freq = 100.f) {
  SynthDefBuilder d("osc");
  d.addUnit(unit, Rate::Audio, {d.constant(buffer), d.constant(freq), d.constant(0.f)}, 1);
  return RenderLastUnit(64, d, 64 * blocks, [=](RenderHarness& h) {
    World* w = h.world();
    if (tableSamples > 0) SineTable(w, 0, tableSamples, 1.f, std::string(unit) != "OscN");
  });
}

int Warnings(const std::vector<std::string>& log) {
  return static_cast<int>(std::count_if(log.begin(), log.end(),
                                        [](const std::string& l) { return l.find("Warning") != std::string::npos; }));
}

TEST(Osc, TableSizesThatCannotBeRead) {
  struct Case {
    const char* unit;
    int32_t samples;
    const char* warning;  // once per block, or none when it plays
  };
  const std::vector<Case> cases = {
      {"Osc", 1000, "Warning: size of wavetable not a power of two (Osc)\n"},
      {"OscN", 1000, "Warning: size of wavetable not a power of two (OscN)\n"},
      {"COsc", 1000, "Warning: size of wavetable not a power of two (COsc)\n"},
      {"Osc", 1, "Warning: size of wavetable not a power of two (Osc)\n"},  // half a point
      {"Osc", 262144, "Warning: wave table too big (Osc)\n"},
      {"OscN", 262144, "Warning: wave table too big (OscN)\n"},
      {"Osc", 131072, nullptr},
      {"OscN", 131072, nullptr},
      {"OscN", 1, nullptr},
  };
  for (const Case& c : cases) {
    SynthDefBuilder d("osc");
    d.addUnit(c.unit, Rate::Audio, {d.constant(0.f), d.constant(100.f), d.constant(0.f)}, 1);
    const int blocks = 3;
    const Rendered r = RenderLastUnit(64, d, 64 * blocks, [&](RenderHarness& h) {
      World* w = h.world();
      ASSERT_EQ(SoundBuffer_AllocData(w->mBuffers, 1, c.samples, kSampleRate), 0);
      for (int32_t i = 0; i < c.samples; ++i) w->mBuffers->mData[i] = 0.5f;
    });
    if (c.warning) {
      EXPECT_TRUE(Silent(r.samples)) << c.unit << " " << c.samples;
      // The constructor's first sample and each block report it.
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), std::string(c.warning)), blocks + 1)
          << c.unit << " " << c.samples;
    } else {
      EXPECT_FALSE(Silent(r.samples)) << c.unit << " " << c.samples;
      EXPECT_EQ(Warnings(r.log), 0) << c.unit << " " << c.samples;
    }
  }
}

TEST(Osc, WarningsFollowTheVerbosityLevel) {
  SynthDefBuilder d("osc");
  d.addUnit("Osc", Rate::Audio, {d.constant(0.f), d.constant(100.f), d.constant(0.f)}, 1);
  for (int32_t verbosity : {-1, -2}) {
    const Rendered r = RenderLastUnit(64, d, 64, [&](RenderHarness& h) {
      World* w = h.world();
      w->mVerbosityLevel = verbosity;
      ASSERT_EQ(SoundBuffer_AllocData(w->mBuffers, 1, 1000, kSampleRate), 0);
    });
    EXPECT_EQ(Warnings(r.log), verbosity < -1 ? 0 : 2) << verbosity;
  }
}

TEST(Osc, NoBufferDataIsSilentWithoutAWord) {
  const Rendered r = RenderOsc("Osc", 4.f, 0);
  EXPECT_TRUE(Silent(r.samples));
  EXPECT_EQ(Warnings(r.log), 0);
}

TEST(Osc, BufferNumbersPastTheBuffersReadBufferZero) {
  const Rendered reference = RenderOsc("Osc", 0.f, 1024);
  ASSERT_FALSE(Silent(reference.samples));
  // SmallConfig has 16 buffers and a synth without local buffers.
  for (float number : {16.f, -1.f, 1e12f, std::nanf("")}) {
    const Rendered r = RenderOsc("Osc", number, 1024);
    EXPECT_EQ(r.samples, reference.samples) << number;
  }
}

TEST(Osc, ReadsAWavetableAsTheWaveformItHolds) {
  // 100 Hz over a 512-point sine: within the interpolation error of the table.
  const Rendered r = RenderOsc("Osc", 0.f, 1024, 4);
  for (size_t k = 0; k < r.samples.size(); ++k)
    ASSERT_NEAR(r.samples[k], std::sin(2 * kPi * 100.0 * k / kSampleRate), 5e-5) << k;
}

TEST(Osc, OscNReadsEveryPointOncePerCycleWithoutInterpolation) {
  // A plain table of 1024 points whose value is the point's index: at a
  // frequency of sr / 1024 each sample reads the next point.
  SynthDefBuilder d("ramp");
  // Slightly above sr / 1024 so that the truncated increment is not one unit short.
  d.addUnit("OscN", Rate::Audio, {d.constant(0.f), d.constant(46.8751f), d.constant(0.f)}, 1);
  const Rendered r = RenderLastUnit(64, d, 2048, [](RenderHarness& h) {
    World* w = h.world();
    ASSERT_EQ(SoundBuffer_AllocData(w->mBuffers, 1, 1024, kSampleRate), 0);
    for (int i = 0; i < 1024; ++i) w->mBuffers->mData[i] = static_cast<float>(i);
  });
  for (size_t k = 0; k < r.samples.size(); ++k) ASSERT_EQ(r.samples[k], static_cast<float>(k % 1024)) << k;
}

TEST(Osc, OscNPlaysAWholeTableOf131072Points) {
  // The largest plain table: every point is reached, in order, once per cycle.
  SynthDefBuilder d("big");
  const float freq = 23.4376f;  // a hair above 64 points per sample
  d.addUnit("OscN", Rate::Audio, {d.constant(0.f), d.constant(freq), d.constant(0.f)}, 1);
  const Rendered r = RenderLastUnit(64, d, 2048, [](RenderHarness& h) {
    World* w = h.world();
    ASSERT_EQ(SoundBuffer_AllocData(w->mBuffers, 1, 131072, kSampleRate), 0);
    for (int i = 0; i < 131072; ++i) w->mBuffers->mData[i] = static_cast<float>(i);
  });
  for (size_t k = 0; k < r.samples.size(); ++k) ASSERT_EQ(r.samples[k], static_cast<float>(k * 64)) << k;
}

TEST(Osc, ATableThatChangesSizeIsFollowed) {
  RenderHarness h(64, kSampleRate);
  EnsureOscUnits();
  SineTable(h.world(), 0, 1024, 1.f, true);
  SynthDefBuilder d("resize");
  d.addUnit("Osc", Rate::Audio, {d.constant(0.f), d.constant(1000.f), d.constant(0.f)}, 1);
  ASSERT_TRUE(h.AddDef(d));
  ASSERT_EQ(h.NewSynth("resize", kId), 0);
  Unit* osc = h.Synth(kId)->mUnits[0];
  h.RenderBlock();
  const std::vector<float> before(osc->mOutBuf[0], osc->mOutBuf[0] + 64);
  // The same waveform in a table four times as long: the same frequency.
  SineTable(h.world(), 0, 4096, 1.f, true);
  h.RenderBlock();
  // Still 1000 Hz: half a period (24 samples) on, the sign flips.
  float peak = 0.f;
  for (int k = 0; k < 40; ++k) {
    ASSERT_NEAR(osc->mOutBuf[0][k + 24], -osc->mOutBuf[0][k], 1e-4) << k;
    peak = std::max(peak, std::fabs(osc->mOutBuf[0][k]));
  }
  EXPECT_GT(peak, 0.9f);
  for (int k = 0; k < 40; ++k) ASSERT_NEAR(before[k + 24], -before[k], 1e-4) << k;
}

TEST(COsc, WithoutBeatsIsTwiceOsc) {
  SynthDefBuilder c("cosc");
  c.addUnit("COsc", Rate::Audio, {c.constant(0.f), c.constant(330.f), c.constant(0.f)}, 1);
  SynthDefBuilder o("osc");
  o.addUnit("Osc", Rate::Audio, {o.constant(0.f), o.constant(330.f), o.constant(0.f)}, 1);
  const Prepare table = [](RenderHarness& h) { SineTable(h.world(), 0, 2048, 1.f, true); };
  const Rendered rc = RenderLastUnit(64, c, kSamples, table);
  const Rendered ro = RenderLastUnit(64, o, kSamples, table);
  for (size_t k = 0; k < rc.samples.size(); ++k) ASSERT_EQ(rc.samples[k], 2.f * ro.samples[k]) << k;
}

TEST(COsc, BeatsAtTheBeatFrequency) {
  // Two readings 1 Hz apart: the sum's envelope |2 cos(pi t)| falls to 0 at
  // t = 0.5 s and is back at 2 at t = 1 s.
  SynthDefBuilder c("beat");
  c.addUnit("COsc", Rate::Audio, {c.constant(0.f), c.constant(1000.f), c.constant(1.f)}, 1);
  const Rendered r =
      RenderLastUnit(64, c, 48000 + 96, [](RenderHarness& h) { SineTable(h.world(), 0, 2048, 1.f, true); });
  auto peakAround = [&](int centre) {
    float m = 0.f;
    for (int k = centre - 48; k < centre + 48; ++k) m = std::max(m, std::fabs(r.samples[static_cast<size_t>(k)]));
    return m;
  };
  EXPECT_NEAR(peakAround(24000), 0.f, 0.02f);
  EXPECT_NEAR(peakAround(48000), 2.f, 0.02f);
}

// ---------------------------------------------------------------------------

TEST(SinOscFB, WithoutFeedbackIsSinOsc) {
  SynthDefBuilder fb("fb");
  fb.addUnit("SinOscFB", Rate::Audio, {fb.constant(440.f), fb.constant(0.f)}, 1);
  SynthDefBuilder s("s");
  s.addUnit("SinOsc", Rate::Audio, {s.constant(440.f), s.constant(0.f)}, 1);
  EXPECT_EQ(RenderLastUnit(64, fb, kSamples).samples, RenderLastUnit(64, s, kSamples).samples);
}

TEST(Formant, ABandwidthBelowTheFundamentalUsesTheFundamentalsWindow) {
  SynthDefBuilder narrow("narrow");
  narrow.addUnit("Formant", Rate::Audio, {narrow.constant(200.f), narrow.constant(1000.f), narrow.constant(50.f)}, 1);
  SynthDefBuilder equal("equal");
  equal.addUnit("Formant", Rate::Audio, {equal.constant(200.f), equal.constant(1000.f), equal.constant(200.f)}, 1);
  const Rendered a = RenderLastUnit(64, narrow, kSamples);
  EXPECT_NE(a.samples, RenderLastUnit(64, equal, kSamples).samples)
      << "the window restarts with the bandwidth's own increment at each wrap";
  // Until the first wrap of the fundamental (240 samples) both windows span
  // one fundamental period; the window is 1 - cos, 2 at its middle.
  const Rendered b = RenderLastUnit(64, equal, kSamples);
  for (int k = 0; k < 240; ++k) ASSERT_EQ(a.samples[k], b.samples[k]) << k;
  for (int k = 0; k < 240; ++k) {
    const double window = 1 - std::cos(2 * kPi * 200.0 * k / kSampleRate);
    ASSERT_NEAR(a.samples[k], window * std::sin(2 * kPi * 1000.0 * k / kSampleRate), 3e-3) << k;
  }
}

TEST(Formant, AWideBandwidthLeavesGapsAndAZeroFundamentalStaysSafe) {
  // Bandwidth 4 x the fundamental: the window closes after a quarter period.
  SynthDefBuilder wide("wide");
  wide.addUnit("Formant", Rate::Audio, {wide.constant(100.f), wide.constant(2000.f), wide.constant(400.f)}, 1);
  const Rendered r = RenderLastUnit(64, wide, kSamples);
  for (int k = 130; k < 470; ++k) ASSERT_EQ(r.samples[k], 0.f) << k;
  EXPECT_NE(r.samples[490], 0.f);
  // A fundamental of 0 never wraps; huge and non-finite inputs do not crash.
  for (float f : {0.f, 1e30f, -1e30f, std::nanf("")}) {
    SynthDefBuilder d("odd");
    d.addUnit("Formant", Rate::Audio, {d.constant(f), d.constant(f), d.constant(500.f)}, 1);
    EXPECT_EQ(RenderLastUnit(64, d, 256).samples.size(), 256u) << f;
  }
}

TEST(FSinOsc, FollowsTheSineFromItsInitialPhase) {
  SynthDefBuilder d("f");
  d.addUnit("FSinOsc", Rate::Audio, {d.constant(1000.f), d.constant(0.5f)}, 1);
  const Rendered r = RenderLastUnit(64, d, kSamples);
  // The start is computed in single precision: b1 = 2 cos w rounded to float
  // sets the frequency the double recurrence then follows.
  const float w = static_cast<float>(1000.0 * 2 * kPi / kSampleRate);
  const double effective = std::acos(static_cast<double>(2.f * std::cos(w)) / 2);
  for (size_t k = 0; k < r.samples.size(); ++k) ASSERT_NEAR(r.samples[k], std::sin(0.5 + effective * k), 2e-6) << k;
}

TEST(PSinGrain, AParabolicGrainThatEndsItsSynth) {
  SynthDefBuilder d("grain");
  d.addUnit("PSinGrain", Rate::Audio, {d.constant(1200.f), d.constant(0.01f), d.constant(0.8f)}, 1);
  const Rendered r = RenderLastUnit(64, d, 64 * 20);
  EXPECT_TRUE(r.ended);
  ASSERT_GE(r.samples.size(), 480u);
  for (int k = 0; k < 480; ++k) {
    const double t = k / 480.0;
    const double expected = 0.8 * 4 * t * (1 - t) * std::sin(2 * kPi * 1200.0 * k / kSampleRate);
    ASSERT_NEAR(r.samples[k], expected, 1e-3) << k;
  }
  for (size_t k = 480; k < r.samples.size(); ++k) ASSERT_EQ(r.samples[k], 0.f) << k;
}

// The grain's recurrence and envelope run in single precision. Over a long
// grain a double run of the same start drifts by more than a float's last
// bit, so the float reference pins the precision sample for sample.
TEST(PSinGrain, RunsInSinglePrecision) {
  const float freq = 1234.5f, dur = 0.1f, amp = 0.8f;
  const int count = static_cast<int>(dur * kSampleRate + 0.5);  // 4800
  const float w = static_cast<float>(freq * (2 * kPi / kSampleRate));
  const float r = 1.f / static_cast<float>(dur * kSampleRate);
  const float b1 = 2.f * std::cos(w);
  const float y1 = -std::sin(w) * amp;
  const float y2 = -std::sin(2.f * w) * amp;
  const float slope = 4.f * (r - r * r);
  const float curve = -8.f * r * r;
  // The same recurrence from the same start, in float T.
  auto reference = [&](auto zero) {
    using T = decltype(zero);
    T b = b1, p1 = y1, p2 = y2, level = 0, s = slope;
    std::vector<float> out;
    for (int k = 0; k < count; ++k) {
      const T y0 = b * p1 - p2;
      out.push_back(static_cast<float>(y0 * level));
      level += s;
      s += static_cast<T>(curve);
      p2 = p1;
      p1 = y0;
    }
    return out;
  };
  const std::vector<float> single = reference(0.f);
  const std::vector<float> wide = reference(0.0);
  EXPECT_NE(single, wide) << "the grain is too short to tell the precisions apart";

  SynthDefBuilder d("grain");
  d.addUnit("PSinGrain", Rate::Audio, {d.constant(freq), d.constant(dur), d.constant(amp)}, 1);
  for (int32_t block : {64, 10}) {
    const Rendered got = RenderLastUnit(block, d, count + 2 * block);
    EXPECT_TRUE(got.ended) << block;
    ASSERT_GE(got.samples.size(), static_cast<size_t>(count)) << block;
    for (int k = 0; k < count; ++k) ASSERT_EQ(got.samples[k], single[k]) << "block " << block << ", sample " << k;
  }
}

TEST(PSinGrain, ADurationOfNoSamplesIsSilentAndNeverEnds) {
  for (float dur : {0.f, 0.00001f, -1.f}) {
    SynthDefBuilder d("none");
    d.addUnit("PSinGrain", Rate::Audio, {d.constant(440.f), d.constant(dur), d.constant(1.f)}, 1);
    const Rendered r = RenderLastUnit(64, d, 64 * 4);
    EXPECT_FALSE(r.ended) << dur;
    EXPECT_TRUE(Silent(r.samples)) << dur;
  }
}

// ---------------------------------------------------------------------------

TEST(OscUnits, DefinitionsGivingAUnitTooFewInputsAreRefused) {
  RenderHarness h(64, kSampleRate);
  EnsureOscUnits();
  struct Case {
    const char* unit;
    int inputs;
  };
  for (Case c : {Case{"SinOsc", 1}, Case{"SinOscFB", 1}, Case{"Osc", 2}, Case{"OscN", 2}, Case{"COsc", 2},
                 Case{"Formant", 2}, Case{"FSinOsc", 1}, Case{"PSinGrain", 2}}) {
    SynthDefBuilder d(std::string("short") + c.unit);
    std::vector<test::SynthDefInput> in;
    for (int i = 0; i < c.inputs; ++i) in.push_back(d.constant(1.f));
    d.addUnit(c.unit, Rate::Audio, in, 1);
    EXPECT_FALSE(h.AddDef(d)) << c.unit;
    SynthDefBuilder none(std::string("mute") + c.unit);
    std::vector<test::SynthDefInput> all(static_cast<size_t>(c.inputs + 1), none.constant(1.f));
    none.addUnit(c.unit, Rate::Audio, all, 0);
    EXPECT_FALSE(h.AddDef(none)) << c.unit << " without an output";
  }
}

TEST(OscUnits, ExtremeInputsStayInsideTheirTables) {
  // Frequencies and phases far outside the 32-bit phase range, and NaN, at
  // every form: each renders (the sanitizer build sees any stray read).
  RenderHarness h(64, kSampleRate);
  EnsureOscUnits();
  SineTable(h.world(), 0, 1024, 1.f, true);
  int32_t id = kId;
  for (float x : {1e30f, -1e30f, std::nanf(""), INFINITY, 3e9f}) {
    for (const char* unit : {"SinOsc", "Osc", "OscN"}) {
      SynthDefBuilder d(std::string("x").append(std::to_string(id)));
      const bool buffered = std::string(unit) != "SinOsc";
      auto add = [&](test::SynthDefInput f, test::SynthDefInput p) {
        std::vector<test::SynthDefInput> in;
        if (buffered) in.push_back(d.constant(0.f));
        in.push_back(f);
        in.push_back(p);
        return d.addUnit(unit, Rate::Audio, in, 1);
      };
      const int a = add(d.constant(x), d.constant(x));  // kk
      add(d.output(a), d.output(a));                    // aa
      const Rendered r = RenderIn(h, d, id++, 128);
      EXPECT_EQ(r.samples.size(), 128u) << unit << " " << x;
    }
  }
}

TEST(SinOsc, APhaseModulationIndexBeyond25RadiansKeepsItsPlace) {
  // 8 pi + 0.5 radians is 0.5 radians on: the product with the radian factor
  // lies outside 32 bits, yet the phase lands where a sine says.
  SynthDefBuilder d("pm");
  d.addUnit("SinOsc", Rate::Audio, {d.constant(0.f), d.constant(static_cast<float>(8 * kPi + 0.5))}, 1);
  const Rendered r = RenderLastUnit(64, d, 64);
  for (float x : r.samples) ASSERT_NEAR(x, std::sin(static_cast<float>(8 * kPi + 0.5)), 1e-5);
}

TEST(OscUnits, AWavetableMadeWithBGenPlaysThroughOsc) {
  RenderHarness h(64, kSampleRate);
  EnsureOscUnits();
  auto message = [](const char* address, auto&& args) {
    static char buffer[1024];
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage(address);
    args(p);
    p << osc::EndMessage;
    return std::string(p.Data(), p.Size());
  };
  ASSERT_EQ(h.Perform(message("/b_alloc", [](auto& p) { p << 3 << 2048 << 1; })), 0);
  // Normalised wavetable of partials 1 and 3: sin x + sin 3x / 3.
  ASSERT_EQ(h.Perform(message("/b_gen", [](auto& p) { p << 3 << "sine1" << 7 << 1.f << 0.f << (1.f / 3); })), 0);
  EXPECT_EQ(h.Perform(message("/b_gen", [](auto& p) { p << 3 << "nosuch" << 7; })), 22);
  bool done = false;
  for (const test::CapturedReply& r : h.harness().TakeReplies())
    done = done || (r.bytes.find("/done") == 0 && r.bytes.find("/b_gen") != std::string::npos);
  EXPECT_TRUE(done);

  SynthDefBuilder d("table");
  d.addUnit("Osc", Rate::Audio, {d.constant(3.f), d.constant(200.f), d.constant(0.f)}, 1);
  const Rendered r = RenderIn(h, d, kId, 512);
  double peakExpected = 0.0;
  for (int k = 0; k < 240; ++k) {
    const double x = 2 * kPi * k / 240;
    peakExpected = std::max(peakExpected, std::fabs(std::sin(x) + std::sin(3 * x) / 3));
  }
  for (size_t k = 0; k < r.samples.size(); ++k) {
    const double x = 2 * kPi * 200.0 * k / kSampleRate;
    ASSERT_NEAR(r.samples[k], (std::sin(x) + std::sin(3 * x) / 3) / peakExpected, 1e-3) << k;
  }
}

}  // namespace
}  // namespace orvane
