// "ScopeOut", "ScopeOut2" and "AudioOut2", with the process-local engine
// area attached and the slots read directly, as a peer process would: the
// acknowledge handshake of ScopeOut as a client's reads drive it, slot
// positions that follow the engine's sample clock, the capture ring, slot
// shapes a peer rewrote, and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clock/super_clock.h"
#include "engine/services/audio_capture_area.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/published_super_clock.h"
#include "engine/services/shared_segment_layout.h"
#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/delay/scope_units.h"

namespace orvane::test {
namespace {

using delay::ScopeOutState;

float Counted(int64_t s) { return static_cast<float>(s % 4096 + 1); }

// ---------------------------------------------------------------------------
// ScopeOut

// The handshake as a client drives it: each read of the buffer ("b_getn")
// takes what it holds, and only then does the unit write its next pass.
// The counters are only looked at.
TEST(ScopeOut, WaitsForEachFullBufferToBeReadByAClient) {
  RenderHarness h(64);
  CountingTables();
  BufFrames(h, 0, 100, 1, std::vector<float>(100, 0.f));
  const int32_t* updates = h.world()->mBufferUpdates;  // buffer 0: acknowledged, completed
  ASSERT_EQ(updates[1], updates[0] + 1) << "b_alloc completed the buffer once";
  ASSERT_TRUE(Start(h, OneUnit("ScopeOut", Rate::Audio, {Ctl(0.f), Seq(1)}, 0), kId));
  auto* s = static_cast<ScopeOutState*>(LastUnit(h, kId));

  // What b_alloc gave has not been read: two blocks write nothing.
  RenderOutputs(h, kId, 128);
  EXPECT_EQ(s->position, 128u);
  EXPECT_TRUE(Silent(BufferSamples(h, 0, 0, 100)));
  EXPECT_EQ(updates[0], updates[1]) << "the read took it";

  // Read: block 3 starts again at frame 0 and writes frames 0..63; block 4
  // writes frames 64..99, then 0..27, and completes the buffer.
  const int32_t completed = updates[1];
  RenderOutputs(h, kId, 128);
  EXPECT_EQ(updates[1], completed + 1);
  EXPECT_EQ(s->position, 128u);
  // Not read yet: block 5 writes nothing but moves on.
  RenderOutputs(h, kId, 64);
  EXPECT_EQ(s->position, 64u);
  std::vector<float> expected(100);
  for (int f = 0; f < 100; ++f) expected[static_cast<size_t>(f)] = Counted(f < 28 ? 228 + f : 128 + f);
  EXPECT_EQ(BufferSamples(h, 0, 0, 100), expected);

  // Read again: block 6 goes on where the position stands.
  RenderOutputs(h, kId, 64);
  for (int f = 64; f < 100; ++f) expected[static_cast<size_t>(f)] = Counted(320 + f - 64);
  for (int f = 0; f < 28; ++f) expected[static_cast<size_t>(f)] = Counted(356 + f);
  EXPECT_EQ(BufferSamples(h, 0, 0, 100), expected);
}

// A buffer shorter than a block: every frame wraps, the block goes round it
// several times and stays inside.
TEST(ScopeOut, ABufferShorterThanABlock) {
  RenderHarness h(64);
  CountingTables();
  BufFrames(h, 0, 10, 1, std::vector<float>(10, 0.f));
  BufFrames(h, 1, 10, 1, std::vector<float>(10, 7.f));  // a neighbour that must not change
  ASSERT_EQ(BufferSamples(h, 0, 0, 10).size(), 10u);    // read: the unit may write
  ASSERT_TRUE(Start(h, OneUnit("ScopeOut", Rate::Audio, {Ctl(0.f), Seq(1)}, 0), kId));
  RenderOutputs(h, kId, 64);
  std::vector<float> expected(10);
  for (int f = 0; f < 10; ++f) expected[static_cast<size_t>(f)] = Counted(f < 4 ? 60 + f : 50 + f);
  EXPECT_EQ(BufferSamples(h, 0, 0, 10), expected);
  EXPECT_EQ(BufferSamples(h, 1, 0, 10), std::vector<float>(10, 7.f));
}

TEST(ScopeOut, AChannelMismatchIsReportedOnce) {
  RenderHarness h(64);
  CountingTables();
  BufFrames(h, 0, 100, 1, std::vector<float>(100, 0.f));
  ASSERT_EQ(BufferSamples(h, 0, 0, 100).size(), 100u);  // read: the unit may write
  ASSERT_TRUE(Start(h, OneUnit("ScopeOut", Rate::Audio, {Ctl(0.f), Seq(1), Seq(2)}, 0), kId));
  RenderOutputs(h, kId, 256);
  EXPECT_EQ(CountLines(h.TakeLog(), "buffer-writing UGen channel mismatch: numInputs 2, yet buffer has 1 channels\n"),
            1);
  EXPECT_TRUE(Silent(BufferSamples(h, 0, 0, 100)));
}

// ---------------------------------------------------------------------------
// ScopeOut2

ScopeSlot* Slot(uint32_t index) { return scope_slot(engine_shared_base(), index); }

// Inputs: slot index, maximum frames, frames to show, channels.
SynthDefBuilder Scope2(float index, std::vector<UnitIn> channels, const std::string& name) {
  std::vector<UnitIn> in = {Ctl(index), Ctl(4096.f), Ctl(1024.f)};
  in.insert(in.end(), channels.begin(), channels.end());
  return OneUnit("ScopeOut2", Rate::Audio, in, 0, name);
}

// A published clock whose sample position the test sets.
struct PublishedClock {
  SuperClock clock;
  PublishedClock() { EXPECT_TRUE(SuperClock_Publish(&clock)); }
  ~PublishedClock() { SuperClock_Unpublish(&clock); }
};

// One channel into a two-channel slot; blocks the unit did not run leave a
// gap; the slot is released with the unit.
TEST(ScopeOut2, PositionsFollowTheEngineClock) {
  RenderHarness h(64);
  CountingTables();
  ASSERT_NE(engine_shared_base(), nullptr);
  PublishedClock published;
  ScopeSlot* slot = Slot(5);
  for (float& x : slot->data) x = 7.f;
  published.clock.setSamplePosition(1000.0);
  ASSERT_TRUE(Start(h, Scope2(5.f, {Seq(1)}, "scope"), kId));
  EXPECT_EQ(slot->active.load(), 1u);
  EXPECT_EQ(slot->channels, 1u);
  slot->channels = 2;  // a peer asked for two

  RenderOutputs(h, kId, 64);
  EXPECT_EQ(slot->basePosition, 1000u);
  EXPECT_EQ(slot->writePosition.load(), 64u);
  published.clock.setSamplePosition(1064.0);
  RenderOutputs(h, kId, 64);
  EXPECT_EQ(slot->writePosition.load(), 128u);
  // Two blocks without the unit, then one more.
  published.clock.setSamplePosition(1064.0 + 64.0 + 128.0);
  RenderOutputs(h, kId, 64);
  EXPECT_EQ(slot->writePosition.load(), 256u + 64u);
  for (int f = 0; f < 320; ++f) {
    // Frames 0..127 from the first two blocks, 256..319 from the third.
    const float expected = f < 128 ? Counted(f) : (f < 256 ? 7.f : Counted(128 + f - 256));
    ASSERT_EQ(slot->data[2 * f], expected) << f;
    ASSERT_EQ(slot->data[2 * f + 1], expected) << f;
  }

  ASSERT_EQ(h.Free(kId), 0);
  h.RenderBlock();
  EXPECT_EQ(slot->active.load(), 0u);
}

// A peer that rewrote the slot's frame count to 1 and its channel count to 9:
// every frame lands in frame 0 of a two-channel slot, nothing beyond.
TEST(ScopeOut2, ASlotShapeRewrittenByAPeer) {
  RenderHarness h(64);
  CountingTables();
  ScopeSlot* slot = Slot(3);
  for (float& x : slot->data) x = 7.f;
  ASSERT_TRUE(Start(h, Scope2(3.f, {Seq(1), Seq(2)}, "scope"), kId));
  slot->frames = 1;
  slot->channels = 9;
  RenderOutputs(h, kId, 64);
  EXPECT_EQ(slot->writePosition.load(), 64u);
  EXPECT_EQ(slot->data[0], Counted(63));
  EXPECT_EQ(slot->data[1], -Counted(63));
  EXPECT_EQ(slot->data[2], 7.f);
}

TEST(ScopeOut2, AnIndexWithoutASlotIsRefused) {
  RenderHarness h(64);
  CountingTables();
  int32_t id = kId;
  for (const auto& [index, text] :
       {std::pair{32.f, "(index: 32, channels: 1)"}, std::pair{-1.f, "(index: -1, channels: 1)"}}) {
    ASSERT_TRUE(Start(h, Scope2(index, {Seq(1)}, std::string("refused").append(std::to_string(id))), id));
    EXPECT_EQ(CountLines(h.TakeLog(), std::string("ScopeOut2: Requested scope buffer unavailable! ") + text + "\n"), 1);
    RenderOutputs(h, id, 64);
    ++id;
  }
}

// ---------------------------------------------------------------------------
// AudioOut2

// The capture area as bring-up publishes it: slot 0 of the attached area.
struct PublishedCapture {
  AudioTapSlot* first;
  PublishedCapture() : first(audio_tap_slot(engine_shared_base(), 0)) {
    first->sampleRate = 48000;
    first->channels = 2;
    first->capacityFrames = kAudioTapCapacityFrames;
    engine_publish_audio_capture(first);
  }
  ~PublishedCapture() { engine_publish_audio_capture(nullptr); }
};

// Inputs: slot index, channels.
SynthDefBuilder Capture(float index, std::vector<UnitIn> channels, const std::string& name = "capture") {
  std::vector<UnitIn> in = {Ctl(index)};
  in.insert(in.end(), channels.begin(), channels.end());
  return OneUnit("AudioOut2", Rate::Audio, in, 0, name);
}

// After 50,000 frames the write position is 50,000 and frames 48,000 ..
// 49,999 occupy ring frames 0 .. 1999.
TEST(AudioOut2, TheRingAfter50000Frames) {
  RenderHarness h(16);
  CountingTables();
  PublishedCapture capture;
  AudioTapSlot* slot = capture.first + 2;
  ASSERT_TRUE(Start(h, Capture(2.f, {Seq(1), Seq(2), Seq(1)}), kId));
  EXPECT_EQ(slot->active.load(), 1u);
  EXPECT_EQ(slot->channels, 2u);  // a third channel is not captured
  EXPECT_EQ(slot->sampleRate, 48000u);
  EXPECT_EQ(slot->capacityFrames, 48000u);
  RenderOutputs(h, kId, 50000);
  EXPECT_EQ(slot->writePosition.load(), 50000u);
  for (int64_t r = 0; r < 48000; ++r) {
    const int64_t frame = r < 2000 ? 48000 + r : r;
    ASSERT_EQ(slot->data[2 * r], Counted(frame)) << r;
    ASSERT_EQ(slot->data[2 * r + 1], -Counted(frame)) << r;
  }
  ASSERT_EQ(h.Free(kId), 0);
  h.RenderBlock();
  EXPECT_EQ(slot->active.load(), 0u);
}

// A peer that wrote capacity 0 or 7 channels into the slot: writing goes on
// as 48,000 frames of two channels (no division by zero, nothing past the
// data).
TEST(AudioOut2, ASlotShapeRewrittenByAPeer) {
  for (const auto& [capacity, channels] : {std::pair{0u, 2u}, std::pair{48000u, 7u}, std::pair{100000u, 0u}}) {
    SCOPED_TRACE(std::to_string(capacity) + std::string(" frames, ").append(std::to_string(channels)) + " channels");
    RenderHarness h(64);
    CountingTables();
    PublishedCapture capture;
    AudioTapSlot* slot = capture.first + 3;
    ASSERT_TRUE(Start(h, Capture(3.f, {Seq(1)}), kId));
    RenderOutputs(h, kId, 64);
    slot->capacityFrames = capacity;
    slot->channels = channels;
    RenderOutputs(h, kId, 64);
    EXPECT_EQ(slot->writePosition.load(), 128u);
    for (int f = 64; f < 128; ++f) {
      ASSERT_EQ(slot->data[2 * f], Counted(f)) << f;
      ASSERT_EQ(slot->data[2 * f + 1], Counted(f)) << f;  // the one channel in both
    }
  }
}

TEST(AudioOut2, BadParameters) {
  RenderHarness h(64);
  CountingTables();
  struct Case {
    const char* why;
    float index;
    int channels;
    bool published;
    const char* line;
  };
  const Case cases[] = {
      {"slot 4", 4.f, 1, true, "AudioOut2: bad params (slot=4 channels=1) \xE2\x80\x94 skipping\n"},
      {"a negative slot", -1.f, 2, true, "AudioOut2: bad params (slot=4294967295 channels=2) \xE2\x80\x94 skipping\n"},
      {"no channel input", 0.f, 0, true, "AudioOut2: bad params (slot=0 channels=0) \xE2\x80\x94 skipping\n"},
      {"no capture area", 0.f, 1, false, "AudioOut2: bad params (slot=0 channels=1) \xE2\x80\x94 skipping\n"},
  };
  int32_t id = kId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::unique_ptr<PublishedCapture> capture;
    if (c.published) capture = std::make_unique<PublishedCapture>();
    std::vector<UnitIn> channels(static_cast<size_t>(c.channels), Seq(1));
    ASSERT_TRUE(Start(h, Capture(c.index, channels, std::string("bad").append(std::to_string(id))), id));
    EXPECT_EQ(CountLines(h.TakeLog(), c.line), 1);
    RenderOutputs(h, id, 64);
    ASSERT_EQ(h.Free(id), 0);
    h.RenderBlock();
    ++id;
  }
}

}  // namespace
}  // namespace orvane::test
