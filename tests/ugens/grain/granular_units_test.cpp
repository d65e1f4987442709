// "GrainTap" and "TGrains": the sizes and schedules they take from their
// inputs, grains rendered against a model, panning, the grain limit, and
// inputs that cannot be sized or played.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/grain/grain_tap.h"
#include "ugens/grain/tgrains.h"

namespace orvane::test {
namespace {

using grain::GrainTapState;
using grain::TGrainsState;

// ---------------------------------------------------------------------------
// GrainTap

// Inputs: buffer, duration, ratio, pitch dispersion, time dispersion, overlap.
SynthDefBuilder GrainTapDef(float duration, float ratio, float overlap, const std::string& name = "graintap") {
  return OneUnit("GrainTap", Rate::Audio, {Ctl(0.f), Ctl(duration), Ctl(ratio), Ctl(0.f), Ctl(0.f), Ctl(overlap)}, 1,
                 name);
}

TEST(GrainTap, ScheduleAndSizes) {
  RenderHarness h(64);
  ASSERT_EQ(BufAlloc(h, 0, 65536), 0);
  // 4-sample grains (duration 0), overlap 0 (taken as 0.0001): the next grain
  // 40,000 samples after the first.
  ASSERT_TRUE(Start(h, GrainTapDef(0.f, 1.f, 0.f), kId));
  auto* s = static_cast<GrainTapState*>(LastUnit(h, kId));
  EXPECT_EQ(s->maxDelay, 65405.f);
  EXPECT_EQ(s->bufferLength, 65536);
  h.RenderBlock();
  EXPECT_EQ(s->untilNextGrain, 40000 - 64);
  EXPECT_EQ(s->writePhase, 64u);
  // Ratio 1 without dispersion: a constant delay.
  EXPECT_EQ(s->grains[0].step, 0.f);
  EXPECT_EQ(s->grains[0].samplesLeft, 0);  // done within the block, back on the free list
  EXPECT_EQ(s->active, nullptr);
  EXPECT_EQ(s->free, &s->grains[0]);
}

// A buffer of ones: one grain of 96 samples gives the parabola of its
// envelope, then silence until the next grain.
TEST(GrainTap, AGrainIsItsEnvelope) {
  RenderHarness h(64);
  BufFrames(h, 0, 1024, 1, std::vector<float>(1024, 1.f));
  ASSERT_TRUE(Start(h, GrainTapDef(0.002f, 1.f, 0.01f), kId));
  const Outputs out = RenderOutputs(h, kId, 640);
  const float d = 0.002f * 48000.f;
  float level = 0.f;
  float slope = 4.f * (1.f / d - 1.f / (d * d));
  const float curve = -8.f / (d * d);
  for (int k = 0; k < 640; ++k) {
    float expected = 0.f;
    if (k < 96) {
      expected = level;
      level += slope;
      slope += curve;
    }
    ASSERT_EQ(out[0][static_cast<size_t>(k)], expected) << k;
  }
}

TEST(GrainTap, ABufferThatIsNotAPowerOfTwo) {
  RenderHarness h(64);
  ASSERT_EQ(BufAlloc(h, 0, 1000), 0);
  ASSERT_TRUE(Start(h, GrainTapDef(0.01f, 1.f, 2.f), kId));
  EXPECT_EQ(CountLines(h.TakeLog(), "GrainTap buffer size not a power of two.\n"), 1);
  EXPECT_TRUE(Silent(RenderOutputs(h, kId, 256)[0]));
  // A buffer whose size changes under a running GrainTap silences it.
  BufFrames(h, 1, 1024, 1, std::vector<float>(1024, 1.f));
  ASSERT_TRUE(Start(
      h, OneUnit("GrainTap", Rate::Audio, {Ctl(1.f), Ctl(0.01f), Ctl(1.f), Ctl(0.f), Ctl(0.f), Ctl(2.f)}, 1, "changes"),
      kId + 1));
  EXPECT_FALSE(Silent(RenderOutputs(h, kId + 1, 256)[0]));
  BufFrames(h, 1, 512, 1, std::vector<float>(512, 1.f));
  EXPECT_TRUE(Silent(RenderOutputs(h, kId + 1, 256)[0]));
}

// ---------------------------------------------------------------------------
// TGrains

// Inputs: trigger, buffer, rate, centre, duration, pan, amplitude,
// interpolation. The trigger is a control ("i0") or audio (table 1).
SynthDefBuilder TGrainsDef(int outputs, float duration, float pan, float centre = 0.01f, bool audioTrigger = false,
                           const std::string& name = "tgrains") {
  return OneUnit(
      "TGrains", Rate::Audio,
      {audioTrigger ? Seq(1) : Ctl(1.f), Ctl(0.f), Ctl(1.f), Ctl(centre), Ctl(duration), Ctl(pan), Ctl(0.5f), Ctl(1.f)},
      outputs, name);
}

TEST(TGrains, Panning) {
  struct Case {
    const char* why;
    int outputs;
    float pan;
    int32_t first;
    float q;  // share of the second channel
  };
  const Case cases[] = {
      {"two outputs, pan -1: all to output 0", 2, -1.f, 0, 0.f},
      {"two outputs, pan 1: all to output 1", 2, 1.f, 0, 1.f},
      {"two outputs, pan 0: equal", 2, 0.f, 0, 0.5f},
      {"two outputs, a pan that is not a number is the centre", 2, kNaN, 0, 0.5f},
      {"four outputs, pan 0: between 0 and 1", 4, 0.f, 0, 0.5f},
      {"four outputs, pan 0.25: output 1", 4, 0.25f, 1, 0.f},
      {"four outputs, a pan that is not a number is 0", 4, kNaN, 0, 0.5f},
      {"four outputs, an infinite pan is 0", 4, kInf, 0, 0.5f},
      {"four outputs, a huge pan stays on a channel", 4, 3e9f, 0, 0.5f},
  };
  RenderHarness h(64);
  BufFrames(h, 0, 4800, 1, std::vector<float>(4800, 1.f));
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(
        Start(h, TGrainsDef(c.outputs, 0.05f, c.pan, 0.05f, false, std::string("pan").append(std::to_string(id))), id));
    h.RenderBlock();
    const auto* s = static_cast<const TGrainsState*>(LastUnit(h, id));
    ASSERT_EQ(s->numActive, 1);
    const grain::TGrainsGrain& g = s->grains[0];
    EXPECT_EQ(g.firstChannel, c.first);
    EXPECT_FLOAT_EQ(g.gain1, std::cos(c.q * 1.5707964f) * 0.5f);
    EXPECT_FLOAT_EQ(g.gain2, std::sin(c.q * 1.5707964f) * 0.5f);
    ++id;
  }
}

// Duration 0: a 4-sample grain whose envelope is sin^2((k + 1) pi / 4),
// starting in the middle of its centre (48,000 - 2 on a 48 kHz buffer for
// centre 1 s); the rest of the block is silent.
TEST(TGrains, AShortGrainAgainstTheModel) {
  RenderHarness h(64);
  std::vector<float> ramp(96000);
  for (size_t f = 0; f < ramp.size(); ++f) ramp[f] = static_cast<float>(f % 1000) / 1000.f;
  BufFrames(h, 0, 96000, 1, ramp);
  ASSERT_TRUE(Start(h, TGrainsDef(1, 0.f, 0.f, 1.f), kId));
  const Outputs out = RenderOutputs(h, kId, 64);
  const double w = M_PI / 4.0;
  double e1 = std::sin(w), e2 = 0.0;
  for (int k = 0; k < 64; ++k) {
    float expected = 0.f;
    if (k < 4) {
      expected = ramp[static_cast<size_t>(48000 - 2 + k)] * static_cast<float>(e1 * e1) * 0.5f;
      const double e = 2.0 * std::cos(w) * e1 - e2;
      e2 = e1;
      e1 = e;
    }
    ASSERT_EQ(out[0][static_cast<size_t>(k)], expected) << k;
  }
}

// An audio trigger firing every other sample with long grains: 63 play at
// once, the 64th trigger is ignored.
TEST(TGrains, AtMost63Grains) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {1.f, 0.f};
  BufFrames(h, 0, 4800, 1, std::vector<float>(4800, 1.f));
  ASSERT_TRUE(Start(h, TGrainsDef(2, 1.f, 0.f, 0.05f, true), kId));
  RenderOutputs(h, kId, 64 * 3);
  EXPECT_EQ(static_cast<const TGrainsState*>(LastUnit(h, kId))->numActive, 63);
}

