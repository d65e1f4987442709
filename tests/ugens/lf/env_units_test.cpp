// The "env" buffer generator through "b_alloc" and "b_gen", "IEnvGen" (its
// position cache with an offset, positions past the stages, too few inputs
// for its stage count, a failing allocation) and "Linen" driven by "n_set".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "server/graph.h"
#include "server/plugin_interface.h"
#include "test-tools/render_harness.h"
#include "ugens/test_units.h"
#include "ugens/unit_render.h"

namespace orvane::test {
namespace {

// One breakpoint of the envelope written by "env". The duration is a fraction of the whole buffer,
// not a time: a third of 300 frames lasts 100 frames.
struct Segment {
  float level, duration;
  int32_t shape;
  float curve = 0.f;
};

// Sends the envelope in the order of EnvGen's inputs from the initial level on: start, stage
// count, two node inputs left at -1, then four values per segment. A non-negative `claimed`
// replaces the true count, so a message can announce more segments than it carries.
int32_t EnvGen(RenderHarness& h, int32_t buffer, float start, const std::vector<Segment>& segments,
               int32_t claimed = -1) {
  return h.Perform(OscMessage("/b_gen", [&](auto& p) {
    p << buffer << "env" << start << (claimed >= 0 ? claimed : static_cast<int32_t>(segments.size())) << -1 << -1;
    for (const Segment& s : segments) p << s.level << s.duration << s.shape << s.curve;
  }));
}

// A copy of the samples of all channels, interleaved or not, so it has to be taken after the
// command whose result is wanted.
std::vector<float> Data(RenderHarness& h, int32_t buffer) {
  const SoundBuffer& b = h.world()->mBuffers[buffer];
  return std::vector<float>(b.mData, b.mData + b.mSamples);
}

TEST(EnvBufGenTest, ALinearSegmentOverTheBufferIsARamp) {
  RenderHarness h(64);
  ASSERT_EQ(BufAlloc(h, 0, 100), 0);
  ASSERT_EQ(EnvGen(h, 0, 0.f, {{1.f, 1.f, 1}}), 0);
  const std::vector<float> d = Data(h, 0);
  // The end level is not written: the last frame, 99, holds 0.99 rather than 1.
  for (size_t i = 0; i < 100; ++i) EXPECT_FLOAT_EQ(d[i], float(i) / 100.f) << i;
}

TEST(EnvBufGenTest, SegmentsEndAtTheirBreakpoints) {
  RenderHarness h(64);
  ASSERT_EQ(BufAlloc(h, 0, 300), 0);
  const float third = 1.f / 3.f;
  // Each segment gets 100 frames and starts from the level the previous one names. The exponential
  // one runs from 1 to 0.25, so its frame 50 is 0.25^0.5 = 0.5; shape 0 jumps to its level on its
  // first frame, 200.
  ASSERT_EQ(EnvGen(h, 0, 0.f, {{1.f, third, 1}, {0.25f, third, 2}, {0.75f, third, 0}}), 0);
  const std::vector<float> d = Data(h, 0);
  for (size_t i = 0; i < 100; ++i) EXPECT_FLOAT_EQ(d[i], float(i) / 100.f) << i;
  for (size_t i = 0; i < 100; ++i) EXPECT_NEAR(d[100 + i], std::pow(0.25, i / 100.0), 1e-6) << i;
  for (size_t i = 200; i < 300; ++i) EXPECT_EQ(d[i], 0.75f) << i;
}

TEST(EnvBufGenTest, DurationsPastTheBufferStayInsideItAndUnreachedFramesHoldTheLastLevel) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    int32_t claimed;
    // The duration times 64 frames, rounded down: 0.7 gives 44.8, so 44, and the ramp is divided
    // by 44.
    size_t rampFrames;  // frames of the first (linear, 0 to 1) segment
    float last;
  };
  const std::vector<Case> cases = {
      // 44 frames up, the 20 left down (frame 19 of 20 is 0.05), nothing for
      // the third.
      {"durations summing past 1", {{1.f, 0.7f, 1}, {0.f, 0.7f, 1}, {0.5f, 5.f, 3}}, -1, 44, 0.05f},
      {"durations summing to a half", {{1.f, 0.25f, 1}, {0.5f, 0.25f, 1}}, -1, 16, 0.5f},
      {"an unknown shape writes nothing", {{1.f, 0.5f, 1}, {0.3f, 0.25f, 42}}, -1, 32, 0.3f},
      {"more segments claimed than given", {{1.f, 0.5f, 1}}, 1000000, 32, 0.f},
      {"a negative duration", {{1.f, 0.5f, 1}, {0.2f, -3.f, 1}}, -1, 32, 0.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderHarness h(64);
    ASSERT_EQ(BufAlloc(h, 0, 64), 0);
    // Malformed envelopes also report success, so only the buffer's contents tell the cases apart.
    ASSERT_EQ(EnvGen(h, 0, 0.f, c.segments, c.claimed), 0);
    const std::vector<float> d = Data(h, 0);
    for (size_t i = 0; i < c.rampFrames; ++i) EXPECT_FLOAT_EQ(d[i], float(i) / float(c.rampFrames)) << i;
    EXPECT_FLOAT_EQ(d[63], c.last);
    // Covers the frames between the first ramp and frame 63, which the two checks above do not
    // look at.
    for (float x : d) EXPECT_TRUE(std::isfinite(x));
  }
}

TEST(EnvBufGenTest, ATwoChannelBufferIsLeftAsItWas) {
  RenderHarness h(64);
  ASSERT_EQ(BufAlloc(h, 0, 8, 2), 0);
  // Eight frames of two channels. No value is 0 or repeated, so even a partial write of the 0 to 1
  // ramp would show.
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(BufSetn(h, 0, 0, values), 0);
  ASSERT_EQ(EnvGen(h, 0, 0.f, {{1.f, 1.f, 1}}), 0);
  EXPECT_EQ(Data(h, 0), values);
}

// IEnvGen with index control "i" and the given offset; the envelope rises
// linearly from 0 to 2 over 2 units and claims `stages` stages.
SynthDefBuilder IEnvDef(float offset, float stages, float total) {
  SynthDefBuilder d("ienv");
  d.addControl("i", 0.f);
  d.controlUnit();
  // The last four inputs are the one stage, in a different order from EnvGen's: shape 1 and curve
  // 0 sit between the two 2s, its duration and end level. With a slope of 1 the output equals the
  // position, index minus offset, held within 0 and the total.
  d.addUnit("IEnvGen", Rate::Control,
            {d.control(0), d.constant(offset), d.constant(0.f), d.constant(stages), d.constant(total), d.constant(2.f),
             d.constant(1.f), d.constant(0.f), d.constant(2.f)},
            1);
  return d;
}

TEST(IEnvGenTest, TheCacheIsKeyedOnTheIndexAsGiven) {
  RenderHarness h(64);
  // Index 3 is position 2 (the end); index 2 then is position 1, not a
  // repeat of position 2.
  const std::vector<float> index = {3.f, 2.f, 2.f, 1.5f, 0.5f, 10.f};
  // One index per control-rate block. With offset 1, index 0.5 gives position -0.5, held at 0, and
  // index 10 gives 9, held at 2.
  const Rendered r = RenderIn(h, IEnvDef(1.f, 1.f, 2.f), 1000, 6, [&](Graph*, int b) { h.Set(1000, "i", index[b]); });
  EXPECT_EQ(r.samples, (std::vector<float>{2.f, 1.f, 1.f, 0.5f, 0.f, 2.f}));
}

TEST(IEnvGenTest, PositionsPastTheStagesAndStageCountsPastTheInputsGiveTheLastLevel) {
  struct Case {
    // The total limits the position separately from what the stages last, so a total of 5 over a
    // stage of 2 leaves positions that no stage covers.
    float stages, total;
    std::vector<float> index, want;
  };
  const std::vector<Case> cases = {
      // Total duration 5, stages lasting 2: from 2 on, the last level.
      {1.f, 5.f, {1.f, 3.f, 4.9f, 5.f}, {1.f, 2.f, 2.f, 2.f}},
      // A thousand stages claimed, one given: one stage.
      {1000.f, 2.f, {0.5f, 1.5f, 3.f}, {0.5f, 1.5f, 2.f}},
      // No stages: the initial level, the "last" level being the same.
      {0.f, 2.f, {0.5f, 3.f}, {0.f, 0.f}},
  };
  for (const Case& c : cases) {
    RenderHarness h(64);
    const Rendered r = RenderIn(h, IEnvDef(0.f, c.stages, c.total), 1000, int(c.index.size()),
                                [&](Graph*, int b) { h.Set(1000, "i", c.index[size_t(b)]); });
    EXPECT_EQ(r.samples, c.want) << c.stages;
  }
}

// Matches the signature of the table's rtAlloc, so it can take its place.
void* NoMemory(World*, size_t) { return nullptr; }

TEST(IEnvGenTest, AFailedAllocationLogsAndLeavesTheUnitSilentAndDone) {
  RenderHarness h(64);
  // The definition is added while allocation still works, so the failure falls on the synth's
  // creation alone.
  ASSERT_TRUE(h.AddDef(IEnvDef(0.f, 1.f, 2.f)));
  h.TakeLog();
  PluginInterface* table = PluginInterface_Get();
  auto* const realAlloc = table->rtAlloc;
  table->rtAlloc = NoMemory;
  const int32_t err = h.NewSynth("ienv", 1000, {{"i", 1.f}});
  // Put back before any assertion: a failing ASSERT returns from the test at once and would leave
  // the table with the failing allocator.
  table->rtAlloc = realAlloc;
  ASSERT_EQ(err, 0);
  EXPECT_EQ(
      CountLines(h.TakeLog(), "IEnvGen_Ctor: alloc failed, increase server's RT memory (e.g. via the -m option)\n"), 1);
  Graph* g = h.Synth(1000);
  ASSERT_NE(g, nullptr);
  // IEnvGen is the last unit added to the definition, hence the last in the graph.
  Unit* unit = g->mUnits[g->mNumUnits - 1];
  EXPECT_EQ(unit->mDone, 1);
  h.RenderBlock();
  // At index 1 a working envelope would give 1, so 0 does show that the unit is silent.
  EXPECT_EQ(unit->mOutBuf[0][0], 0.f);
  ASSERT_EQ(h.Free(1000), 0);  // the destructor frees nothing it was not given
  h.RenderBlock();
}

TEST(LinenTest, GateScripts) {
  // Attack and release 4 blocks (control rate 512 Hz), sustain 0.5, done
  // action 2.
  struct Script {
    const char* name;
    // The control's default, which the unit already sees at construction; `gates` holds later
    // changes, keyed by the block they precede.
    float bornGate;
    float release;
    std::map<int, float> gates;
    std::vector<float> want;
  };
  // Four blocks in seconds, exact in binary. Steps of 0.5 / 4 = 0.125 are exact too, which allows
  // comparing with EXPECT_EQ.
  const float four = 4.f / 512.f;
  const std::vector<Script> scripts = {
      {"attack, sustain, release, done",
       1.f,
       four,
       {{5, 0.f}},
       {.125f, .25f, .375f, .5f, .5f, .5f, .5f, .375f, .25f, .125f, 0}},
      {"a gate at or below -1 releases over -gate - 1 seconds",
       1.f,
       100.f,
       {{5, -1.f - four}},
       {.125f, .25f, .375f, .5f, .5f, .5f, .5f, .375f, .25f, .125f, 0}},
      {"closing during the attack waits for the sustain",
       1.f,
       four,
       {{1, 0.f}},
       {.125f, .25f, .375f, .5f, .5f, .375f, .25f, .125f, 0}},
      {"born cut off: released from 0", -1.f, four, {}, {0, 0}},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    RenderHarness h(64, 32768.0);
    SynthDefBuilder d("linen");
    d.addControl("gate", s.bornGate);
    d.controlUnit();
    d.addUnit("Linen", Rate::Control,
              {d.control(0), d.constant(four), d.constant(0.5f), d.constant(s.release), d.constant(2.f)}, 1);
    // Forty blocks is only an upper limit. Done action 2 ends the synth sooner, so comparing whole
    // vectors also checks the block in which it ends.
    const Rendered r = RenderIn(h, d, 1000, 40, [&](Graph*, int b) {
      const auto it = s.gates.find(b);
      if (it != s.gates.end()) h.Set(1000, "gate", it->second);
    });
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.samples, s.want);
  }
}

}  // namespace
}  // namespace orvane::test
