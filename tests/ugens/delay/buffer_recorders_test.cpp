// "RecordBuf", "BufWr", "SetBuf" and "ClearBuf": what lands in the buffer,
// seen with "b_getn" and, for a recording, in a file written with "b_write"
// and read back with libsndfile.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/temp_folder.h"
#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/delay/buffer_recorders.h"

namespace orvane::test {
namespace {

// RecordBuf inputs: buffer, offset, rec, pre, run, loop, trigger, done action,
// then the signals.
std::vector<UnitIn> Record(float offset, float rec, float pre, float run, float loop, float doneAction,
                           std::vector<UnitIn> signals = {Seq(1)}, float buffer = 0.f) {
  std::vector<UnitIn> in = {Ctl(buffer), Ctl(offset), Ctl(rec), Ctl(pre),
                            Ctl(run),    Ctl(loop),   Ctl(0.f), Ctl(doneAction)};
  in.insert(in.end(), signals.begin(), signals.end());
  return in;
}

// The mono buffer 0's 100 samples; `fill` is what it held before.
struct RecordCase {
  const char* why;
  std::vector<UnitIn> inputs;
  int blocks;
  float fill;
  std::vector<float> (*expected)();  // the buffer after `blocks` blocks
  int64_t position;                  // the unit's write position then
};

std::vector<float> Expect(float fill, const std::vector<std::pair<int, float>>& frameValues) {
  std::vector<float> v(100, fill);
  for (const auto& [f, x] : frameValues) v[static_cast<size_t>(f)] = x;
  return v;
}

TEST(RecordBuf, WhereAMonoRecordingLands) {
  const RecordCase cases[] = {
      {"looping: after two blocks frames 0..27 hold the second block's last 28 samples",
       Record(0.f, 1.f, 0.f, 1.f, 1.f, 0.f), 2, 0.f,
       [] {
         std::vector<float> v(100);
         for (int f = 0; f < 100; ++f) v[static_cast<size_t>(f)] = static_cast<float>(f < 28 ? 101 + f : 1 + f);
         return v;
       },
       28},
      {"once from offset 90: frames 90..99", Record(90.f, 1.f, 0.f, 1.f, 0.f, 0.f), 1, 0.f,
       [] {
         std::vector<std::pair<int, float>> fv;
         for (int f = 90; f < 100; ++f) fv.push_back({f, static_cast<float>(f - 89)});
         return Expect(0.f, fv);
       },
       100},
      {"backwards once from offset 10: frames 10 down to 1, never frame 0", Record(10.f, 1.f, 0.f, -1.f, 0.f, 0.f), 1,
       -5.f,
       [] {
         std::vector<std::pair<int, float>> fv;
         for (int f = 10; f >= 1; --f) fv.push_back({f, static_cast<float>(11 - f)});
         return Expect(-5.f, fv);
       },
       0},
      {"pre level 1 and record level 0 leave the buffer as it was", Record(0.f, 0.f, 1.f, 1.f, 1.f, 0.f), 3, 3.f,
       [] { return Expect(3.f, {}); }, 192 % 100},
      {"backwards looping from 0 wraps to the last frame", Record(0.f, 1.f, 0.f, -1.f, 1.f, 0.f), 1, 0.f,
       [] {
         // Sample 0 at frame 0, then 99, 98, ... down to frame 37.
         std::vector<std::pair<int, float>> fv = {{0, 1.f}};
         for (int k = 1; k < 64; ++k) fv.push_back({100 - k, static_cast<float>(k + 1)});
         return Expect(0.f, fv);
       },
       100 - 64},
      {"a negative offset recording forwards passes over the frames before the buffer",
       Record(-10.f, 1.f, 0.f, 1.f, 0.f, 0.f), 1, 0.f,
       [] {
         std::vector<std::pair<int, float>> fv;
         for (int f = 0; f < 54; ++f) fv.push_back({f, static_cast<float>(f + 11)});
         return Expect(0.f, fv);
       },
       54},
      {"an offset past the end recording backwards writes only inside", Record(110.f, 1.f, 0.f, -1.f, 0.f, 0.f), 1, 0.f,
       [] {
         std::vector<std::pair<int, float>> fv;
         for (int k = 11; k < 64; ++k) fv.push_back({110 - k, static_cast<float>(k + 1)});
         return Expect(0.f, fv);
       },
       110 - 64},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.why);
    RenderHarness h(64);
    CountingTables();
    BufFrames(h, 0, 100, 1, std::vector<float>(100, c.fill));
    ASSERT_TRUE(Start(h, OneUnit("RecordBuf", Rate::Audio, c.inputs, 0), kId));
    RenderOutputs(h, kId, 64 * c.blocks);
    const std::vector<float> got = BufferSamples(h, 0, 0, 100);
    EXPECT_EQ(FirstDifference(got, c.expected()), -1);
    EXPECT_EQ(static_cast<delay::RecordBufState*>(LastUnit(h, kId))->writePosition, c.position);
  }
}

// Once to the end with done action 2: the synth ends at the end of the
// block that reached it. With done action 0 the flag stays until a trigger
// restarts the recording at the offset.
TEST(RecordBuf, TheEndOfAOneShotRecording) {
  RenderHarness h(64);
  CountingTables();
  BufFrames(h, 0, 100, 1, std::vector<float>(100, 0.f));
  ASSERT_TRUE(Start(h, OneUnit("RecordBuf", Rate::Audio, Record(90.f, 1.f, 0.f, 1.f, 0.f, 2.f), 0, "ends"), kId));
  h.RenderBlock();
  ASSERT_NE(h.Synth(kId), nullptr);
  EXPECT_EQ(h.Synth(kId)->mCalcFunc, &Node_Delete);  // freed when it would run next
  h.RenderBlock();
  EXPECT_EQ(h.Synth(kId), nullptr);

  const int32_t id = kId + 1;
  ASSERT_TRUE(Start(h, OneUnit("RecordBuf", Rate::Audio, Record(90.f, 1.f, 0.f, 1.f, 0.f, 0.f), 0, "stays"), id));
  RenderOutputs(h, id, 128);
  EXPECT_EQ(LastUnit(h, id)->mDone, 1);
  ASSERT_EQ(h.Set(id, "i6", 1.f), 0);  // trigger
  RenderOutputs(h, id, 64);
  EXPECT_EQ(LastUnit(h, id)->mDone, 1);  // at the end again
  // The restart wrote frames 90..99 with the third block's first samples.
  const std::vector<float> got = BufferSamples(h, 0, 90, 10);
  for (int f = 0; f < 10; ++f) EXPECT_EQ(got[static_cast<size_t>(f)], static_cast<float>(128 + f + 1)) << f;
}

// A record level moving from 0 to 1 ramps over one block, one step per frame.
TEST(RecordBuf, ARecordLevelChangeRampsOverOneBlock) {
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {1.f};
  BufFrames(h, 0, 64, 1, std::vector<float>(64, 0.f));
  ASSERT_TRUE(Start(h, OneUnit("RecordBuf", Rate::Audio, Record(0.f, 0.f, 0.f, 1.f, 1.f, 0.f), 0), kId));
  RenderOutputs(h, kId, 64);
  EXPECT_TRUE(Silent(BufferSamples(h, 0, 0, 64)));
  ASSERT_EQ(h.Set(kId, "i2", 1.f), 0);
  RenderOutputs(h, kId, 64);
  const std::vector<float> ramp = BufferSamples(h, 0, 0, 64);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(ramp[static_cast<size_t>(k)], static_cast<float>(k) / 64.f) << k;
  RenderOutputs(h, kId, 64);
  for (float v : BufferSamples(h, 0, 0, 64)) ASSERT_EQ(v, 1.f);
}

// Three inputs on a one-channel buffer: one message while the flag is
// clear, nothing written.
TEST(RecordBuf, AChannelMismatchIsReportedOnce) {
  RenderHarness h(64);
  CountingTables();
  BufFrames(h, 0, 100, 1, std::vector<float>(100, 0.f));
  ASSERT_TRUE(Start(
      h, OneUnit("RecordBuf", Rate::Audio, Record(0.f, 1.f, 0.f, 1.f, 1.f, 0.f, {Seq(1), Seq(2), Seq(1)}), 0), kId));
  RenderOutputs(h, kId, 256);
  EXPECT_EQ(CountLines(h.TakeLog(), "buffer-writing UGen channel mismatch: numInputs 3, yet buffer has 1 channels\n"),
            1);
  EXPECT_TRUE(Silent(BufferSamples(h, 0, 0, 100)));
}

// A stereo recording saved with "b_write" and read back with libsndfile.
// The levels are constants 1 and 0: the plain copy.
TEST(RecordBuf, ARecordingSavedToAFile) {
  const TempFolder dir("recordbuf");
  const std::string path = dir.file("take.wav");
  {
    RenderHarness h(64);
    CountingTables();
    ASSERT_EQ(BufAlloc(h, 3, 300, 2), 0);
    std::vector<UnitIn> in = Record(20.f, 1.f, 0.f, 1.f, 0.f, 0.f, {Seq(1), Seq(2)}, 3.f);
    in[2] = Const(1.f);
    in[3] = Const(0.f);
    ASSERT_TRUE(Start(h, OneUnit("RecordBuf", Rate::Audio, in, 0), kId));
    const UnitCalcFunc plain = LastUnit(h, kId)->mCalcFunc;
    ASSERT_TRUE(Start(
        h,
        OneUnit("RecordBuf", Rate::Audio, Record(20.f, 1.f, 0.f, 0.f, 0.f, 0.f, {Seq(1), Seq(2)}, 3.f), 0, "levelled"),
        kId + 1));
    EXPECT_NE(LastUnit(h, kId + 1)->mCalcFunc, plain);  // levels at control rate: the levelled form
    RenderOutputs(h, kId, 640);
    ASSERT_EQ(h.Perform(Osc("/b_write",
                            [&](auto& p) {
                              p << 3 << path.c_str() << "wav"
                                << "float";
                            })),
              0);
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.frames, 300);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 48000);
  std::vector<float> samples(600);
  EXPECT_EQ(sf_readf_float(file, samples.data(), 300), 300);
  sf_close(file);
  for (int f = 0; f < 300; ++f) {
    const float expected = f < 20 ? 0.f : static_cast<float>(f - 20 + 1);
    ASSERT_EQ(samples[2 * static_cast<size_t>(f)], expected) << f;
    ASSERT_EQ(samples[2 * static_cast<size_t>(f) + 1], -expected) << f;
  }
}

