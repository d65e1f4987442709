// The walk of a packet's messages against the performer itself: for packets
// nested at, below and past each of the performer's limits, the walk visits
// exactly the messages the World performs, and says "deeper" exactly when the
// World skips a level.
#include "server/packet_walk.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "command_test_support.h"

namespace orvane::test {
namespace {

// The message wrapped in n bundles.
std::string InBundles(std::string message, int32_t n) {
  for (int32_t i = 0; i < n; ++i) message = Bundle({message});
  return message;
}

// A packet of the shape given: `outside` bundles around a chain of
// `completions` "/b_zero"s, each carrying the next as its completion message,
// the last carrying `inside` bundles around "/sync id" (with no completions,
// the sync itself stands in the bundles outside).
std::string Nested(int32_t outside, int32_t completions, int32_t inside, int32_t id) {
  std::string part = InBundles(M("/sync", id), completions > 0 ? inside : 0);
  for (int32_t i = 0; i < completions; ++i) part = M("/b_zero", 1, BlobOf(part));
  return InBundles(part, outside);
}

struct Walked {
  std::set<int32_t> syncs;
  int32_t messages = 0;
  PacketDepth depth = PacketDepth::Within;
};

Walked Walk(const std::string& packet, PacketWalkInto into = PacketWalkInto::BundlesAndCompletions) {
  Walked walked;
  walked.depth = for_each_message(
      reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()),
      [&](const uint8_t* message, uint32_t size) {
        ++walked.messages;
        osc::ReceivedMessage m(osc::ReceivedPacket(reinterpret_cast<const char*>(message), std::size_t{size}));
        if (std::string(m.AddressPattern()) == "/sync") walked.syncs.insert(m.ArgumentsBegin()->AsInt32());
      },
      into);
  return walked;
}

class PacketWalkTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ASSERT_EQ(Send(M("/b_alloc", 1, 8, 1)), 0);
    Replies();
  }

  // The ids of the "/synced" the World answers the packet with, performed as
  // the router performs it.
  std::set<int32_t> Performed(const std::string& packet) {
    const ExactBytes bytes(packet);
    const ReplyRoute route = Route(1);
    if (packet.size() >= 16 && packet.compare(0, 7, "#bundle") == 0) {
      const OscPacket top{bytes.data(), bytes.size(), route};
      PerformOSCBundleTop(world, &top);
    } else {
      PerformOSCMessage(world, bytes.size(), bytes.data(), &route);
    }
    std::set<int32_t> synced;
    for (const std::string& reply : Replies()) {
      osc::ReceivedMessage m(osc::ReceivedPacket(reply.data(), reply.size()));
      if (std::string(m.AddressPattern()) == "/synced") synced.insert(m.ArgumentsBegin()->AsInt32());
    }
    TakeLog();
    return synced;
  }
};

TEST_F(PacketWalkTest, VisitsWhatThePerformerPerformsAndSaysWhenItSkipsALevel) {
  // The performer opens the top bundle and 8 below it, and 8 completion
  // messages inside one another; a completion message's bundles count
  // afresh from its own top bundle.
  static_assert(kMaxBundleDepth == 8 && kMaxCompletionDepth == 8);
  const struct Row {
    const char* what;
    std::string packet;
    std::set<int32_t> performed;
    PacketDepth depth;
  } rows[] = {
      {"a message alone", Nested(0, 0, 0, 1), {1}, PacketDepth::Within},
      {"under 8 bundles", Nested(8, 0, 0, 1), {1}, PacketDepth::Within},
      {"under 9 bundles, the top one and 8 below it", Nested(9, 0, 0, 1), {1}, PacketDepth::Within},
      {"under 10 bundles", Nested(10, 0, 0, 1), {}, PacketDepth::Deeper},
      {"7 completions deep", Nested(0, 7, 0, 1), {1}, PacketDepth::Within},
      {"8 completions deep", Nested(0, 8, 0, 1), {1}, PacketDepth::Within},
      {"9 completions deep", Nested(0, 9, 0, 1), {}, PacketDepth::Deeper},
      {"under 5 bundles and 4 completions", Nested(5, 4, 0, 1), {1}, PacketDepth::Within},
      {"9 bundles inside a completion message", Nested(0, 1, 9, 1), {1}, PacketDepth::Within},
      {"10 bundles inside a completion message", Nested(0, 1, 10, 1), {}, PacketDepth::Deeper},
      {"as deep as performed: 9 bundles, 8 completions, 9 bundles", Nested(9, 8, 9, 1), {1}, PacketDepth::Within},
      {"one bundle more at the bottom", Nested(9, 8, 10, 1), {}, PacketDepth::Deeper},
      {"one bundle more at the top", Nested(10, 8, 9, 1), {}, PacketDepth::Deeper},
      {"one completion more", Nested(9, 9, 9, 1), {}, PacketDepth::Deeper},
      {"beside a message as deep as performed",
       Bundle({Nested(8, 0, 0, 1), M("/sync", 2)}),
       {1, 2},
       PacketDepth::Within},
      {"beside one skipped", Bundle({Nested(9, 0, 0, 1), M("/sync", 2)}), {2}, PacketDepth::Deeper},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(Performed(row.packet), row.performed) << "the performer's own limits";
    const Walked walked = Walk(row.packet);
    EXPECT_EQ(walked.syncs, row.performed);
    EXPECT_EQ(walked.depth, row.depth);
  }
}

