// GamepadControl in a real engine booted headless: "/gamepad/" messages from
// clients through the IN ring, the control ring and the gateway, answers and
// broadcasts through OscEgress to a command transport that keeps the gamepad
// subscribers and records to whom each packet went. The engine starts the
// gamepad service, so each test runs in a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/captured_stderr.h"
#include "fixtures/engine_fixture.h"
#include "gamepad/gamepad_control.h"
#include "scenario_fixture.h"

namespace orvane {
namespace {

using gamepad::test::Broadcast;
using gamepad::test::Describe;
using gamepad::test::Encode;
using gamepad::test::F;
using gamepad::test::I;
using gamepad::test::Msg;
using gamepad::test::Pad;
using gamepad::test::S;
using gamepad::test::VirtualPads;
using osc_codec::DecodedOscMessage;
using osc_codec::OscArg;

// One packet the transport was asked to send: a reply to a client, or a
// gamepad broadcast with the subscribers it reached.
struct Sent {
  std::string op;         // "reply", "gamepad" or another broadcast's name
  uint32_t client = 0;    // replies
  std::set<uint32_t> to;  // gamepad broadcasts: the subscribers at the time
  DecodedOscMessage message;

  bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) {
  gamepad::test::Packet p{gamepad::GamepadPacketKind::Broadcast, s.message};
  *os << s.op << " " << s.client << " " << Describe(p).substr(10);
}

Sent ReplyTo(uint32_t client, const char* address, std::vector<OscArg> args = {}) {
  return Sent{"reply", client, {}, Msg(address, std::move(args))};
}
Sent GamepadTo(std::set<uint32_t> to, const char* address, std::vector<OscArg> args = {}) {
  return Sent{"gamepad", 0, std::move(to), Msg(address, std::move(args))};
}

// address, ",bbi", then only the first blob's size word: 0x7FFFFFF0.
std::vector<uint8_t> HostileBlob(const char* address) {
  std::vector<uint8_t> p(address, address + std::strlen(address) + 1);
  p.resize((p.size() + 3) & ~size_t{3});
  const uint8_t rest[] = {',', 'b', 'b', 'i', 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xF0};
  p.insert(p.end(), std::begin(rest), std::end(rest));
  return p;
}

class SubscriberTransport : public IOscTransport {
 public:
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mSent, {});
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent.size();
  }
  std::set<uint32_t> gamepadSubscribers() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mGamepad;
  }

  bool sendReply(uint32_t id, const uint8_t* d, uint32_t n, bool) override { return add("reply", id, d, n), true; }
  void broadcast(Topic topic, const uint8_t* d, uint32_t n, uint32_t) override {
    static const char* const names[kTopicCount] = {"notify", "clock", "midi", "gamepad", "osc"};
    add(names[static_cast<size_t>(topic)], 0, d, n);
  }
  bool hasSubscribers(Topic) override { return false; }
  bool subscribe(Topic topic, uint32_t id) override {
    std::lock_guard<std::mutex> lock(mMutex);
    return topic == Topic::Gamepad && mGamepad.insert(id).second;
  }
  void subscribePort(Topic, int32_t) override {}
  void unsubscribe(Topic topic, uint32_t id) override {
    std::lock_guard<std::mutex> lock(mMutex);
    if (topic == Topic::Gamepad) mGamepad.erase(id);
  }
  void unsubscribeAll(Topic) override {}

 private:
  void add(const char* op, uint32_t id, const uint8_t* d, uint32_t n) {
    Sent s;
    s.op = op;
    s.client = id;
    const auto m = osc_codec::osc_decode_message(std::span(d, n));
    s.message = m ? *m : DecodedOscMessage{"<undecodable>", {}};
    std::lock_guard<std::mutex> lock(mMutex);
    if (s.op == "gamepad") s.to = mGamepad;
    mSent.push_back(std::move(s));
  }

  std::mutex mMutex;
  std::vector<Sent> mSent;
  std::set<uint32_t> mGamepad;
};

class GamepadBridgeTest : public test::EngineTest {
 protected:
  void SetUp() override {
    GAMEPAD_SCENARIO_PROCESS();
    EngineTest::SetUp();
    engine.setCommandTransport(&transport);
  }
  // The transport goes before the engine's own members: stop the engine
  // while it is still there.
  void TearDown() override { engine.shutdown(); }

  void send(uint32_t client, const std::vector<uint8_t>& message) {
    engine.deliverPacket(message.data(), static_cast<uint32_t>(message.size()), client);
  }

