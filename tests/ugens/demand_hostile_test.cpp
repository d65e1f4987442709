// Hostile definitions for the demand, distortion and command demonstration
// families: every unit with awkward numbers on every input, streams pulled
// every sample by Duty and pulled and reset directly, and definitions that
// give a unit fewer inputs than it reads. Nothing may crash, hang or touch
// memory outside what it owns (the sanitizer build runs these too).
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "server/graph_def.h"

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

// Runs `body` on a thread whose stack holds `bytes`, as an audio thread's
// might; false when the thread cannot be started.
bool OnStackOf(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

// A chain of `depth` demand units, each pulling the one below it, cycling
// through the walkers, switches and utilities so that every kind of level
// is on the stack; the innermost yields 2 for ever. Returns the top.
int DemandChain(SynthDefBuilder& d, uint32_t depth) {
  int below = test::Seq(d, kInf, {2.f});
  for (uint32_t k = 1; k < depth; ++k) {
    const SynthDefInput in = d.output(below);
    switch (k % 6) {
      case 0: below = test::Stream(d, "Dseq", {d.constant(1), in}); break;
      case 1: below = test::Stream(d, "Dstutter", {d.constant(1), in}); break;
      case 2: below = test::Stream(d, "Dswitch1", {d.constant(0), in}); break;
      case 3: below = test::Stream(d, "Dreset", {in, d.constant(0)}); break;
      case 4: below = test::Stream(d, "Dser", {d.constant(kInf), in}); break;
      default: below = test::Stream(d, "Drand", {d.constant(kInf), in}); break;
    }
  }
  return below;
}

// A stack smaller than any audio thread's (JACK gives its threads 512 KB);
// the sanitizer build's frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = 1024 * 1024;
#else
constexpr size_t kSmallStack = 128 * 1024;
#endif

// Each level of a demand chain is a nested call on the audio thread, in
// constructors, resets and pulls alike: a definition nesting 100,000 deep
// overflowed the stack and killed the server. Such a definition is refused
// at load with its line, and the deepest one accepted runs on a small
// stack.
TEST(DemandHostile, ChainsDeeperThanTheLimitAreRefusedAndTheDeepestAllowedRunsOnASmallStack) {
  const bool ran = OnStackOf(kSmallStack, [] {
    DemandRig rig;
    SynthDefBuilder deep("deep");
    const int top = DemandChain(deep, 100000);
    deep.addUnit("Duty", Rate::Audio, {deep.constant(0), deep.constant(0), deep.constant(0), deep.output(top)}, 1);
    EXPECT_FALSE(rig.h.AddDef(deep));
    bool said = false;
    for (const std::string& line : rig.h.TakeLog())
      said = said || line.find("nests demand units more than " + std::to_string(kMaxDemandNesting) + " deep") !=
                         std::string::npos;
    EXPECT_TRUE(said);

    SynthDefBuilder limit("limit");
    const int chain = DemandChain(limit, kMaxDemandNesting);
    const int duty = limit.addUnit("Duty", Rate::Audio,
                                   {limit.constant(0), limit.constant(0), limit.constant(0), limit.output(chain)}, 1);
    ASSERT_TRUE(rig.Start(limit));
    const std::vector<float> out = rig.Render(duty, 4)[0];
    ASSERT_EQ(out.size(), 4u * 64u);
    for (float v : out) ASSERT_EQ(v, 2.f);
    rig.Reset(chain);
    EXPECT_EQ(rig.Pull(chain), 2.f);
  });
  ASSERT_TRUE(ran);
}

}  // namespace
}  // namespace orvane
