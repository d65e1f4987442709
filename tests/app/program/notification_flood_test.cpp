// The server under more notifications than it can send: 400 synths, each
// sending "/tr" 150 times a second, to four clients registered with
// "notify" (60,000 notifications, 240,000 datagrams a second). The
// notifications must never shut out commands, of other clients or of the
// notified ones, and a quit signal must end the program however many wait.
//
// Whether the flood itself outruns the sending is the machine's speed: a
// quick machine sends it all (what the subscribers' sockets cannot hold is
// lost there, which the program cannot see). What the program drops for
// certain is made by the test: a burst of more triggers in one block than
// the World's ring holds.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp_socket.h"
#include "server/node_fifos.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int kSubscribers = 4;
constexpr int32_t kSynths = 400;
constexpr int32_t kFirstSynth = 1000;
// The burst: synths of as many "SendTrig" each, all started in one block, so
// that they post more triggers between two drains than the ring holds.
constexpr int32_t kBurstSynths = 20;
constexpr int32_t kTriggersPerBurstSynth = 500;
constexpr int32_t kBurstGroup = 900;
constexpr int32_t kFirstBurstSynth = 5000;
static_assert(kBurstSynths * kTriggersPerBurstSynth > kNodeFifoSize);
// What a client of the loaded server waits for an answer at most: seconds,
// since the flood, its subscribers and the test share the machine's cores
// with whatever else runs; commands shut out by notifications would wait
// for as long as the flood lasts.
constexpr auto kAnswerLimit = 5s;
constexpr auto kQuitLimit = 5s;

// A client registered with "notify" that reads and counts what it hears,
// keeping nothing: a flood of a million datagrams costs it no memory.
class CountingSubscriber {
 public:
  explicit CountingSubscriber(uint16_t serverPort)
      : mSocket(platform::UdpSocket::bind(platform::ipv4Loopback(0), false)) {
    (void)mSocket.setReceiveBufferBytes(1 << 20);
    mReader = std::thread([this] { read(); });
    (void)mSocket.sendTo(platform::ipv4Loopback(serverPort), message("/notify", {OscArg::int32(1)}));
  }
  ~CountingSubscriber() {
    mStop.store(true);
    mReader.join();
  }
  CountingSubscriber(const CountingSubscriber&) = delete;
  CountingSubscriber& operator=(const CountingSubscriber&) = delete;

  // Whether the server answered the registration within the time-out.
  bool waitUntilRegistered() const {
    return waitUntil([this] { return mRegistered.load(); });
  }
  // Whether this client heard at least n "/tr" within the time-out.
  bool waitUntilHeard(uint64_t n) const {
    return waitUntil([&] { return mTriggers.load() >= n; });
  }

 private:
  template <class Done>
  static bool waitUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  static bool startsWith(const std::vector<uint8_t>& bytes, size_t size, const char* address) {
    const size_t n = std::strlen(address) + 1;
    return size >= n && std::memcmp(bytes.data(), address, n) == 0;
  }
  void read() {
    std::vector<uint8_t> buffer(2048);
    while (!mStop.load()) {
      const auto r = mSocket.receiveFrom(buffer, 20ms);
      if (r.status == platform::UdpSocket::ReceiveStatus::Failed) return;
      if (r.status != platform::UdpSocket::ReceiveStatus::Datagram) continue;
      if (startsWith(buffer, r.size, "/tr"))
        mTriggers.fetch_add(1);
      else if (startsWith(buffer, r.size, "/done"))
        mRegistered.store(true);
    }
  }

  platform::UdpSocket mSocket;
  std::atomic<bool> mStop{false};
  std::atomic<bool> mRegistered{false};
  std::atomic<uint64_t> mTriggers{0};
  std::thread mReader;
};

class NotificationFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<RunningServer>(std::vector<std::string>{"-z", "128"});
    ASSERT_TRUE(server->up()) << server->process().stderrText();
    driver = std::make_unique<OscClient>(server->port());
  }

  // The four subscribers registered, then the 400 synths started: their
  // triggers are heard once this returns.
  void startFlood() {
    SynthDefBuilder def("ticker");
    const int impulse = def.addUnit("Impulse", Rate::Control, {def.constant(150.f), def.constant(0.f)}, 1);
    def.addUnit("SendTrig", Rate::Control, {SynthDefBuilder::output(impulse), def.constant(0.f), def.constant(1.f)}, 0);
    driver->send(message("/d_recv", {OscArg::blob(def.bytes(2))}));
    ASSERT_TRUE(driver->waitFor("/done")) << server->process().stderrText();

    for (int i = 0; i < kSubscribers; ++i) {
      subscribers.push_back(std::make_unique<CountingSubscriber>(server->port()));
      ASSERT_TRUE(subscribers.back()->waitUntilRegistered()) << "subscriber " << i;
    }
    constexpr int32_t kPerBurst = 50;
    for (int32_t id = kFirstSynth; id < kFirstSynth + kSynths; ++id) {
      driver->send(
          message("/s_new", {OscArg::string("ticker"), OscArg::int32(id), OscArg::int32(1), OscArg::int32(0)}));
      // The server's socket never overflows, however slowly a loaded
      // machine lets it read.
      if ((id - kFirstSynth + 1) % kPerBurst == 0) {
        ASSERT_TRUE(waitUntilUdpPortDrained(server->port()));
      }
    }
    for (int i = 0; i < kSubscribers; ++i)
      ASSERT_TRUE(subscribers[i]->waitUntilHeard(10'000)) << "subscriber " << i << server->process().stderrText();
  }

  // kBurstSynths synths of kTriggersPerBurstSynth "SendTrig" each, whose
  // triggers rise in their first block, are placed in a paused group and
  // then let run by one "/n_run": every trigger of the burst is posted in
  // the same block, before the World drains its rings. The ring holds
  // kNodeFifoSize - 1 records, so at least the difference is dropped and
  // counted, however quickly the machine sends.
  void burstPastTheRing() {
    SynthDefBuilder def("burst");
    for (int32_t i = 0; i < kTriggersPerBurstSynth; ++i)
      def.addUnit("SendTrig", Rate::Control, {def.constant(1.f), def.constant(1.f), def.constant(0.f)}, 0);
    driver->send(message("/d_recv", {OscArg::blob(def.bytes(2))}));
    ASSERT_TRUE(driver->waitFor("/done")) << server->process().stderrText();
    driver->send(message("/g_new", {OscArg::int32(kBurstGroup), OscArg::int32(0), OscArg::int32(0)}));
    driver->send(message("/n_run", {OscArg::int32(kBurstGroup), OscArg::int32(0)}));
    for (int32_t id = kFirstBurstSynth; id < kFirstBurstSynth + kBurstSynths; ++id)
      driver->send(message("/s_new",
                           {OscArg::string("burst"), OscArg::int32(id), OscArg::int32(0), OscArg::int32(kBurstGroup)}));
    ASSERT_TRUE(driver->sync(2, kReplyLimit)) << server->process().stderrText();
    driver->send(message("/n_run", {OscArg::int32(kBurstGroup), OscArg::int32(1)}));
    ASSERT_TRUE(driver->sync(3, kReplyLimit)) << server->process().stderrText();
  }

  // The synths running, as a client that never registered is told; none
  // when the answer does not come within kAnswerLimit. A client of its own
  // each time, so that a late answer is never taken for a later one.
  std::optional<int32_t> askSynthCount() {
    OscClient client(server->port());
    const auto start = std::chrono::steady_clock::now();
    client.send(message("/status"));
    const auto reply = client.waitFor("/status.reply", kAnswerLimit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!reply || reply->args.size() < 3) {
      ADD_FAILURE() << "no answer to /status within " << kAnswerLimit.count() << " s (" << took.count() << " ms)";
      return std::nullopt;
    }
    return reply->args[2].asInt32();
  }

  std::unique_ptr<RunningServer> server;
  std::unique_ptr<OscClient> driver;
  std::vector<std::unique_ptr<CountingSubscriber>> subscribers;
};

// Every "/status" of another client is answered promptly while the flood
// goes on, and the "/g_freeAll" that ends it is performed; the notifications
// the World had to drop (at least those of the burst that did not fit its
// ring) are told of in the lines' count.
TEST_F(NotificationFlood, CommandsOfOtherClientsAreAnsweredAndTheFreeAllThatEndsItIsPerformed) {
  ASSERT_NO_FATAL_FAILURE(startFlood());
  for (int probe = 0; probe < 6; ++probe) {
    SCOPED_TRACE("probe " + std::to_string(probe));
    EXPECT_EQ(askSynthCount(), kSynths);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NO_FATAL_FAILURE(burstPastTheRing());
  driver->send(message("/g_freeAll", {OscArg::int32(0)}));
  ASSERT_TRUE(driver->sync(1, kReplyLimit)) << server->process().stderrText();
  EXPECT_EQ(askSynthCount(), 0);

  server->process().sendSignal(SIGTERM);
  ASSERT_EQ(server->process().waitForExit(kStartLimit), 0) << server->process().stderrText();
  const std::string err = server->process().stderrText();
  static const std::regex kLine(R"(\[orvane\] (\d+) notifications? dropped: sent slower than made\n)");
  uint64_t dropped = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), kLine); it != std::sregex_iterator(); ++it)
    dropped += std::stoull((*it)[1].str());
  EXPECT_GE(dropped, uint64_t{kBurstSynths * kTriggersPerBurstSynth - (kNodeFifoSize - 1)}) << err;
}

// A quit signal in the middle of the flood ends the program within seconds,
// with status 0, and the shared segment goes with it.
TEST_F(NotificationFlood, AQuitSignalEndsTheProgramWithinSecondsAndLeavesNoSegment) {
  ASSERT_NO_FATAL_FAILURE(startFlood());
  ASSERT_TRUE(sharedSegmentExists(server->port()));
  server->process().sendSignal(SIGTERM);
  ASSERT_EQ(server->process().waitForExit(kQuitLimit), 0) << server->process().stderrText();
  EXPECT_FALSE(sharedSegmentExists(server->port()));
}

}  // namespace
}  // namespace orvane::test
