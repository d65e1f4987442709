// The low-frequency oscillators rendered in synths: the edge cases of each
// wave against double-precision references, the audio- and control-rate
// frequency forms against each other, block sizes against each other, and
// the refusals of inputs at a rate a form cannot read.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/wrap_clip.h"
#include "ugens/noise_render.h"
#include "ugens/unit_render.h"
#include "ugens/unit_signal_render.h"

namespace orvane::test {
namespace {

// One unit of `name` at audio rate; its inputs constants, except input 0,
// which is a control "f" or (audioFreq) an audio-rate TestLine at f.
SynthDefBuilder LfoDef(const std::string& name, float f, const std::vector<float>& rest, bool audioFreq = false) {
  SynthDefBuilder d("lfo");
  d.addControl("f", f);
  d.controlUnit();
  std::vector<SynthDefInput> in;
  if (audioFreq) {
    const int line = d.addUnit("TestLine", Rate::Audio, {d.control(0), d.constant(0.f)}, 1);
    in.push_back(SynthDefBuilder::output(line));
  } else {
    in.push_back(d.control(0));
  }
  for (float v : rest) in.push_back(d.constant(v));
  d.addUnit(name, Rate::Audio, in, 1);
  return d;
}

std::vector<float> Render(const SynthDefBuilder& d, int32_t block, int samples, bool* ended = nullptr,
                          std::vector<std::string>* log = nullptr) {
  NoiseRig rig(block);
  EXPECT_TRUE(rig.Start(d));
  std::vector<float> out;
  Unit* u = rig.synth->mUnits[rig.synth->mNumUnits - 1];
  while (static_cast<int>(out.size()) < samples) {
    Graph* g = rig.f.h.Synth(1000);
    if (!g || g->mCalcFunc == &Node_Delete) {
      if (ended) *ended = true;
      break;
    }
    const std::vector<float> b = rig.Collect(u, 1);
    out.insert(out.end(), b.begin(), b.end());
  }
  if (static_cast<int>(out.size()) > samples) out.resize(static_cast<size_t>(samples));
  if (log) *log = rig.f.h.TakeLog();
  return out;
}

float Inc(float f, double times) { return f * static_cast<float>(times / kRate); }

TEST(LfoUnits, WrapDoubleRangeWrapsIntoItsOwnRange) {
  struct Row {
    double x, lo, hi, want;
  };
  const Row rows[] = {
      {5.0, 0.0, 4.0, 1.0},  {-1.0, 0.0, 4.0, 3.0},   {4.0, 0.0, 4.0, 0.0},   {13.5, 0.0, 4.0, 1.5},
      {-9.0, 0.0, 4.0, 3.0}, {2.5, 1.0, 2.0, 1.5},    {0.25, 1.0, 2.0, 1.25}, {7.0, 1.0, 1.0, 1.0},
      {1.5, 1.0, 2.0, 1.5},  {-0.5, -1.0, 1.0, -0.5},
  };
  for (const Row& r : rows) EXPECT_EQ(Math_WrapDoubleRange(r.x, r.lo, r.hi), r.want) << r.x << " " << r.lo;
  EXPECT_TRUE(std::isnan(Math_WrapDoubleRange(std::nan(""), 0.0, 1.0)));
}

TEST(LfoUnits, SawRisesFromItsPhaseAndWraps) {
  const float f = 1000.f;
  const std::vector<float> got = Render(LfoDef("LFSaw", f, {0.f}), 64, 200);
  double phase = 0.0;
  int wraps = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], phase, 1e-6) << i;
    phase += Inc(f, 2.0);
    if (phase >= 1.0) {
      phase -= 2.0;
      ++wraps;
    }
    if (i > 0 && got[i] < got[i - 1]) {
      EXPECT_LT(got[i], -0.9f) << "a wrap lands near -1";
    }
  }
  EXPECT_EQ(wraps, 4);
}

