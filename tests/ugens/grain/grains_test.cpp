// "GrainIn", "GrainSin", "GrainFM" and "GrainBuf": grains against the
// window, table and sine models, the grain limit, the trigger forms,
// panning, how long a record stays taken, buffer reads, envelope choices,
// block sizes, and inputs and buffers that cannot be played.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/grain/grain_reference.h"
#include "ugens/grain/grains.h"
#include "ugens/test_units.h"

namespace orvane::test {
namespace {

using grain::GrainBufState;
using grain::GrainInState;
using grain::GrainSinState;

const std::string kTooMany = "Too many grains!\n";
const std::string kOutOfRange = "Envelope buffer out of range!\n";

// GrainIn sounding a held 1 (a constant signal): its output is the envelope
// times the pan gain. Inputs: trigger, duration, signal, pan, envelope,
// maximum.
SynthDefBuilder GrainInDef(UnitIn trigger, float duration, float pan = 0.f, float envelope = -1.f, int outputs = 1,
                           float maximum = 64.f, const std::string& name = "grainin") {
  return OneUnit("GrainIn", Rate::Audio, {trigger, Ctl(duration), Const(1.f), Ctl(pan), Ctl(envelope), Ctl(maximum)},
                 outputs, name);
}

// Inputs: trigger, duration, frequency, pan, envelope, maximum.
SynthDefBuilder GrainSinDef(UnitIn trigger, float duration, float frequency, float maximum, int outputs = 1,
                            const std::string& name = "grainsin") {
  return OneUnit("GrainSin", Rate::Audio, {trigger, Ctl(duration), Ctl(frequency), Ctl(0.f), Ctl(-1.f), Ctl(maximum)},
                 outputs, name);
}

// Inputs: trigger, duration, buffer, rate, start, interpolation, pan,
// envelope, maximum.
SynthDefBuilder GrainBufDef(UnitIn trigger, float duration, float rate, float start, float interpolation,
                            float envelope = -1.f, float buffer = 0.f, const std::string& name = "grainbuf") {
  return OneUnit("GrainBuf", Rate::Audio,
                 {trigger, Ctl(duration), Ctl(buffer), Ctl(rate), Ctl(start), Ctl(interpolation), Ctl(0.f),
                  Ctl(envelope), Ctl(64.f)},
                 1, name);
}

template <class State>
const State* Grains(RenderHarness& h, int32_t id) {
  return static_cast<const State*>(LastUnit(h, id));
}

// A trigger that is 0 at the constructor's sample and at the first block's
// first sample, then 1: one grain, starting at sample 1 of the first block.
std::vector<float> RiseAtSample1() {
  std::vector<float> t(8192, 1.f);
  t[0] = 0.f;
  return t;
}

// ---------------------------------------------------------------------------
// Envelope and length

// A positive control trigger starts a grain in the constructor's sample; the
// first block plays it on from its second sample. The window is the sine
// recursion squared; a grain lasts at least 4 samples.
TEST(Grains, BuiltInWindowAndShortestGrain) {
  struct Case {
    const char* why;
    float duration;
    int32_t samples;
  };
  const Case cases[] = {
      {"1 ms: 48 samples", 0.001f, 48},         {"0 s: 4 samples", 0.f, 4},
      {"negative: 4 samples", -1.f, 4},         {"not a number: 4 samples", kNaN, 4},
      {"under 4 samples: 4", 2.f / 48000.f, 4},
  };
  RenderHarness h(64);
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const double length = std::isnan(c.duration) ? 4.0 : GrainSamples(c.duration);
    ASSERT_EQ(static_cast<int32_t>(length), c.samples);
    ASSERT_TRUE(Start(
        h, GrainInDef(Ctl(1.f), c.duration, 0.f, -1.f, 1, 64.f, std::string("w").append(std::to_string(id))), id));
    const std::vector<float> out = RenderOutputs(h, id, 128)[0];
    const std::vector<float> window = WindowAmplitudes(length, c.samples);
    for (int j = 0; j < 128; ++j) {
      const float expected = j + 1 < c.samples ? window[static_cast<size_t>(j + 1)] : 0.f;
      ASSERT_EQ(out[static_cast<size_t>(j)], expected) << j;
    }
    for (int k = 0; k < c.samples; ++k)
      EXPECT_NEAR(window[static_cast<size_t>(k)], std::pow(std::sin((k + 1) * M_PI / length), 2.0), 1e-6) << k;
    ++id;
  }
}

// GrainSin: the window times the wavetable's sine at phase k x increment.
TEST(Grains, SineGrainAgainstTheModel) {
  RenderHarness h(64);
  ASSERT_TRUE(Start(h, GrainSinDef(Ctl(1.f), 0.002f, 440.f, 4.f), kId));
  const std::vector<float> out = RenderOutputs(h, kId, 128)[0];
  const double length = GrainSamples(0.002f);
  const std::vector<float> window = WindowAmplitudes(length, 96);
  const uint32_t increment = SineIncrement(440.f);
  for (int j = 0; j < 128; ++j) {
    const int k = j + 1;
    const float expected =
        k < 96 ? window[static_cast<size_t>(k)] * WavetableSine(increment * static_cast<uint32_t>(k)) : 0.f;
    ASSERT_EQ(out[static_cast<size_t>(j)], expected) << j;
  }
}

// Demand-rate parameters are pulled once per grain, where it starts: the
// frequency's k-th value sets the k-th grain's increment, and the pan
// source is pulled although the unit has one output.
TEST(Grains, DemandParametersArePulledOncePerGrain) {
  RenderHarness h(64);
  RegisterTestSeq();
  RegisterTestUnits();
  std::vector<float> every13(13, 0.f);
  every13[3] = 1.f;
  SeqTables()[1] = every13;
  SynthDefBuilder d("demand");
  const int trigger = d.addUnit("TestSeq", Rate::Audio, {d.constant(1.f)}, 1);
  const int frequency = d.addUnit("TestDemand", Rate::Demand, {d.constant(100.f), d.constant(10.f)}, 1);
  const int pan = d.addUnit("TestDemand", Rate::Demand, {}, 1);
  d.addUnit("GrainSin", Rate::Audio,
            {SynthDefBuilder::output(trigger), d.constant(0.01f), SynthDefBuilder::output(frequency),
             SynthDefBuilder::output(pan), d.constant(-1.f), d.constant(64.f)},
            1);
  ASSERT_TRUE(Start(h, d, kId));
  RenderOutputs(h, kId, 64);  // rising edges at samples 3, 16, 29, 42 and 55
  const Graph* g = h.Synth(kId);
  const auto* s = Grains<GrainSinState>(h, kId);
  ASSERT_EQ(s->numActive, 5);
  EXPECT_EQ(static_cast<const TestDemandState*>(g->mUnits[frequency])->mPulls, 5u);
  EXPECT_EQ(static_cast<const TestDemandState*>(g->mUnits[pan])->mPulls, 5u);
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(static_cast<uint32_t>(s->grains[k].increment), SineIncrement(100.f + 10.f * static_cast<float>(k))) << k;
}

// ---------------------------------------------------------------------------
// The grain limit

// A trigger rising every other sample (first at the constructor's sample):
// 32 rising edges in the constructor and the first block. A maximum M lets
// M - 1 grains sound; every other edge is refused with one message.
TEST(Grains, AtMostOneGrainBelowTheMaximum) {
  struct Case {
    float maximum;
    int32_t sounding;
  };
  const Case cases[] = {{5.f, 4}, {2.f, 1}, {1.f, 0}, {0.f, 0}, {-3.f, 0}, {kNaN, 0}};
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {1.f, 0.f};
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maximum);
    h.TakeLog();
    ASSERT_TRUE(
        Start(h, GrainSinDef(Seq(1), 1.f, 440.f, c.maximum, 1, std::string("max").append(std::to_string(id))), id));
    RenderOutputs(h, id, 64);
    const auto* s = Grains<GrainSinState>(h, id);
    EXPECT_EQ(s->numActive, c.sounding);
    EXPECT_EQ(CountLines(h.TakeLog(), kTooMany), 32 - c.sounding);
    ASSERT_EQ(h.Free(id), 0);  // its trigger would go on being refused
    ++id;
  }
}

