// The way out: replies from the World (OUT ring) and notifications of the
// control side (notify ring) carried by the gateway thread to a recording
// transport, each through the operation its EgressKind selects; debug text
// to the log sink; the interceptor; the subscription pass-throughs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/runtime/osc_egress.h"
#include "engine/runtime/ring_reader.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/ring_log.h"
#include "test-tools/runtime_harness.h"

namespace orvane {
namespace {

using test::OscAddress;
using test::OscInts;
using test::RuntimeHarness;

struct Call {
  std::string op;
  uint32_t client;
  bool notification;
  std::string address;

  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{" << c.op << ", " << c.client << ", " << c.notification << ", " << c.address << "}";
}

// Records every call; guarded, since sends come from the gateway thread.
class RecordingTransport : public IOscTransport {
 public:
  std::vector<Call> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Generous: only a stuck gateway would take this long.
    mCv.wait_for(lock, std::chrono::seconds(20), [&] { return mCalls.size() >= n; });
    return mCalls;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  bool subscribers = false;

  bool sendReply(uint32_t id, const uint8_t* d, uint32_t n, bool notification) override {
    add("sendReply", id, notification, d, n);
    return true;
  }
  // The client of a broadcast is the one it leaves out.
  void broadcast(Topic topic, const uint8_t* d, uint32_t n, uint32_t except) override {
    add("broadcast " + Name(topic), except, false, d, n);
  }
  bool hasSubscribers(Topic topic) override { return topic == Topic::Notify && subscribers; }
  bool subscribe(Topic topic, uint32_t id) override { return add("subscribe " + Name(topic), id), true; }
  void subscribePort(Topic topic, int32_t port) override {
    add("subscribePort " + Name(topic), static_cast<uint32_t>(port));
  }
  void unsubscribe(Topic topic, uint32_t id) override { add("unsubscribe " + Name(topic), id); }
  void unsubscribeAll(Topic topic) override { add("unsubscribeAll " + Name(topic), 0); }

 private:
  static std::string Name(Topic topic) {
    static const char* const names[kTopicCount] = {"notify", "clock", "midi", "gamepad", "osc"};
    return names[static_cast<size_t>(topic)];
  }
  void add(const std::string& op, uint32_t id, bool notification = false, const uint8_t* d = nullptr, uint32_t n = 0) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(Call{op, id, notification, d ? OscAddress(std::string(reinterpret_cast<const char*>(d), n)) : ""});
    mCv.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mCv;
  std::vector<Call> mCalls;
};

// The engine with its gateway: OUT ring, then notify ring, each record to
// OscEgress::deliverOut and OscEgress::deliver, woken by the process counter as the audio callback
// wakes it.
class Egress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.ok());
    h.takeLog();
    sink = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      logLines.push_back(line);
    };
    reader.addCustomReader([this] { drain_out_ring(OscEgress::deliverOutRecord, &egress, 0); });
    reader.addCustomReader([this] { drain_notify_ring(OscEgress::deliverRecord, &egress, 0); });
    ASSERT_TRUE(reader.start());
    engine_set_gateway_running(true);
  }
  void TearDown() override {
    reader.stop();
    engine_set_gateway_running(false);
  }
  // One audio callback: a block, then the process counter.
  void Callback() {
    h.runBlocksOnAudioThread(1);
    wake.fetch_add(1);
    wake.notify_all();
  }
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logLines;
  }

  RuntimeHarness h;
  RecordingTransport transport;
  OscEgress::LogSink sink;
  OscEgress egress{&transport, &sink};
  std::atomic<uint32_t> wake{0};
  RingReader reader{"Orvane-NrtGateway", &wake};
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t Size(const std::string& s) { return static_cast<uint32_t>(s.size()); }

