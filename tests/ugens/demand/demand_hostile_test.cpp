// Hostile definitions for the demand, distortion and command demonstration
// families: every unit with awkward numbers on every input, streams pulled
// every sample by Duty and pulled and reset directly, and definitions that
// give a unit fewer inputs than it reads. Nothing may crash, hang or touch
// memory outside what it owns (the sanitizer build runs these too).
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/sanitizer_build.h"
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

// What each unit must do once its inputs are ordinary again. An odd input
// is then a stream yielding its value four times before it ends; an even
// one holds its value. Streams are reset and pulled directly: `values` is
// what they yield from the reset on (NaN: the stream ends there), or, when
// `oneOf` is set, every value until the end is one of `values` and the
// stream ends within 20 pulls. Driving and audio units get a block with
// input `rest` at 0 (a new trigger or reset where they need one) and a
// block with every input ordinary; the second block must be finite and,
// when `values` is given, every sample equal to values[0] (with `oneOf`,
// one of `values`, values[0] at least once). Units that can
// run a done action may have ended their synth among the awkward numbers.
struct Recovery {
  const char* name;
  std::vector<float> ordinary;
  std::vector<float> values;
  bool oneOf = false;
  int rest = -1;
  bool mayEnd = false;
  unsigned plain = 0;  // odd inputs the unit reads as a value: a control, not a stream
};

const Recovery kRecoveries[] = {
    {"Demand", {1, 0, 2, 3}, {2}, false, 0, false, 0b10},                                      // a new trigger takes 2
    {"Duty", {0.001f, 1, 0, 4}, {4}, false, 1, true, 0b10},                                    // a reset takes 4 again
    {"DemandEnvGen", {5, 0.001f, 1, 0, 1, 2, 1, 0, 1, 0}, {5}, false, 5, true, 0b1000100000},  // reset 2 jumps to 5
    {"TDuty", {0.001f, 1, 0, 4, 0}, {4, 0}, true, 1, true, 0b10},
    {"Dseries", {3, 1, 2}, {1, 3, 5, kNaN}},
    {"Dgeom", {3, 1, 2}, {1, 2, 4, kNaN}},
    {"Dwhite", {3, 2, 2}, {2, 2, 2, kNaN}},
    {"Dbrown", {3, 2, 2, 1}, {2, 2, 2, kNaN}},
    {"Diwhite", {3, 2, 2}, {2, 2, 2, kNaN}},
    {"Dibrown", {3, 2, 2, 1}, {2, 2, 2, kNaN}},
    {"Dseq", {1, 7, 8, 9}, {7, 7, 7, 7, 8, 9, 9, 9, 9, kNaN}},
    {"Dser", {2, 7, 8, 9}, {7, 7, 7, 7, 8, kNaN}},  // an item is used up when its stream ends
    {"Dbufrd", {0, 1, 1}, {0, 0, 0, 0, kNaN}},      // buffer 0 allocated again
    {"Dbufwr", {0, 1, 0.25f, 1}, {0.25f, 0.25f, 0.25f, 0.25f, kNaN}},
    {"Drand", {3, 7, 7, 7}, {7}, true},
    {"Dwrand", {3, 2, 7, 7, 7, 7}, {7}, true},
    {"Dxrand", {3, 7, 7, 7}, {7}, true},
    {"Dshuf", {1, 7, 8, 9}, {7, 8, 9}, true},
    {"Dswitch1", {1, 7, 8, 9}, {8, 8, 8, 8}},
    {"Dswitch", {1, 7, 8, 9}, {8, 8, 8, 8}},
    {"Dstutter", {2, 5}, {5, 5, 5, 5, 5, 5, 5, 5, kNaN}},
    {"Ddup", {2, 5}, {5, 5, 5, 5, 5, 5, 5, 5, kNaN}},
    {"Dconst", {1, 0.25f, 0}, {0.25f, 0.25f, 0.25f, 0.25f, kNaN}},
    {"Dreset", {5, 0}, {5, 5, 5, 5}},
    {"Dpoll", {5, -1, 0, 0, 0, 0}, {5, 5, 5, 5}, false, -1, false, 0b1010},
    {"CrossoverDistortion", {0, 0.5f, 0.5f}, {}, false, -1, false, ~0u},
    {"SmoothDecimator", {0, 48000, 0}, {}, false, -1, false, ~0u},
    {"Decimator", {0, 48000, 24}, {}, false, -1, false, ~0u},
    {"SineShaper", {0, 1}, {}, false, -1, false, ~0u},
    {"Disintegrator", {0, 0, 1}, {}, false, -1, false, ~0u},
    {"UnitCmdDemo", {}, {}},
};

const Recovery& RecoveryOf(const std::string& name) {
  for (const Recovery& r : kRecoveries)
    if (name == r.name) return r;
  ADD_FAILURE() << "no recovery row for " << name;
  return kRecoveries[0];
}

bool FromTestWave(const std::string& name) {
  return name == "Disintegrator" || name == "CrossoverDistortion" || name == "SmoothDecimator" || name == "Decimator" ||
         name == "SineShaper";
}

// Each input of the hostile synth: even ones read a control, odd ones a
// "Dseq" over controls that yields the awkward value, then awkward
// neighbours, for ever; made ordinary by writing the controls.
struct HostileInput {
  std::vector<int> controls;  // written with the input's value
  int repeats = -1;           // the stream's repeats control
  int stream = -1;
};

