// The units that drive demand streams: Demand's trigger and reset timing,
// Duty's carried-over durations and its done action, TDuty's gap, every
// DemandEnvGen shape against its closed form, gate and reset rules; and the
// same samples at every block length when triggers and gates run at audio
// rate.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "ugens/demand_render.h"

namespace orvane {
namespace {

using test::Constants;
using test::DemandRig;
using test::kInf;
using test::kNaN;
using test::Rate;
using test::Seq;
using test::Stream;
using test::SynthDefBuilder;
using test::SynthDefInput;
using test::TestDemandState;
using test::TestRampValue;

// A power of two: durations of whole and half samples are exact.
constexpr double kDemandRate = 32768.0;

float Samples(double n) { return static_cast<float>(n / kDemandRate); }

// "TestRamp" at audio rate: -50 .. 50 by 1, rising above 0 at sample 51 and
// every 101 samples after.
int AddTestRamp(SynthDefBuilder& d) { return d.addUnit("TestRamp", Rate::Audio, {}, 1); }

// ---------------------------------------------------------------------------
// Demand

TEST(DemandUnit, AudioTriggerSamplesEveryInputAtItsSample) {
  DemandRig rig(64, kDemandRate);
  SynthDefBuilder d("demand");
  const int trig = AddTestRamp(d);
  const int seq = Seq(d, kInf, {10, 20, 30});
  const int u = d.addUnit("Demand", Rate::Audio, {d.output(trig), d.constant(0), d.output(seq)}, 1);
  ASSERT_TRUE(rig.Start(d));                           // block 0 rendered: samples 0 .. 63
  const std::vector<float> out = rig.Render(u, 3)[0];  // samples 64 .. 255
  for (int j = 0; j < 192; ++j) {
    const int s = j + 64;
    const float want = s < 152 ? 10.f : (s < 253 ? 20.f : 30.f);
    ASSERT_EQ(out[static_cast<size_t>(j)], want) << s;
  }
}

TEST(DemandUnit, ControlTriggerFiresAtBlockStarts) {
  DemandRig rig(64, kDemandRate);
  SynthDefBuilder d("demandk");
  d.addControl("t", 0.f);
  d.controlUnit();
  const int seq = Seq(d, kInf, {1, 2, 3});
  const int u = d.addUnit("Demand", Rate::Audio, {d.control(0), d.constant(0), d.output(seq)}, 1);
  ASSERT_TRUE(rig.Start(d));
  ASSERT_EQ(rig.h.Set(1000, "t", 1.f), 0);
  const std::vector<float> out = rig.Render(u, 2)[0];
  for (float v : out) EXPECT_EQ(v, 1.f);
}

TEST(DemandUnit, AnEndedInputHoldsAndMarksDone) {
  // The ended input holds its last value; the others go on.
  DemandRig rig(64, kDemandRate);
  SynthDefBuilder d("demand2");
  d.addControl("t", 1.f);
  d.addControl("r", 0.f);
  d.controlUnit();
  const int shortSeq = Seq(d, 1, {1, 2});
  const int longSeq = Seq(d, kInf, {5, 6, 7});
  const int u =
      d.addUnit("Demand", Rate::Control, {d.control(0), d.control(1), d.output(shortSeq), d.output(longSeq)}, 2);
  ASSERT_TRUE(rig.Start(d));  // fired at the first block: 1, 5
  auto fire = [&] {
    rig.h.Set(1000, "t", 0.f);
    rig.h.RenderBlock();
    rig.h.Set(1000, "t", 1.f);
    rig.h.RenderBlock();
    Unit* unit = rig.unit(u);
    return std::vector<float>{unit->mOutBuf[0][0], unit->mOutBuf[1][0]};
  };
  EXPECT_EQ(fire(), (std::vector<float>{2, 6}));
  EXPECT_EQ(rig.unit(u)->mDone, 0);
  EXPECT_EQ(fire(), (std::vector<float>{2, 7}));
  EXPECT_EQ(rig.unit(u)->mDone, 1);
  // Reset and trigger rising in the same sample: restarted and sampled.
  rig.h.Set(1000, "t", 0.f);
  rig.h.RenderBlock();
  rig.h.Set(1000, "r", 1.f);
  rig.h.Set(1000, "t", 1.f);
  rig.h.RenderBlock();
  EXPECT_EQ(rig.unit(u)->mOutBuf[0][0], 1.f);
  EXPECT_EQ(rig.unit(u)->mOutBuf[1][0], 5.f);
}

TEST(DemandUnit, FewerOutputsThanInputsWritesOnlyItsOwn) {
  DemandRig rig(64, kDemandRate);
  SynthDefBuilder d("demand3");
  const int trig = AddTestRamp(d);
  const int a = Seq(d, kInf, {1, 2});
  const int b = Seq(d, kInf, {3, 4});
  const int c = Seq(d, kInf, {5, 6});
  const int u =
      d.addUnit("Demand", Rate::Audio, {d.output(trig), d.constant(0), d.output(a), d.output(b), d.output(c)}, 1);
  // A unit after it whose output would be overwritten by a write past
  // Demand's outputs.
  const int after = d.addUnit("DC", Rate::Audio, {d.constant(0.25f)}, 1);
  ASSERT_TRUE(rig.Start(d));
  const auto out = rig.Render(u, 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][152 - 64], 2.f);
  EXPECT_EQ(rig.unit(after)->mOutBuf[0][0], 0.25f);
  // Every input is pulled even without an output: c is at its second value.
  EXPECT_EQ(rig.unit(c)->mOutBuf[0][0], 6.f);
}

// ---------------------------------------------------------------------------
// Duty and TDuty

TEST(DutyUnit, FractionalDurationsCarryOver) {
  DemandRig rig(64, kDemandRate);
  SynthDefBuilder d("duty");
  const int level = Stream(d, "Dseries", Constants(d, {kInf, 0, 1}));
  const int u =
      d.addUnit("Duty", Rate::Audio, {d.constant(Samples(1.5)), d.constant(0), d.constant(0), d.output(level)}, 1);
  ASSERT_TRUE(rig.Start(d));
  const float* out = rig.unit(u)->mOutBuf[0];  // block 0
  const std::vector<float> want = {0, 0, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7};
  for (size_t j = 0; j < want.size(); ++j) EXPECT_EQ(out[j], want[j]) << j;
}

TEST(DutyUnit, EndedDurationsRunTheDoneActionOnceAndHold) {
  // Durations of 4 samples, then the stream ends at sample 8. The level is
  // still read there; afterwards nothing is pulled and the output holds.
  // (One World at a time: each rig in a scope of its own.)
  {
    DemandRig rig(64, kDemandRate);
    SynthDefBuilder d("dutyend");
    const int dur = Stream(d, "TestDemand", {d.constant(Samples(4)), d.constant(0), d.constant(2)});
    const int level = Stream(d, "TestDemand", {d.constant(1), d.constant(1), d.constant(-1)});
    const int u = d.addUnit("Duty", Rate::Audio, {d.output(dur), d.constant(0), d.constant(0), d.output(level)}, 1);
    ASSERT_TRUE(rig.Start(d));
    const float* out = rig.unit(u)->mOutBuf[0];
    EXPECT_EQ(out[3], 1.f);
    EXPECT_EQ(out[4], 2.f);
    EXPECT_EQ(out[8], 3.f);
    EXPECT_EQ(out[63], 3.f);
    rig.Render(u, 4);
    EXPECT_EQ(static_cast<TestDemandState*>(rig.unit(dur))->mPulls, 3u);
    EXPECT_EQ(static_cast<TestDemandState*>(rig.unit(level))->mPulls, 3u);
    EXPECT_EQ(rig.unit(u)->mOutBuf[0][63], 3.f);
  }

  // With done action 2 the synth ends in the block where the stream ended.
  DemandRig rig2(64, kDemandRate);
  SynthDefBuilder d2("dutyfree");
  const int dur2 = Seq(d2, 1, {Samples(100)});
  d2.addUnit("Duty", Rate::Audio, {d2.output(dur2), d2.constant(0), d2.constant(2), d2.constant(1)}, 1);
  ASSERT_TRUE(rig2.Start(d2));  // block 0
  rig2.h.RenderBlock();         // sample 100 falls in block 1 (64 .. 127)
  EXPECT_TRUE(rig2.Ended());
}

TEST(DutyUnit, ResetsRestartTheStreams) {
  // An audio reset rising at sample 51 restarts level and duration there; a
  // demand-rate reset is a stream of intervals between resets.
  {
    DemandRig rig(64, kDemandRate);
    SynthDefBuilder d("dutyreset");
    const int ramp = AddTestRamp(d);
    const int level = Stream(d, "Dseries", Constants(d, {kInf, 0, 1}));
    const int u =
        d.addUnit("Duty", Rate::Audio, {d.constant(Samples(10)), d.output(ramp), d.constant(0), d.output(level)}, 1);
    ASSERT_TRUE(rig.Start(d));
    const float* out = rig.unit(u)->mOutBuf[0];
    EXPECT_EQ(out[50], 5.f);
    EXPECT_EQ(out[51], 0.f);
    EXPECT_EQ(out[61], 1.f);
  }

  DemandRig rig2(64, kDemandRate);
  SynthDefBuilder d2("dutydreset");
  const int every = Seq(d2, kInf, {Samples(7)});
  const int level2 = Stream(d2, "Dseries", Constants(d2, {kInf, 0, 1}));
  const int u2 = d2.addUnit("Duty", Rate::Audio,
                            {d2.constant(Samples(3)), d2.output(every), d2.constant(0), d2.output(level2)}, 1);
  ASSERT_TRUE(rig2.Start(d2));
  const float* out2 = rig2.unit(u2)->mOutBuf[0];
  // The countdown is not decreased on the sample that resets: resets at
  // samples 7, 15, ...; values 0, 1, 2 restart there.
  const std::vector<float> want = {0, 0, 0, 1, 1, 1, 2, 0, 0, 0, 1, 1, 1, 2, 2, 0};
  for (size_t j = 0; j < want.size(); ++j) EXPECT_EQ(out2[j], want[j]) << j;
}

TEST(TDutyUnit, GapFirstWaitsOneDuration) {
  for (const float gap : {1.f, 0.f, kNaN}) {
    DemandRig rig(64, kDemandRate);
    SynthDefBuilder d("tduty");
    const int level = Seq(d, kInf, {1, 2, 3});
    const int u =
        d.addUnit("TDuty", Rate::Audio,
                  {d.constant(Samples(4)), d.constant(0), d.constant(0), d.output(level), d.constant(gap)}, 1);
    ASSERT_TRUE(rig.Start(d));
    const float* out = rig.unit(u)->mOutBuf[0];
    std::vector<float> want(12, 0.f);
    if (gap == 0.f) {
      want[0] = 1, want[4] = 2, want[8] = 3;
    } else {  // NaN counts as a gap
      want[4] = 1, want[8] = 2;
    }
    for (size_t j = 0; j < want.size(); ++j) EXPECT_EQ(out[j], want[j]) << gap << " at " << j;
  }
}

TEST(TDutyUnit, ANaNLevelGivesZeroAndRunsNoDoneAction) {
  // Durations of 4 samples; the levels' second value NaN, done action 2.
  // Duty keeps its output and frees the synth there; TDuty writes 0 and
  // runs on.
  struct Row {
    const char* name;
    std::vector<float> want;  // the first 12 samples
    bool ends;
  };
  const std::vector<Row> rows = {
      {"TDuty", {1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}, false},
      {"Duty", {1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DemandRig rig(64, kDemandRate);
    SynthDefBuilder d("nanlevel");
    const int level = Seq(d, kInf, {1, kNaN, 3});
    std::vector<SynthDefInput> in = {d.constant(Samples(4)), d.constant(0), d.constant(2), d.output(level)};
    if (std::string(row.name) == "TDuty") in.push_back(d.constant(0));
    const int u = d.addUnit(row.name, Rate::Audio, in, 1);
    ASSERT_TRUE(rig.Start(d));
    const float* out = rig.unit(u)->mOutBuf[0];
    for (size_t j = 0; j < row.want.size(); ++j) EXPECT_EQ(out[j], row.want[j]) << j;
    EXPECT_EQ(rig.Ended(), row.ends);
  }
}

// ---------------------------------------------------------------------------
// DemandEnvGen

struct EnvInputs {
  SynthDefInput level, dur, shape, curve, gate, reset;
  float doneAction = 0;
};

int EnvGen(SynthDefBuilder& d, Rate rate, const EnvInputs& e) {
  return d.addUnit("DemandEnvGen", rate,
                   {e.level, e.dur, e.shape, e.curve, e.gate, e.reset, d.constant(1), d.constant(0), d.constant(1),
                    d.constant(e.doneAction)},
                   1);
}

TEST(DemandEnvGenUnit, EveryShapeFollowsItsClosedForm) {
  // A segment from 0 to 1 over N samples; the constructor's sample and the
  // first block's sample 0 are steps 1 and 2, so rendered sample j is step
  // j + 2.
  constexpr double N = 256;
  struct Row {
    int shape;
    float curve;
    double (*at)(double k);  // the level after k steps
  };
  const Row rows[] = {
      {0, 0, [](double) { return 1.0; }},
      {1, 0, [](double k) { return k / N; }},
      {2, 0, [](double k) { return 1e-4 * std::pow(1e4, k / N); }},
      {3, 0, [](double k) { return 0.5 - 0.5 * std::cos(std::numbers::pi * k / N); }},
      {4, 0, [](double k) { return std::sin(std::numbers::pi * 0.5 * k / N); }},
      {5, 4, [](double k) { return (1 - std::exp(4 * k / N)) / (1 - std::exp(4.0)); }},
      {5, 0.0001f, [](double k) { return k / N; }},  // a flat curve is linear
      {6, 0, [](double k) { return (k / N) * (k / N); }},
      {7, 0, [](double k) { return (k / N) * (k / N) * (k / N); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.shape);
    DemandRig rig(64, kDemandRate);
    SynthDefBuilder d("env");
    const int level = Seq(d, 1, {0, 1});
    const int u = EnvGen(d, Rate::Audio,
                         {d.output(level), d.constant(Samples(N)), d.constant(static_cast<float>(r.shape)),
                          d.constant(r.curve), d.constant(1), d.constant(0)});
    ASSERT_TRUE(rig.Start(d));
    std::vector<float> out(rig.unit(u)->mOutBuf[0], rig.unit(u)->mOutBuf[0] + 64);
    const auto more = rig.Render(u, 2)[0];
    out.insert(out.end(), more.begin(), more.end());
    for (size_t j = 0; j < out.size(); ++j) {
      const double want = r.at(static_cast<double>(j) + 2);
      ASSERT_NEAR(out[j], want, 1e-5 + 1e-5 * std::fabs(want)) << j;
    }
  }
}

TEST(DemandEnvGenUnit, ExponentialFromZeroStartsAtATenThousandth) {
  for (const float end : {1.f, -1.f}) {
    DemandRig rig(64, kDemandRate);
    SynthDefBuilder d("envexp");
    const int level = Seq(d, 1, {0, end});
    const int u =
        EnvGen(d, Rate::Audio,
               {d.output(level), d.constant(Samples(64)), d.constant(2), d.constant(0), d.constant(1), d.constant(0)});
    ASSERT_TRUE(rig.Start(d));
    const double grow = std::pow(1e4, 1.0 / 64);
    EXPECT_NEAR(rig.unit(u)->mOutBuf[0][0], end * 1e-4 * grow * grow, 1e-9);
  }
}

TEST(DemandEnvGenUnit, ShortSegmentsAreLinear) {
  // Duration × 0.5 below one sample: linear whatever the shape.
  DemandRig rig(64, kDemandRate);
  SynthDefBuilder d("envshort");
  const int level = Seq(d, 1, {0, 1, 3});
  const int u =
      EnvGen(d, Rate::Audio,
             {d.output(level), d.constant(Samples(1.5)), d.constant(3), d.constant(0), d.constant(1), d.constant(0)});
  ASSERT_TRUE(rig.Start(d));
  // Segment 1 (0 to 1 over 1.5 samples) was begun by the constructor's
  // sample and takes its second step at sample 0; segment 2 (to 3) is one
  // sample long (1.5 less the half carried over). A sine would not reach 3.
  const float* out = rig.unit(u)->mOutBuf[0];
  EXPECT_FLOAT_EQ(out[0], 4.f / 3.f);
  EXPECT_FLOAT_EQ(out[1], 3.f);
}

TEST(DemandEnvGenUnit, GateBetweenZeroAndOneReleasesAtTheSegmentEnd) {
  for (const Rate gateRate : {Rate::Control, Rate::Audio}) {
    DemandRig rig(64, kDemandRate);
    SynthDefBuilder d("envgate");
    const int level = Seq(d, kInf, {0, 1});
    const SynthDefInput gate =
        gateRate == Rate::Audio ? d.output(d.addUnit("DC", Rate::Audio, {d.constant(0.5f)}, 1)) : d.constant(0.5f);
    EnvInputs e{d.output(level), d.constant(Samples(150)), d.constant(1), d.constant(0), gate, d.constant(0), 2};
    EnvGen(d, Rate::Audio, e);
    ASSERT_TRUE(rig.Start(d));
    rig.h.RenderBlock();
    EXPECT_FALSE(rig.Ended());
    rig.h.RenderBlock();  // the segment's last step is at sample 148
    EXPECT_TRUE(rig.Ended()) << static_cast<int>(gateRate);
  }
}

TEST(DemandEnvGenUnit, ResetAboveOneJumpsToTheFirstLevel) {
  for (const float r : {2.f, 1.f}) {
    DemandRig rig(64, kDemandRate);
    SynthDefBuilder d("envreset");
    d.addControl("r", 0.f);
    d.controlUnit();
    const int level = Seq(d, 1, {0.25f, 1});
    const int u =
        EnvGen(d, Rate::Audio,
               {d.output(level), d.constant(Samples(64)), d.constant(1), d.constant(0), d.constant(1), d.control(0)});
    ASSERT_TRUE(rig.Start(d));
    rig.Render(u, 2);  // at 1 by now
    ASSERT_EQ(rig.h.Set(1000, "r", r), 0);
    const std::vector<float> out = rig.Render(u, 1)[0];
    // The control form restarts at every sample of the block the reset rises in.
    for (float v : out) {
      if (r > 1.f)
        EXPECT_FLOAT_EQ(v, 0.25f + 0.75f / 64.f);
      else
        EXPECT_FLOAT_EQ(v, 1.f);
    }
  }
}

TEST(DemandEnvGenUnit, EndedLevelsHoldOneSampleThenEnd) {
  DemandRig rig(64, kDemandRate);
  SynthDefBuilder d("envend");
  const int level = Seq(d, 1, {0, 1});
  const int u =
      EnvGen(d, Rate::Audio,
             {d.output(level), d.constant(Samples(10)), d.constant(1), d.constant(0), d.constant(1), d.constant(0)});
  ASSERT_TRUE(rig.Start(d));
  // Sample j is step j + 2 of the 10-step segment.
  const float* out = rig.unit(u)->mOutBuf[0];
  EXPECT_FLOAT_EQ(out[7], 0.9f);
  EXPECT_FLOAT_EQ(out[8], 1.f);
  EXPECT_FLOAT_EQ(out[9], 1.f);
  EXPECT_FLOAT_EQ(out[63], 1.f);
}

// ---------------------------------------------------------------------------
// Block lengths

TEST(DemandDrivers, SameSamplesAtEveryBlockLength) {
  constexpr int kSamples = 960;  // whole blocks of 64, 48, 10 and 1
  auto render = [](int32_t block) {
    DemandRig rig(block, kDemandRate);
    SynthDefBuilder d("all");
    const int ramp = AddTestRamp(d);
    const int white = Stream(d, "Dwhite", Constants(d, {kInf, 0, 1}));
    const int dem = d.addUnit("Demand", Rate::Audio, {d.output(ramp), d.output(ramp), d.output(white)}, 1);
    const int lvl = Seq(d, kInf, {1, 2, 3, 4, 5});
    const int dur = Seq(d, kInf, {Samples(2.5), Samples(7), Samples(0.5)});
    const int duty = d.addUnit("Duty", Rate::Audio, {d.output(dur), d.output(ramp), d.constant(0), d.output(lvl)}, 1);
    const int lvl2 = Seq(d, kInf, {1, 2, 3});
    const int tduty =
        d.addUnit("TDuty", Rate::Audio,
                  {d.constant(Samples(3.25)), d.output(ramp), d.constant(0), d.output(lvl2), d.constant(1)}, 1);
    const int elevel = Seq(d, kInf, {0, 1, -0.5f});
    const int edur = Seq(d, kInf, {Samples(20), Samples(33.5)});
    const int eshape = Seq(d, kInf, {1, 3, 4, 5, 6, 7, 2});
    // The envelope's gate at audio rate, held open: a gate that opens or
    // closes takes effect at the next block start (the block works on a copy
    // of the running flag), so only the reset moves inside blocks.
    const int gate = d.addUnit("DC", Rate::Audio, {d.constant(1)}, 1);
    const int env =
        EnvGen(d, Rate::Audio,
               {d.output(elevel), d.output(edur), d.output(eshape), d.constant(-2), d.output(gate), d.output(ramp)});
    if (!rig.Start(d)) return std::vector<float>{};
    std::vector<float> all;
    std::vector<std::vector<float>> outs(4);
    const int units[4] = {dem, duty, tduty, env};
    for (int b = 0; b < kSamples / block; ++b) {
      if (b > 0) rig.h.RenderBlock();  // Start rendered block 0
      for (int k = 0; k < 4; ++k) {
        const float* o = rig.unit(units[k])->mOutBuf[0];
        outs[static_cast<size_t>(k)].insert(outs[static_cast<size_t>(k)].end(), o, o + block);
      }
    }
    for (auto& o : outs) all.insert(all.end(), o.begin(), o.end());
    return all;
  };
  const std::vector<float> at64 = render(64);
  ASSERT_EQ(at64.size(), 4u * kSamples);
  for (const int32_t block : {48, 10, 1}) {
    const std::vector<float> other = render(block);
    ASSERT_EQ(other.size(), at64.size()) << block;
    for (size_t j = 0; j < at64.size(); ++j)
      ASSERT_TRUE(test::SameValue(other[j], at64[j]))
          << "block " << block << " unit " << j / kSamples << " sample " << j % kSamples;
  }
}

}  // namespace
}  // namespace orvane