// ---------------------------------------------------------------------------
// Triggers

TEST(Grains, TriggerForms) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {1.f};
  SeqTables()[2] = {0.f, 1.f};
  // Held at 1: one grain.
  ASSERT_TRUE(Start(h, GrainSinDef(Seq(1), 1.f, 440.f, 1000.f, 1, "held"), kId));
  RenderOutputs(h, kId, 128);
  EXPECT_EQ(Grains<GrainSinState>(h, kId)->numActive, 1);
  // 0, 1, 0, 1 at audio rate: a grain every second sample.
  ASSERT_TRUE(Start(h, GrainSinDef(Seq(2), 1.f, 440.f, 1000.f, 1, "alternating"), kId + 1));
  RenderOutputs(h, kId + 1, 64);
  EXPECT_EQ(Grains<GrainSinState>(h, kId + 1)->numActive, 32);
  RenderOutputs(h, kId + 1, 64);
  EXPECT_EQ(Grains<GrainSinState>(h, kId + 1)->numActive, 64);

  // A control-rate trigger: at most one grain per block, at its first sample.
  ASSERT_TRUE(Start(h, GrainInDef(Ctl(1.f), 0.001f, 0.f, -1.f, 1, 64.f, "control"), kId + 2));
  RenderOutputs(h, kId + 2, 128);
  EXPECT_EQ(Grains<GrainInState>(h, kId + 2)->numActive, 0);
  ASSERT_EQ(h.Set(kId + 2, "i0", 0.f), 0);
  RenderOutputs(h, kId + 2, 64);
  ASSERT_EQ(h.Set(kId + 2, "i0", 1.f), 0);
  const std::vector<float> out = RenderOutputs(h, kId + 2, 64)[0];
  const std::vector<float> window = WindowAmplitudes(GrainSamples(0.001f), 48);
  for (int j = 0; j < 64; ++j)
    ASSERT_EQ(out[static_cast<size_t>(j)], j < 48 ? window[static_cast<size_t>(j)] : 0.f) << j;
}

