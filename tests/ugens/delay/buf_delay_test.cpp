// Buffer delay lines: the buffer's power-of-two part as the memory, what is
// written there seen through "b_getn", and buffers without data.
// (Their per-sample arithmetic is checked against the model in
// delay_lines_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/graph.h"
#include "server/world.h"
#include "test-tools/render_harness.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/delay/delay_lines.h"
#include "ugens/delay_test_support.h"

namespace orvane::test {
namespace {

using delay::BufDelayState;

// A synth of `unit` on buffer control "buf", delay control "dt", decay 0
// (feedback 0), fed by the counting source.
SynthDefBuilder BufLine(const char* unit, float buf, float dt) {
  SynthDefBuilder d("bufline");
  d.addControl("buf", buf);
  d.addControl("dt", dt);
  d.controlUnit();
  const int x = d.addUnit("TestSeq", Rate::Audio, {d.constant(0.f)}, 1);
  std::vector<SynthDefInput> in = {d.control(0), SynthDefBuilder::output(x), d.control(1)};
  if (std::string(unit).find("Delay") == std::string::npos) in.push_back(d.constant(0.f));
  d.addUnit(unit, Rate::Audio, in, 1);
  return d;
}

class BufDelayTest : public ::testing::Test {
 protected:
  BufDelayTest() : h(64, kRate) {
    RegisterTestSeq();
    SeqTables()[0] = Counting(1 << 20);
  }

  void Alloc(int32_t buffer, int32_t frames, int32_t channels) {
    ASSERT_EQ(h.Perform(Osc("/b_alloc", [&](auto& p) { p << buffer << frames << channels; })), 0);
  }

  void Start(const SynthDefBuilder& d) {
    ASSERT_TRUE(h.AddDef(d));
    ASSERT_EQ(h.NewSynth(d.name(), kId), 0);
  }

  BufDelayState* Unit() { return static_cast<BufDelayState*>(LastUnit(h, kId)); }

