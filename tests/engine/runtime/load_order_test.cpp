// Packets that wait for a background load, in the real engine runtime: the
// commands go through the IN ring and process_audio, the load through the
// real loader thread, held in its first read until the test lets it go, so
// what waits and what does not is seen while the load is surely under way.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>
#include <sndfile.h>

#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/load_order.h"
#include "engine/runtime/sample_loader_thread.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "fixtures/held_sample_loader.h"
#include "fixtures/osc_message.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "test-tools/runtime_harness.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::HeldSampleLoader;
using test::OscMessage;
using test::OscText;
using test::RuntimeHarness;

class LoadOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.ok());
    test::WriteTestSoundFile(mFile, kFrames, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
    SampleLoader::setInstance(&loader);
    ASSERT_TRUE(loader.start());
  }
  void TearDown() override { SampleLoader::setInstance(nullptr); }

  // One device callback: the loader's answers, then a block.
  void Callback() {
    loader.pollCompleted();
    h.runBlocks(1);
  }

  // The replies to client among out (the loader's broadcast to the other
  // notify clients apart).
  static std::vector<std::string> RepliesTo(uint32_t client, const std::vector<test::RuntimeOut>& out) {
    std::vector<std::string> heard;
    for (const test::RuntimeOut& r : out)
      if (r.kind == kOutKindReply && r.source == client) heard.push_back(OscText(r.bytes));
    return heard;
  }

  // What client 1 heard since the last call.
  std::vector<std::string> Heard() { return RepliesTo(1, h.takeOut()); }

  // Callbacks until the client has heard `last` (or a generous bound has
  // passed); everything it heard.
  std::vector<std::string> HeardUntil(const std::string& last) {
    std::vector<std::string> heard;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((heard.empty() || heard.back() != last) && std::chrono::steady_clock::now() < deadline) {
      Callback();
      for (std::string& s : Heard()) heard.push_back(std::move(s));
      std::this_thread::sleep_for(1ms);
    }
    return heard;
  }

  static constexpr int32_t kFrames = 2000;
  RuntimeHarness h;
  test::TempFolder mDir{"lorder"};
  std::string mFile = mDir.file("file.wav");
  HeldSampleLoader loader;
};

// While buffer 2 loads, what touches it waits, in order (a "/sync" behind
// it too); commands on other buffers and on no buffer are performed at once,
// and so is another client's "/sync": what waits is not its client's.
TEST_F(LoadOrder, WhatTouchesTheLoadingBufferWaitsAndNothingElseDoes) {
  ASSERT_TRUE(h.send(1, OscMessage("/b_allocRead", 2, mFile.c_str())));
  Callback();
  ASSERT_TRUE(loader.WaitUntilReading());

  ASSERT_TRUE(h.send(1, OscMessage("/b_query", 2)));
  ASSERT_TRUE(h.send(1, OscMessage("/b_query", 3)));
  ASSERT_TRUE(h.send(1, test::OscBundle(NtpTime::fromBits(2), {OscMessage("/b_get", 2, 6)})));
  ASSERT_TRUE(h.send(1, OscMessage("/c_set", 0, 0.5f)));
  ASSERT_TRUE(h.send(1, OscMessage("/c_get", 0)));
  ASSERT_TRUE(h.send(1, OscMessage("/sync", 9)));
  ASSERT_TRUE(h.send(1, OscMessage("/b_query", 3, 4)));
  ASSERT_TRUE(h.send(2, OscMessage("/sync", 5)));
  for (int i = 0; i < 5; ++i) Callback();
  const std::vector<test::RuntimeOut> out = h.takeOut();
  EXPECT_EQ(RepliesTo(1, out),
            (std::vector<std::string>{"/b_info 3 0 0 0", "/c_set 0 0.5", "/b_info 3 0 0 0 4 0 0 0"}));
  EXPECT_EQ(RepliesTo(2, out), std::vector<std::string>{"/synced 5"});
  EXPECT_EQ(load_waiters(), 3u);

  loader.Release();
  // The timed bundle came out of the scheduler after the block had taken the
  // "/sync": it is performed after it, as without a load.
  const std::string at6 = [] {
    char text[64];
    std::snprintf(text, sizeof text, "/b_set 2 6 %g", static_cast<double>(test::TestFileValue(6, 0)));
    return std::string(text);
  }();
  EXPECT_EQ(HeardUntil(at6),
            (std::vector<std::string>{"/done /b_allocRead 2", "/b_info 2 2000 1 48000", "/synced 9", at6}));
  EXPECT_EQ(load_waiters(), 0u);
}