// ---------------------------------------------------------------------------
// BufWr

// Two inputs into a four-channel buffer: channels 0 and 1 of each frame.
// Phases that are not finite write nothing; a phase at control rate is held
// over the block.
TEST(BufWr, WritesTheFramesItsPhaseNames) {
  RenderHarness h(64);
  CountingTables();
  SeqTables()[3] = {2.f, kNaN, 0.f, kInf, 5.f, -kInf, 7.25f};
  BufFrames(h, 0, 8, 4, std::vector<float>(32, 9.f));
  ASSERT_TRUE(Start(h, OneUnit("BufWr", Rate::Audio, {Ctl(0.f), Seq(3), Ctl(0.f), Seq(1), Seq(2)}, 1), kId));
  RenderOutputs(h, kId, 7);  // one block of 64: the table repeats every 7 samples
  const std::vector<float> got = BufferSamples(h, 0, 0, 32);
  // The last samples to name each frame: 58 (frame 0), 60 (frame 5), 62
  // (7.25 held at the last frame, 7) and 63 (frame 2); sample s holds s + 1.
  std::vector<float> expected(32, 9.f);
  auto frame = [&](int f, float x) {
    expected[static_cast<size_t>(f) * 4] = x;
    expected[static_cast<size_t>(f) * 4 + 1] = -x;
  };
  frame(0, 59.f);
  frame(5, 61.f);
  frame(7, 63.f);
  frame(2, 64.f);
  EXPECT_EQ(FirstDifference(got, expected), -1);

  // The phase at control rate: frame 3 written by every sample, the last wins.
  ASSERT_TRUE(Start(h, OneUnit("BufWr", Rate::Audio, {Ctl(0.f), Ctl(3.f), Ctl(0.f), Seq(1)}, 1, "held"), kId + 1));
  RenderOutputs(h, kId + 1, 64);
  EXPECT_EQ(BufferSamples(h, 0, 12, 1), std::vector<float>{64.f});
}

