// One block of the engine as a client sees it: commands written into the IN
// ring by the test thread, performed by process_audio on an audio thread,
// answered through the OUT ring; timed bundles performed at their sample;
// the output copy and the audio-thread flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <osc/OscOutboundPacketStream.h>

#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/router.h"
#include "engine/services/engine_heap.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "server/buffer_set_data.h"
#include "server/world.h"
#include "test-tools/runtime_harness.h"
#include "test-tools/synthdef_writer.h"

namespace orvane {
namespace {

using test::OscAddress;
using test::OscBundle;
using test::OscIntArgs;
using test::OscInts;
using test::RuntimeHarness;

// A synth that writes 1.0 from the sample at which it starts: OffsetOut of an
// audio-rate control whose default is 1.
std::string StepDefinition() {
  test::SynthDefBuilder def("step");
  def.addControl("level", 1.f);
  def.controlUnit("AudioControl", test::Rate::Audio);
  def.addUnit("OffsetOut", test::Rate::Audio, {def.constant(0.f), def.control(0)}, 0);
  return test::OscDefRecv(def);
}

class ProcessAudio : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.ok()); }
  RuntimeHarness h;
};

TEST_F(ProcessAudio, StatusIsAnsweredToTheClientThatAsked) {
  ASSERT_TRUE(h.send(41, OscInts("/status", {})));
  ASSERT_TRUE(h.send(42, OscInts("/sync", {7})));
  h.runBlocksOnAudioThread(1);

  const auto out = h.takeOut();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(OscAddress(out[0].bytes), "/status.reply");
  EXPECT_EQ(out[0].source, 41u);
  EXPECT_EQ(out[0].kind, kOutKindReply);
  EXPECT_EQ(OscAddress(out[1].bytes), "/synced");
  EXPECT_EQ(out[1].source, 42u);
  EXPECT_EQ(OscIntArgs(out[1].bytes), std::vector<int32_t>{7});
  EXPECT_EQ(engine_metrics()->inMessagesTaken.load(), 2u);
}

TEST_F(ProcessAudio, ReplyOfClientZeroIsABroadcastRecord) {
  ASSERT_TRUE(h.send(0, OscInts("/sync", {1})));
  h.runBlocks(1);
  const auto out = h.takeOut();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source, 0u);
  EXPECT_EQ(out[0].kind, kOutKindNoSource);
}

TEST_F(ProcessAudio, AtMost32RecordsPerBlock) {
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(h.send(1, OscInts("/sync", {i})));
  h.runBlocks(1);
  EXPECT_EQ(h.takeOut().size(), 32u);
  h.runBlocks(1);
  const auto out = h.takeOut();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(OscIntArgs(out[0].bytes), std::vector<int32_t>{32});
}

TEST_F(ProcessAudio, BundleTenMillisecondsAheadStartsAtItsSample) {
  ASSERT_TRUE(h.send(1, StepDefinition()));
  h.runBlocks(1);  // the definition is in; output still silent
  const uint64_t first = h.blocksRun() * static_cast<uint64_t>(h.blockSize());
  // 10 ms at 48 kHz: 480 samples, the middle of a block of 64 (7 x 64 + 32).
  const uint64_t at = first + 480;
  ASSERT_NE(at % static_cast<uint64_t>(h.blockSize()), 0u);
  ASSERT_TRUE(h.send(1, OscBundle(RuntimeHarness::ntp(h.secondsAtSample(at)), {test::OscSNew("step", 1000)})));
  h.runBlocksOnAudioThread(10);

  const std::vector<float>& out = h.output();
  ASSERT_GE(out.size(), at + 64);
  const auto firstOne = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.f; });
  ASSERT_NE(firstOne, out.end()) << "the synth never started";
  EXPECT_EQ(static_cast<uint64_t>(firstOne - out.begin()), at);
  EXPECT_TRUE(std::all_of(firstOne, out.end(), [](float v) { return v == 1.f; }));
  EXPECT_EQ(engine_metrics()->lateMessages.load(), 0u);
}