TEST_F(PacketWalkTest, KeepsToTheElementsABundleHasPerformed) {
  std::vector<std::string> syncs;
  for (int32_t i = 0; i < kMaxBundleElements + 10; ++i) syncs.push_back(M("/sync", i));
  const std::string packet = Bundle(syncs);
  const std::set<int32_t> performed = Performed(packet);
  ASSERT_EQ(performed.size(), static_cast<size_t>(kMaxBundleElements));
  const Walked walked = Walk(packet);
  EXPECT_EQ(walked.syncs, performed);
  EXPECT_EQ(walked.depth, PacketDepth::Within);
}

TEST_F(PacketWalkTest, OpensOnlyBundlesWhenAskedTo) {
  const Walked walked = Walk(Bundle({Nested(2, 3, 0, 1), M("/sync", 2)}), PacketWalkInto::Bundles);
  EXPECT_EQ(walked.syncs, std::set<int32_t>{2}) << "the completion messages are not looked into";
  EXPECT_EQ(walked.messages, 2);
  EXPECT_EQ(walked.depth, PacketDepth::Within);
  EXPECT_EQ(Walk(Nested(0, 9, 0, 1), PacketWalkInto::Bundles).depth, PacketDepth::Within)
      << "completion messages are not counted";
  EXPECT_EQ(Walk(Nested(10, 0, 0, 1), PacketWalkInto::Bundles).depth, PacketDepth::Deeper);
}

// Every prefix of a deep packet, and the packet with each byte in turn set to
// 0xFF or 0: each message the walk hands on lies within the bytes given (and,
// under the address sanitizer, nothing outside them is read).
TEST(PacketWalk, StaysWithinTheBytesOfAnyPacket) {
  const std::string whole = Bundle({Nested(3, 3, 2, 1), M("/b_getn", 0, 0, 10), Nested(2, 1, 1, 2)});
  std::vector<std::string> packets;
  for (size_t n = 0; n < whole.size(); ++n) packets.push_back(whole.substr(0, n));
  for (size_t at = 0; at < whole.size(); ++at)
    for (const char value : {'\xff', '\0'}) {
      std::string changed = whole;
      changed[at] = value;
      packets.push_back(changed);
    }
  for (const std::string& packet : packets) {
    // A copy of exactly its size, so that a read past it is one past a heap block.
    const std::vector<uint8_t> bytes(packet.begin(), packet.end());
    const uint8_t* begin = bytes.data();
    const uint8_t* end = begin + bytes.size();
    bool within = true;
    (void)for_each_message(begin, static_cast<uint32_t>(bytes.size()), [&](const uint8_t* message, uint32_t size) {
      within = within && message >= begin && size <= static_cast<size_t>(end - message);
    });
    ASSERT_TRUE(within) << packet.size() << " bytes";
  }
}

TEST_F(PacketWalkTest, TellsEachMessageItsLevel) {
  std::vector<std::pair<int32_t, int32_t>> levels;
  const std::string packet = Nested(2, 2, 1, 1);
  (void)for_each_message(
      reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()),
      [&](const uint8_t*, uint32_t, PacketLevel level) { levels.emplace_back(level.bundle, level.completion); });
  // The first "/b_zero" in the inner of two bundles, the second as the
  // first's completion message, the sync in the top bundle of the second's.
  EXPECT_EQ(levels, (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {-1, 1}, {0, 2}}));
}

}  // namespace
}  // namespace orvane::test