TEST(LfoUnits, PulseWidthsZeroAndOne) {
  // Period 48 samples: width 0 is 1 only on the wrap sample, width 1 only 0
  // there.
  for (float width : {0.f, 1.f}) {
    const std::vector<float> got = Render(LfoDef("LFPulse", 1000.f, {0.f, width}), 64, 480);
    int wraps = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const bool wrap = got[i] == (width == 0.f ? 1.f : 0.f);
      wraps += wrap;
      if (wrap && i + 1 < got.size()) {
        EXPECT_NE(got[i + 1], got[i]) << i;
      }
    }
    EXPECT_GE(wraps, 9);
    EXPECT_LE(wraps, 10);
  }
}

TEST(LfoUnits, ImpulseAtOffsetZeroFrequencyZeroAndBelow) {
  struct Row {
    float f, offset;
    std::vector<int> ones;  // the samples that are 1, up to 100 past the last
  };
  const std::vector<Row> rows = {
      // 750 Hz: an increment of exactly 2^-6, a period of 64 samples.
      {750.f, 0.f, {0, 64}},
      {0.f, 0.f, {0}},
      {-750.f, 0.f, {0, 64}},
      {750.f, 0.5f, {32, 96}},
      // A period of a whole number of samples whose increment is not exact
      // in binary: every impulse on that number, the first included (the
      // rounding of the phase's additions once put it a sample late).
      {8.f, 0.f, {0, 6000, 12000, 18000, 24000}},
      {-8.f, 0.f, {0, 6000, 12000, 18000, 24000}},
      {300.f, 0.f, {0, 160, 320, 480, 640, 800, 960}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.f);
    for (bool audio : {false, true}) {
      const int samples = r.ones.back() < 100 ? 100 : r.ones.back() + 100;
      const std::vector<float> got = Render(LfoDef("Impulse", r.f, {r.offset}, audio), 64, samples);
      std::vector<int> ones;
      for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == 1.f)
          ones.push_back(static_cast<int>(i));
        else
          EXPECT_EQ(got[i], 0.f) << i;
      }
      EXPECT_EQ(ones, r.ones) << (audio ? "audio" : "control");
    }
  }
}

// Impulse, modelled sample by sample: the impulse test, the offset's motion
// spread over the block, then the increment (a constant frequency).
struct ImpulseModel {
  double phase, previousOffset, increment;
  static constexpr double kSlack = 1e-10;
  ImpulseModel(float f, float offset) : previousOffset(offset), increment(double(f) / kRate) {
    phase = Math_WrapDoubleRange(offset, 0.0, 1.0);
    if (phase == 0.0 && increment >= 0.0) phase = 1.0;
  }
  static void Wrap(double& p) {
    if (p >= 1.0 - kSlack) {
      p -= 1.0;
      if (p >= 1.0) p -= std::floor(p);
    }
  }
  // One block whose control offset is `offset`.
  void Block(float offset, int n, std::vector<float>& out) {
    const double d = (double(offset) - previousOffset) / n;
    for (int i = 0; i < n; ++i) {
      float sample = 0.f;
      if (phase >= 1.0 - kSlack) {
        sample = 1.f;
        Wrap(phase);
      }
      if (d != 0.0) {
        phase += d;
        Wrap(phase);
      }
      out.push_back(sample);
      phase += increment;
    }
    previousOffset = offset;
  }
};