void Write(DemandRig& rig, const HostileInput& in, float value) {
  for (int c : in.controls) rig.synth->mControls[c] = value;
}

TEST(DemandHostile, AwkwardNumbersEverywhere) {
  for (const UnitShape& s : kShapes) {
    const Recovery& row = RecoveryOf(s.name);
    ASSERT_EQ(row.ordinary.size(), static_cast<size_t>(s.inputs)) << s.name;
    int recovered = 0;  // cases whose synth lived to be checked
    for (const float v : kAwkward) {
      SCOPED_TRACE(std::string(s.name) + std::string(" ").append(std::to_string(v)));
      DemandRig rig;
      ASSERT_EQ(test::BufAlloc(rig.h, 0, 4), 0);
      SynthDefBuilder d("hostile");
      std::vector<HostileInput> hostile(s.inputs);
      for (int k = 0; k < s.inputs; ++k) {
        hostile[k].controls.push_back(d.addControl(v));
        if (k % 2 == 1 && !(row.plain >> k & 1u)) {
          hostile[k].controls.push_back(d.addControl(0.5f));
          hostile[k].controls.push_back(d.addControl(-3.f));
          hostile[k].repeats = d.addControl(kInf);
        }
      }
      d.controlUnit();
      std::vector<SynthDefInput> in;
      for (int k = 0; k < s.inputs; ++k) {
        const std::vector<int>& c = hostile[k].controls;
        if (hostile[k].repeats >= 0) {
          hostile[k].stream = test::Stream(
              d, "Dseq",
              {d.control(hostile[k].repeats), d.control(c[0]), d.control(c[1]), d.control(c[0]), d.control(c[2])});
          in.push_back(d.output(hostile[k].stream));
        } else {
          in.push_back(d.control(c[0]));
        }
      }
      if (FromTestWave(s.name)) in[0] = d.output(d.addUnit("TestWave", Rate::Audio, {}, 1));
      // The hostile stretch.
      int u;
      int stream = -1;
      if (s.stream) {
        stream = test::Stream(d, s.name, in);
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
        if (!rig.Start(d)) {
          EXPECT_TRUE(row.mayEnd);
          continue;
        }
        rig.Render(u, 3);
      }
      if (rig.Ended()) {
        EXPECT_TRUE(row.mayEnd) << "the synth ended";
        continue;
      }

      // The unit itself recovers once its inputs are ordinary again.
      ++recovered;
      ASSERT_EQ(test::BufAlloc(rig.h, 0, 4), 0);
      for (int k = 0; k < s.inputs; ++k) {
        Write(rig, hostile[k], k == row.rest ? 0.f : row.ordinary[k]);
        if (hostile[k].repeats >= 0) rig.synth->mControls[hostile[k].repeats] = 1;  // one pass over four items
      }
      if (s.stream) {
        rig.h.RenderBlock();  // the controls reach their wires
        for (const HostileInput& h : hostile)
          if (h.stream >= 0) rig.Reset(h.stream);
        rig.Reset(stream);
        const std::vector<float> got = rig.PullN(stream, row.oneOf ? 20 : static_cast<int>(row.values.size()));
        if (row.oneOf) {
          const std::set<float> allowed(row.values.begin(), row.values.end());
          size_t end = 0;
          while (end < got.size() && !std::isnan(got[end])) {
            EXPECT_EQ(allowed.count(got[end]), 1u) << "pull " << end << ": " << got[end];
            ++end;
          }
          EXPECT_GT(end, 0u);
          EXPECT_LT(end, got.size()) << "the stream did not end";
        } else {
          for (size_t i = 0; i < got.size(); ++i)
            if (!test::SameValue(got[i], row.values[i])) {
              ADD_FAILURE() << "pull " << i << ": " << got[i] << ", want " << row.values[i];
              break;
            }
        }
        continue;
      }
      if (row.rest >= 0) {
        rig.Render(u, 1);
        Write(rig, hostile[row.rest], row.ordinary[row.rest]);
      }
      // A stream input is reset so that it yields its ordinary value again.
      for (const HostileInput& h : hostile)
        if (h.stream >= 0) rig.Reset(h.stream);
      const std::vector<float> out = rig.Render(u, 2)[0];
      // Ordinary inputs run no done action.
      ASSERT_EQ(out.size(), 128u) << "the synth ended";
      for (size_t i = 64; i < out.size(); ++i) {
        const bool fits = std::isfinite(out[i]) &&
                          (row.values.empty() ||
                           (row.oneOf ? std::find(row.values.begin(), row.values.end(), out[i]) != row.values.end()
                                      : out[i] == row.values[0]));
        if (!fits) {
          ADD_FAILURE() << "sample " << i << ": " << out[i];
          break;
        }
      }
      // A unit that emits values between zeros emits the value again.
      if (row.oneOf) {
        EXPECT_NE(std::find(out.begin() + 64, out.end(), row.values[0]), out.end());
      }
    }
    EXPECT_GT(recovered, 0) << s.name << " ended its synth for every value";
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
    const int foreign = d.addUnit(name, Rate::Demand, {d.constant(1), d.constant(1), d.constant(1), d.constant(0)}, 1);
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
#if ORVANE_ADDRESS_SANITIZER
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
      said = said || line.find(std::string("nests demand units more than ").append(std::to_string(kMaxDemandNesting)) +
                               " deep") != std::string::npos;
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
