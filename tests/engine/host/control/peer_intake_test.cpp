// The peer plane's commands into the IN ring on a real engine area: a
// command the gateway finds and cannot move yet (the peer's reply ring has
// no room for its answers) goes, once it may, with the time the plane
// first saw it, and the engine is told when it came while it waits; a
// command after a refusal goes only once the refusal's answers have been
// handed on.
#include "engine/host/control/peer_intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/control/peer_command_drain.h"
#include "engine/runtime/osc_egress.h"
#include "engine/services/in_record_came.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "fixtures/engine_area_fixture.h"
#include "test-tools/osc_client.h"

namespace orvane {
namespace {

// An engine that has taken and performed everything, always near enough to
// every time, and never flushed.
struct IdleIntake final : IntakeView {
  bool taken(uint32_t) override { return true; }
  bool performed(InRecordWatch&) override { return true; }
  bool dueWithin(NtpTime, int64_t) override { return true; }
  InPlace place() override { return InPlace{.bringUp = 1, .sequence = 1}; }
  bool flushedSince(InPlace, TimedKind) override { return false; }
};

// The same, with every command far from its time.
struct FarIntake final : IntakeView {
  bool taken(uint32_t) override { return true; }
  bool performed(InRecordWatch&) override { return true; }
  bool dueWithin(NtpTime, int64_t) override { return false; }
  InPlace place() override { return InPlace{.bringUp = 1, .sequence = 1}; }
  bool flushedSince(InPlace, TimedKind) override { return false; }
};

// The same, telling what waits in the peer's ring.
struct ToldIntake final : IntakeView {
  bool taken(uint32_t) override { return true; }
  bool performed(InRecordWatch&) override { return true; }
  bool dueWithin(NtpTime, int64_t) override { return true; }
  InPlace place() override { return InPlace{.bringUp = 1, .sequence = 1}; }
  bool flushedSince(InPlace, TimedKind) override { return false; }
  void waitsSince(PacketCame came) override {
    waiting = came;
    ++told;
  }
  PacketCame waiting{};
  int told = 0;
};

// Writes a record into the peer's command ring as a peer does.
void writePeerRecord(std::vector<uint8_t>& plane, const test::Bytes& packet) {
  PeerPlaneHeader* header = peer_plane_header(plane.data());
  uint8_t* ring = plane.data() + kPeerCommandRingOffset;
  const uint32_t at = header->commandWrite.load();
  const uint32_t words[] = {kRingRecordMagic, kRingHeaderBytes + static_cast<uint32_t>(packet.size()), 0, kShmClientId};
  std::memcpy(ring + at, words, sizeof words);
  std::memcpy(ring + at + kRingHeaderBytes, packet.data(), packet.size());
  header->commandWrite.store(at + static_cast<uint32_t>(ring_record_bytes(words[1])));
}

class PeerIntakeOnTheRing : public test::EngineAreaTest {};

// A command counts as sent when a look at the peer's ring first saw it
// written, not when the intake could take it, and while it waits the engine
// is told when it came, so that what falls due after that waits for it; once
// it went, nothing waits. (A command behind one that waited was stamped
// when the intake took it up, and nothing held back what fell due
// meanwhile: a "/sched/flush" behind reads cancelled too little.)
TEST_F(PeerIntakeOnTheRing, ACommandCountsFromTheLookThatFirstSawItAndTheEngineIsToldWhileItWaits) {
  std::vector<uint8_t> plane(kPeerPlaneSize);
  PeerPlaneHeader* header = peer_plane_header(plane.data());
  OscEgress egress;
  ToldIntake intake;
  PeerIntake peer(plane.data(), egress, intake);
  const auto drain = [&] {
    return drainPeerCommands(plane.data(), nullptr, [&](const void* payload, uint32_t length, uint32_t source) {
      return peer.offer(static_cast<const uint8_t*>(payload), length, source);
    });
  };
  // Its reply ring all but full: no room for a "/synced".
  header->replyWrite.store(kPeerReplyRingSize - 2);
  header->replyRead.store(0);

  const PacketCame before = PacketCame::now();
  writePeerRecord(plane, test::message("/sync", {test::OscArg::int32(1)}));
  peer.look();
  const PacketCame after = PacketCame::now();
  for (int look = 0; PacketCame::now() <= after; ++look) {
    ASSERT_LT(look, 10'000) << "the clock stands";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // First offered now, and it waits.
  ASSERT_EQ(drain(), 0u);
  peer.tellWhatWaits();
  ASSERT_EQ(intake.told, 1);
  EXPECT_GE(intake.waiting.systemTime100ns, before.systemTime100ns);
  EXPECT_LE(intake.waiting.systemTime100ns, after.systemTime100ns) << "told when the intake took it up";

  header->replyRead.store(kPeerReplyRingSize - 2);
  const uint32_t next = control->inSequence.load();
  ASSERT_EQ(drain(), 1u);
  const PacketCame came = in_record_came(next);
  EXPECT_GE(came.systemTime100ns, before.systemTime100ns);
  EXPECT_LE(came.systemTime100ns, after.systemTime100ns) << "sent when the intake took it";
  peer.tellWhatWaits();
  EXPECT_FALSE(intake.waiting.known()) << "nothing waits";
}

// The peer's ring keeps no time of its own: the engine orders the command by
// when the gateway first found it against what fell due while it waited
// (the peer's reply ring full, a pause of the device). (It once went as
// though it came when it was written.)
TEST_F(PeerIntakeOnTheRing, ACommandThatWaitsGoesWithTheTimeTheGatewayFirstFoundIt) {
  std::vector<uint8_t> plane(kPeerPlaneSize);
  PeerPlaneHeader* header = peer_plane_header(plane.data());
  OscEgress egress;
  IdleIntake intake;
  PeerIntake peer(plane.data(), egress, intake);
  const test::Bytes sync = test::message("/sync", {test::OscArg::int32(1)});
  const auto offer = [&] { return peer.offer(sync.data(), static_cast<uint32_t>(sync.size()), kShmClientId); };

  // Its reply ring all but full: no room for a "/synced".
  header->replyWrite.store(kPeerReplyRingSize - 2);
  header->replyRead.store(0);
  const PacketCame before = PacketCame::now();
  ASSERT_FALSE(offer()) << "moved without room for its answer";
  const PacketCame after = PacketCame::now();
  for (int look = 0; PacketCame::now() <= after; ++look) {
    ASSERT_LT(look, 10'000) << "the clock stands";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(offer()) << "still no room";

  // The peer read its replies: the same record, offered again, goes.
  header->replyRead.store(kPeerReplyRingSize - 2);
  const uint32_t next = control->inSequence.load();
  ASSERT_TRUE(offer());
  ASSERT_EQ(control->inSequence.load(), next + 1) << "one record";
  const PacketCame came = in_record_came(next);
  EXPECT_TRUE(came.known());
  EXPECT_LE(before.systemTime100ns, came.systemTime100ns);
  EXPECT_LE(came.systemTime100ns, after.systemTime100ns);
}

// A refusal's answers go through the notify ring, which the gateway hands
// on after the OUT ring. The plane's look may read the peer's ring between
// two passes of the gateway: a "/sync" it moved after a refused bundle was
// performed, and its "/synced" handed on, before the refusal. It now waits
// in the peer's ring until the gateway has handed the refusal on.
TEST_F(PeerIntakeOnTheRing, ACommandAfterARefusalGoesOnlyOnceTheRefusalHasBeenHandedOn) {
  std::vector<uint8_t> plane(kPeerPlaneSize);
  OscEgress egress;
  FarIntake intake;
  PeerIntake peer(plane.data(), egress, intake);
  const auto offer = [&](const test::Bytes& packet) {
    return peer.offer(packet.data(), static_cast<uint32_t>(packet.size()), kShmClientId);
  };

  // Cut bundles a minute ahead are held until one is past the bound.
  const uint64_t at = test::ntpIn(std::chrono::seconds(60));
  std::vector<test::Bytes> bundles;
  while (!notify_ring_pending()) {
    ASSERT_LT(bundles.size(), 20'000u) << "nothing refused";
    std::vector<test::Bytes> elements(
        40, test::message("/b_getn", {test::OscArg::int32(0), test::OscArg::int32(0), test::OscArg::int32(1000)}));
    elements.push_back(test::message("/sync", {test::OscArg::int32(static_cast<int32_t>(bundles.size()))}));
    bundles.push_back(test::bundle(at, elements));
    ASSERT_TRUE(offer(bundles.back()));
  }

  const test::Bytes sync = test::message("/sync", {test::OscArg::int32(-1)});
  const uint32_t next = control->inSequence.load();
  EXPECT_FALSE(offer(sync)) << "went before the refusal was handed on";
  EXPECT_EQ(control->inSequence.load(), next);

  std::vector<std::string> handedOn;
  (void)drain_notify_ring(
      [](void* context, uint32_t, uint32_t, const uint8_t* payload, uint32_t len, uint32_t) {
        osc::ReceivedMessage m(osc::ReceivedPacket(reinterpret_cast<const char*>(payload), std::size_t{len}));
        static_cast<std::vector<std::string>*>(context)->push_back(m.AddressPattern());
      },
      &handedOn, 0);
  ASSERT_EQ(handedOn.size(), 41u) << "a \"/fail\" for each message of the refused bundle";
  for (const std::string& address : handedOn) EXPECT_EQ(address, "/fail");

  ASSERT_TRUE(offer(sync));
  EXPECT_EQ(control->inSequence.load(), next + 1) << "one record";
}

}  // namespace
}  // namespace orvane