TEST_F(Egress, EveryKindReachesItsTransportOperation) {
  ASSERT_TRUE(h.send(11, OscInts("/sync", {1})));  // reply from the World: OUT ring, kind 0
  ASSERT_TRUE(h.send(0, OscInts("/sync", {2})));   // client 0: OUT ring, kind 2
  const struct {
    bool (OscEgress::*send)(uint32_t, const uint8_t*, uint32_t);
    bool (OscEgress::*broadcast)(const uint8_t*, uint32_t);
    const char* address;
  } senders[] = {
      {&OscEgress::reply, nullptr, "/k0"},     {&OscEgress::notifySource, nullptr, "/k1"},
      {nullptr, &OscEgress::broadcast, "/k2"}, {nullptr, &OscEgress::sendClock, "/k3"},
      {nullptr, &OscEgress::sendMidi, "/k4"},  {nullptr, &OscEgress::sendGamepad, "/k5"},
      {nullptr, &OscEgress::sendOsc, "/k6"},
  };
  for (const auto& s : senders) {
    const std::string m = OscInts(s.address, {});
    ASSERT_TRUE(s.send ? (egress.*s.send)(21, Bytes(m), Size(m)) : (egress.*s.broadcast)(Bytes(m), Size(m)));
  }
  const std::string others = OscInts("/k7", {});
  // Written before the block's replies, so it is the first OUT record.
  ASSERT_TRUE(write_engine_out_ring(kOutKindNotifyOthers, 21, others.data(), Size(others)));
  const std::string odd = OscInts("/k9", {});
  ASSERT_TRUE(write_notify_ring(9, 0, odd.data(), Size(odd)));  // unknown kind: a broadcast
  Callback();

  const std::vector<Call> expected = {
      // The OUT records of the wake first, then the notify records.
      {"broadcast notify", 21, false, "/k7"},
      {"sendReply", 11, false, "/synced"},
      {"broadcast notify", 0, false, "/synced"},
      {"sendReply", 21, false, "/k0"},
      {"sendReply", 21, true, "/k1"},
      {"broadcast notify", 0, false, "/k2"},
      {"broadcast clock", 0, false, "/k3"},
      {"broadcast midi", 0, false, "/k4"},
      {"broadcast gamepad", 0, false, "/k5"},
      {"broadcast osc", 0, false, "/k6"},
      {"broadcast notify", 0, false, "/k9"},
  };
  EXPECT_EQ(transport.waitFor(expected.size()), expected);
}

TEST_F(Egress, TheWorldsNotificationsGoToEveryClientOnTheLastNotifyList) {
  // Clients 4 and 6 register, client 0 too (its replies are broadcasts);
  // then 6 leaves. Every block's notification reaches those registered when
  // it was made, each once.
  ASSERT_TRUE(h.send(4, OscInts("/notify", {1})));
  ASSERT_TRUE(h.send(6, OscInts("/notify", {1})));
  ASSERT_TRUE(h.send(0, OscInts("/notify", {1})));
  ASSERT_TRUE(h.send(3, OscInts("/g_new", {100, 0, 0})));
  Callback();
  ASSERT_TRUE(h.send(6, OscInts("/notify", {0})));
  ASSERT_TRUE(h.send(3, OscInts("/g_new", {101, 0, 0})));
  Callback();
  const std::vector<Call> expected = {
      {"sendReply", 4, false, "/done"},        {"sendReply", 6, false, "/done"},
      {"broadcast notify", 0, false, "/done"}, {"broadcast notify", 0, false, "/n_go"},
      {"sendReply", 4, false, "/n_go"},        {"sendReply", 6, false, "/n_go"},
      {"sendReply", 6, false, "/done"},        {"broadcast notify", 0, false, "/n_go"},
      {"sendReply", 4, false, "/n_go"},
  };
  EXPECT_EQ(transport.waitFor(expected.size()), expected);
  EXPECT_EQ(egress.notifyClients(), (std::vector<uint32_t>{0, 4}));
}

TEST_F(Egress, ANotifyListCountsOnlyInTheOutRing) {
  // Written by another thread into the notify ring, the same words are no
  // list: a record of an unknown kind, a broadcast.
  const std::string words("\1\0\0\0\7\0\0\0", 8);
  ASSERT_TRUE(write_notify_ring(kOutKindNotifyList, 0, words.data(), Size(words)));
  const std::string later = OscInts("/later", {});
  ASSERT_TRUE(write_notify_ring(static_cast<uint32_t>(EgressKind::Broadcast), 0, later.data(), Size(later)));
  Callback();
  ASSERT_EQ(transport.waitFor(2).size(), 2u);
  EXPECT_TRUE(egress.notifyClients().empty());
}