TEST(LfoUnits, ImpulseFollowsAControlOffsetThatMoves) {
  // 750 Hz (an increment of 2^-6) at 64 samples a block: offset steps of
  // multiples of 2^-4 move the phase by exact amounts per sample. Each row
  // is the offset set before each block (the rest keep the last).
  struct Row {
    const char* name;
    std::map<int, float> offsets;
  };
  const std::vector<Row> rows = {
      {"forward a quarter, twice", {{0, 0.f}, {2, 0.25f}, {5, 0.5f}}},
      {"back and forth", {{0, 0.125f}, {1, 0.875f}, {3, 0.0625f}, {4, 0.5625f}}},
      {"a turn and a half in one block", {{0, 0.f}, {2, 1.5f}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool scalarFrequency : {false, true}) {
      SynthDefBuilder d("imp");
      d.addControl("f", 750.f);
      d.addControl("offset", row.offsets.at(0));
      d.controlUnit();
      d.addUnit("Impulse", Rate::Audio, {scalarFrequency ? d.constant(750.f) : d.control(0), d.control(1)}, 1);
      NoiseRig rig(64);
      ASSERT_TRUE(rig.Start(d));
      Unit* u = rig.synth->mUnits[rig.synth->mNumUnits - 1];
      ImpulseModel model(750.f, row.offsets.at(0));
      std::vector<float> got, want;
      float offset = row.offsets.at(0);
      for (int b = 0; b < 8; ++b) {
        const auto it = row.offsets.find(b);
        if (it != row.offsets.end()) {
          offset = it->second;
          ASSERT_EQ(rig.f.h.Set(1000, "offset", offset), 0);
        }
        const std::vector<float> block = rig.Collect(u, 1);
        got.insert(got.end(), block.begin(), block.end());
        model.Block(offset, 64, want);
      }
      EXPECT_EQ(got, want) << (scalarFrequency ? "scalar" : "control") << " frequency";
    }
  }
}

// Hard sync: the slave restarts where the master wraps, at the master's
// fraction of its period scaled to the slave's.
struct SyncSawModel {
  double master = 0.0, slave = 0.0;
  const float factor = static_cast<float>(2.0 / kRate);
  float Step(float masterFreq, float slaveFreq) {
    const double f1 = double(factor * masterFreq), f2 = double(factor * slaveFreq);
    const float out = static_cast<float>(slave);
    master += f1;
    double next;
    if (master >= 1.0) {
      master -= 2.0;
      next = (master + 1.0) * f2 / f1 - 1.0;
    } else {
      next = slave + f2;
      if (next >= 1.0) next -= 2.0;
    }
    slave = next;
    return out;
  }
};

TEST(LfoUnits, SyncSawRestartsItsSlaveAtEveryMasterPeriod) {
  // Master 440 Hz, slave 1234 Hz (not a multiple), and per-sample glides
  // of both.
  const int n = 1200;
  std::vector<float> master(n), slave(n);
  for (int i = 0; i < n; ++i) {
    master[size_t(i)] = 300.f + 0.25f * float(i);
    slave[size_t(i)] = 1700.f - 0.5f * float(i);
  }
  struct Row {
    const char* name;
    UnitSpec spec;
    std::vector<std::vector<float>> signals;
    std::function<float(int)> masterAt, slaveAt;
  };
  const std::vector<Row> rows = {
      {"both control", {"SyncSaw", {440.f, 1234.f}}, {}, [](int) { return 440.f; }, [](int) { return 1234.f; }},
      {"audio master, control slave",
       {"SyncSaw", {1234.f}},
       {master},
       [&](int i) { return master[size_t(i)]; },
       [](int) { return 1234.f; }},
      {"both audio",
       {"SyncSaw", {}},
       {master, slave},
       [&](int i) { return master[size_t(i)]; },
       [&](int i) { return slave[size_t(i)]; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int32_t block : {64, 10}) {
      SignalRender r(block);
      const std::vector<float> got = r.Run(row.spec, row.signals, n)[0];
      // The constructor's sample is not undone: the first block starts one
      // step on. An audio input reads 0 then (its bus is written in the
      // block).
      SyncSawModel model;
      model.Step(row.signals.empty() ? 440.f : 0.f, row.signals.size() < 2 ? row.slaveAt(0) : 0.f);
      int wraps = 0;
      for (int i = 0; i < n; ++i) {
        const double before = model.master;
        const float want = model.Step(row.masterAt(i), row.slaveAt(i));
        wraps += model.master < before;
        ASSERT_NEAR(got[size_t(i)], want, 1e-5) << block << " at " << i;
      }
      EXPECT_GE(wraps, 10);
    }
  }
}

TEST(LfoUnits, TriangleStartsFromItsPhase) {
  const float f = 1000.f;
  for (float initial : {0.f, 1.f, 5.f}) {
    const std::vector<float> got = Render(LfoDef("LFTri", f, {initial}), 64, 200);
    double phase = std::fmod(initial, 4.0);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], phase > 1.0 ? 2.0 - phase : phase, 1e-6) << initial << " at " << i;
      phase += Inc(f, 4.0);
      if (phase >= 3.0) phase -= 4.0;
    }
  }
  EXPECT_EQ(Render(LfoDef("LFTri", f, {1.f}), 64, 1)[0], 1.f);
}