// ---------------------------------------------------------------------------
// Panning

TEST(Grains, EqualPowerPanning) {
  struct Case {
    const char* why;
    int outputs;
    float pan;
    int32_t first, second;
    float share;  // of the second output, 0 .. 1
  };
  const Case cases[] = {
      {"two outputs, -1: output 0 only", 2, -1.f, 0, 1, 0.f},
      {"two outputs, +1: output 1 only", 2, 1.f, 0, 1, 1.f},
      {"two outputs, 0: both cos(pi/4)", 2, 0.f, 0, 1, 0.5f},
      {"two outputs, beyond +1: held at output 1", 2, 7.f, 0, 1, 1.f},
      {"two outputs, not a number: the centre", 2, kNaN, 0, 1, 0.5f},
      {"four outputs, 0: outputs 0 and 1", 4, 0.f, 0, 1, 0.5f},
      {"four outputs, 0.5: outputs 1 and 2", 4, 0.5f, 1, 2, 0.5f},
      {"four outputs, -0.5: outputs 3 and 0", 4, -0.5f, 3, 0, 0.5f},
      {"four outputs, 0.25: output 1", 4, 0.25f, 1, 2, 0.f},
      {"four outputs, infinite: as 0", 4, kInf, 0, 1, 0.5f},
      {"three outputs, 1: once around, as -1: output 2", 3, 1.f, 2, 0, 0.f},
      {"three outputs, -1: output 2", 3, -1.f, 2, 0, 0.f},
  };
  RenderHarness h(64);
  const std::vector<float> window = WindowAmplitudes(GrainSamples(0.01f), 2);
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(Start(
        h, GrainInDef(Ctl(1.f), 0.01f, c.pan, -1.f, c.outputs, 64.f, std::string("pan").append(std::to_string(id))),
        id));
    const Outputs out = RenderOutputs(h, id, 64);
    const auto* s = Grains<GrainInState>(h, id);
    ASSERT_EQ(s->numActive, 1);
    const auto& g = s->grains[0];
    EXPECT_EQ(g.firstChannel, c.first);
    EXPECT_EQ(g.secondChannel, c.second);
    const float a = c.share * 1.5707964f;
    EXPECT_EQ(g.gain1, std::cos(a));
    EXPECT_EQ(g.gain2, std::sin(a));
    for (int ch = 0; ch < c.outputs; ++ch) {
      float expected = 0.f;
      if (ch == c.first) expected = window[1] * g.gain1;
      if (ch == c.second) expected = window[1] * g.gain2;
      EXPECT_EQ(out[static_cast<size_t>(ch)][0], expected) << ch;
    }
    ++id;
  }
}

