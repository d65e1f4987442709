// The way out: replies from the World (OUT ring) and notifications of the
// control side (notify ring) carried by the gateway thread to a recording
// transport, each through the operation its EgressKind selects; debug text
// to the log sink; the interceptor; the subscription pass-throughs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/runtime/osc_egress.h"
#include "engine/runtime/ring_reader.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"
#include "engine/services/ring_log.h"
#include "runtime_harness.h"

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
  void broadcastNotify(const uint8_t* d, uint32_t n) override { add("broadcastNotify", 0, false, d, n); }
  void broadcastNotifyExcept(uint32_t id, const uint8_t* d, uint32_t n) override {
    add("broadcastNotifyExcept", id, false, d, n);
  }
  void broadcastClock(const uint8_t* d, uint32_t n) override { add("broadcastClock", 0, false, d, n); }
  bool hasNotifySubscribers() override { return subscribers; }
  bool subscribeNotify(uint32_t id) override { return add("subscribeNotify", id), true; }
  void subscribeNotifyPort(int32_t port) override { add("subscribeNotifyPort", static_cast<uint32_t>(port)); }
  void unsubscribeNotify(uint32_t id) override { add("unsubscribeNotify", id); }
  void clearNotifySubscribers() override { add("clearNotifySubscribers", 0); }
  bool subscribeClock(uint32_t id) override { return add("subscribeClock", id), true; }
  void unsubscribeClock(uint32_t id) override { add("unsubscribeClock", id); }
  void broadcastMidi(const uint8_t* d, uint32_t n) override { add("broadcastMidi", 0, false, d, n); }
  bool subscribeMidi(uint32_t id) override { return add("subscribeMidi", id), true; }
  void unsubscribeMidi(uint32_t id) override { add("unsubscribeMidi", id); }
  void broadcastGamepad(const uint8_t* d, uint32_t n) override { add("broadcastGamepad", 0, false, d, n); }
  bool subscribeGamepad(uint32_t id) override { return add("subscribeGamepad", id), true; }
  void unsubscribeGamepad(uint32_t id) override { add("unsubscribeGamepad", id); }
  void broadcastOsc(const uint8_t* d, uint32_t n) override { add("broadcastOsc", 0, false, d, n); }
  bool subscribeOsc(uint32_t id) override { return add("subscribeOsc", id), true; }
  void unsubscribeOsc(uint32_t id) override { add("unsubscribeOsc", id); }

 private:
  void add(const char* op, uint32_t id, bool notification = false, const uint8_t* d = nullptr, uint32_t n = 0) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(Call{op, id, notification, d ? OscAddress(std::string(reinterpret_cast<const char*>(d), n)) : ""});
    mCv.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mCv;
  std::vector<Call> mCalls;
};

// The engine with its gateway: OUT ring, then notify ring, each record to
// OscEgress::deliver, woken by the process counter as the audio callback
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
    reader.addCustomReader([this] { drain_out_ring(OscEgress::deliverRecord, &egress, 0); });
    reader.addCustomReader([this] { drain_notify_ring(OscEgress::deliverRecord, &egress, 0); });
    reader.start();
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
      {"broadcastNotifyExcept", 21, false, "/k7"},
      {"sendReply", 11, false, "/synced"},
      {"broadcastNotify", 0, false, "/synced"},
      {"sendReply", 21, false, "/k0"},
      {"sendReply", 21, true, "/k1"},
      {"broadcastNotify", 0, false, "/k2"},
      {"broadcastClock", 0, false, "/k3"},
      {"broadcastMidi", 0, false, "/k4"},
      {"broadcastGamepad", 0, false, "/k5"},
      {"broadcastOsc", 0, false, "/k6"},
      {"broadcastNotify", 0, false, "/k9"},
  };
  EXPECT_EQ(transport.waitFor(expected.size()), expected);
}