TEST(LfoUnits, ParabolaCubicAndVarSawAgainstReferences) {
  const float f = 700.f;
  const std::vector<float> par = Render(LfoDef("LFPar", f, {0.f}), 64, 300);
  double phase = 0.0;
  for (size_t i = 0; i < par.size(); ++i) {
    if (phase >= 3.0) phase -= 4.0;
    const double z = phase < 1.0 ? phase : phase - 2.0;
    EXPECT_NEAR(par[i], phase < 1.0 ? 1.0 - z * z : z * z - 1.0, 1e-6) << i;
    phase += Inc(f, 4.0);
  }
  const std::vector<float> cub = Render(LfoDef("LFCub", f, {0.f}), 64, 300);
  phase = 0.5;
  for (size_t i = 0; i < cub.size(); ++i) {
    if (phase >= 2.0) phase -= 2.0;
    const double z = phase < 1.0 ? phase : 2.0 - phase;
    EXPECT_NEAR(cub[i], (6.0 - 4.0 * z) * z * z - 1.0, 1e-5) << i;
    phase += Inc(f, 2.0);
  }
  // Width 0 is width 0.001, bit for bit.
  EXPECT_EQ(Render(LfoDef("VarSaw", f, {0.f, 0.f}), 64, 300), Render(LfoDef("VarSaw", f, {0.f, 0.001f}), 64, 300));
  const std::vector<float> var = Render(LfoDef("VarSaw", f, {0.f, 0.25f}), 64, 300);
  phase = 0.0;
  for (size_t i = 0; i < var.size(); ++i) {
    if (phase >= 1.0) phase -= 1.0;
    EXPECT_NEAR(var[i], (phase < 0.25 ? 8.0 * phase : (2.0 / 0.75) * (1.0 - phase)) - 1.0, 1e-5) << i;
    phase += Inc(f, 1.0);
  }
}

TEST(LfoUnits, GaussWithoutLoopFreesItsSynthAfterOneDuration) {
  // Duration 100 samples: x runs from -1 to 1, then done action 2.
  bool ended = false;
  const std::vector<float> got = Render(LfoDef("LFGauss", 100.f / 48000.f, {0.3f, 0.f, 0.f, 2.f}), 16, 400, &ended);
  EXPECT_TRUE(ended);
  ASSERT_GE(got.size(), 100u);
  EXPECT_LE(got.size(), 112u);
  for (size_t i = 0; i < 100; ++i) {
    const double x = -1.0 + 0.02 * double(i);
    EXPECT_NEAR(got[i], std::exp(-x * x / (2.0 * 0.09)), 1e-4) << i;
  }
  // Looped, it keeps going and repeats.
  bool looped = false;
  const std::vector<float> loop = Render(LfoDef("LFGauss", 100.f / 48000.f, {0.3f, 0.f, 1.f, 2.f}), 16, 400, &looped);
  EXPECT_FALSE(looped);
  EXPECT_NEAR(loop[50], loop[150], 1e-4);
}

TEST(LfoUnits, GaussFollowsAnAudioRateDuration) {
  // The duration is read per sample: 100 samples a period, then 40, then
  // 250, each switch in the middle of a block; looped, width 0.3.
  const int n = 800;
  std::vector<float> duration(n);
  for (int i = 0; i < n; ++i) duration[size_t(i)] = (i < 150 ? 100.f : i < 330 ? 40.f : 250.f) / 48000.f;
  for (int32_t block : {64, 10}) {
    SignalRender r(block);
    const std::vector<float> got = r.Run({"LFGauss", {0.3f, 0.f, 1.f, 0.f}}, {duration}, n)[0];
    const float factor = -1.f / (2.f * 0.3f * 0.3f);
    double x = -1.0;
    for (int i = 0; i < n; ++i) {
      if (x > 1.0) x -= 2.0;
      const double want = std::exp(x * x * factor);
      ASSERT_NEAR(got[size_t(i)], want, 2e-5) << block << " at " << i;
      x += double(2.f / (duration[size_t(i)] * 48000.f));
    }
  }
}

