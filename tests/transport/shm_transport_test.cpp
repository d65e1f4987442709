// ShmTransport on a peer plane in memory: replies only to 'SHMP', one flag
// per subscriber list, consecutive sequence numbers, a full reply ring that
// drops and counts without taking a number, and owed answers that wait for
// the peer to read them.
#include "transport/shm_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/host/control/peer_command_drain.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"

namespace orvane {
namespace {

class ShmTransportTest : public ::testing::Test {
 public:
  void SetUp() override { shm.setPlane(plane.data()); }
  PeerPlaneHeader& header() { return *peer_plane_header(plane.data()); }
  uint32_t word(uint32_t at) {
    uint32_t v = 0;
    std::memcpy(&v, plane.data() + kPeerReplyRingOffset + at, 4);
    return v;
  }

  // Reads every record the ring holds, as the peer does: the first byte of
  // each payload, and whether the sequence numbers ran on from `sequence`.
  std::vector<uint8_t> readAll(uint32_t& sequence, bool& consecutive) {
    std::vector<uint8_t> firsts;
    uint32_t r = header().replyRead.load();
    const uint32_t w = header().replyWrite.load();
    while (r != w) {
      if (word(r) == kRingWrapMarker) {
        r = 0;
        continue;
      }
      const uint32_t length = word(r + 4);
      consecutive = consecutive && word(r + 8) == sequence++;
      firsts.push_back(plane[kPeerReplyRingOffset + r + kRingHeaderBytes]);
      r = static_cast<uint32_t>((r + ring_record_bytes(length)) % kPeerReplyRingSize);
    }
    header().replyRead.store(r);
    return firsts;
  }

  std::vector<uint8_t> plane = std::vector<uint8_t>(kPeerPlaneSize);
  ShmTransport shm;
  const std::vector<uint8_t> packet = std::vector<uint8_t>(20, 7);
};

TEST_F(ShmTransportTest, RepliesGoOnlyToThePeerWithRunningSequenceNumbers) {
  EXPECT_FALSE(shm.sendReply(1, packet.data(), 20, false));
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(shm.sendReply(kShmClientId, packet.data(), 20, false));
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(word(i * 36), 0xDEADBEEFu);
    EXPECT_EQ(word(i * 36 + 4), 36u);
    EXPECT_EQ(word(i * 36 + 8), i) << "sequence";
    EXPECT_EQ(word(i * 36 + 12), kShmClientId);
  }
  EXPECT_EQ(header().replyWrite.load(), 108u);