  RenderHarness h;
};

// 44,100 samples: P = 32,768, so a long delay is clipped to 32,767 samples;
// the warm-up lasts until the whole buffer's count has been produced.
TEST_F(BufDelayTest, AMonoBufferOf44100SamplesUsesItsFirst32768) {
  Alloc(0, 44100, 1);
  Start(BufLine("BufDelayN", 0.f, 10.f));
  EXPECT_EQ(Unit()->delaySamples, 32767.f);
  const UnitCalcFunc warmUp = Unit()->mCalcFunc;
  std::vector<float> out = RenderLast(h, kId, 689 * 64);
  EXPECT_EQ(Unit()->mCalcFunc, warmUp) << "44,096 samples: still warming up";
  const std::vector<float> more = RenderLast(h, kId, 64);
  EXPECT_NE(Unit()->mCalcFunc, warmUp) << "44,160 samples: steady";
  out.insert(out.end(), more.begin(), more.end());
  for (size_t s = 0; s < out.size(); ++s) ASSERT_EQ(out[s], s < 32767 ? 0.f : static_cast<float>(s - 32767 + 1)) << s;

  // The line wrote sample s at s & 32767; the rest of the buffer is untouched.
  const int64_t written = 690 * 64;
  const std::vector<float> low = BufferSamples(h, 0, 0, 200);
  ASSERT_EQ(low.size(), 200u);
  for (int64_t i = 0; i < 200; ++i) EXPECT_EQ(low[static_cast<size_t>(i)], static_cast<float>(32768 + i + 1)) << i;
  const std::vector<float> top = BufferSamples(h, 0, 32700, 200);
  ASSERT_EQ(top.size(), 200u);
  for (int64_t i = 0; i < 200; ++i) {
    const int64_t at = 32700 + i;
    EXPECT_EQ(top[static_cast<size_t>(i)], at < 32768 ? static_cast<float>(at + 1) : 0.f) << at;
  }
  EXPECT_LT(32768 + 200, written);
}

// Two channels of 8,192 frames: 16,384 positions whatever the layout.
TEST_F(BufDelayTest, TheChannelsOfABufferAreOneFlatMemory) {
  Alloc(0, 8192, 2);
  Start(BufLine("BufDelayL", 0.f, 10.f));
  EXPECT_EQ(Unit()->delaySamples, 16383.f);
  const std::vector<float> out = RenderLast(h, kId, 20000);
  for (size_t s = 16383; s < out.size(); ++s) ASSERT_EQ(out[s], static_cast<float>(s - 16383 + 1)) << s;
  // Frame 100's two channels are samples 200 and 201, last written at
  // 16,384 + 200 and + 201.
  const std::vector<float> frame = BufferSamples(h, 0, 200, 2);
  EXPECT_EQ(frame, (std::vector<float>{16585.f, 16586.f}));
}

// No data: silence and done; the write phase holds until a buffer with data
// is chosen again, then the line goes on where it stopped.
TEST_F(BufDelayTest, ABufferWithoutDataSilencesTheLineWhichRecovers) {
  Alloc(0, 1000, 1);
  Start(BufLine("BufCombN", 0.f, 0.0025f));
  const int64_t D = static_cast<int32_t>(48000.f * 0.0025f);
  const std::vector<float> before = RenderLast(h, kId, 640);
  EXPECT_EQ(before[639], static_cast<float>(639 - D + 1));
  EXPECT_EQ(Unit()->mDone, 0);

  ASSERT_EQ(h.Set(kId, "buf", 1.f), 0);  // allocated by no one
  const std::vector<float> gap = RenderLast(h, kId, 192);
  for (float v : gap) ASSERT_EQ(v, 0.f);
  EXPECT_EQ(Unit()->mDone, 1);
  EXPECT_EQ(Unit()->writePhase, 640u);
  EXPECT_EQ(Unit()->samplesOutput, 640u);

  ASSERT_EQ(h.Set(kId, "buf", 0.f), 0);
  const std::vector<float> after = RenderLast(h, kId, 128);
  for (int64_t j = 0; j < 128; ++j) {
    // Sample 832 + j is written at phase 640 + j and reads phase 640 + j - D,
    // written by sample (phase) before the gap, or (phase + 192) after it.
    const int64_t q = 640 + j - D;
    const int64_t sample = q < 640 ? q : q + 192;
    ASSERT_EQ(after[static_cast<size_t>(j)], static_cast<float>(sample + 1)) << j;
  }
  EXPECT_EQ(Unit()->mDone, 1);  // once set, it stays
}

// Built while its buffer has no samples: the delay is at most the shortest
// and stays so, once the buffer has data, until the delay time changes.
TEST_F(BufDelayTest, ALineBuiltOnAnEmptyBufferKeepsTheShortestDelay) {
  Start(BufLine("BufDelayN", 2.f, 0.0025f));
  EXPECT_EQ(Unit()->delaySamples, 1.f);
  for (float v : RenderLast(h, kId, 128)) ASSERT_EQ(v, 0.f);
  Alloc(2, 1000, 1);
  const std::vector<float> out = RenderLast(h, kId, 256);
  EXPECT_EQ(out[0], 0.f);                                                                       // the first write
  for (size_t j = 1; j < out.size(); ++j) ASSERT_EQ(out[j], static_cast<float>(128 + j)) << j;  // x one sample late
  ASSERT_EQ(h.Set(kId, "dt", 0.0026f), 0);
  RenderLast(h, kId, 64);
  EXPECT_EQ(Unit()->delaySamples, 48000.f * 0.0026f);
}

TEST_F(BufDelayTest, BufDelayCNeverDelaysByLessThanTwoSamples) {
  Alloc(0, 1000, 1);
  Start(BufLine("BufDelayC", 0.f, 0.f));
  const std::vector<float> out = RenderLast(h, kId, 300);
  EXPECT_EQ(Unit()->delaySamples, 2.f);
  for (size_t s = 0; s < out.size(); ++s) ASSERT_EQ(out[s], s < 2 ? 0.f : static_cast<float>(s - 1)) << s;
}

}  // namespace
}  // namespace orvane::test