// A bundle due in a block and a command of the block: the synth the command
// starts begins at the block's first sample, the bundle's at its own sample,
// whichever of them runs first.
TEST_F(ProcessAudio, ASynthStartedAtOnceAfterADueBundleBeginsAtTheBlocksFirstSample) {
  ASSERT_TRUE(h.send(1, StepDefinition()));
  h.runBlocks(1);
  const uint64_t block = h.blocksRun() + 2;
  const uint64_t start = block * static_cast<uint64_t>(h.blockSize());
  const uint64_t at = start + 32;
  ASSERT_TRUE(h.send(1, OscBundle(RuntimeHarness::ntp(h.secondsAtSample(at)), {test::OscSNew("step", 1000)})));
  h.runBlocks(2);
  ASSERT_TRUE(h.send(1, test::OscSNew("step", 1001)));
  h.runBlocks(1);

  const std::vector<float>& out = h.output();
  ASSERT_EQ(out.size(), start + static_cast<uint64_t>(h.blockSize()));
  const std::vector<float> beforeTheBundle(out.begin() + static_cast<std::ptrdiff_t>(start),
                                           out.begin() + static_cast<std::ptrdiff_t>(at));
  const std::vector<float> both(out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
  EXPECT_EQ(beforeTheBundle, std::vector<float>(32, 1.f)) << "the synth started at once plays from the block's start";
  EXPECT_EQ(both, std::vector<float>(static_cast<size_t>(h.blockSize()) - 32, 2.f));
}

// A timed "c_set" runs after the block's count has advanced, as the units'
// reads of the block see it: an "InTrig" of the bus fires in the block the
// set falls due in, and in no other.
TEST_F(ProcessAudio, ATimedControlBusSetFiresInTrigInItsBlock) {
  constexpr int32_t kTrigBus = 5;
  constexpr int32_t kCopyBus = 7;
  test::SynthDefBuilder def("trig");
  const int trig = def.addUnit("InTrig", test::Rate::Control, {def.constant(kTrigBus)}, 1);
  def.addUnit("Out", test::Rate::Control, {def.constant(kCopyBus), test::SynthDefBuilder::output(trig)}, 0);
  ASSERT_TRUE(h.send(1, test::OscDefRecv(def)));
  h.runBlocks(1);
  ASSERT_TRUE(h.send(1, test::OscSNew("trig", 1000)));
  h.runBlocks(1);

  char buffer[64];
  osc::OutboundPacketStream set(buffer, sizeof buffer);
  set << osc::BeginMessage("/c_set") << kTrigBus << 0.5f << osc::EndMessage;
  const uint64_t due = h.blocksRun() + 3;
  const uint64_t at = due * static_cast<uint64_t>(h.blockSize()) + 17;
  ASSERT_TRUE(h.send(1, OscBundle(RuntimeHarness::ntp(h.secondsAtSample(at)), {std::string(set.Data(), set.Size())})));
  std::vector<float> copies;
  for (int i = 0; i < 6; ++i) {
    h.runBlocks(1);
    copies.push_back(engine_world()->mControlBuses[kCopyBus]);
  }
  std::vector<float> expected(6, 0.f);
  expected[3] = 0.5f;
  EXPECT_EQ(copies, expected) << "InTrig's output after each block, the set due in the fourth";
}

TEST_F(ProcessAudio, BundlesTaggedTwoOrInThePastRunInTheCurrentBlock) {
  h.runBlocks(1);
  const NtpTime anHourAgo = RuntimeHarness::ntp(h.nextBlockSeconds() - 3600.0);
  const NtpTime nextSecond = RuntimeHarness::ntp(h.nextBlockSeconds() + 1.0);
  ASSERT_TRUE(h.send(1, OscBundle(NtpTime::fromBits(2), {OscInts("/sync", {2})})));
  ASSERT_TRUE(h.send(1, OscBundle(anHourAgo, {OscInts("/sync", {3600})})));
  ASSERT_TRUE(h.send(1, OscBundle(NtpTime::fromBits(1), {OscInts("/sync", {1})})));
  ASSERT_TRUE(h.send(1, OscBundle(nextSecond, {OscInts("/sync", {-1})})));
  h.runBlocks(1);

  // Tag 1 is performed at once, before the block; the two past ones come
  // out of the scheduler in this block, in time order; the future one waits.
  std::vector<int32_t> ids;
  for (const auto& r : h.takeOut()) ids.push_back(OscIntArgs(r.bytes).at(0));
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3600}));
  EXPECT_EQ(engine_metrics()->schedulerDepth.load(), 1u);
  EXPECT_EQ(engine_metrics()->lateMessages.load(), 2u);
  const auto log = h.takeLog();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("LATE: ", 0) == 0; }));
}