TEST_F(Egress, DebugTextGoesToTheLogSinkFromEitherRing) {
  // A line of the audio thread travels in the OUT ring.
  std::thread([] {
    AudioThreadScope audio;
    ringLog("from the audio thread");
  }).join();
  ASSERT_TRUE(egress.broadcastDebugText("from the control side", 21));
  const std::string longText(2000, 'x');
  ASSERT_TRUE(egress.broadcastDebugText(longText.data(), Size(longText)));
  const std::string after = OscInts("/after", {});
  ASSERT_TRUE(egress.broadcast(Bytes(after), Size(after)));
  Callback();
  EXPECT_EQ(transport.waitFor(1), (std::vector<Call>{{"broadcastNotify", 0, false, "/after"}}));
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
      {"broadcastNotify", 0, false, "/orvane/statechange"},
      {"broadcastNotify", 0, false, "/orvane/setup"},
  };
  EXPECT_EQ(transport.waitFor(expected.size()), expected);
}

TEST(OscEgressWithoutTransport, SubscriptionsAnswerFalse) {
  OscEgress none;
  EXPECT_FALSE(none.subscribeNotify(1));
  EXPECT_FALSE(none.subscribeClock(1));
  EXPECT_FALSE(none.hasNotifySubscribers());
  none.unsubscribeOsc(1);  // nothing to call, nothing happens
  const std::string m = OscInts("/x", {});
  none.deliver(1, 0, Bytes(m), Size(m));

  RecordingTransport t;
  OscEgress some(&t);
  EXPECT_TRUE(some.subscribeMidi(5));
  some.addReportSubscriber(57120);
  some.unsubscribeGamepad(6);
  EXPECT_EQ(t.calls(), (std::vector<Call>{{"subscribeMidi", 5, false, ""},
                                          {"subscribeNotifyPort", 57120, false, ""},
                                          {"unsubscribeGamepad", 6, false, ""}}));
}

TEST(IOscTransport, VirtualSlotsKeepTheirOrder) {
  // Under the Itanium C++ ABI a pointer to a virtual member holds 1 + the
  // byte offset of its slot; the destructor takes the first two slots.
  const auto slot = [](auto member) {
    uintptr_t raw;
    static_assert(sizeof(member) >= sizeof raw);
    std::memcpy(&raw, &member, sizeof raw);
    return (raw - 1) / sizeof(void*) - 1;  // slot 1 is the first after the destructor
  };
  EXPECT_EQ(slot(&IOscTransport::sendReply), 1u);
  EXPECT_EQ(slot(&IOscTransport::broadcastNotify), 2u);
  EXPECT_EQ(slot(&IOscTransport::broadcastClock), 3u);
  EXPECT_EQ(slot(&IOscTransport::hasNotifySubscribers), 4u);
  EXPECT_EQ(slot(&IOscTransport::subscribeNotify), 5u);
  EXPECT_EQ(slot(&IOscTransport::subscribeNotifyPort), 6u);
  EXPECT_EQ(slot(&IOscTransport::unsubscribeNotify), 7u);
  EXPECT_EQ(slot(&IOscTransport::clearNotifySubscribers), 8u);
  EXPECT_EQ(slot(&IOscTransport::subscribeClock), 9u);
  EXPECT_EQ(slot(&IOscTransport::unsubscribeClock), 10u);
  EXPECT_EQ(slot(&IOscTransport::broadcastMidi), 11u);
  EXPECT_EQ(slot(&IOscTransport::subscribeMidi), 12u);
  EXPECT_EQ(slot(&IOscTransport::unsubscribeMidi), 13u);
  EXPECT_EQ(slot(&IOscTransport::broadcastGamepad), 14u);
  EXPECT_EQ(slot(&IOscTransport::subscribeGamepad), 15u);
  EXPECT_EQ(slot(&IOscTransport::unsubscribeGamepad), 16u);
  EXPECT_EQ(slot(&IOscTransport::broadcastOsc), 17u);
  EXPECT_EQ(slot(&IOscTransport::subscribeOsc), 18u);
  EXPECT_EQ(slot(&IOscTransport::unsubscribeOsc), 19u);
  EXPECT_EQ(slot(&IOscTransport::broadcastNotifyExcept), 20u);
}

}  // namespace
}  // namespace orvane