// ---------------------------------------------------------------------------
// Records

// Block 64, a grain of 100 samples starting at sample 1: 63 samples in the
// first block, 37 in the second. GrainSin frees its record in the second
// block, GrainBuf only in the third. A grain that ends in its first block
// frees its record at once in both.
TEST(Grains, HowLongARecordStaysTaken) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = RiseAtSample1();
  BufFrames(h, 0, 1000, 1, std::vector<float>(1000, 0.5f));
  const float duration = 100.f / 48000.f;
  ASSERT_EQ(static_cast<int32_t>(GrainSamples(duration)), 100);
  ASSERT_TRUE(Start(h, GrainSinDef(Seq(1), duration, 440.f, 8.f, 1, "sin100"), kId));
  ASSERT_TRUE(Start(h, GrainBufDef(Seq(1), duration, 1.f, 0.f, 1.f, -1.f, 0.f, "buf100"), kId + 1));
  ASSERT_TRUE(Start(h, GrainSinDef(Seq(1), 0.f, 440.f, 8.f, 1, "sin4"), kId + 2));
  ASSERT_TRUE(Start(h, GrainBufDef(Seq(1), 0.f, 1.f, 0.f, 1.f, -1.f, 0.f, "buf4"), kId + 3));
  const int32_t expected[3][4] = {{1, 1, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}};
  for (int block = 0; block < 3; ++block) {
    h.RenderBlock();
    SCOPED_TRACE(block);
    EXPECT_EQ(Grains<GrainSinState>(h, kId)->numActive, expected[block][0]);
    EXPECT_EQ(Grains<GrainBufState>(h, kId + 1)->numActive, expected[block][1]);
    EXPECT_EQ(Grains<GrainSinState>(h, kId + 2)->numActive, expected[block][2]);
    EXPECT_EQ(Grains<GrainBufState>(h, kId + 3)->numActive, expected[block][3]);
  }
}

// ---------------------------------------------------------------------------
// GrainFM

// Index 0: the carrier alone, sample for sample the GrainSin of its
// frequency (a grain every 37 samples, panned over two outputs).
TEST(Grains, FmWithIndexZeroIsTheSine) {
  std::vector<float> every37(37, 0.f);
  every37[5] = 1.f;
  // Each in a World of its own, one after the other: synths of one World
  // share wire buffers.
  const auto render = [&](const char* unit, std::vector<UnitIn> inputs) {
    RenderHarness h(64);
    RegisterTestSeq();
    SeqTables()[1] = every37;
    EXPECT_TRUE(Start(h, OneUnit(unit, Rate::Audio, inputs, 2), kId));
    return RenderOutputs(h, kId, 1024);
  };
  const Outputs sine = render("GrainSin", {Seq(1), Ctl(0.004f), Ctl(523.25f), Ctl(0.3f), Ctl(-1.f), Ctl(32.f)});
  const Outputs fm =
      render("GrainFM", {Seq(1), Ctl(0.004f), Ctl(523.25f), Ctl(97.f), Ctl(0.f), Ctl(0.3f), Ctl(-1.f), Ctl(32.f)});
  ASSERT_EQ(sine.size(), 2u);
  ASSERT_EQ(fm.size(), 2u);
  ASSERT_FALSE(Silent(sine[0]));
  ASSERT_FALSE(Silent(sine[1]));
  EXPECT_EQ(FirstDifference(sine[0], fm[0]), -1);
  EXPECT_EQ(FirstDifference(sine[1], fm[1]), -1);
}