TEST_F(ProcessAudio, FullOutRingHoldsCommandsBackInsteadOfDroppingTheirReplies) {
  // Nobody drains the OUT ring: once it has no room for what a command may
  // answer, the commands wait in the IN ring; every block still returns and
  // no reply is refused. Once the ring is drained, the rest are answered, in
  // order.
  constexpr int32_t kSyncs = 120 * 32;
  const uint32_t droppedBefore = engine_metrics()->dropped.load();
  for (int32_t block = 0; block < 120; ++block) {
    for (int32_t i = 0; i < 32; ++i) ASSERT_TRUE(h.send(1, OscInts("/sync", {block * 32 + i})));
    h.runBlocks(1);
  }
  EXPECT_EQ(engine_metrics()->dropped.load(), droppedBefore);
  EXPECT_EQ(engine_ring_control()->statusFlags.load() & kStatusOutWriteFailed, 0u);

  std::vector<int32_t> ids;
  for (const auto& r : h.takeOut()) ids.push_back(OscIntArgs(r.bytes).at(0));
  EXPECT_LT(ids.size(), static_cast<size_t>(kSyncs)) << "some waited";
  for (int block = 0; block < 1000 && ids.size() < static_cast<size_t>(kSyncs); ++block) {
    h.runBlocks(1);
    for (const auto& r : h.takeOut()) ids.push_back(OscIntArgs(r.bytes).at(0));
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kSyncs));
  for (int32_t i = 0; i < kSyncs; ++i) ASSERT_EQ(ids[i], i);
  EXPECT_EQ(engine_metrics()->dropped.load(), droppedBefore);
  EXPECT_EQ(engine_metrics()->sequenceGaps.load(), 0u);
}

TEST_F(ProcessAudio, NotifiedClientsSurviveAColdSwitch) {
  ASSERT_TRUE(h.send(9, OscInts("/notify", {1})));
  h.runBlocks(1);
  h.takeOut();
  teardown_world();
  engine_reinit(44100.0);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h.send(3, OscInts("/g_new", {100, 0, 0})));
  h.runBlocks(1);
  bool notified = false;
  for (const auto& r : h.takeOut()) notified |= OscAddress(r.bytes) == "/n_go" && r.source == 9;
  EXPECT_TRUE(notified) << "client 9 was not told of the new group";
  EXPECT_EQ(engine_metrics()->sampleRate.load(), 44100u);
}

TEST_F(ProcessAudio, AudioThreadFlagIsClearedAfterEveryBlock) {
  h.runBlocks(1);
  EXPECT_FALSE(engine_on_audio_thread());
  // Without metrics the block gives up early: the flag must not stay set.
  engine_detach_area();
  engine_set_initialised(true);
  EXPECT_FALSE(process_audio(RuntimeHarness::kStartSeconds, 2, 0));
  EXPECT_FALSE(engine_on_audio_thread());
}

TEST(ProcessAudioWithoutWorld, DoesNothingAndReturnsTrue) {
  EngineOptions o = RuntimeHarness::SmallOptions();
  o.blockSize = 0;  // refused by the World
  RuntimeHarness h(o);
  EXPECT_FALSE(h.ok());
  EXPECT_NE(engine_ring_control()->statusFlags.load() & kStatusBringUpFailed, 0u);
  EXPECT_TRUE(process_audio(RuntimeHarness::kStartSeconds, 2, 0));
  EXPECT_EQ(engine_metrics()->blocksProcessed.load(), 0u);
}

