// ShmTransport on a peer plane in memory: replies only to 'SHMP', one flag
// per subscriber list, consecutive sequence numbers, and a full reply ring
// that drops and counts without taking a number.
#include "transport/shm_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/host/control/peer_command_drain.h"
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

}  // namespace
}  // namespace orvane
