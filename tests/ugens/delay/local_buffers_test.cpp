// "MaxLocalBufs" and "LocalBuf": numbers handed out, the records they fill,
// sizes that cannot be made, and the real-time pool back to where it was
// once the synth is freed, whatever mix of units took records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "server/world.h"
#include "ugens/buffer_unit_support.h"

namespace orvane::test {
namespace {

// MaxLocalBufs(max) (when max is given) and one LocalBuf per size, at scalar
// rate; each LocalBuf's number goes to an "Out" so the test can read it back
// from the unit.
SynthDefBuilder Locals(const std::string& name, const float* max, const std::vector<std::pair<float, float>>& sizes) {
  SynthDefBuilder d(name);
  if (max) d.addUnit("MaxLocalBufs", Rate::Scalar, {d.constant(*max)}, 0);
  for (const auto& [channels, frames] : sizes)
    d.addUnit("LocalBuf", Rate::Scalar, {d.constant(channels), d.constant(frames)}, 1);
  return d;
}

// The outputs of the synth's LocalBuf units, in order.
std::vector<float> LocalNumbers(RenderHarness& h, int32_t id) {
  std::vector<float> out;
  Graph* g = h.Synth(id);
  for (uint32_t k = 0; g && k < g->mNumUnits; ++k) {
    Unit* u = g->mUnits[k];
    if (u->mNumOutputs == 1 && u->mCalcRate == kCalcRate_Scalar && u->mNumInputs == 2) out.push_back(u->mOutBuf[0][0]);
  }
  return out;
}

TEST(LocalBuf, NumbersFollowTheWorldBuffers) {
  WorldConfig c = RenderHarness::Config(64);
  c.numBuffers = 1024;
  RenderHarness h(c);
  const float two = 2.f;
  ASSERT_TRUE(Start(h, Locals("three", &two, {{1.f, 8.f}, {2.f, 100.f}, {1.f, 8.f}}), kId));
  EXPECT_EQ(LocalNumbers(h, kId), (std::vector<float>{1024.f, 1025.f, -1.f}));
  EXPECT_EQ(CountLines(h.TakeLog(), "warning: LocalBuf tried to allocate too many local buffers.\n"), 1);

  // The second: 2 channels of 100 frames.
  const SoundBuffer& b = h.Synth(kId)->mLocalBuffers[1];
  EXPECT_EQ(b.mChannels, 2);
  EXPECT_EQ(b.mFrames, 100);
  EXPECT_EQ(b.mSamples, 200);
  EXPECT_EQ(b.mMask, 127);
  EXPECT_EQ(b.mMask1, 126);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.mData) % 128, 0u);
  EXPECT_EQ(b.mSampleRate, 48000.0);

  // A synth running at twice the World's rate makes buffers of its rate.
  SynthDefBuilder fast = Locals("fast", &two, {{1.f, 8.f}});
  fast.setTiming(0, 0, 2.f, 0);
  ASSERT_TRUE(h.AddDef(fast, 3));
  ASSERT_EQ(h.NewSynth("fast", kId + 1), 0);
  EXPECT_EQ(h.Synth(kId + 1)->mLocalBuffers[0].mSampleRate, 96000.0);
  EXPECT_EQ(h.Synth(kId + 1)->mLocalBuffers[0].mSampleDur, 1.0 / 96000.0);
}

TEST(MaxLocalBufs, TheDeclaredMaximum) {
  struct Case {
    const char* why;
    float max;
    int32_t declared;
    bool allocFailed;
  };
  const Case cases[] = {
      {"rounded to the nearest", 1.6f, 2, false},
      {"one half rounds up", 0.5f, 1, false},
      {"below one half declares none", 0.4f, 0, false},
      {"negative declares none", -3.f, 0, false},
      {"not a number declares none", kNaN, 0, false},
      {"more records than the pool holds", 1e9f, 0, true},
      {"beyond 32 bits", 1e30f, 0, true},
  };
  RenderHarness h(64);
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(Start(h, Locals(std::string("max").append(std::to_string(id)), &c.max, {}), id));
    EXPECT_EQ(h.Synth(id)->mLocalBufferMax, c.declared);
    EXPECT_EQ(h.Synth(id)->mLocalBuffers != nullptr, c.declared > 0);
    EXPECT_EQ(CountLines(h.TakeLog(),
                         "MaxLocalBufs_Ctor: alloc failed, increase server's RT memory (e.g. via the -m option)\n"),
              c.allocFailed ? 1 : 0);
    ++id;
  }

  // A second declaration changes nothing.
  SynthDefBuilder d("twice");
  d.addUnit("MaxLocalBufs", Rate::Scalar, {d.constant(3.f)}, 0);
  d.addUnit("MaxLocalBufs", Rate::Scalar, {d.constant(5.f)}, 0);
  ASSERT_TRUE(Start(h, d, id));
  EXPECT_EQ(h.Synth(id)->mLocalBufferMax, 3);
  EXPECT_EQ(CountLines(h.TakeLog(),
                       "warning: MaxLocalBufs - maximum number of local buffers is already declared (3) and must "
                       "remain unchanged.\n"),
            1);
}

