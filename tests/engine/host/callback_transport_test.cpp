// CallbackTransport: what reaches the host's sink (replies and every
// broadcast but the clock's; never a notification to one source), its
// subscriber lists, and delivery from the gateway thread through a booted
// engine while other threads change the lists.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/callback_transport.h"
#include "fixtures/engine_fixture.h"

namespace orvane {
namespace {

using test::Osc;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t Size(const std::string& s) { return static_cast<uint32_t>(s.size()); }

TEST(CallbackTransportUnit, DeliversRepliesAndBroadcastsButNotClockOrSourceNotifications) {
  std::vector<std::string> got;
  CallbackTransport::PacketSink sink = [&](const uint8_t* p, uint32_t n) {
    got.emplace_back(reinterpret_cast<const char*>(p), n);
  };
  CallbackTransport t(&sink);
  const std::string m = Osc("/m");
  struct Row {
    const char* name;
    std::function<bool()> send;  // answers what the operation answers (true for the void ones)
    bool answer;
    bool delivered;
  };
  const Row rows[] = {
      {"reply", [&] { return t.sendReply(9, Bytes(m), Size(m), false); }, true, true},
      {"notification to one source", [&] { return t.sendReply(9, Bytes(m), Size(m), true); }, false, false},
      {"notify broadcast", [&] { return t.broadcast(Topic::Notify, Bytes(m), Size(m), kNoClient), true; }, true, true},
      {"clock broadcast", [&] { return t.broadcast(Topic::Clock, Bytes(m), Size(m), kNoClient), true; }, true, false},
      {"MIDI broadcast", [&] { return t.broadcast(Topic::Midi, Bytes(m), Size(m), kNoClient), true; }, true, true},
      {"gamepad broadcast", [&] { return t.broadcast(Topic::Gamepad, Bytes(m), Size(m), kNoClient), true; }, true,
       true},
      {"OSC-bridge broadcast", [&] { return t.broadcast(Topic::Osc, Bytes(m), Size(m), kNoClient), true; }, true, true},
      {"notify broadcast leaving the source out",
       [&] { return t.broadcast(Topic::Notify, Bytes(m), Size(m), 9), true; }, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    got.clear();
    EXPECT_EQ(row.send(), row.answer);
    EXPECT_EQ(got.size(), row.delivered ? 1u : 0u);
  }

  // Without a sink (or with an empty one) nothing is delivered, but the
  // subscriptions still work.
  CallbackTransport::PacketSink empty;
  for (CallbackTransport* bare : {new CallbackTransport(nullptr), new CallbackTransport(&empty)}) {
    EXPECT_FALSE(bare->sendReply(1, Bytes(m), Size(m), false));
    EXPECT_FALSE(bare->hasSubscribers(Topic::Notify));
    bare->subscribePort(Topic::Notify, 57120);  // a port alone is a subscriber
    EXPECT_TRUE(bare->hasSubscribers(Topic::Notify));
    EXPECT_TRUE(bare->subscribe(Topic::Midi, 4));
    EXPECT_FALSE(bare->subscribe(Topic::Midi, 4));
    bare->unsubscribe(Topic::Midi, 4);
    EXPECT_EQ(bare->counts().midi, 0u);
    EXPECT_FALSE(bare->subscribe(Topic::Clock, 4));
    bare->unsubscribeAll(Topic::Notify);
    EXPECT_FALSE(bare->hasSubscribers(Topic::Notify));
    delete bare;
  }
}

class CallbackTransportThroughEngine : public test::EngineTest {};

// The outbound path hands every packet to the transport on the gateway
// thread; meanwhile control handlers on other threads change the lists.
TEST_F(CallbackTransportThroughEngine, GatewayDeliversWhileOtherThreadsSubscribe) {
  boot();
  OscEgress& egress = engine.egress();
  const std::string m[] = {Osc("/r"), Osc("/s"), Osc("/b"), Osc("/c"), Osc("/midi"), Osc("/pad"), Osc("/osc")};
  EXPECT_TRUE(egress.reply(3, Bytes(m[0]), Size(m[0])));
  EXPECT_TRUE(egress.notifySource(3, Bytes(m[1]), Size(m[1])));  // refused by this transport
  EXPECT_TRUE(egress.broadcast(Bytes(m[2]), Size(m[2])));
  EXPECT_TRUE(egress.sendClock(Bytes(m[3]), Size(m[3])));  // never reaches the host
  EXPECT_TRUE(egress.sendMidi(Bytes(m[4]), Size(m[4])));
  EXPECT_TRUE(egress.sendGamepad(Bytes(m[5]), Size(m[5])));
  EXPECT_TRUE(egress.sendOsc(Bytes(m[6]), Size(m[6])));
  send(8, Osc("/sync", {int32_t{1}}));  // a World reply through the OUT ring
  renderBlock();
  ASSERT_TRUE(out.waitForCount(6));

  // The OUT ring is drained before the notify ring on every wake.
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"/synced 1", "/r", "/b", "/midi", "/pad", "/osc"}));
  const std::vector<test::Delivered> items = out.items();
  for (const test::Delivered& d : items) {
    EXPECT_EQ(d.thread, items[0].thread) << d.address;
    EXPECT_NE(d.thread, std::this_thread::get_id()) << d.address;
  }

  // Subscribers come and go on two threads while the gateway asks whether
  // there are any for every state broadcast.
  std::atomic<bool> stop{false};
  auto churn = [&](uint32_t base) {
    for (uint32_t i = 0; !stop; ++i) {
      egress.subscribe(Topic::Notify, base + i % 64);
      egress.subscribe(Topic::Midi, base + i % 64);
      egress.unsubscribe(Topic::Notify, base + (i + 32) % 64);
      egress.unsubscribe(Topic::Midi, base + (i + 32) % 64);
    }
  };
  std::thread a(churn, 0), b(churn, 1000);
  for (int i = 0; i < 2000; ++i) {
    egress.broadcastStateChange("running", "churn");
    if (i % 100 == 0) renderBlock();
  }
  stop = true;
  a.join();
  b.join();
  egress.unsubscribeAll(Topic::Notify);
  EXPECT_FALSE(egress.hasSubscribers(Topic::Notify));
  engine.shutdown();
}

}  // namespace
}  // namespace orvane