// ---------------------------------------------------------------------------
// Table envelopes

// An 8-sample table over a grain of about 16 samples: walked as a loop, the
// step after its last sample interpolating toward its first.
TEST(Grains, TableEnvelopeIsWalkedAsALoop) {
  RenderHarness h(64);
  const std::vector<float> table = {0.f, 0.25f, 0.5f, 0.75f, 1.f, 0.75f, 0.5f, 0.25f};
  BufTable(h, 1, table);
  const float duration = 16.f / 48000.f;
  ASSERT_TRUE(Start(h, GrainInDef(Ctl(1.f), duration, 0.f, 1.f), kId));
  const std::vector<float> out = RenderOutputs(h, kId, 64)[0];
  const double c = GrainSamples(duration);
  const auto samples = static_cast<int>(c);
  TableWalk walk(table, c);
  walk.Step(table);  // the constructor's sample
  for (int j = 0; j < 64; ++j) {
    const float expected = j + 1 < samples ? walk.amplitude : 0.f;
    ASSERT_EQ(out[static_cast<size_t>(j)], expected) << j;
    walk.Step(table);
  }
}

// A long grain whose 1000-sample table is replaced by a 10-sample one: its
// position, far past the new table's end, is taken modulo the new length.
TEST(Grains, TableReplacedByAShorterOne) {
  RenderHarness h(64);
  std::vector<float> table(1000);
  for (size_t k = 0; k < table.size(); ++k) table[k] = static_cast<float>(k) / 1000.f;
  BufTable(h, 1, table);
  ASSERT_TRUE(Start(h, GrainInDef(Ctl(1.f), 0.1f, 0.f, 1.f), kId));
  const double c = GrainSamples(0.1f);
  TableWalk walk(table, c);
  walk.Step(table);  // the constructor's sample
  const std::vector<float> before = RenderOutputs(h, kId, 128)[0];
  for (int j = 0; j < 128; ++j) {
    ASSERT_EQ(before[static_cast<size_t>(j)], walk.amplitude) << j;
    walk.Step(table);
  }
  const std::vector<float> shorter = {1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f, 10.f};
  BufTable(h, 1, shorter);
  const std::vector<float> after = RenderOutputs(h, kId, 128)[0];
  // The amplitude of the block's first sample was computed with the old table.
  ASSERT_EQ(after[0], walk.amplitude);
  walk.Step(shorter);
  for (int j = 1; j < 128; ++j) {
    ASSERT_EQ(after[static_cast<size_t>(j)], walk.amplitude) << j;
    walk.Step(shorter);
  }
}

// ---------------------------------------------------------------------------
// GrainBuf

