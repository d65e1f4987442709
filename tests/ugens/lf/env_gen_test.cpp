// "EnvGen" rendered in synths: every shape against its closed form, the
// carried fraction of short stages, gate scripts sent with "n_set" (release
// node, loop node, cut-off, reopening), an audio gate that opens in the
// middle of a block, the done action at construction, the envelope running
// past its inputs, and the block forms against each other.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test-tools/render_harness.h"
#include "ugens/test_units.h"
#include "ugens/unit_render.h"

namespace orvane::test {
namespace {

// 2^15 samples per second: stage durations of whole and half samples are
// exact floats, so segment lengths are what the test says.
constexpr double kEnvRate = 32768.0;

struct Stage {
  float level;
  float samples;  // duration in samples at the unit's rate
  float shape;
  float curve = 0.f;
};

struct Envelope {
  float initial = 0.f;
  std::vector<Stage> stages;
  float releaseNode = -1.f;
  float loopNode = -1.f;
  float doneAction = 0.f;
  float numStages = -1.f;  // the stage count input (-1: the number of stages)
};

// A definition whose last unit is the envelope, its gate a control "gate"
// (or the given unit's output), at the given rate. unitRate is the rate of
// the seconds the stages are given in (audio: kEnvRate, control: kEnvRate / block).
SynthDefBuilder EnvDef(const std::string& name, Rate rate, const Envelope& e, double unitRate, float gate = 1.f,
                       const std::string& gateUnit = "") {
  SynthDefBuilder d(name);
  d.addControl("gate", gate);
  d.controlUnit();
  SynthDefInput gateIn = d.control(0);
  if (gateUnit == "ramp") {
    // (s % 101 - 50) / 100: opens at sample 51, never a cut-off.
    const int ramp = d.addUnit("TestRamp", Rate::Audio, {d.constant(0.f)}, 1);
    gateIn = d.output(d.addUnit("MulAdd", Rate::Audio, {d.output(ramp), d.constant(0.01f), d.constant(0.f)}, 1));
  }
  std::vector<SynthDefInput> in = {gateIn,
                                   d.constant(1.f),
                                   d.constant(0.f),
                                   d.constant(1.f),
                                   d.constant(e.doneAction),
                                   d.constant(e.initial),
                                   d.constant(e.numStages >= 0 ? e.numStages : float(e.stages.size())),
                                   d.constant(e.releaseNode),
                                   d.constant(e.loopNode)};
  for (const Stage& s : e.stages) {
    in.push_back(d.constant(s.level));
    in.push_back(d.constant(static_cast<float>(s.samples / unitRate)));
    in.push_back(d.constant(s.shape));
    in.push_back(d.constant(s.curve));
  }
  d.addUnit("EnvGen", rate, in, 1);
  return d;
}

bool Near(float got, double want, double tolerance) {
  return std::fabs(static_cast<double>(got) - want) <= tolerance * std::max(1.0, std::fabs(want));
}

// The closed form of each shape from L to E at sample k of N.
double ClosedForm(int shape, double L, double E, double k, double N, double c) {
  const double f = k / N;
  switch (shape) {
    case 0: return E;
    case 1: return L + (E - L) * f;
    case 2: return L * std::pow(E / L, f);
    case 3: return (E + L) / 2 - (E - L) / 2 * std::cos(f * M_PI);
    case 4: return L + (E - L) * std::sin(f * M_PI / 2);
    case 5: return L + (E - L) * (1 - std::exp(c * f)) / (1 - std::exp(c));
    case 6: {
      const double y = std::sqrt(L) + (std::sqrt(E) - std::sqrt(L)) * f;
      return y * y;
    }
    case 7: {
      const double y = std::cbrt(L) + (std::cbrt(E) - std::cbrt(L)) * f;
      return y * y * y;
    }
    default: return L;  // 8 holds the level it starts from
  }
}

TEST(EnvGenTest, EveryShapeFollowsItsClosedFormAndEndsOnItsLevel) {
  constexpr double L = 0.25, E = 0.75, N = 64, c = 2.0;
  for (int shape = 0; shape <= 8; ++shape) {
    SCOPED_TRACE(shape);
    RenderHarness h(10, kEnvRate);
    RegisterTestUnits();
    Envelope e;
    e.initial = L;
    e.stages = {{float(E), float(N), float(shape), float(c)}};
    const Rendered r = RenderIn(h, EnvDef("e", Rate::Audio, e, kEnvRate), 1000, 80);
    ASSERT_EQ(r.samples.size(), 80u);
    for (int k = 0; k < N; ++k) {
      const double want = ClosedForm(shape, L, E, k, N, c);
      // Linear steps of 2^-7 are exact; the recurrences agree with the
      // closed forms to about double rounding.
      const double tolerance = shape == 1 ? 0.0 : 1e-6;
      EXPECT_TRUE(Near(r.samples[size_t(k)], want, tolerance)) << k << ": " << r.samples[size_t(k)] << " vs " << want;
    }
    // One more sample where the segment got to, then the end level exactly.
    EXPECT_TRUE(Near(r.samples[64], shape == 8 ? L : E, 1e-6)) << r.samples[64];
    for (size_t k = 65; k < 80; ++k) EXPECT_EQ(r.samples[k], float(E)) << k;
  }
}

// Two stages from 0.25, 64 samples each: rows whose second segment is
// modelled from where the first one leaves the level.
TEST(EnvGenTest, CurvesNearZeroAreLinearAndTheSegmentAfterAHoldStartsAtItsEndLevel) {
  constexpr double L = 0.25, N = 64;
  struct Row {
    const char* name;
    Stage first, second;
    std::function<double(int)> want;  // sample s of 128
    double tolerance;
  };
  const auto linear = [](double from, double to, double k) { return from + (to - from) * k / N; };
  const std::vector<Row> rows = {
      // A curvature this small is a straight line: steps of 2^-7, exact.
      {"curvature 0",
       {0.75f, 64.f, 5.f, 0.f},
       {1.f, 64.f, 5.f, 0.f},
       [&](int s) { return s < 64 ? linear(L, 0.75, s) : linear(0.75, 1.0, s - 64); },
       0.0},
      {"curvature 0.0009 and -0.0009",
       {0.75f, 64.f, 5.f, 0.0009f},
       {1.f, 64.f, 5.f, -0.0009f},
       [&](int s) { return s < 64 ? linear(L, 0.75, s) : linear(0.75, 1.0, s - 64); },
       0.0},
      // A hold keeps its start level for its time; the next segment starts
      // from the level the hold named.
      {"after a hold",
       {0.75f, 64.f, 8.f},
       {1.f, 64.f, 1.f},
       [&](int s) { return s < 64 ? L : linear(0.75, 1.0, s - 64); },
       0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderHarness h(16, kEnvRate);
    Envelope e;
    e.initial = float(L);
    e.stages = {row.first, row.second};
    const Rendered r = RenderIn(h, EnvDef("e", Rate::Audio, e, kEnvRate), 1000, 128);
    ASSERT_EQ(r.samples.size(), 128u);
    for (int s = 0; s < 128; ++s)
      EXPECT_TRUE(Near(r.samples[size_t(s)], row.want(s), row.tolerance))
          << s << ": " << r.samples[size_t(s)] << " vs " << row.want(s);
  }
}

TEST(EnvGenTest, StagesOfOneAndAHalfSamplesTakeOneTwoAndOne) {
  RenderHarness h(10, kEnvRate);
  Envelope e;
  e.stages = {{1.f, 1.5f, 1.f}, {2.f, 1.5f, 1.f}, {3.f, 1.5f, 1.f}};
  const Rendered r = RenderIn(h, EnvDef("e", Rate::Audio, e, kEnvRate), 1000, 8);
  // Stage 0: one sample (x = 1.5, the rest -0.5 carried), moving by 1/1.5;
  // stage 1: two (x = 2.0); stage 2: one (x = 1.5); then the end.
  double level = 0.0;
  std::vector<float> want;
  want.push_back(float(level));
  level += 1.0 / 1.5;
  const double g1 = (2.0 - level) / 2.0;
  want.push_back(float(level));
  level += g1;
  want.push_back(float(level));
  level += g1;
  want.push_back(float(level));  // stage 2 starts at 2
  level += (3.0 - level) / 1.5;
  want.push_back(float(level));  // the level reached, then the end level
  want.insert(want.end(), 3, 3.f);
  EXPECT_EQ(r.samples, want);
}

// Per block (control rate, one value per block): the gate set before it.
struct GateScript {
  const char* name;
  float releaseNode, loopNode;
  std::map<int, float> gates;
  std::vector<float> want;
  bool ends;
};

TEST(EnvGenTest, GateScriptsReleaseLoopCutOffAndReopen) {
  // 0 -> 1 -> 0.5 -> 0, four blocks each, linear; done action 2 (free).
  const float cut2 = -1.f - 2.f / 512.f;  // cut off over two blocks
  const std::vector<GateScript> scripts = {
      {"release node sustains until the gate closes",
       2,
       -1,
       {{12, 0.f}},
       {0, .25f, .5f, .75f, 1, .875f, .75f, .625f, .5f, .5f, .5f, .5f, .5f, .375f, .25f, .125f, 0},
       true},
      {"loop node repeats until the gate closes",
       2,
       0,
       {{12, 0.f}},
       {0, .25f, .5f, .75f, 1, .875f, .75f, .625f, .5f, .625f, .75f, .875f, 1, .75f, .5f, .25f, 0},
       true},
      {"cut-off runs the last stage for its time",
       2,
       -1,
       {{6, cut2}},
       {0, .25f, .5f, .75f, 1, .875f, .75f, .375f, 0},
       true},
      {"gate -1 cuts off in one sample", 2, -1, {{6, -1.f}}, {0, .25f, .5f, .75f, 1, .875f, .75f, 0}, true},
      {"reopening restarts from the current level",
       2,
       -1,
       {{10, 0.f}, {12, 1.f}},
       {0,     .25f, .5f,    .75f,  1,      .875f, .75f,  .625f, .5f,   .5f, .5f,
        .375f, .25f, .4375f, .625f, .8125f, 1,     .875f, .75f,  .625f, .5f},
       false},
      {"without a release node a closing gate changes nothing",
       -1,
       -1,
       {{2, 0.f}},
       {0, .25f, .5f, .75f, 1, .875f, .75f, .625f, .5f, .375f, .25f, .125f, 0},
       true},
  };
  for (const GateScript& s : scripts) {
    SCOPED_TRACE(s.name);
    RenderHarness h(64, kEnvRate);
    Envelope e;
    e.stages = {{1.f, 4.f, 1.f}, {.5f, 4.f, 1.f}, {0.f, 4.f, 1.f}};
    e.releaseNode = s.releaseNode;
    e.loopNode = s.loopNode;
    e.doneAction = 2.f;
    const Rendered r = RenderIn(h, EnvDef("e", Rate::Control, e, kEnvRate / 64), 1000, 40, [&](Graph*, int block) {
      const auto it = s.gates.find(block);
      if (it != s.gates.end()) h.Set(1000, "gate", it->second);
    });
    if (s.ends) {
      EXPECT_TRUE(r.ended);
      EXPECT_EQ(r.samples, s.want);
    } else {
      EXPECT_FALSE(r.ended);
      EXPECT_EQ(std::vector<float>(r.samples.begin(), r.samples.begin() + long(s.want.size())), s.want);
    }
  }
}

TEST(EnvGenTest, AnAudioGateStartsTheSegmentAtTheSampleItOpens) {
  RenderHarness h(64, kEnvRate);
  RegisterTestUnits();
  Envelope e;
  e.stages = {{1.f, 8.f, 1.f}};
  const Rendered r = RenderIn(h, EnvDef("e", Rate::Audio, e, kEnvRate, 1.f, "ramp"), 1000, 128);
  ASSERT_EQ(r.samples.size(), 128u);
  for (size_t s = 0; s < 51; ++s) EXPECT_EQ(r.samples[s], 0.f) << s;
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(r.samples[51 + k], float(k) / 8.f) << k;
  // The audio-gate form keeps the level it reached.
  for (size_t s = 59; s < 128; ++s) EXPECT_EQ(r.samples[s], 1.f) << s;
}

TEST(EnvGenTest, AClosedGateAtCreationEndsTheEnvelopeAndAppliesItsDoneAction) {
  RenderHarness h(64, kEnvRate);
  Envelope e;
  e.stages = {{1.f, 8.f, 1.f}};
  e.doneAction = 2.f;
  const Rendered r = RenderIn(h, EnvDef("e", Rate::Audio, e, kEnvRate, 0.f), 1000, 64);
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(r.samples.empty());
}

TEST(EnvGenTest, RunningPastItsInputsLogsAndEndsTheSynth) {
  struct Case {
    const char* name;
    float numStages;
    float gate;
  };
  // Two stages claimed, one given; a cut-off when no stage is claimed would
  // read the inputs before the first stage.
  for (const Case& c :
       {Case{"stage count above the stages given", 2.f, 1.f}, Case{"cut-off with no stage", 0.f, -1.f}}) {
    SCOPED_TRACE(c.name);
    RenderHarness h(64, kEnvRate);
    Envelope e;
    e.stages = {{1.f, 4.f, 1.f}};
    e.numStages = c.numStages;
    const Rendered r = RenderIn(h, EnvDef("e", Rate::Audio, e, kEnvRate, c.gate), 1000, 256);
    EXPECT_TRUE(r.ended);
    EXPECT_GE(CountLines(r.log, "envelope went past end of inputs.\n"), 1) << (r.log.empty() ? "" : r.log[0]);
  }
}

TEST(EnvGenTest, BlockFormsAgree) {
  Envelope e;
  e.initial = 0.1f;
  e.stages = {{1.f, 100.f, 2.f},        {0.4f, 70.f, 1.f}, {0.6f, 90.f, 3.f},
              {0.2f, 50.5f, 5.f, -3.f}, {0.f, 200.f, 1.f}, {0.5f, 30.f, 8.f}};
  e.releaseNode = 4.f;
  e.doneAction = 0.f;
  // The gate closes at sample 960, a block boundary at every size.
  auto render = [&](int32_t block) {
    RenderHarness h(block, kEnvRate);
    const int closeBlock = 960 / block;
    return RenderIn(h, EnvDef("e", Rate::Audio, e, kEnvRate), 1000, 1600, [&](Graph*, int b) {
      if (b == closeBlock) h.Set(1000, "gate", 0.f);
    });
  };
  const Rendered ref = render(10);
  ASSERT_EQ(ref.samples.size(), 1600u);
  for (int32_t block : {64, 48, 1}) {
    SCOPED_TRACE(block);
    const Rendered r = render(block);
    ASSERT_EQ(r.samples.size(), ref.samples.size());
    for (size_t i = 0; i < r.samples.size(); ++i) {
      if (block == 1) {
        ASSERT_EQ(r.samples[i], ref.samples[i]) << i;
      } else {
        // Whole-block fills in single precision: float rounding of the
        // double recurrence; held and sustained levels exactly.
        ASSERT_TRUE(Near(r.samples[i], ref.samples[i], 1e-5)) << i << ": " << r.samples[i] << " vs " << ref.samples[i];
      }
    }
  }
}

}  // namespace
}  // namespace orvane::test
