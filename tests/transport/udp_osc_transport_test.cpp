// UdpOscTransport over real loopback sockets: client ids from the sender
// table (new ids on eviction, never one id for two addresses), replies to the
// right sender only, the bounded subscriber lists, and the lists used from
// several threads at once.
#include "transport/udp_osc_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/udp_peer.h"
#include "transport/udp_client_table.h"

namespace orvane {
namespace {

using osc_net::test_support::Bytes;
using osc_net::test_support::pickPort;
using osc_net::test_support::UdpPeer;

std::string sender(uint32_t i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

TEST(UdpClientTable, IdsFollowTheSendersAndEvictionTakesTheLeastRecentlyUsedSlot) {
  UdpClientTable table;
  EXPECT_EQ(table.lookup("127.0.0.1", 5000), 1u);
  EXPECT_EQ(table.lookup("127.0.0.1", 5001), 2u);
  EXPECT_EQ(table.lookup("127.0.0.1", 5000), 1u) << "a sender that sends again keeps its id";
  EXPECT_EQ(table.lookup("::1", 5000), 3u) << "another host with the same port is another client";

  // Fill the table; then sender 1 (port 5000) is used again, so the slot
  // looked up longest ago is port 5001's.
  for (uint32_t i = 3; i < UdpClientTable::kSlots; ++i) (void)table.lookup(sender(i), 9000);
  ASSERT_EQ(table.size(), UdpClientTable::kSlots);
  EXPECT_EQ(table.lookup("127.0.0.1", 5000), 1u);
  EXPECT_EQ(table.lookup("127.0.0.1", 6000), 1025u) << "a new sender in a full table gets a new id";
  EXPECT_EQ(table.size(), UdpClientTable::kSlots);
  EXPECT_FALSE(table.find(2)) << "the evicted sender's id names no one, not the slot's new owner";
  EXPECT_EQ(table.find(1025), (UdpEndpoint{"127.0.0.1", 6000}));
  EXPECT_EQ(table.lookup("127.0.0.1", 5001), 1026u) << "the evicted sender comes back under a new id";
  EXPECT_FALSE(table.find(0));
}

// Held ids (the clients registered for notifications) stay while thousands
// of senders come through; the next hold list lets go of those it leaves
// out, and a slot reused for a new sender is not held. Were every slot held,
// the one looked up longest ago would still go.
TEST(UdpClientTable, HeldIdsAreNotEvictedUntilTheyAreLetGo) {
  UdpClientTable table;
  const uint32_t listener = table.lookup("127.0.0.1", 5000);
  const uint32_t other = table.lookup("127.0.0.1", 5001);
  const std::vector<uint32_t> held{listener, 99999};  // an id the table never gave is passed over
  table.hold(held);
  for (uint32_t i = 0; i < 3 * UdpClientTable::kSlots; ++i) (void)table.lookup(sender(i), 9000);
  EXPECT_EQ(table.find(listener), (UdpEndpoint{"127.0.0.1", 5000}));
  EXPECT_FALSE(table.find(other)) << "an id not held goes as before";
  EXPECT_EQ(table.lookup("127.0.0.1", 5000), listener);

  table.hold({});
  for (uint32_t i = 0; i < UdpClientTable::kSlots; ++i) (void)table.lookup(sender(i), 9001);
  EXPECT_FALSE(table.find(listener)) << "let go, it is evicted like any other";

  // Every slot held: the oldest goes, and the newcomer is not held.
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < UdpClientTable::kSlots; ++i) all.push_back(table.lookup(sender(i), 9002));
  table.hold(all);
  const uint32_t newcomer = table.lookup("127.0.0.1", 6000);
  EXPECT_FALSE(table.find(all.front()));
  EXPECT_TRUE(table.find(all.back()));
  (void)table.lookup("127.0.0.1", 6001);
  EXPECT_FALSE(table.find(newcomer)) << "the slot it took was not held for it";
  EXPECT_TRUE(table.find(all[1]));
}

TEST(UdpClientTable, TheIdCounterSkipsZeroWhenItWraps) {
  UdpClientTable table;
  table.setLastIdForTest(0xFFFFFFFEu);
  EXPECT_EQ(table.lookup("127.0.0.1", 1), 0xFFFFFFFFu);
  EXPECT_EQ(table.lookup("127.0.0.1", 2), 1u) << "id 0 can never be replied to";
  EXPECT_EQ(table.find(1), (UdpEndpoint{"127.0.0.1", 2}));
}

// A transport listening on a loopback port, its handler recording the ids.
class UdpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int attempt = 0; attempt < 5 && !transport.listening(); ++attempt) {
      port = pickPort(platform::ipv4Loopback(0));
      transport.setPort(port);
      transport.setBindAddress("127.0.0.1");
      transport.setPacketHandler([this](const uint8_t* data, uint32_t length, uint32_t id) {
        std::lock_guard lock(mutex);
        received.emplace_back(Bytes(data, data + length), id);
      });
      transport.start();
    }
    ASSERT_TRUE(transport.listening());
  }

  // The id the transport gave the datagram the peer sends now.
  uint32_t idOf(const UdpPeer& peer) {
    const size_t before = count();
    EXPECT_TRUE(peer.send(platform::ipv4Loopback(port), Bytes{'/', 'x', 0, 0}));
    const auto deadline = std::chrono::steady_clock::now() + osc_net::test_support::kArrive;
    while (count() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mutex);
    return received.size() > before ? received.back().second : 0;
  }

  size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }

  UdpOscTransport transport;
  uint16_t port = 0;
  std::mutex mutex;
  std::vector<std::pair<Bytes, uint32_t>> received;
};