TEST(Grains, BufferReads) {
  struct Case {
    const char* why;
    float rate, start, interpolation;
    double firstFrame;  // of the grain's sample 0
    double step;
  };
  const Case cases[] = {
      {"start 0.5: frame 500 on", 1.f, 0.5f, 1.f, 500.0, 1.0},
      {"start 1.5 wraps to frame 500", 1.f, 1.5f, 1.f, 500.0, 1.0},
      {"backwards from frame 1 wraps to the end", -1.f, 0.001f, 1.f, 1.0, -1.0},
      {"half speed, linear", 0.5f, 0.25f, 2.f, 250.0, 0.5},
      {"half speed, cubic (exact on a ramp)", 0.5f, 0.25f, 4.f, 250.0, 0.5},
  };
  RenderHarness h(64);
  std::vector<float> ramp(1000);
  for (size_t f = 0; f < ramp.size(); ++f) ramp[f] = static_cast<float>(f);
  BufFrames(h, 0, 1000, 1, ramp);
  BufTable(h, 1, {1.f, 1.f, 1.f, 1.f});  // amplitude 1
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(Start(h,
                      GrainBufDef(Ctl(1.f), 0.002f, c.rate, c.start, c.interpolation, 1.f, 0.f,
                                  std::string("b").append(std::to_string(id))),
                      id));
    const std::vector<float> out = RenderOutputs(h, id, 64)[0];
    for (int j = 0; j < 64; ++j) {
      double frame = std::fmod(c.firstFrame + (j + 1) * c.step, 1000.0);
      if (frame < 0.0) frame += 1000.0;
      ASSERT_EQ(out[static_cast<size_t>(j)], static_cast<float>(frame)) << j;
    }
    ++id;
  }

  // A two-channel buffer, or a start that is not finite: no grain, no message.
  BufFrames(h, 2, 100, 2, std::vector<float>(200, 1.f));
  h.TakeLog();
  ASSERT_TRUE(Start(h, GrainBufDef(Ctl(1.f), 0.002f, 1.f, 0.f, 1.f, -1.f, 2.f, "stereo"), id));
  ASSERT_TRUE(Start(h, GrainBufDef(Ctl(1.f), 0.002f, 1.f, kInf, 1.f, -1.f, 0.f, "infinite"), id + 1));
  EXPECT_TRUE(Silent(RenderOutputs(h, id + 1, 64)[0]));
  EXPECT_EQ(Grains<GrainBufState>(h, id)->numActive, 0);
  EXPECT_EQ(Grains<GrainBufState>(h, id + 1)->numActive, 0);
  EXPECT_TRUE(h.TakeLog().empty());
}

// Numbers past the world's buffers name the synth's local buffers. The slot
// the synth would fill next (here the first: it has none) holds no data: no
// grain, where reading it as a record would read past the local array.
// Numbers beyond it, and negative ones, give world buffer 0.
TEST(Grains, BufferNumbersPastTheWorldsBuffers) {
  struct Case {
    float buffer;
    bool sounds;
  };
  const Case cases[] = {{16.f, false}, {17.f, true}, {1e6f, true}, {-1.f, true}};
  RenderHarness h(64);
  BufFrames(h, 0, 100, 1, std::vector<float>(100, 0.5f));
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    ASSERT_TRUE(Start(
        h, GrainBufDef(Ctl(1.f), 0.01f, 1.f, 0.f, 1.f, -1.f, c.buffer, std::string("n").append(std::to_string(id))),
        id));
    EXPECT_EQ(Silent(RenderOutputs(h, id, 64)[0]), !c.sounds);
    EXPECT_EQ(Grains<GrainBufState>(h, id)->numActive, c.sounds ? 1 : 0);
    ++id;
  }
}

// A grain whose buffer is freed goes silent and counts down; one whose
// envelope buffer is freed ends the pass (silent, counter kept).
TEST(Grains, BuffersFreedUnderSoundingGrains) {
  RenderHarness h(64);
  BufFrames(h, 0, 1000, 1, std::vector<float>(1000, 0.5f));
  BufTable(h, 1, {1.f, 1.f});
  ASSERT_TRUE(Start(h, GrainBufDef(Ctl(1.f), 0.01f, 1.f, 0.f, 4.f, 1.f, 0.f), kId));
  EXPECT_FALSE(Silent(RenderOutputs(h, kId, 64)[0]));
  const int32_t counter = Grains<GrainBufState>(h, kId)->grains[0].counter;
  ASSERT_EQ(BufFree(h, 1), 0);
  EXPECT_TRUE(Silent(RenderOutputs(h, kId, 64)[0]));
  EXPECT_EQ(Grains<GrainBufState>(h, kId)->grains[0].counter, counter);
  BufTable(h, 1, {1.f, 1.f});
  ASSERT_EQ(BufFree(h, 0), 0);
  EXPECT_TRUE(Silent(RenderOutputs(h, kId, 64)[0]));
  EXPECT_EQ(Grains<GrainBufState>(h, kId)->grains[0].counter, counter - 64);
  RenderOutputs(h, kId, 64 * 8);
  EXPECT_EQ(Grains<GrainBufState>(h, kId)->numActive, 0);
}