  ShmTransport none;
  EXPECT_FALSE(none.sendReply(kShmClientId, packet.data(), 20, false)) << "no plane";
}

TEST_F(ShmTransportTest, OneFlagPerListSetOnceAndClearedByOneUnsubscribe) {
  EXPECT_FALSE(shm.subscribe(Topic::Notify, 1));
  EXPECT_TRUE(shm.subscribe(Topic::Notify, kShmClientId));
  EXPECT_FALSE(shm.subscribe(Topic::Notify, kShmClientId));
  EXPECT_TRUE(shm.hasSubscribers(Topic::Notify));
  shm.broadcast(Topic::Clock, packet.data(), 20, kNoClient);
  EXPECT_EQ(header().replyWrite.load(), 0u) << "clock not subscribed";
  shm.broadcast(Topic::Notify, packet.data(), 20, kNoClient);
  EXPECT_EQ(header().replyWrite.load(), 36u);
  shm.unsubscribe(Topic::Notify, kShmClientId);
  EXPECT_FALSE(shm.hasSubscribers(Topic::Notify));
}

TEST_F(ShmTransportTest, AFullRingDropsAndCountsWithoutTakingANumber) {
  // The peer reads nothing: the ring fills, then every reply is refused.
  uint32_t written = 0;
  while (shm.sendReply(kShmClientId, packet.data(), 20, false)) ++written;
  EXPECT_GT(written, 3000u);
  EXPECT_EQ(header().replyRefused.load(), 1u);
  EXPECT_EQ(header().replySequence.load(), written) << "a refused reply takes no number";

  // A record that does not fit before the end wraps: a marker, then offset 0.
  std::vector<uint8_t> fresh(kPeerPlaneSize);
  plane.swap(fresh);
  shm.setPlane(plane.data());
  header().replyWrite.store(0x1FF00);
  header().replyRead.store(0x1FF00);
  const std::vector<uint8_t> big(0x200 - 16, 1);
  ASSERT_TRUE(shm.sendReply(kShmClientId, big.data(), static_cast<uint32_t>(big.size()), false));
  EXPECT_EQ(word(0x1FF00), 0xBADDCAFEu);
  EXPECT_EQ(word(0), 0xDEADBEEFu);
  EXPECT_EQ(header().replyWrite.load(), 0x200u);
}

// What a cold switch owes comes all at once, more than the ring holds: none
// is refused; it waits, and goes as the peer reads, in order, with a reply
// sent meanwhile behind it. A plain reply that finds the ring full with
// nothing owed waiting is still refused.
TEST_F(ShmTransportTest, OwedAnswersWaitForThePeerToReadAndAReplyWaitsBehindThem) {
  constexpr uint32_t kOwed = 6000;  // 216,000 bytes of records
  const std::vector<uint8_t> owed(20, 1);
  const std::vector<uint8_t> reply(20, 2);
  for (uint32_t i = 0; i < kOwed; ++i) ASSERT_TRUE(shm.sendOwed(kShmClientId, owed.data(), 20)) << i;
  EXPECT_FALSE(shm.sendOwed(1, owed.data(), 20)) << "only the peer is owed";
  EXPECT_GT(shm.waiting(), 0u);
  ASSERT_TRUE(shm.sendReply(kShmClientId, reply.data(), 20, false));
  EXPECT_EQ(header().replyRefused.load(), 0u);

  std::vector<uint8_t> heard;
  uint32_t sequence = 0;
  bool consecutive = true;
  for (int pass = 0; pass < 10 && heard.size() < kOwed + 1; ++pass) {
    for (const uint8_t b : readAll(sequence, consecutive)) heard.push_back(b);
    shm.handOn();
  }
  std::vector<uint8_t> inOrder(kOwed, 1);
  inOrder.push_back(2);
  EXPECT_EQ(heard, inOrder);
  EXPECT_TRUE(consecutive);
  EXPECT_EQ(shm.waiting(), 0u);
  EXPECT_EQ(header().replyRefused.load(), 0u);

  while (shm.sendReply(kShmClientId, reply.data(), 20, false)) {}
  EXPECT_EQ(header().replyRefused.load(), 1u) << "a full ring with nothing waiting refuses";
  EXPECT_EQ(shm.waiting(), 0u);
}

// A peer that takes nothing for the stall limit while owed answers wait is
// given up on: what waits is dropped and counted in the plane, so each
// answer is in the ring or counted.
TEST_F(ShmTransportTest, OwedAnswersAPeerLeavesUnreadForTheStallLimitAreDroppedAndCounted) {
  constexpr uint32_t kOwed = 6000;
  platform::ReaderLimits limits;
  limits.stallLimit = std::chrono::milliseconds(20);
  ShmTransport stalled(limits);
  stalled.setPlane(plane.data());
  const std::vector<uint8_t> owed(20, 1);
  for (uint32_t i = 0; i < kOwed; ++i) ASSERT_TRUE(stalled.sendOwed(kShmClientId, owed.data(), 20));
  ASSERT_GT(stalled.waiting(), 0u) << "more than the ring holds";
  std::this_thread::sleep_for(limits.stallLimit + std::chrono::milliseconds(5));
  stalled.handOn();
  EXPECT_EQ(stalled.waiting(), 0u);
  EXPECT_GT(header().replyRefused.load(), 0u);
  EXPECT_EQ(header().replyRefused.load() + header().replySequence.load(), kOwed);
}

}  // namespace
}  // namespace orvane