TEST_F(UdpTransportTest, RepliesReachOnlyTheSenderTheIdNames) {
  UdpPeer a(platform::ipv4Loopback(0)), b(platform::ipv4Loopback(0));
  const uint32_t idA = idOf(a), idB = idOf(b);
  ASSERT_EQ(idA, 1u);
  ASSERT_EQ(idB, 2u);

  const Bytes toA{'/', 'a', 0, 0}, toB{'/', 'b', 0, 0};
  EXPECT_TRUE(transport.sendReply(idB, toB.data(), 4, false));
  EXPECT_TRUE(transport.sendReply(idA, toA.data(), 4, true)) << "the notification flag changes nothing here";
  const auto gotA = a.next(osc_net::test_support::kArrive), gotB = b.next(osc_net::test_support::kArrive);
  ASSERT_TRUE(gotA && gotB);
  EXPECT_EQ(gotA->bytes, toA);
  EXPECT_EQ(gotB->bytes, toB);
  EXPECT_NE(gotA->from.port, port) << "replies leave from the sender's own socket, not the command port";

  EXPECT_FALSE(transport.sendReply(0, toA.data(), 4, false));
  EXPECT_FALSE(transport.sendReply(99, toA.data(), 4, false));
  EXPECT_FALSE(a.next(osc_net::test_support::kAbsent)) << "nothing was sent for a refused reply";
}

TEST_F(UdpTransportTest, StartingTwiceRunsOneListener) {
  transport.start();
  transport.stop();
  EXPECT_FALSE(transport.listening());
  // Had the second start bound a second listener, it would hold the port now.
  EXPECT_TRUE(platform::UdpSocket::bind(platform::ipv4Loopback(port), false).isOpen());
}

TEST_F(UdpTransportTest, SubscriberListsAreBoundedAndHoldEachAddressOnce) {
  std::vector<std::unique_ptr<UdpPeer>> peers;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 33; ++i) {
    peers.push_back(std::make_unique<UdpPeer>(platform::ipv4Loopback(0)));
    ids.push_back(idOf(*peers.back()));
    ASSERT_NE(ids.back(), 0u);
  }
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(transport.subscribe(Topic::Clock, ids[i]));
  // True only for a new subscriber: the MIDI and gamepad bridges send their
  // lists to those alone.
  EXPECT_FALSE(transport.subscribe(Topic::Clock, ids[5])) << "already on the list";
  EXPECT_EQ(transport.subscribers(Topic::Clock).size(), 32u);
  EXPECT_TRUE(transport.subscribe(Topic::Clock, ids[32]));
  EXPECT_EQ(transport.subscribers(Topic::Clock).size(), 32u) << "the 33rd pushes the oldest out";
  EXPECT_FALSE(transport.subscribe(Topic::Clock, 0));
  EXPECT_FALSE(transport.subscribe(Topic::Clock, 4000));

  const Bytes tick{'/', 't', 0, 0};
  transport.broadcast(Topic::Clock, tick.data(), 4, kNoClient);
  EXPECT_FALSE(peers[0]->next(osc_net::test_support::kAbsent)) << "the oldest subscriber was dropped";
  for (int i = 1; i < 33; ++i) {
    const auto got = peers[i]->next(osc_net::test_support::kArrive);
    ASSERT_TRUE(got) << "subscriber " << i;
    EXPECT_EQ(got->bytes, tick);
    EXPECT_FALSE(peers[i]->next(std::chrono::milliseconds(0))) << "one copy per subscriber";
  }

  transport.subscribePort(Topic::Notify, 0);
  transport.subscribePort(Topic::Notify, -5);
  EXPECT_FALSE(transport.hasSubscribers(Topic::Notify));
  transport.subscribePort(Topic::Notify, peers[0]->port());
  transport.subscribePort(Topic::Notify, peers[0]->port());
  EXPECT_EQ(transport.subscribers(Topic::Notify).snapshot(),
            (std::vector<UdpEndpoint>{{"127.0.0.1", peers[0]->port()}}));
  EXPECT_FALSE(transport.subscribe(Topic::Notify, ids[0])) << "the same address by id is already there";
  EXPECT_EQ(transport.subscribers(Topic::Notify).size(), 1u);
  transport.unsubscribe(Topic::Notify, ids[0]);
  EXPECT_FALSE(transport.hasSubscribers(Topic::Notify));
}