// Vibrato modelled from its inputs and the synth's random generator: the
// set-up draws, the onset's fade, the wave and the draws of each new cycle.
struct VibratoModel {
  RefTaus g;
  float rate, depth, rateVar, depthVar;
  double phase, onsetStep, onsetScale;
  float factor, depth1, depth2, increment;
  int delay, onset;
  VibratoModel(RefTaus taus, float rate_, float depth_, float delaySeconds, float onsetSeconds, float rateVar_,
               float depthVar_, float initialPhase)
      : g(taus), rate(rate_), depth(depth_), rateVar(rateVar_), depthVar(depthVar_) {
    factor = static_cast<float>(4.0 / kRate);
    phase = double(initialPhase) * 4.0 - 1.0;
    Draw();
    delay = int(delaySeconds * kRate);
    onset = int(onsetSeconds * kRate);
    onsetStep = onsetScale = 1.0 / (onset + 1);
  }
  void Draw() {
    const float r1 = g.Bipolar(), r2 = g.Bipolar(), r3 = g.Bipolar();
    increment = factor * rate * (1.f + r1 * rateVar);
    depth1 = (1.f + r2 * depthVar) * depth;
    depth2 = (1.f + r3 * depthVar) * depth;
  }
  float Wave() {
    float v;
    if (phase < 1.0) {
      const float z = float(phase);
      v = (1.f - z * z) * depth1;
    } else if (phase < 3.0) {
      const float z = float(phase - 2.0);
      v = (z * z - 1.f) * depth2;
    } else {
      Draw();
      phase -= 4.0;
      const float z = float(phase);
      v = (1.f - z * z) * depth1;
    }
    phase += increment;
    return v;
  }
  double Step(float in) {
    if (delay > 0) {
      --delay;
      return in;
    }
    if (onset > 0) {
      --onset;
      const double out = in * (1.0 + Wave() * onsetScale);
      onsetScale += onsetStep;
      return out;
    }
    return in * (1.0 + double(Wave()));
  }
};