// More than 16 outputs: the grains pan over the first 16, the rest stay
// silent. Phases that are not finite numbers play nothing.
TEST(TGrains, OutputsPast16AndPhasesThatAreNotNumbers) {
  RenderHarness h(64);
  BufFrames(h, 0, 4800, 1, std::vector<float>(4800, 1.f));
  ASSERT_TRUE(Start(h, TGrainsDef(20, 0.01f, 0.9f), kId));
  const Outputs out = RenderOutputs(h, kId, 64);
  bool heard = false;
  for (int c = 0; c < 16; ++c) heard = heard || !Silent(out[static_cast<size_t>(c)]);
  EXPECT_TRUE(heard);
  for (int c = 16; c < 20; ++c) EXPECT_TRUE(Silent(out[static_cast<size_t>(c)])) << c;

  int32_t id = kId + 1;
  for (float centre : {kNaN, kInf, -kInf, 1e30f}) {
    SCOPED_TRACE(centre);
    ASSERT_TRUE(
        Start(h, TGrainsDef(4, 0.01f, 0.f, centre, false, std::string("centre").append(std::to_string(id))), id));
    const Outputs silent = RenderOutputs(h, id, 128);
    for (const auto& channel : silent)
      for (float v : channel) ASSERT_TRUE(std::isfinite(v));
    ++id;
  }
}

}  // namespace
}  // namespace orvane::test