TEST_F(Egress, DebugTextGoesToTheLogSinkFromEitherRing) {
  // A line of the audio thread travels in the OUT ring.
  std::thread([] {
    AudioThreadScope audio;
    ring_log("from the audio thread");
  }).join();
  ASSERT_TRUE(egress.broadcastDebugText("from the control side", 21));
  const std::string longText(2000, 'x');
  ASSERT_TRUE(egress.broadcastDebugText(longText.data(), Size(longText)));
  const std::string after = OscInts("/after", {});
  ASSERT_TRUE(egress.broadcast(Bytes(after), Size(after)));
  Callback();
  EXPECT_EQ(transport.waitFor(1), (std::vector<Call>{{"broadcast notify", 0, false, "/after"}}));
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "from the audio thread");
  EXPECT_EQ(lines[1], "from the control side");
  EXPECT_EQ(lines[2], std::string(960, 'x'));
}

TEST_F(Egress, InterceptorTakesPacketsBeforeTheTransport) {
  egress.setInterceptor([](const uint8_t* p, uint32_t n) {
    return OscAddress(std::string(reinterpret_cast<const char*>(p), n)) == "/orvane/buffer/freed";
  });
  const std::string freed = OscInts("/orvane/buffer/freed", {3});
  const std::string other = OscInts("/other", {});
  ASSERT_TRUE(egress.reply(4, Bytes(freed), Size(freed)));
  ASSERT_TRUE(egress.reply(4, Bytes(other), Size(other)));
  Callback();
  EXPECT_EQ(transport.waitFor(1), (std::vector<Call>{{"sendReply", 4, false, "/other"}}));
}

TEST_F(Egress, StateChangesAndSetupNeedSubscribersExceptAsAReply) {
  EXPECT_FALSE(egress.broadcastStateChange("booting", "running"));
  EXPECT_FALSE(egress.broadcastSetup(48000, 256, 1));
  EXPECT_TRUE(egress.sendStateChange(8, "running", "restarting"));
  // States too long for the 512-byte message are not sent.
  EXPECT_FALSE(egress.sendStateChange(8, std::string(600, 's').c_str(), "x"));
  transport.subscribers = true;
  EXPECT_TRUE(egress.broadcastStateChange("restarting", "running"));
  EXPECT_TRUE(egress.broadcastSetup(48000, 256, 2));
  Callback();
  const std::vector<Call> expected = {
      {"sendReply", 8, false, "/orvane/statechange"},
      {"broadcast notify", 0, false, "/orvane/statechange"},
      {"broadcast notify", 0, false, "/orvane/setup"},
  };
  EXPECT_EQ(transport.waitFor(expected.size()), expected);
}

TEST(OscEgressWithoutTransport, SubscriptionsAnswerFalse) {
  OscEgress none;
  EXPECT_FALSE(none.subscribe(Topic::Notify, 1));
  EXPECT_FALSE(none.subscribe(Topic::Clock, 1));
  EXPECT_FALSE(none.hasSubscribers(Topic::Notify));
  none.unsubscribe(Topic::Osc, 1);  // nothing to call, nothing happens
  const std::string m = OscInts("/x", {});
  none.deliver(1, 0, Bytes(m), Size(m));

  RecordingTransport t;
  OscEgress some(&t);
  EXPECT_TRUE(some.subscribe(Topic::Midi, 5));
  some.subscribePort(Topic::Notify, 57120);
  some.unsubscribe(Topic::Gamepad, 6);
  some.unsubscribeAll(Topic::Notify);
  EXPECT_EQ(t.calls(), (std::vector<Call>{{"subscribe midi", 5, false, ""},
                                          {"subscribePort notify", 57120, false, ""},
                                          {"unsubscribe gamepad", 6, false, ""},
                                          {"unsubscribeAll notify", 0, false, ""}}));
}

}  // namespace
}  // namespace orvane
