// Large buffer memory on a real engine runtime: the IN reader finds the
// "b_alloc" messages that need large blocks (in every address form and in
// bundles), holds a packet whose memory the heap's keeper has not mapped yet
// (and everything behind it) while the blocks go on, and then runs it in
// order; the audio thread neither maps, unmaps nor zero-fills the memory.
#include "engine/runtime/buffer_memory_lookahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <osc/OscOutboundPacketStream.h>

#include "engine/runtime/heap_keeper.h"
#include "engine/services/engine_heap.h"
#include "server/perform_osc.h"
#include "test-tools/runtime_harness.h"

namespace orvane {
namespace {

using test::OscAddress;
using test::OscBundle;
using test::OscIntArgs;
using test::OscInts;
using test::RuntimeHarness;

constexpr size_t kBig = size_t{5760000} * 2 * sizeof(float);

std::string AllocMessage(const char* address, int32_t buffer, int32_t frames, int32_t channels) {
  return OscInts(address, {buffer, frames, channels});
}

// "b_alloc" by its command number: an int32 address word 28.
std::string AllocByNumber(int32_t buffer, int32_t frames, int32_t channels) {
  const std::string named = AllocMessage("/b_alloc", buffer, frames, channels);
  return std::string("\0\0\0\x1c", 4) + named.substr(12);
}

// A message of int32 arguments and a blob (a completion message when it is
// the last argument), with more int32 arguments after it.
std::string WithCompletion(const char* address, std::initializer_list<int32_t> args, const std::string& completion,
                           std::initializer_list<int32_t> after = {}) {
  std::vector<char> buffer(completion.size() + 256);
  osc::OutboundPacketStream p(buffer.data(), buffer.size());
  p << osc::BeginMessage(address);
  for (int32_t a : args) p << static_cast<osc::int32>(a);
  p << osc::Blob(completion.data(), static_cast<osc::osc_bundle_element_size_t>(completion.size()));
  for (int32_t a : after) p << static_cast<osc::int32>(a);
  p << osc::EndMessage;
  return std::string(p.Data(), p.Size());
}

class BufferMemoryLookahead : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.ok()); }
  RuntimeHarness h;
};

TEST_F(BufferMemoryLookahead, FindsTheLargeAllocationsOfAPacket) {
  const NtpTime now{};
  const std::string big = AllocMessage("/b_alloc", 30, 5760000, 2);
  struct Case {
    const char* name;
    std::string packet;
    std::vector<size_t> sizes;
  };
  std::string truncated = OscBundle(now, {big});
  truncated.resize(truncated.size() - 8);
  std::vector<std::string> twenty;
  for (int32_t i = 0; i < 20; ++i) twenty.push_back(AllocMessage("/b_alloc", i, 262144, 1));
  // Completions in completions as deep as they are performed, and one deeper
  // (never performed, so it asks for nothing).
  std::string performed = big;
  for (int i = 0; i < kMaxCompletionDepth; ++i) performed = WithCompletion("/b_free", {1}, performed);
  const std::string deep = WithCompletion("/b_free", {1}, performed);
  const Case cases[] = {
      {"slash form", big, {kBig}},
      {"bare form", AllocMessage("b_alloc", 30, 5760000, 2), {kBig}},
      {"command number", AllocByNumber(30, 5760000, 2), {kBig}},
      {"small", AllocMessage("/b_alloc", 30, 1000, 2), {}},
      {"no frames", AllocMessage("/b_alloc", 30, 0, 2), {}},
      {"negative channels", AllocMessage("/b_alloc", 30, 5760000, -2), {}},
      {"too large", AllocMessage("/b_alloc", 30, 0x7fffffff, 2), {}},
      {"another command", AllocMessage("/b_allocRead", 30, 5760000, 2), {}},
      {"bundle", OscBundle(now, {OscInts("/sync", {1}), big, AllocMessage("/b_alloc", 2, 262144, 1)}), {kBig, 1048576}},
      {"nested bundle", OscBundle(now, {OscBundle(now, {big})}), {kBig}},
      {"truncated bundle", truncated, {}},
      {"completion message", WithCompletion("/b_free", {4}, big), {kBig}},
      {"completion of a large alloc", WithCompletion("/b_alloc", {4, 262144, 1}, big), {1048576, kBig}},
      {"completion in a completion",
       WithCompletion("/b_zero", {4}, WithCompletion("/b_alloc", {5, 16, 1}, big)),
       {kBig}},
      {"bundle in a completion", WithCompletion("/b_free", {4}, OscBundle(now, {big, big})), {kBig, kBig}},
      {"blob not last", WithCompletion("/b_free", {4}, big, {1}), {}},
      {"as deep as performed", performed, {kBig}},
      {"too deep", deep, {}},
      {"twenty in a bundle", OscBundle(now, twenty), std::vector<size_t>(20, 1048576)},
  };
  for (const Case& c : cases) {
    size_t sizes[32];
    const int32_t n = buffer_memory_requests(reinterpret_cast<const uint8_t*>(c.packet.data()),
                                             static_cast<uint32_t>(c.packet.size()), sizes, 32);
    EXPECT_EQ(std::vector<size_t>(sizes, sizes + n), c.sizes) << c.name;
  }
}