TEST(LfoUnits, VibratoFadesInOverItsOnsetAndVariesEachCycle) {
  // Input 100; rate 50 Hz (a cycle of 960 samples), depth 0.05; no delay.
  struct Row {
    const char* name;
    float onset, rateVar, depthVar, initialPhase;
  };
  const std::vector<Row> rows = {
      {"onset of 0.02 s", 0.02f, 0.f, 0.f, 0.f},
      {"rate variation", 0.f, 0.4f, 0.f, 0.25f},
      {"depth variation", 0.f, 0.f, 0.5f, 0.5f},
      {"all three", 0.01f, 0.3f, 0.3f, 0.f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SynthDefBuilder d("vib");
    d.addControl("f", 100.f);
    d.controlUnit();
    const int line = d.addUnit("TestLine", Rate::Audio, {d.control(0), d.constant(0.f)}, 1);
    d.addUnit(
        "Vibrato", Rate::Audio,
        {SynthDefBuilder::output(line), d.constant(50.f), d.constant(0.05f), d.constant(0.f), d.constant(row.onset),
         d.constant(row.rateVar), d.constant(row.depthVar), d.constant(row.initialPhase), d.constant(0.f)},
        1);
    NoiseRig rig(64);
    ASSERT_TRUE(rig.Start(d));
    Unit* u = rig.synth->mUnits[rig.synth->mNumUnits - 1];
    const std::vector<float> got = rig.Collect(u, 90);
    // The constructor's sample runs on a copy of the state that it then
    // restores, all but the generator, the counters and the onset's scale.
    VibratoModel model(rig.Ref(), 50.f, 0.05f, 0.f, row.onset, row.rateVar, row.depthVar, row.initialPhase);
    VibratoModel first = model;
    first.Step(100.f);
    model.g = first.g;
    model.delay = first.delay;
    model.onset = first.onset;
    model.onsetScale = first.onsetScale;
    for (size_t i = 0; i < got.size(); ++i) {
      const double want = model.Step(100.f);
      ASSERT_NEAR(got[i], want, 2e-4) << i;
    }
  }
}

TEST(LfoUnits, VibratoPassesItsInputThroughTheDelay) {
  // Input: an audio-rate 100; rate 5 Hz, depth 0.1, delay 0.01 s (480
  // samples), no onset, no variation. The constructor's sample takes one
  // count of the delay.
  SynthDefBuilder d("vib");
  d.addControl("f", 100.f);
  d.controlUnit();
  const int line = d.addUnit("TestLine", Rate::Audio, {d.control(0), d.constant(0.f)}, 1);
  d.addUnit("Vibrato", Rate::Audio,
            {SynthDefBuilder::output(line), d.constant(5.f), d.constant(0.1f), d.constant(0.01f), d.constant(0.f),
             d.constant(0.f), d.constant(0.f), d.constant(0.f), d.constant(0.f)},
            1);
  const std::vector<float> got = Render(d, 64, 48000 / 5 * 2);
  for (size_t i = 0; i < 479; ++i) ASSERT_EQ(got[i], 100.f) << i;
  float lo = 100.f, hi = 100.f;
  for (size_t i = 479; i < got.size(); ++i) {
    lo = std::min(lo, got[i]);
    hi = std::max(hi, got[i]);
  }
  EXPECT_NEAR(hi, 110.f, 0.01f);
  EXPECT_NEAR(lo, 90.f, 0.01f);
  // Without variation the modulation repeats every 1/5 s.
  EXPECT_NEAR(got[600], got[600 + 9600], 1e-3);
}

TEST(LfoUnits, AudioAndControlFrequencyFormsAgree) {
  struct Row {
    const char* name;
    std::vector<float> rest;
  };
  const std::vector<Row> rows = {{"LFSaw", {0.2f}},    {"LFPar", {0.5f}},        {"LFCub", {0.f}},
                                 {"LFTri", {1.5f}},    {"LFPulse", {0.f, 0.3f}}, {"VarSaw", {0.f, 0.7f}},
                                 {"Impulse", {0.25f}}, {"SyncSaw", {1234.f}}};
  for (const Row& r : rows) {
    EXPECT_EQ(Render(LfoDef(r.name, 440.f, r.rest, false), 64, 500),
              Render(LfoDef(r.name, 440.f, r.rest, true), 64, 500))
        << r.name;
  }
}

TEST(LfoUnits, BlockSizesAgreeWithConstantInputs) {
  struct Row {
    const char* name;
    std::vector<float> rest;
  };
  const std::vector<Row> rows = {{"LFSaw", {0.2f}},    {"LFPar", {3.5f}},        {"LFCub", {0.f}},
                                 {"LFTri", {1.f}},     {"LFPulse", {0.f, 0.3f}}, {"VarSaw", {0.f, 0.7f}},
                                 {"Impulse", {0.25f}}, {"SyncSaw", {1234.f}},    {"LFGauss", {0.2f, 0.f, 1.f, 0.f}}};
  for (const Row& r : rows) {
    const float f = std::string(r.name) == "LFGauss" ? 0.01f : 440.f;
    const std::vector<float> want = Render(LfoDef(r.name, f, r.rest), 64, 300);
    for (int32_t block : {48, 10, 1})
      EXPECT_EQ(Render(LfoDef(r.name, f, r.rest), block, 300), want) << r.name << " " << block;
  }
}

TEST(LfoUnits, PerSampleInputsBelowAudioRateAreRefused) {
  // Vibrato reads its signal per sample; Impulse cannot be driven at demand
  // rate.
  SynthDefBuilder v("vib");
  v.addControl("f", 100.f);
  v.controlUnit();
  std::vector<SynthDefInput> in = {v.control(0)};
  for (int k = 0; k < 8; ++k) in.push_back(v.constant(0.f));
  v.addUnit("Vibrato", Rate::Audio, in, 1);
  std::vector<std::string> log;
  EXPECT_TRUE(Silent(Render(v, 64, 128, nullptr, &log)));
  EXPECT_EQ(CountLines(log, "Vibrato_Ctor: signal input is not audio rate\n"), 1);

  SynthDefBuilder i("imp");
  const int demand = i.addUnit("TestDemand", Rate::Demand, {i.constant(5.f)}, 1);
  i.addUnit("Impulse", Rate::Audio, {SynthDefBuilder::output(demand), i.constant(0.f)}, 1);
  EXPECT_TRUE(Silent(Render(i, 64, 128, nullptr, &log)));
  EXPECT_EQ(CountLines(log, "Impulse_Ctor: demand-rate input\n"), 1);
}

}  // namespace
}  // namespace orvane::test