  // Renders blocks (each wakes the gateway) until n packets were sent, then
  // a few more so that an unexpected extra one would show; at most 5 s.
  std::vector<Sent> pumpFor(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (transport.count() < n && std::chrono::steady_clock::now() < end) {
      renderBlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 5; ++i) {
      renderBlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return transport.take();
  }

  SubscriberTransport transport;
};

TEST_F(GamepadBridgeTest, ASubscriberGetsTheListThenTheAcknowledgementAndTheListOnlyOnce) {
  boot();
  send(5, Encode("/gamepad/notify/subscribe", {I(7)}));
  EXPECT_EQ(pumpFor(2), (std::vector<Sent>{ReplyTo(5, "/gamepad/devices.reply", {I(0)}),
                                           ReplyTo(5, "/gamepad/notify/subscribe.reply", {I(7)})}));
  send(5, Encode("/gamepad/notify/subscribe", {I(7)}));
  EXPECT_EQ(pumpFor(1), (std::vector<Sent>{ReplyTo(5, "/gamepad/notify/subscribe.reply", {I(7)})}));

  // No int32 argument: the list, no acknowledgement. The id is the last
  // int32 wherever it stands.
  send(6, Encode("/gamepad/notify/subscribe", {S("x")}));
  EXPECT_EQ(pumpFor(1), (std::vector<Sent>{ReplyTo(6, "/gamepad/devices.reply", {I(0)})}));
  send(8, Encode("/gamepad/notify/subscribe", {I(3), F(1.0f), I(9), S("y")}));
  EXPECT_EQ(pumpFor(2), (std::vector<Sent>{ReplyTo(8, "/gamepad/devices.reply", {I(0)}),
                                           ReplyTo(8, "/gamepad/notify/subscribe.reply", {I(9)})}));
  EXPECT_EQ(transport.gamepadSubscribers(), (std::set<uint32_t>{5, 6, 8}));

  // Replies go to whoever asked last; broadcasts to the subscribers.
  send(6, Encode("/gamepad/notify/unsubscribe"));
  send(9, Encode("/gamepad/devices/get"));
  send(9, Encode("/gamepad/enable", {S("*"), I(0)}));
  EXPECT_EQ(pumpFor(2), (std::vector<Sent>{ReplyTo(9, "/gamepad/devices.reply", {I(0)}),
                                           GamepadTo({5, 8}, "/gamepad/devices", {I(0)})}));

  // A blob whose size runs 2 GB past the message, then more arguments:
  // oscpack alone would read there (and crash). The subscription stands, the
  // request gets no acknowledgement.
  send(11, HostileBlob("/gamepad/notify/subscribe"));
  EXPECT_EQ(pumpFor(1), (std::vector<Sent>{ReplyTo(11, "/gamepad/devices.reply", {I(0)})}));
}

TEST_F(GamepadBridgeTest, DeviceListBroadcastsAreLoggedAndEverythingElseIsNot) {
  boot();
  // A second control on the engine's outbound path, to feed packets to.
  GamepadControl probe;
  probe.init(&engine.egress());
  const std::vector<uint8_t> two =
      Encode("/gamepad/devices", {I(2), S("xbox_controller"), I(1), S("xbox_controller_2"), I(0)});
  const std::vector<uint8_t> malformed = Encode("/gamepad/devices", {I(1), I(5), I(1)});
  const std::vector<uint8_t> reply = Encode("/gamepad/devices.reply", {I(1), S("a"), I(1)});
  const std::vector<uint8_t> button = Encode("/gamepad/in/button", {S("a"), S("south"), I(1), F(1.0f)});
  test::captureStderr();
  using Destination = ControlBridge::Destination;
  probe.deliver(Destination::Subscribers, two);
  probe.deliver(Destination::Subscribers, malformed);
  probe.deliver(Destination::Requester, reply);
  probe.deliver(Destination::Subscribers, button);
  const std::vector<Sent> sent = pumpFor(4);
  std::istringstream err(test::capturedStderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(err, line);)
    if (line.rfind("[gamepad]", 0) == 0) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"[gamepad] devices: [xbox_controller, xbox_controller_2]"}));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].op, "gamepad");
  EXPECT_EQ(sent[1].op, "gamepad");  // malformed, still broadcast
  EXPECT_EQ(sent[1].message.args.size(), 3u);
  EXPECT_EQ(sent[2], ReplyTo(0, "/gamepad/devices.reply", {I(1), S("a"), I(1)}));
  EXPECT_EQ(sent[3].message.address, "/gamepad/in/button");
}

// A client subscribed over the engine sees a pad's press as a broadcast while
// its own requests keep their replies.
TEST_F(GamepadBridgeTest, APressReachesASubscribedClientBesideItsReplies) {
  VirtualPads pads;  // before the engine starts the service: the pad is there at start-up
  Pad& pad = pads.attach();
  boot();
  // The worker registers start-up pads once SDL is up on its thread.
  const Sent listed = ReplyTo(3, "/gamepad/devices.reply", {I(1), S("xbox_controller"), I(1)});
  ASSERT_TRUE(gamepad::test::Eventually([&] {
    send(3, Encode("/gamepad/devices/get"));
    const std::vector<Sent> got = pumpFor(1);
    return !got.empty() && got.back() == listed;
  }));
  send(7, Encode("/gamepad/notify/subscribe", {I(1)}));
  EXPECT_EQ(pumpFor(2), (std::vector<Sent>{ReplyTo(7, "/gamepad/devices.reply", {I(1), S("xbox_controller"), I(1)}),
                                           ReplyTo(7, "/gamepad/notify/subscribe.reply", {I(1)})}));
  pads.button(pad, gamepad::test::Raw::A, true);
  send(7, Encode("/status"));
  std::vector<Sent> sent = pumpFor(2);
  ASSERT_EQ(sent.size(), 2u);
  std::optional<Sent> press, status;
  for (const Sent& s : sent) (s.op == "gamepad" ? press : status) = s;
  ASSERT_TRUE(press && status);
  EXPECT_EQ(*press, GamepadTo({7}, "/gamepad/in/button", {S("xbox_controller"), S("south"), I(1), F(1.0f)}));
  EXPECT_EQ(status->op, "reply");
  EXPECT_EQ(status->client, 7u);
  EXPECT_EQ(status->message.address, "/status.reply");
}