// Run at once, the packet waits in the IN ring; timed and already due, it
// waits in the scheduler, with the bundles due behind it.
class BufferMemoryHold : public BufferMemoryLookahead, public ::testing::WithParamInterface<bool> {};

TEST_P(BufferMemoryHold, APacketWaitsForItsMemoryAndRunsInOrder) {
  ASSERT_TRUE(heap_keeper_running());
  const bool timed = GetParam();
  // 2: the earliest time a timed bundle can have, long past.
  const NtpTime tag = timed ? NtpTime::fromBits(2) : NtpTime{};
  const auto wrap = [&](const std::string& message) { return timed ? OscBundle(tag, {message}) : message; };
  const EngineHeapInfo before = orvane_heap_info();
  // The allocation, a write to its last sample in the same bundle, and
  // commands behind it.
  ASSERT_TRUE(
      h.send(5, OscBundle(tag, {AllocMessage("/b_alloc", 3, 5760000, 2), OscInts("/b_set", {3, 11519999, 7})})));
  ASSERT_TRUE(h.send(5, wrap(OscInts("/b_get", {3, 11519999}))));
  ASSERT_TRUE(h.send(5, wrap(OscInts("/sync", {9}))));

  // The first block only asks the keeper: nothing has run.
  h.runBlocksOnAudioThread(1);
  EXPECT_TRUE(h.takeOut().empty());

  std::vector<test::RuntimeOut> out;
  for (int i = 0; i < 5000 && out.size() < 3; ++i) {
    h.runBlocksOnAudioThread(1);
    for (auto& r : h.takeOut()) out.push_back(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(OscAddress(out[0].bytes), "/done");
  EXPECT_EQ(OscAddress(out[1].bytes), "/b_set");
  EXPECT_EQ(OscAddress(out[2].bytes), "/synced");
  EXPECT_NE(out[1].bytes.find(std::string("\x40\xe0\0\0", 4)), std::string::npos);  // 7.0f

  EngineHeapInfo info = orvane_heap_info();
  EXPECT_EQ(info.largeBlocks, before.largeBlocks + 1);
  EXPECT_GT(info.keeperMaps, before.keeperMaps);
  EXPECT_EQ(info.audioThreadMaps, before.audioThreadMaps);

  // Replacing the buffer: its region goes back through the keeper.
  ASSERT_TRUE(h.send(5, AllocMessage("/b_alloc", 3, 16, 1)));
  h.runBlocksOnAudioThread(1);
  for (int i = 0; i < 5000 && orvane_heap_info().keeperUnmaps == before.keeperUnmaps; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  info = orvane_heap_info();
  EXPECT_EQ(info.largeBlocks, before.largeBlocks);
  EXPECT_GT(info.keeperUnmaps, before.keeperUnmaps);
  EXPECT_EQ(info.audioThreadUnmaps, before.audioThreadUnmaps);
  EXPECT_EQ(info.audioThreadMaps, before.audioThreadMaps);
}

INSTANTIATE_TEST_SUITE_P(AtOnceOrDue, BufferMemoryHold, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TimedAndDue" : "AtOnce"; });

}  // namespace
}  // namespace orvane