// ---------------------------------------------------------------------------
// SetBuf and ClearBuf

TEST(SetBufClearBuf, WritesStayInsideTheBufferAndTheInputs) {
  struct Case {
    const char* why;
    float offset, count;
    std::vector<float> values;
    std::vector<float> expected;  // the 4-sample buffer afterwards (was 9s)
  };
  const Case cases[] = {
      {"offset 2, 3 values: samples 2 and 3 only", 2.f, 3.f, {1.f, 2.f, 3.f}, {9.f, 9.f, 1.f, 2.f}},
      {"a negative offset writes from sample 0 on", -1.f, 3.f, {1.f, 2.f, 3.f}, {2.f, 3.f, 9.f, 9.f}},
      {"more values asked for than given", 0.f, 100.f, {1.f, 2.f}, {1.f, 2.f, 9.f, 9.f}},
      {"a count that is not a number", 0.f, kNaN, {1.f, 2.f}, {9.f, 9.f, 9.f, 9.f}},
      {"an offset past the end", 4.f, 2.f, {1.f, 2.f}, {9.f, 9.f, 9.f, 9.f}},
  };
  RenderHarness h(64);
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    BufFrames(h, 0, 4, 1, {9.f, 9.f, 9.f, 9.f});
    std::vector<UnitIn> in = {Const(0.f), Const(c.offset), Const(c.count)};
    for (float v : c.values) in.push_back(Const(v));
    ASSERT_TRUE(Start(h, OneUnit("SetBuf", Rate::Scalar, in, 1, std::string("set").append(std::to_string(id))), id));
    EXPECT_EQ(BufferSamples(h, 0, 0, 4), c.expected);
    ++id;
  }

  ASSERT_TRUE(Start(h, OneUnit("ClearBuf", Rate::Scalar, {Const(0.f)}, 1), id++));
  EXPECT_EQ(BufferSamples(h, 0, 0, 4), std::vector<float>(4, 0.f));
  h.TakeLog();
  for (const char* unit : {"ClearBuf", "SetBuf"}) {
    std::vector<UnitIn> in = {Const(3.f)};
    if (std::string(unit) == "SetBuf") in = {Const(3.f), Const(0.f), Const(1.f), Const(1.f)};
    ASSERT_TRUE(Start(h, OneUnit(unit, Rate::Scalar, in, 1, std::string(unit) + "_empty"), id++));
    EXPECT_EQ(CountLines(h.TakeLog(), std::string(unit) + ": no valid buffer\n"), 1);
  }
}

}  // namespace
}  // namespace orvane::test