TEST(GamepadControlAddress, OnlyAddressesUnderGamepadAreHandled) {
  GAMEPAD_SCENARIO_PROCESS();
  GamepadControl control;
  control.init(nullptr);  // no outbound path: nothing is sent, nothing breaks
  struct Row {
    std::vector<uint8_t> packet;
    bool handled;
  } rows[] = {
      {Encode("/gamepad"), false},
      {Encode("/gamepadx/refresh"), false},
      {Encode("/midi/gamepad/"), false},
      {std::vector<uint8_t>{'/', 'g', 'a', 'm', 'e', 'p', 'a', 'd', '/', 'x', 0}, false},        // 11 bytes
      {std::vector<uint8_t>{'/', 'g', 'a', 'm', 'e', 'p', 'a', 'd', '/', 'x', 'y', 'z'}, true},  // no zero
      {Encode("/gamepad/unknown"), true},
      {Encode("/gamepad/notify/subscribe", {I(1)}), true},
      {Encode("/gamepad/notify/unsubscribe"), true},
      {Encode("/gamepad/devices/get"), true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(control.handleOsc(DrainCallCtx{}, r.packet.data(), static_cast<uint32_t>(r.packet.size())), r.handled)
        << std::string(r.packet.begin(), r.packet.end());
  }
  EXPECT_FALSE(control.handleOsc(DrainCallCtx{}, nullptr, 16));
  control.shutdown();
  EXPECT_FALSE(control.running());
  control.shutdown();  // again: nothing
}

TEST(GamepadControlLog, TheLineNamesTheListedControllers) {
  struct Row {
    const char* why;
    std::vector<uint8_t> packet;
    std::optional<std::string> line;
  } rows[] = {
      {"two", Encode("/gamepad/devices", {I(2), S("xbox_controller"), I(1), S("xbox_controller_2"), I(1)}),
       "[gamepad] devices: [xbox_controller, xbox_controller_2]\n"},
      {"empty", Encode("/gamepad/devices", {I(0)}), "[gamepad] devices: []\n"},
      {"negative count", Encode("/gamepad/devices", {I(-1), S("a"), I(1)}), "[gamepad] devices: []\n"},
      {"count past the entries", Encode("/gamepad/devices", {I(9), S("a"), I(1), S("b")}),
       "[gamepad] devices: [a, b]\n"},
      {"count short of the entries", Encode("/gamepad/devices", {I(1), S("a"), I(1), S("b"), I(1)}),
       "[gamepad] devices: [a]\n"},
      {"a name that is no string", Encode("/gamepad/devices", {I(2), S("a"), I(1), I(5), I(1)}), std::nullopt},
      {"a count that is no int32", Encode("/gamepad/devices", {F(1.0f), S("a"), I(1)}), std::nullopt},
      {"no count", Encode("/gamepad/devices"), std::nullopt},
      {"the reply", Encode("/gamepad/devices.reply", {I(1), S("a"), I(1)}), std::nullopt},
      {"an input event", Encode("/gamepad/in/axis", {S("a"), S("left_x"), F(0.5f)}), std::nullopt},
      {"empty packet", {}, std::nullopt},
      {"not a multiple of four", {'/', 'g', 'a', 0, 0, 0}, std::nullopt},
      {"a blob past the end", HostileBlob("/gamepad/devices"), std::nullopt},
      {"blob sizes past the end, found by fuzzing",
       {0xd0, 0x98, 0x9e, 0x92, 0x9a, 0x8f, 0x9b, 'a', '/', 'r', 'u', 'm', 'b', 'l', 'e', 0, ',', 's', 'b',
        'b',  'b',  'b',  '+',  0,    0,    0,    0,   0,   0,   0,   0,   0,   0,   0,   0, 0,   0xc8},
       std::nullopt},
  };
  for (const Row& r : rows) {
    const uint8_t* data = r.packet.empty() ? reinterpret_cast<const uint8_t*>("") : r.packet.data();
    EXPECT_EQ(GamepadControl::deviceLogLine(data, static_cast<uint32_t>(r.packet.size())), r.line) << r.why;
  }
  const std::vector<uint8_t> truncated = [] {
    std::vector<uint8_t> p = Encode("/gamepad/devices", {I(1), S("abcdefgh"), I(1)});
    p.resize(p.size() - 8);
    return p;
  }();
  EXPECT_EQ(GamepadControl::deviceLogLine(truncated.data(), static_cast<uint32_t>(truncated.size())), std::nullopt);
}

}  // namespace
}  // namespace orvane