// ---------------------------------------------------------------------------
// Envelope choices

TEST(Grains, EnvelopeChoices) {
  struct Case {
    const char* why;
    float envelope;
    bool sounds;
    int messages;
  };
  const Case cases[] = {
      {"the buffer count: out of range", 16.f, false, 1},
      {"far out of range", 1e20f, false, 1},
      {"the last buffer, without data: silently nothing", 15.f, false, 0},
      {"not a number: the built-in window", kNaN, true, 0},
      {"-0.5: the built-in window", -0.5f, true, 0},
  };
  RenderHarness h(64);
  ASSERT_EQ(h.world()->mNumBuffers, 16u);
  const std::vector<float> window = WindowAmplitudes(GrainSamples(0.01f), 2);
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    h.TakeLog();
    ASSERT_TRUE(Start(
        h, GrainInDef(Ctl(1.f), 0.01f, 0.f, c.envelope, 1, 64.f, std::string("e").append(std::to_string(id))), id));
    const std::vector<float> out = RenderOutputs(h, id, 64)[0];
    EXPECT_EQ(Grains<GrainInState>(h, id)->numActive, c.sounds ? 1 : 0);
    EXPECT_EQ(out[0], c.sounds ? window[1] : 0.f);
    EXPECT_EQ(CountLines(h.TakeLog(), kOutOfRange), c.messages);
    ++id;
  }
}

// ---------------------------------------------------------------------------
// Allocation

TEST(Grains, APoolTooLargeSilencesTheUnit) {
  RenderHarness h(64);
  ASSERT_TRUE(Start(h, GrainSinDef(Ctl(1.f), 0.01f, 440.f, 1e9f), kId));
  EXPECT_EQ(LastUnit(h, kId)->mDone, 1);
  EXPECT_TRUE(Silent(RenderOutputs(h, kId, 64)[0]));
  EXPECT_EQ(
      CountLines(h.TakeLog(), "GrainSin_next_k: alloc failed, increase server's RT memory (e.g. via the -m option)\n"),
      1);
  BufFrames(h, 0, 100, 1, std::vector<float>(100, 1.f));
  ASSERT_TRUE(
      Start(h,
            OneUnit("GrainBuf", Rate::Audio,
                    {Ctl(1.f), Ctl(0.01f), Ctl(0.f), Ctl(1.f), Ctl(0.f), Ctl(1.f), Ctl(0.f), Ctl(-1.f), Ctl(2e9f)}, 1,
                    "bufalloc"),
            kId + 1));
  EXPECT_EQ(LastUnit(h, kId + 1)->mDone, 1);
  EXPECT_EQ(
      CountLines(h.TakeLog(), "GrainBuf_Ctor: alloc failed, increase server's RT memory (e.g. via the -m option)\n"),
      1);
}

// ---------------------------------------------------------------------------
// Block sizes