// Packets a load's answer lets go wait for room in the OUT ring like any
// other: reads whose answers come to three times the ring, released while
// nobody drains it, lose nothing and are all answered in order.
TEST_F(LoadOrder, PacketsALoadLetsGoWaitForRoomForTheirAnswers) {
  ASSERT_TRUE(h.send(1, OscMessage("/b_allocRead", 2, mFile.c_str())));
  Callback();
  ASSERT_TRUE(loader.WaitUntilReading());
  constexpr uint32_t kReads = 100;  // 4 KB answers each
  for (uint32_t i = 0; i < kReads; ++i) ASSERT_TRUE(h.send(1, OscMessage("/b_getn", 2, 0, 1000)));
  ASSERT_TRUE(h.send(1, OscMessage("/sync", 5)));
  // The IN reader takes a bounded number of packets a block.
  for (int i = 0; i < 20 && load_waiters() < kReads + 1; ++i) Callback();
  ASSERT_EQ(load_waiters(), kReads + 1);

  const uint32_t droppedBefore = engine_metrics()->dropped.load();
  loader.Release();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (load_waiters() == kReads + 1 && std::chrono::steady_clock::now() < deadline) {
    Callback();
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 8; ++i) Callback();
  EXPECT_EQ(engine_metrics()->dropped.load(), droppedBefore);
  EXPECT_GT(load_waiters(), 0u) << "what found no room still waits";

  const std::vector<std::string> heard = HeardUntil("/synced 5");
  ASSERT_EQ(heard.size(), kReads + 2);
  EXPECT_EQ(heard.front(), "/done /b_allocRead 2");
  for (uint32_t i = 1; i <= kReads; ++i) EXPECT_EQ(heard[i].rfind("/b_setn 2 0 1000 ", 0), 0u) << i;
  EXPECT_EQ(engine_metrics()->dropped.load(), droppedBefore);
  EXPECT_EQ(load_waiters(), 0u);
}

// With no room left for one more waiting packet, the IN ring keeps it and
// everything behind it, other commands too, until the load is in: nothing is
// lost or performed out of order.
TEST_F(LoadOrder, WhenNoMorePacketsCanWaitTheIntakeHoldsTheRestAndLosesNothing) {
  ASSERT_TRUE(h.send(1, OscMessage("/b_allocRead", 2, mFile.c_str())));
  Callback();
  ASSERT_TRUE(loader.WaitUntilReading());
  for (uint32_t i = 0; i < kLoadWaitPackets; ++i)
    ASSERT_TRUE(h.send(1, OscMessage("/b_set", 2, 0, static_cast<float>(i))));
  ASSERT_TRUE(h.send(1, OscMessage("/b_get", 2, 0)));
  ASSERT_TRUE(h.send(1, OscMessage("/c_set", 0, 7.f)));
  ASSERT_TRUE(h.send(1, OscMessage("/c_get", 0)));
  for (uint32_t i = 0; i < kLoadWaitPackets / 32 + 8; ++i) Callback();
  EXPECT_EQ(load_waiters(), kLoadWaitPackets);
  EXPECT_TRUE(Heard().empty()) << "the commands behind the one that found no room wait with it";

  loader.Release();
  EXPECT_EQ(HeardUntil("/c_set 0 7"),
            (std::vector<std::string>{"/done /b_allocRead 2", "/b_set 2 0 255", "/c_set 0 7"}));
}

// A packet that loads a buffer and goes on with it reads the file in place:
// its commands see the file whatever the loader is doing.
TEST_F(LoadOrder, APacketThatLoadsAndGoesOnWithTheBufferReadsInPlace) {
  ASSERT_TRUE(h.send(1, test::OscBundle(NtpTime::fromBits(1),
                                        {OscMessage("/b_allocRead", 2, mFile.c_str()), OscMessage("/b_query", 2)})));
  Callback();
  EXPECT_EQ(Heard(), (std::vector<std::string>{"/done /b_allocRead 2", "/b_info 2 2000 1 48000"}));
  EXPECT_FALSE(loader.Reading()) << "the loader was not asked";
  EXPECT_EQ(load_waiters(), 0u);
}

// A World rebuilt while packets wait for a load (a cold switch) hands them
// to the discard sink, as it does the timed packets, so their clients are
// answered; the load itself is answered "/fail".
TEST_F(LoadOrder, AWorldRebuiltWhilePacketsWaitHandsThemToTheDiscardSink) {
  ASSERT_TRUE(h.send(1, OscMessage("/b_allocRead", 2, mFile.c_str())));
  Callback();
  ASSERT_TRUE(loader.WaitUntilReading());
  ASSERT_TRUE(h.send(1, OscMessage("/b_query", 2)));
  ASSERT_TRUE(h.send(3, OscMessage("/b_set", 2, 0, 1.f)));
  for (int i = 0; i < 3; ++i) Callback();
  ASSERT_EQ(load_waiters(), 2u);

  std::vector<std::string> discarded;
  engine_set_discard_sink(
      [](void* context, const DiscardedPacket& p) {
        static_cast<std::vector<std::string>*>(context)->push_back(
            std::to_string(p.sourceId) + (p.timed ? " timed " : " ") +
            OscText(std::string(reinterpret_cast<const char*>(p.payload), p.length)));
      },
      &discarded);
  loader.Release();
  loader.pause();
  engine_reinit(48000.0);
  engine_set_discard_sink(nullptr, nullptr);
  loader.resume();
  EXPECT_EQ(discarded, (std::vector<std::string>{"1 /b_query 2", "3 /b_set 2 0 1"}));
  EXPECT_EQ(load_waiters(), 0u);
  const std::vector<std::string> heard = HeardUntil("/fail /b_allocRead discarded by a cold switch 2");
  EXPECT_EQ(heard, std::vector<std::string>{"/fail /b_allocRead discarded by a cold switch 2"});
}

}  // namespace
}  // namespace orvane
