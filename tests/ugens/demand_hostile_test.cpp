// Hostile definitions for the demand, distortion and command demonstration
// families: every unit with awkward numbers on every input, streams pulled
// every sample by Duty and pulled and reset directly, and definitions that
// give a unit fewer inputs than it reads. Nothing may crash, hang or touch
// memory outside what it owns (the sanitizer build runs these too).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ugens/demand_render.h"

namespace orvane {
namespace {

using test::DemandRig;
using test::kInf;
using test::kNaN;
using test::Rate;
using test::SynthDefBuilder;
using test::SynthDefInput;

struct UnitShape {
  const char* name;
  int inputs;
  bool stream;  // demand rate; otherwise audio rate
};

const UnitShape kShapes[] = {
    {"Demand", 4, false},
    {"Duty", 4, false},
    {"DemandEnvGen", 10, false},
    {"TDuty", 5, false},
    {"Dseries", 3, true},
    {"Dgeom", 3, true},
    {"Dwhite", 3, true},
    {"Dbrown", 4, true},
    {"Diwhite", 3, true},
    {"Dibrown", 4, true},
    {"Dseq", 4, true},
    {"Dser", 4, true},
    {"Dbufrd", 3, true},
    {"Dbufwr", 4, true},
    {"Drand", 4, true},
    {"Dwrand", 6, true},
    {"Dxrand", 4, true},
    {"Dshuf", 4, true},
    {"Dswitch1", 4, true},
    {"Dswitch", 4, true},
    {"Dstutter", 2, true},
    {"Ddup", 2, true},
    {"Dconst", 3, true},
    {"Dreset", 2, true},
    {"Dpoll", 6, true},
    {"CrossoverDistortion", 3, false},
    {"SmoothDecimator", 3, false},
    {"Decimator", 3, false},
    {"SineShaper", 2, false},
    {"Disintegrator", 3, false},
    {"UnitCmdDemo", 0, false},
};

const float kAwkward[] = {kNaN, kInf, -kInf, 1e9f, -1e9f, 0.f, -1.f, 2.5f, 3e38f};

TEST(DemandHostile, AwkwardNumbersEverywhere) {
  for (const UnitShape& s : kShapes) {
    for (const float v : kAwkward) {
      SCOPED_TRACE(std::string(s.name) + " " + std::to_string(v));
      DemandRig rig;
      ASSERT_EQ(test::BufAlloc(rig.h, 0, 4), 0);
      SynthDefBuilder d("hostile");
      // Every input the awkward value, or a stream yielding it then a
      // ramp of awkward neighbours, alternately.
      std::vector<SynthDefInput> in;
      for (int k = 0; k < s.inputs; ++k) {
        if (k % 2 == 1)
          in.push_back(d.output(test::Seq(d, kInf, {v, 0.5f, v, -3.f})));
        else
          in.push_back(d.constant(v));
      }
      if (std::string(s.name) == "Disintegrator" || std::string(s.name) == "CrossoverDistortion" ||
          std::string(s.name) == "SmoothDecimator" || std::string(s.name) == "Decimator" ||
          std::string(s.name) == "SineShaper")
        in[0] = d.output(d.addUnit("TestWave", Rate::Audio, {}, 1));
      int u;
      if (s.stream) {
        const int stream = test::Stream(d, s.name, in);
        // Duty pulling it every sample.
        u = d.addUnit("Duty", Rate::Audio, {d.constant(0), d.constant(0), d.constant(0), d.output(stream)}, 1);
        ASSERT_TRUE(rig.Start(d));
        rig.Render(u, 3);
        for (int i = 0; i < 40; ++i) {
          if (i % 13 == 12) rig.Reset(stream);
          rig.Pull(stream, 1 + i % 64);
        }
        ASSERT_EQ(test::BufFree(rig.h, 0), 0);  // a buffer freed under Dbufrd and Dbufwr
        rig.PullN(stream, 5);
      } else {
        u = d.addUnit(s.name, Rate::Audio, in, 1);
        // A done action among the awkward numbers may end the synth at once.
        if (rig.Start(d)) rig.Render(u, 3);
      }
      // Still a working server: a new synth plays.
      SynthDefBuilder ok("ok");
      const int seq = test::Seq(ok, kInf, {1, 2});
      const int duty =
          ok.addUnit("Duty", Rate::Audio, {ok.constant(0), ok.constant(0), ok.constant(0), ok.output(seq)}, 1);
      ASSERT_TRUE(rig.h.AddDef(ok));
      ASSERT_EQ(rig.h.NewSynth("ok", 2000), 0);
      rig.h.RenderBlock();
      Graph* g = rig.h.Synth(2000);
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->mUnits[duty]->mOutBuf[0][0], 2.f);  // the constructor took 1
      EXPECT_EQ(g->mUnits[duty]->mOutBuf[0][1], 1.f);
    }
  }
}

TEST(DemandHostile, TooFewInputsAreRefused) {
  // The loader refuses definitions that give a unit fewer inputs than it
  // reads; the unit itself refuses a driving unit at demand rate.
  for (const UnitShape& s : kShapes) {
    if (s.inputs == 0) continue;
    SCOPED_TRACE(s.name);
    DemandRig rig;
    SynthDefBuilder d("few");
    std::vector<SynthDefInput> in;
    const int fewer = std::string(s.name) == "Dwrand" ? 1 : (std::string(s.name) == "Dpoll" ? 3 : 0);
    for (int k = 0; k < fewer; ++k) in.push_back(d.constant(1));
    d.addUnit(s.name, s.stream ? Rate::Demand : Rate::Audio, in, 1);
    EXPECT_FALSE(rig.h.AddDef(d));
  }
  DemandRig rig;
  SynthDefBuilder d("drivers");
  const int u = d.addUnit("Duty", Rate::Demand, {d.constant(0), d.constant(0), d.constant(0), d.constant(1)}, 1);
  const int pull = d.addUnit("Duty", Rate::Audio, {d.constant(0), d.constant(0), d.constant(0), d.output(u)}, 1);
  ASSERT_TRUE(rig.Start(d));
  rig.Render(pull, 2);
  EXPECT_EQ(rig.unit(pull)->mOutBuf[0][5], 0.f);
}

// A unit of a family that never runs at demand rate, built there and pulled
// mid-block: a pull passes a sample count up to the block size, which such a
// unit would write into its one-value wire, over the synth's memory. It is
// refused when the synth is built and gives 0.
TEST(DemandHostile, UnitsThatCannotRunAtDemandRateAreRefusedNotPulled) {
  for (const char* name : {"InFeedback", "SinOsc", "Saw", "MulAdd", "Line", "DelayN"}) {
    SCOPED_TRACE(name);
    DemandRig rig;
    SynthDefBuilder d("pulled");
    const int foreign =
        d.addUnit(name, Rate::Demand, {d.constant(1), d.constant(1), d.constant(1), d.constant(0)}, 1);
    // Rises above 0 at sample 51 and every 101 samples after: mid-block pulls.
    const int trig = d.addUnit("TestRamp", Rate::Audio, {}, 1);
    const int pulled = d.addUnit("Demand", Rate::Audio, {d.output(trig), d.constant(0), d.output(foreign)}, 1);
    ASSERT_TRUE(rig.Start(d));
    const std::vector<float> out = rig.Render(pulled, 4)[0];
    for (float v : out) ASSERT_EQ(v, 0.f);
  }
}

}  // namespace
}  // namespace orvane
