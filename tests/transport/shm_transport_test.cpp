// ShmTransport on a peer plane in memory: replies only to 'SHMP', one flag
// per subscriber list, consecutive sequence numbers, a full reply ring that
// drops and counts without taking a number, and owed answers that wait for
// the peer to read them.
#include "transport/shm_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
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

// What the peer finds, read as a peer does: up to `most` records, each
// checked where the read position lands (a record's mark or the wrap mark)
// and against the sequence number expected next.
struct PeerRead {
  uint32_t records = 0;
  std::vector<uint8_t> firsts;  // the first payload byte of each
  std::vector<std::string> faults;
};

PeerRead readAsThePeer(std::vector<uint8_t>& plane, uint32_t& nextSequence, uint32_t most) {
  PeerPlaneHeader& header = *peer_plane_header(plane.data());
  const uint8_t* ring = plane.data() + kPeerReplyRingOffset;
  const auto wordAt = [&](uint32_t at) {
    uint32_t v = 0;
    std::memcpy(&v, ring + at, 4);
    return v;
  };
  PeerRead read;
  uint32_t r = header.replyRead.load();
  const uint32_t w = header.replyWrite.load();
  while (r != w && read.records < most) {
    const uint32_t mark = wordAt(r);
    if (mark == kRingWrapMarker) {
      r = 0;
      continue;
    }
    if (mark != kRingRecordMagic) {
      read.faults.push_back("no mark at " + std::to_string(r));
      break;
    }
    if (wordAt(r + 8) != nextSequence)
      read.faults.push_back("sequence " + std::to_string(wordAt(r + 8)) + " for " + std::to_string(nextSequence));
    ++nextSequence;
    ++read.records;
    read.firsts.push_back(ring[r + kRingHeaderBytes]);
    r = static_cast<uint32_t>((r + ring_record_bytes(wordAt(r + 4))) % kPeerReplyRingSize);
  }
  header.replyRead.store(r);
  return read;
}

// The writer's rule where the peer reads nothing: with the read position
// anywhere (at the start, in the middle, just before the end, so that the
// ring fills across its wrap), replies of a "/fail" a switch owes (72 bytes
// a record) fill the ring until one more would leave no byte free; that one
// is refused and counted, and nothing the peer has not read is written
// over. The peer then reads every record once, in sequence, and the ring
// takes replies again.
TEST_F(ShmTransportTest, AFullRingIsNeverWrittenOverNorFilledUntilItReadsAsEmpty) {
  const std::vector<uint8_t> fail(56, 3);
  constexpr uint32_t kRecord = 72;
  for (const uint32_t start : {0u, kRecord * 900, kPeerReplyRingSize - kRecord, kPeerReplyRingSize - 4}) {
    SCOPED_TRACE("read position " + std::to_string(start));
    std::vector<uint8_t> fresh(kPeerPlaneSize);
    plane.swap(fresh);
    ShmTransport writer;
    writer.setPlane(plane.data());
    header().replyWrite.store(start);
    header().replyRead.store(start);
    uint32_t written = 0;
    // Bounded: a writer that never finds the ring full would write on for
    // ever.
    while (written < 2 * kPeerReplyRingSize / kRecord &&
           writer.sendReply(kShmClientId, fail.data(), static_cast<uint32_t>(fail.size()), false))
      ++written;
    EXPECT_EQ(header().replyRefused.load(), 1u);
    const uint32_t w = header().replyWrite.load();
    EXPECT_NE(w, start) << "a full ring reads as empty";
    EXPECT_GT(ring_bytes_in_use(w, start, kPeerReplyRingSize) + kRecord, kPeerReplyRingSize - kRecord - 1)
        << "refused with room for another";
    EXPECT_GE(written, kPeerReplyRingSize / kRecord - 1);

    uint32_t sequence = 0;
    const PeerRead read = readAsThePeer(plane, sequence, ~0u);
    EXPECT_EQ(read.faults, std::vector<std::string>{});
    EXPECT_EQ(read.records, written);
    EXPECT_EQ(header().replyRead.load(), w);
    EXPECT_TRUE(writer.sendReply(kShmClientId, fail.data(), static_cast<uint32_t>(fail.size()), false));
  }
}

// Every writer of the ring in turn, interleaved in a fixed order with a
// peer that reads a varying share of what waits: the gateway's replies, a
// notification, a cold switch's owed answers and the writer's passes, over
// many laps of the ring. Each record the peer finds follows the one before
// and sits where the last one ended, and each reply is read or counted as
// refused, whoever wrote it.
TEST_F(ShmTransportTest, InterleavedWritersNeverLapThePeer) {
  ASSERT_TRUE(shm.subscribe(Topic::Notify, kShmClientId));
  const std::vector<uint8_t> reply(20, 1);
  const std::vector<uint8_t> owed(56, 2);
  const std::vector<uint8_t> note(200, 3);
  uint32_t sent = 0;
  uint32_t heard = 0;
  uint32_t sequence = 0;
  std::vector<std::string> faults;
  for (uint32_t step = 0; step < 4000 && faults.empty(); ++step) {
    switch (step % 5) {
      case 0:
        for (int i = 0; i < 40; ++i, ++sent) (void)shm.sendOwed(kShmClientId, owed.data(), 56);
        break;
      case 1:
        (void)shm.sendReply(kShmClientId, reply.data(), 20, false);
        ++sent;
        break;
      case 2:
        shm.broadcast(Topic::Notify, note.data(), 200, kNoClient);
        ++sent;
        break;
      case 3: shm.handOn(); break;
      case 4: {
        // Some passes read nothing, so that the ring fills; others read a
        // part of what waits, or all of it.
        const uint32_t most = (step / 5) % 7 == 0 ? 0u : (step * 37) % 90;
        const PeerRead read = readAsThePeer(plane, sequence, most);
        heard += read.records;
        faults.insert(faults.end(), read.faults.begin(), read.faults.end());
        break;
      }
    }
  }
  for (int pass = 0; pass < 200 && faults.empty() && (shm.waiting() > 0 || heard + header().replyRefused.load() < sent);
       ++pass) {
    const PeerRead read = readAsThePeer(plane, sequence, ~0u);
    heard += read.records;
    faults.insert(faults.end(), read.faults.begin(), read.faults.end());
    shm.handOn();
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_GT(sequence, 5 * kPeerReplyRingSize / 72) << "laps of the ring";
  EXPECT_EQ(heard + header().replyRefused.load(), sent);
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