TEST(OutputCopy, IsSizedFromTheConfiguration) {
  // Outputs x block beyond the fixed 131,072 floats the copy once had.
  EngineOptions o = RuntimeHarness::SmallOptions();
  o.numOutputs = 300;
  o.numAudioBuses = 340;
  o.blockSize = 1024;
  RuntimeHarness h(o);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(engine_output_buffer_floats(), 300u * 1024u);
  h.runBlocks(2);  // the sanitizer build sees any write past the copy
}

TEST(OutputCopy, AConfigurationTooLargeForItIsRefused) {
  EngineOptions o = RuntimeHarness::SmallOptions();
  o.numOutputs = 20000;
  o.numAudioBuses = 20002;
  o.blockSize = 1024;
  o.numControlBuses = 1;
  RuntimeHarness h(o);
  EXPECT_FALSE(h.ok());
  EXPECT_EQ(engine_output_buffer(), nullptr);
  EXPECT_NE(engine_ring_control()->statusFlags.load() & kStatusBringUpFailed, 0u);
  const auto log = h.takeLog();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("ERROR: engine bring-up failed: ", 0) == 0; }));
  EXPECT_TRUE(process_audio(RuntimeHarness::kStartSeconds, 2, 0));
}

// The statistics of the buffers that hold data, as a peer reads them from
// the segment, follow every way a buffer's record changes: an allocation, a
// reallocation, a refused one, a free of a buffer with data and of one
// without, and data installed directly (a load's, "/b_allocPtr"'s). They
// are kept as the records change, not counted by walking them.
TEST_F(ProcessAudio, TheStatisticsCountTheBuffersThatHoldData) {
  struct Row {
    const char* what;
    std::string command;  // none: data installed directly into buffer 3
    uint32_t buffers;
    uint32_t bytes;
  };
  const std::vector<Row> rows = {
      {"an allocation", OscInts("/b_alloc", {0, 100, 1}), 1, 400},
      {"a second, of two channels", OscInts("/b_alloc", {1, 50, 2}), 2, 800},
      {"a reallocation", OscInts("/b_alloc", {0, 300, 1}), 2, 1600},
      {"a refused allocation of no frames", OscInts("/b_alloc", {2, 0, 1}), 2, 1600},
      {"a refused allocation of no channels", OscInts("/b_alloc", {2, 10, 0}), 2, 1600},
      {"a free", OscInts("/b_free", {1}), 1, 1200},
      {"a free of the freed buffer", OscInts("/b_free", {1}), 1, 1200},
      {"a free of a buffer never allocated", OscInts("/b_free", {5}), 1, 1200},
      {"installed data", "", 2, 1280},
      {"a reallocation of the installed buffer", OscInts("/b_alloc", {3, 5, 1}), 2, 1220},
      {"an allocation after a free", OscInts("/b_alloc", {1, 7, 1}), 3, 1248},
      {"a free of the first", OscInts("/b_free", {0}), 2, 48},
  };
  const EngineStats* stats = engine_stats_block(engine_shared_base());
  ASSERT_NE(stats, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.command.empty()) {
      auto* data = static_cast<float*>(orvane_heap_calloc(20, sizeof(float)));
      ASSERT_NE(data, nullptr);
      ASSERT_EQ(buffer_set_data(engine_world(), 3, data, 10, 2, 48000.0, false), 0);
    } else {
      ASSERT_TRUE(h.send(1, row.command));
      ASSERT_TRUE(h.send(1, OscInts("/sync", {1})));
      bool synced = false;
      for (int block = 0; block < 1000 && !synced; ++block) {
        h.runBlocks(1);
        for (const auto& r : h.takeOut()) synced = synced || OscAddress(r.bytes) == "/synced";
      }
      ASSERT_TRUE(synced) << "the command was not answered";
    }
    // The statistics are written every 64 blocks.
    h.runBlocks(64);
    h.takeOut();
    EXPECT_EQ(stats->buffersWithData.load(), row.buffers);
    EXPECT_EQ(stats->bufferDataBytes.load(), row.bytes);
  }
}

}  // namespace
}  // namespace orvane
