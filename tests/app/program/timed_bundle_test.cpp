// Timed bundles beside another client's stream of answered commands: the real
// program over UDP and over TCP, one client polling "/status" a thousand
// times a second while another sends bundles timed ahead. A bundle runs in
// the block it falls due whatever the other client keeps in the OUT ring: it
// takes the room its messages may really answer ("n_set" nothing unless it
// fails), and it takes it before the block's commands do.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/start_probe.h"
#include "fixtures/transport_client.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {
namespace timed_bundles {

using namespace std::chrono_literals;

enum class Transport { Udp, Tcp };

void PrintTo(Transport transport, std::ostream* out) { *out << (transport == Transport::Udp ? "UDP" : "TCP"); }

Bytes probeDefinition(const SynthDefBuilder& def) { return message("/d_recv", {OscArg::blob(def.bytes(2))}); }

// A probe at the head of the root group, writing from the bus on.
Bytes probeNew(int32_t id, float bus) {
  return message("/s_new", {OscArg::string("probe"), OscArg::int32(id), OscArg::int32(0), OscArg::int32(0),
                            OscArg::string("bus"), OscArg::float32(bus)});
}

// A bundle of `size` messages: a probe on the second buses, "n_set"s of it,
// and "/sync 77" last.
Bytes timedProbeBundle(uint64_t at, int32_t size, int32_t id) {
  std::vector<Bytes> elements{probeNew(id, kProbeSecondBus)};
  for (int32_t i = 2; i < size; ++i)
    elements.push_back(message("/n_set", {OscArg::int32(id), OscArg::string("bus"), OscArg::float32(kProbeSecondBus)}));
  if (size > 1) elements.push_back(message("/sync", {OscArg::int32(77)}));
  return bundle(at, elements);
}

class TimedBundles : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::Udp) {
      mUdp = std::make_unique<RunningServer>(std::vector<std::string>{"-z", "128"});
      ASSERT_TRUE(mUdp->up()) << mUdp->process().stderrText();
      mProcess = &mUdp->process();
    } else {
      mUdpPort = pickUdpPort();
      mPort = pickLoopbackPort();
      mTcp = std::make_unique<ServerProcess>(std::vector<std::string>{"-u", std::to_string(mUdpPort), "--headless",
                                                                      "-z", "128", "--tcp", std::to_string(mPort)});
      mProcess = mTcp.get();
      ASSERT_TRUE(mTcp->waitForStderr("  TCP port " + std::to_string(mPort), kStartLimit)) << mTcp->stderrText();
    }
    mPoller = connect();
    mClient = connect();
    mPolling = std::thread([this] { poll(); });
  }

  void TearDown() override {
    mStop = true;
    if (mPolling.joinable()) mPolling.join();
    mPoller.reset();
    mClient.reset();
    if (!mProcess || !mProcess->running()) return;
    mProcess->sendSignal(SIGTERM);
    EXPECT_EQ(mProcess->waitForExit(kStartLimit), 0) << mProcess->stderrText();
    if (mTcp && mTcp->running()) removeSharedSegment(mUdpPort);
  }

  std::unique_ptr<TransportClient> connect() const {
    if (GetParam() == Transport::Udp) return std::make_unique<UdpTransportClient>(mUdp->port());
    return std::make_unique<TcpTransportClient>(mPort);
  }

  // "/status" once a millisecond, without making up for time a loaded
  // machine did not give it.
  void poll() {
    auto next = std::chrono::steady_clock::now();
    while (!mStop) {
      (void)mPoller->send(message("/status"));
      next = std::max(next + 1ms, std::chrono::steady_clock::now());
      std::this_thread::sleep_until(next);
    }
  }

  // The reader's copies of the two probes' sines and cosines.
  std::vector<float> readProbes() {
    mClient->send(message("/c_getn", {OscArg::int32(0), OscArg::int32(4)}));
    const auto values = mClient->waitFor("/c_setn");
    std::vector<float> v;
    if (values && values->args.size() == 6)
      for (int i = 2; i < 6; ++i) v.push_back(values->args[i].asFloat32());
    return v;
  }

  // Reads the probes until the condition holds of them or kReplyLimit passes.
  std::vector<float> readProbesUntil(bool (*done)(const std::vector<float>&)) {
    const auto until = std::chrono::steady_clock::now() + kReplyLimit;
    std::vector<float> v = readProbes();
    while (!done(v) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      v = readProbes();
    }
    return v;
  }

  bool sync(int32_t id) {
    mClient->send(message("/sync", {OscArg::int32(id)}));
    const auto synced = mClient->waitFor("/synced");
    return synced && synced->args.at(0).asInt32() == id;
  }

  std::unique_ptr<RunningServer> mUdp;
  std::unique_ptr<ServerProcess> mTcp;
  ServerProcess* mProcess = nullptr;
  uint16_t mUdpPort = 0;
  uint16_t mPort = 0;
  std::unique_ptr<TransportClient> mPoller;
  std::unique_ptr<TransportClient> mClient;
  std::atomic<bool> mStop{false};
  std::thread mPolling;
};