// Sizes that are not both at least 1, or whose product passes 2^31 - 1:
// output -1, the record taken and left without data; the next LocalBuf takes
// the next record. A buffer unit given the refused record's number writes
// nothing anywhere.
TEST(LocalBuf, SizesThatCannotBeMade) {
  const std::pair<float, float> refused[] = {{0.f, 100.f}, {-1.f, 100.f},      {2.f, 0.f},    {kNaN, 4.f},
                                             {4.f, kNaN},  {65536.f, 65536.f}, {2.f, 1.5e9f}, {1.f, 3e9f}};
  RenderHarness h(64);
  RegisterTestSeq();
  SeqTables()[1] = {1.f};
  BufFrames(h, 0, 16, 1, std::vector<float>(16, 5.f));
  int32_t id = kId;
  for (const auto& [channels, frames] : refused) {
    // The records come from memory full of garbage: a record no LocalBuf
    // fills must still read as no data.
    DirtyRealTimeMemory(h.world());
    SCOPED_TRACE(std::to_string(channels) + std::string(" x ").append(std::to_string(frames)));
    // MaxLocalBufs 2, the refused LocalBuf, a good one, and a RecordBuf
    // looping into local number 16 (the refused record).
    SynthDefBuilder d(std::string("refused").append(std::to_string(id)));
    d.addUnit("MaxLocalBufs", Rate::Scalar, {d.constant(2.f)}, 0);
    d.addUnit("LocalBuf", Rate::Scalar, {d.constant(channels), d.constant(frames)}, 1);
    d.addUnit("LocalBuf", Rate::Scalar, {d.constant(1.f), d.constant(8.f)}, 1);
    const int x = d.addUnit("TestSeq", Rate::Audio, {d.constant(1.f)}, 1);
    d.addUnit("RecordBuf", Rate::Audio,
              {d.constant(16.f), d.constant(0.f), d.constant(1.f), d.constant(0.f), d.constant(1.f), d.constant(1.f),
               d.constant(0.f), d.constant(0.f), SynthDefBuilder::output(x)},
              0);
    ASSERT_TRUE(Start(h, d, id));
    Graph* g = h.Synth(id);
    EXPECT_EQ(g->mUnits[1]->mOutBuf[0][0], -1.f);
    EXPECT_EQ(g->mUnits[2]->mOutBuf[0][0], 17.f);
    EXPECT_EQ(g->mLocalBufferCount, 2);
    EXPECT_EQ(g->mLocalBuffers[0].mData, nullptr);
    EXPECT_EQ(g->mLocalBuffers[0].mSamples, 0);
    EXPECT_EQ(g->mUnits[1]->mDone, 1);
    RenderOutputs(h, id, 128);
    EXPECT_EQ(LastUnit(h, id)->mDone, 1);  // no data
    EXPECT_EQ(BufferSamples(h, 0, 0, 16), std::vector<float>(16, 5.f));
    ASSERT_EQ(h.Free(id++), 0);
  }
}

// Every mix of units holding records and units holding none: after "n_free"
// the pool has exactly what it had before the synth.
TEST(LocalBuf, ThePoolGetsEverythingBackWhenTheSynthIsFreed) {
  struct Case {
    const char* why;
    bool declare;
    float max;
    std::vector<std::pair<float, float>> sizes;
  };
  const Case cases[] = {
      {"a LocalBuf without a declaration", false, 0.f, {{1.f, 64.f}}},
      {"a declaration without a LocalBuf", true, 2.f, {}},
      {"one record of two taken", true, 2.f, {{1.f, 64.f}}},
      {"every record taken", true, 2.f, {{1.f, 64.f}, {2.f, 32.f}}},
      {"every record taken and one LocalBuf without", true, 2.f, {{1.f, 64.f}, {2.f, 32.f}, {1.f, 16.f}}},
      {"a refused size and one LocalBuf without", true, 1.f, {{0.f, 64.f}, {1.f, 16.f}}},
      {"samples the pool cannot give", true, 2.f, {{1.f, 1e8f}, {1.f, 16.f}}},
      {"none declared, two without", true, 0.f, {{1.f, 16.f}, {1.f, 16.f}}},
  };
  RenderHarness h(64);
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const SynthDefBuilder d =
        Locals(std::string("mix").append(std::to_string(id)), c.declare ? &c.max : nullptr, c.sizes);
    ASSERT_TRUE(h.AddDef(d));
    h.RenderBlock();
    const size_t before = World_FreeRtMemory(h.world());
    ASSERT_EQ(h.NewSynth(d.name(), id), 0);
    h.RenderBlock();
    EXPECT_LT(World_FreeRtMemory(h.world()), before);
    ASSERT_EQ(h.Free(id), 0);
    h.RenderBlock();
    EXPECT_EQ(World_FreeRtMemory(h.world()), before);
    ++id;
  }
}

}  // namespace
}  // namespace orvane::test