// Audio-rate triggers (every 13 samples) and, for GrainIn, an audio signal:
// the same samples at every block length, within the rounding of a sum
// whose order the removal of grains changes.
TEST(Grains, BlockSizesAgree) {
  RegisterTestSeq();
  std::vector<float> every13(13, 0.f);
  every13[3] = 1.f;
  SeqTables()[1] = every13;
  SeqTables()[2] = Counting(97);
  struct Case {
    const char* unit;
    std::vector<UnitIn> inputs;
  };
  const Case cases[] = {
      {"GrainIn", {Seq(1), Ctl(0.003f), Seq(2), Ctl(0.4f), Ctl(-1.f), Ctl(64.f)}},
      {"GrainSin", {Seq(1), Ctl(0.003f), Ctl(700.f), Ctl(-0.7f), Ctl(-1.f), Ctl(64.f)}},
      {"GrainFM", {Seq(1), Ctl(0.003f), Ctl(700.f), Ctl(130.f), Ctl(2.f), Ctl(0.1f), Ctl(1.f), Ctl(64.f)}},
      {"GrainBuf", {Seq(1), Ctl(0.003f), Ctl(0.f), Ctl(1.3f), Ctl(0.2f), Ctl(4.f), Ctl(0.9f), Ctl(1.f), Ctl(64.f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    ExpectBlockSizesAgree(
        [&](RenderHarness& h) {
          RegisterTestSeq();
          SineFrames(h, 0, 977, 1, 0.05f);
          BufTable(h, 1, {0.f, 0.5f, 1.f, 0.5f});
          return Start(h, OneUnit(c.unit, Rate::Audio, c.inputs, 3), kId);
        },
        kId, 960, 1e-5f);
  }
}

// ---------------------------------------------------------------------------
// Hostile inputs

// Parameters that are not numbers or are out of any range: the server goes
// on, nothing is read outside a buffer (the sanitizer build checks), and no
// unit that sounds a finite signal outputs anything else.
TEST(Grains, ParametersThatAreNotNumbers) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {1.f, 0.f, 0.f};
  BufFrames(h, 0, 3, 1, {0.5f, -0.5f, 0.25f});
  BufTable(h, 1, {1.f});
  const float awkward[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.f};
  int32_t id = kId;
  for (float x : awkward) {
    SCOPED_TRACE(x);
    int def = 0;  // a definition replaces the one of its name: the World holds 64
    const std::vector<std::pair<const char*, std::vector<UnitIn>>> defs = {
        {"GrainSin", {Seq(1), Ctl(x), Ctl(x), Ctl(x), Ctl(x), Ctl(8.f)}},
        {"GrainFM", {Seq(1), Ctl(0.01f), Ctl(x), Ctl(x), Ctl(x), Ctl(x), Ctl(-1.f), Ctl(8.f)}},
        {"GrainBuf", {Seq(1), Ctl(0.01f), Ctl(x), Ctl(x), Ctl(x), Ctl(x), Ctl(x), Ctl(x), Ctl(8.f)}},
        {"GrainBuf", {Seq(1), Ctl(x), Ctl(0.f), Ctl(x), Ctl(0.5f), Ctl(4.f), Ctl(0.f), Ctl(1.f), Ctl(8.f)}},
        {"GrainIn", {Seq(1), Ctl(x), Const(0.5f), Ctl(x), Ctl(x), Ctl(x)}},
    };
    for (const auto& [unit, inputs] : defs) {
      SCOPED_TRACE(unit);
      for (int outputs : {1, 2, 5}) {
        ASSERT_TRUE(
            Start(h, OneUnit(unit, Rate::Audio, inputs, outputs, std::string("h").append(std::to_string(def++))), id));
        for (const auto& channel : RenderOutputs(h, id, 256))
          for (float v : channel) ASSERT_TRUE(std::isfinite(v));
        ASSERT_EQ(h.Free(id), 0);
        ++id;
      }
    }
  }
}

// Definitions that give a grain unit fewer inputs than it reads are refused.
TEST(Grains, TooFewInputsAreRefused) {
  RenderHarness h(64);
  const std::pair<const char*, int> units[] = {{"GrainIn", 6}, {"GrainSin", 6}, {"GrainFM", 8}, {"GrainBuf", 9}};
  for (const auto& [unit, inputs] : units) {
    SCOPED_TRACE(unit);
    std::vector<UnitIn> in(static_cast<size_t>(inputs - 1), Const(1.f));
    EXPECT_FALSE(h.AddDef(OneUnit(unit, Rate::Audio, in, 1, std::string("short") + unit)));
    in.push_back(Const(4.f));
    EXPECT_TRUE(h.AddDef(OneUnit(unit, Rate::Audio, in, 1, std::string("full") + unit)));
  }
}

}  // namespace
}  // namespace orvane::test