// Each bundle is sent 400 ms ahead, one sample after a reference probe timed
// alone, whose one message nothing holds back. In the block both fall due
// the bundle's probe starts exactly one sample after the reference; one that
// waited for room starts at the first sample of a later block, or not at
// all. A pair that falls across a block boundary (about one in 128) is freed
// and sent again: across it the block clock may step towards the wall clock.
// So is a pair whose reference starts at its block's first sample: on time
// that is one in 128, but it is also where a reference that came late
// starts.
TEST_P(TimedBundles, RunInTheBlockTheyFallDueBesideASteadyPoller) {
  ASSERT_TRUE(mClient->send(probeDefinition(startProbeDef())));
  ASSERT_TRUE(mClient->send(probeDefinition(startReaderDef())));
  // The reader at the tail: after every probe.
  ASSERT_TRUE(mClient->send(
      message("/s_new", {OscArg::string("reader"), OscArg::int32(1000), OscArg::int32(1), OscArg::int32(0)})));
  ASSERT_TRUE(sync(1));

  constexpr uint64_t kGap = 1;
  const uint64_t gapTicks = (kGap << 32) / 48000;
  int32_t id = 2000;
  for (const int32_t size : {1, 5, 20, 100}) {
    SCOPED_TRACE("a bundle of " + std::to_string(size) + " messages");
    bool oneBlock = false;
    for (int attempt = 0; attempt < 10 && !oneBlock; ++attempt) {
      const int32_t reference = id++;
      const int32_t timed = id++;
      const uint64_t at = ntpIn(400ms);
      ASSERT_TRUE(mClient->send(bundle(at, {probeNew(reference, kProbeFirstBus)})));
      ASSERT_TRUE(mClient->send(timedProbeBundle(at + gapTicks, size, timed)));
      if (size > 1) {
        const auto synced = mClient->waitFor("/synced");
        ASSERT_TRUE(synced) << mProcess->stderrText();
        EXPECT_EQ(synced->args.at(0).asInt32(), 77);
      }
      const std::vector<float> v = readProbesUntil(
          [](const std::vector<float>& p) { return p.size() == 4 && probeRuns(p[0], p[1]) && probeRuns(p[2], p[3]); });
      ASSERT_EQ(v.size(), 4u);
      ASSERT_TRUE(probeRuns(v[0], v[1])) << "the reference probe runs";
      ASSERT_TRUE(probeRuns(v[2], v[3])) << "the bundle's probe runs";
      const double first = probeStartSample(v[0], v[1]);
      const double second = probeStartSample(v[2], v[3]);
      EXPECT_NEAR(first, std::round(first), 0.05) << "a whole sample";
      EXPECT_NEAR(second, std::round(second), 0.05) << "a whole sample";
      // A reference at the block's first sample most likely came late
      // itself (a loaded machine held the driver up past its block), and
      // then shows nothing of the bundle: sent again, as is a pair across a
      // block boundary.
      oneBlock = std::round(first) > 0.0 && std::round(first) + static_cast<double>(kGap) < 128.0;
      if (oneBlock) {
        EXPECT_NEAR(second - first, static_cast<double>(kGap), 0.05)
            << "the reference at sample " << first << ", the bundle's probe at " << second;
      }

      ASSERT_TRUE(mClient->send(message("/n_free", {OscArg::int32(reference), OscArg::int32(timed)})));
      ASSERT_TRUE(sync(2));
      const std::vector<float> quiet =
          readProbesUntil([](const std::vector<float>& p) { return p == std::vector<float>(4, 0.f); });
      ASSERT_EQ(quiet, std::vector<float>(4, 0.f)) << "the freed pair no longer writes";
    }
    EXPECT_TRUE(oneBlock) << "no pair fell within one block";
  }
  EXPECT_GT(mPoller->received().size(), 0u) << "the poller is answered meanwhile";
}

INSTANTIATE_TEST_SUITE_P(OverEachTransport, TimedBundles, ::testing::Values(Transport::Udp, Transport::Tcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::Udp ? std::string("Udp") : std::string("Tcp");
                         });

}  // namespace timed_bundles
}  // namespace orvane::test
