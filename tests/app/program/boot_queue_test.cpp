// The boot queue under the race it exists for: two receive threads hand it
// packets while the main thread flushes. Every packet must reach the engine
// exactly once, each sender's packets in the order sent, and none may be
// lost between "queued" and "delivered directly".
#include "app/boot_queue.h"
#include "fixtures/captured_stderr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {
namespace {

struct Delivered {
  uint32_t client;
  uint32_t sequence;
};

TEST(BootQueue, EveryPacketArrivesOnceAndInOrderAcrossTheFlush) {
  constexpr uint32_t kPerSender = 500;  // 1000 in all: the queue never overflows here
  size_t roundsFlushedMidStream = 0;
  for (int round = 0; round < 20; ++round) {
    std::mutex mutex;
    std::vector<Delivered> delivered;
    BootQueue queue([&](const uint8_t* data, uint32_t length, uint32_t client) {
      ASSERT_EQ(length, 4u);
      uint32_t sequence = 0;
      std::memcpy(&sequence, data, 4);
      std::lock_guard lock(mutex);
      delivered.push_back({client, sequence});
    });
    auto sender = [&](uint32_t client) {
      for (uint32_t s = 0; s < kPerSender; ++s) {
        queue.queuePacket(reinterpret_cast<const uint8_t*>(&s), 4, client);
        std::this_thread::yield();
      }
    };
    std::thread a(sender, 1), b(sender, 2);
    // The flush starts while both senders are still sending.
    const size_t before = 50 + 20 * static_cast<size_t>(round);
    while (queue.waiting() < before) std::this_thread::yield();
    test::captureStderr();
    const size_t flushed = queue.flush();
    (void)test::capturedStderr();
    a.join();
    b.join();
    EXPECT_TRUE(queue.bootDone());
    EXPECT_EQ(queue.waiting(), 0u);
    if (flushed < 2 * kPerSender) ++roundsFlushedMidStream;

    ASSERT_EQ(delivered.size(), 2 * kPerSender) << "round " << round << ", " << flushed << " flushed";
    std::map<uint32_t, uint32_t> next;
    for (const Delivered& d : delivered) {
      ASSERT_EQ(d.sequence, next[d.client]) << "client " << d.client << " out of order, round " << round;
      ++next[d.client];
    }
  }
  EXPECT_GT(roundsFlushedMidStream, 0u) << "the flush never met a sender still sending";
}

TEST(BootQueue, HoldsAtMost1024AndSaysSoOnce) {
  std::vector<uint32_t> delivered;
  BootQueue queue([&](const uint8_t* data, uint32_t, uint32_t) {
    uint32_t s = 0;
    std::memcpy(&s, data, 4);
    delivered.push_back(s);
  });
  test::captureStderr();
  for (uint32_t s = 0; s < 1500; ++s) queue.queuePacket(reinterpret_cast<const uint8_t*>(&s), 4, 7);
  EXPECT_EQ(queue.waiting(), BootQueue::kCapacity);
  EXPECT_TRUE(delivered.empty()) << "nothing reaches the engine before the flush";
  EXPECT_EQ(queue.flush(), BootQueue::kCapacity);
  const uint32_t late = 5000;
  queue.queuePacket(reinterpret_cast<const uint8_t*>(&late), 4, 7);
  EXPECT_EQ(test::capturedStderr(),
            "[orvane] boot command queue full \u2014 dropping further packets until init completes\n"
            "[orvane] flushed 1024 command packet(s) queued during boot\n");
  ASSERT_EQ(delivered.size(), 1025u);
  for (uint32_t s = 0; s < 1024; ++s) ASSERT_EQ(delivered[s], s);
  EXPECT_EQ(delivered.back(), late) << "after the flush packets go straight through";
}

TEST(BootQueue, AnEmptyFlushPrintsNothing) {
  BootQueue queue([](const uint8_t*, uint32_t, uint32_t) {});
  test::captureStderr();
  EXPECT_EQ(queue.flush(), 0u);
  EXPECT_EQ(test::capturedStderr(), "");
}

}  // namespace
}  // namespace orvane
