// The Link session for real: this system's clock (clock_probe) and a plain
// Link peer (link_peer) as two processes in a private network namespace that
// the test creates, so that Link reaches nothing but that namespace's
// loopback interface.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock/link_platform.h"
#include "fixtures/link_namespace_pair.h"

namespace orvane {
namespace {

using test::eventually;
using test::NamespacePair;
using test::Status;

TEST(LinkInterfaceFilter, KeepsOnlyLoopbackAddressesInOrder) {
  const auto parse = [](const std::vector<std::string>& texts) {
    std::vector<::asio::ip::address> out;
    for (const std::string& t : texts) out.push_back(::asio::ip::make_address(t));
    return out;
  };
  struct Case {
    std::vector<std::string> scanned;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{"192.168.1.20", "127.0.0.1", "10.0.0.2", "::1", "fe80::1", "127.0.1.1"}, {"127.0.0.1", "::1", "127.0.1.1"}},
      {{"172.17.0.2", "2001:db8::5"}, {}},
      {{"127.255.255.254", "::ffff:127.0.0.1", "::"}, {"127.255.255.254"}},
  };
  for (const Case& c : cases) {
    std::vector<::asio::ip::address> addresses = parse(c.scanned);
    keepLoopbackOnly(addresses);
    EXPECT_EQ(addresses, parse(c.kept));
  }
}

// Whether this process may put a thread into SCHED_FIFO at all.
bool realtimeSchedulingAllowed() {
  bool allowed = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return allowed;
}

class LinkSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!mPair.start(ORVANE_CLOCK_PROBE, ORVANE_LINK_PEER, &error)) {
      if (::geteuid() != 0) GTEST_SKIP() << error << " (needs root or user namespaces)";
      FAIL() << error;
    }
    mStarted = true;
  }

  void TearDown() override {
    if (mStarted) {
      EXPECT_TRUE(mPair.stop()) << "the clock or the peer did not end cleanly";
    }
  }

  bool mStarted = false;

  NamespacePair mPair;
};

TEST_F(LinkSessionTest, VisibilityAndRequestsSwitchLinkAndItsThreadClass) {
  const bool canRaise = realtimeSchedulingAllowed();
  Status s = mPair.probeStatus();
  EXPECT_EQ(s["enabled"], "0");
  EXPECT_EQ(s["visibility"], "0");
  EXPECT_EQ(s["flags"], "0");

  struct Step {
    const char* command;
    const char* enabled;
    const char* visibility;
    const char* linkFlag;  // kClockLinkEnabled in ClockState.flags
    const char* udp;       // local addresses Link's sockets are bound to
  };
  // The namespace's loopback interface also carries 10.99.0.1, an address
  // that is not a loopback address: Link may use it only with visibility 2.
  const Step steps[] = {
      {"visibility 1", "1", "1", "1", "127.0.0.1"},
      {"visibility 2", "1", "2", "1", "10.99.0.1,127.0.0.1"},
      {"visibility 2", "1", "2", "1", "10.99.0.1,127.0.0.1"},  // the same value again changes nothing
      {"visibility 1", "1", "1", "1", "127.0.0.1"},
      {"visibility 0", "0", "0", "0", "-"},
      {"request 1", "1", "1", "1", "127.0.0.1"},  // carried out by the session worker
      {"request 1", "1", "1", "1", "127.0.0.1"},
      {"request 0", "0", "0", "0", "-"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_EQ(mPair.probe(step.command), "ok");
    EXPECT_TRUE(eventually([&] {
      s = mPair.probeStatus();
      return s["enabled"] == step.enabled && s["visibility"] == step.visibility &&
             std::to_string(std::stoul(s["flags"]) & 1u) == step.linkFlag && s["udp"] == step.udp;
    })) << "enabled="
        << s["enabled"] << " visibility=" << s["visibility"] << " flags=" << s["flags"] << " udp=" << s["udp"];
    // Link's network thread is in the raised class exactly while Link is
    // on, where the system allows it at all.
    const bool on = std::string(step.enabled) == "1";
    const std::string raised = canRaise && on ? "1" : "0";
    const std::string policy = std::to_string(canRaise && on ? SCHED_FIFO : SCHED_OTHER);
    EXPECT_TRUE(eventually([&] {
      s = mPair.probeStatus();
      return s["raised"] == raised && s["linkpolicy"] == policy;
    })) << "raised="
        << s["raised"] << " linkpolicy=" << s["linkpolicy"];
  }
}

TEST_F(LinkSessionTest, TwoProcessesShareTempoAndStartStopFollowsOnlyWithSync) {
  ASSERT_EQ(mPair.probe("visibility 1"), "ok");
  ASSERT_EQ(mPair.peer("enable 1"), "ok");
  Status probe, peer;
  ASSERT_TRUE(eventually([&] {
    probe = mPair.probeStatus();
    peer = mPair.peerStatus();
    return probe["peers"] == "1" && peer["peers"] == "1";
  })) << "probe peers="
      << probe["peers"] << " peer peers=" << peer["peers"];
  EXPECT_EQ(probe["lastpeers"], "1");

  // A tempo set on either side reaches the other; on the clock's side it
  // lands in ClockState and the tempo callback.
  ASSERT_EQ(mPair.peer("tempo 140"), "ok");
  EXPECT_TRUE(eventually([&] {
    probe = mPair.probeStatus();
    return probe["tempo"] == "140.000" && probe["lasttempo"] == "140.000";
  })) << "tempo="
      << probe["tempo"];
  ASSERT_EQ(mPair.probe("tempo 95"), "ok");
  EXPECT_TRUE(eventually([&] { return mPair.peerStatus()["tempo"] == "95.000"; }));

  // Start/stop sync off on the clock's side: the peer's start reaches the
  // session but not the clock. Two later tempo changes from the peer prove
  // its start has been delivered and handled.
  ASSERT_EQ(mPair.peer("sync 1"), "ok");
  ASSERT_EQ(mPair.peer("play 1"), "ok");
  for (const char* tempo : {"111", "112"}) {
    ASSERT_EQ(mPair.peer(std::string("tempo ") + tempo), "ok");
    ASSERT_TRUE(eventually([&] { return mPair.probeStatus()["tempo"] == std::string(tempo) + ".000"; }));
  }
  probe = mPair.probeStatus();
  EXPECT_EQ(probe["playing"], "0");
  EXPECT_EQ(probe["sscb"], "0");

  // With sync on, the clock follows the peer's transport both ways.
  ASSERT_EQ(mPair.probe("sync 1"), "ok");
  EXPECT_EQ(std::stoul(mPair.probeStatus()["flags"]) & 2u, 2u);
  ASSERT_EQ(mPair.peer("play 0"), "ok");
  ASSERT_EQ(mPair.peer("play 1"), "ok");
  EXPECT_TRUE(eventually([&] {
    probe = mPair.probeStatus();
    return probe["playing"] == "1" && probe["lastplaying"] == "1";
  })) << "playing="
      << probe["playing"];
  ASSERT_EQ(mPair.peer("play 0"), "ok");
  EXPECT_TRUE(eventually([&] {
    probe = mPair.probeStatus();
    return probe["playing"] == "0" && probe["lastplaying"] == "0";
  })) << "playing="
      << probe["playing"];
  ASSERT_EQ(mPair.probe("play 1"), "ok");
  EXPECT_TRUE(eventually([&] { return mPair.peerStatus()["playing"] == "1"; }));
}

}  // namespace
}  // namespace orvane