TEST_F(UdpTransportTest, UnsubscribingRemovesTheAddressSubscribedUnderAnEarlierId) {
  UdpPeer a(platform::ipv4Loopback(0));
  const uint32_t first = idOf(a);
  ASSERT_TRUE(transport.subscribe(Topic::Midi, first));
  // Evict the peer by sending from the rest of the table's worth of senders.
  for (uint32_t i = 0; i < UdpClientTable::kSlots; ++i) (void)transport.clients().lookup(sender(i), 7000);
  ASSERT_FALSE(transport.clients().find(first));
  const uint32_t second = idOf(a);
  ASSERT_NE(second, first);
  transport.unsubscribe(Topic::Midi, first);  // names no one now: nothing to remove
  const Bytes note{'/', 'm', 0, 0};
  transport.broadcast(Topic::Midi, note.data(), 4, kNoClient);
  ASSERT_TRUE(a.next(osc_net::test_support::kArrive)) << "still subscribed";
  transport.unsubscribe(Topic::Midi, second);
  transport.broadcast(Topic::Midi, note.data(), 4, kNoClient);
  EXPECT_FALSE(a.next(osc_net::test_support::kAbsent));
}

TEST_F(UdpTransportTest, ANotifyBroadcastExceptAClientSkipsOnlyThatClientsAddress) {
  UdpPeer a(platform::ipv4Loopback(0));
  UdpPeer b(platform::ipv4Loopback(0));
  const uint32_t idA = idOf(a);
  ASSERT_TRUE(transport.subscribe(Topic::Notify, idA));
  ASSERT_TRUE(transport.subscribe(Topic::Notify, idOf(b)));
  const Bytes m{'/', 'n', 0, 0};
  transport.broadcast(Topic::Notify, m.data(), 4, idA);
  EXPECT_TRUE(b.next(osc_net::test_support::kArrive));
  EXPECT_FALSE(a.next(osc_net::test_support::kAbsent)) << "the excepted client";
  transport.broadcast(Topic::Notify, m.data(), 4, 0);  // names no one
  EXPECT_TRUE(a.next(osc_net::test_support::kArrive));
  EXPECT_TRUE(b.next(osc_net::test_support::kArrive));
}

TEST_F(UdpTransportTest, ListsChangeWhileTheGatewayBroadcastsAndOthersAsk) {
  std::vector<std::unique_ptr<UdpPeer>> peers;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 40; ++i) {
    peers.push_back(std::make_unique<UdpPeer>(platform::ipv4Loopback(0)));
    ids.push_back(idOf(*peers.back()));
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> broadcasts{0}, asked{0};
  // The gateway thread: broadcasts to every list.
  std::thread gateway([&] {
    const Bytes m{'/', 'g', 0, 0};
    while (!stop.load()) {
      transport.broadcast(Topic::Notify, m.data(), 4, kNoClient);
      transport.broadcast(Topic::Osc, m.data(), 4, kNoClient);
      broadcasts.fetch_add(1);
    }
  });
  // A state-change sender asks from elsewhere.
  std::thread asker([&] {
    while (!stop.load()) asked.fetch_add(transport.hasSubscribers(Topic::Notify) ? 1 : 0);
  });
  // Two control handlers change the lists.
  auto churn = [&](size_t from) {
    // Only once the gateway is under way, however late a loaded machine
    // lets it start, do the changes meet its broadcasts.
    while (broadcasts.load() == 0) std::this_thread::yield();
    for (int round = 0; round < 300; ++round)
      for (size_t i = from; i < ids.size(); i += 2) {
        (void)transport.subscribe(Topic::Notify, ids[i]);
        (void)transport.subscribe(Topic::Osc, ids[i]);
        if (round % 3 == 0) transport.unsubscribe(Topic::Osc, ids[i]);
        if (round % 7 == 0) transport.unsubscribeAll(Topic::Notify);
      }
  };
  std::thread c1(churn, 0), c2(churn, 1);
  c1.join();
  c2.join();
  stop.store(true);
  gateway.join();
  asker.join();
  EXPECT_GT(broadcasts.load(), 0u);
  EXPECT_LE(transport.subscribers(Topic::Notify).size(), EndpointSubscribers::List::kMaxEntries);
  EXPECT_EQ(transport.subscribers(Topic::Notify).snapshot().size(), transport.subscribers(Topic::Notify).size());
}

}  // namespace
}  // namespace orvane
