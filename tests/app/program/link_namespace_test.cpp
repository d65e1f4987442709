// The "/clock/" Link commands of the real program against a plain Link peer
// (the link_peer of the clock tests), both inside a private network
// namespace so that Link reaches nothing but that namespace's loopback
// interface.
//
// Each test runs itself twice: started normally, it starts this same test
// again under "unshare -n" (with "-r" when not root) with
// ORVANE_LINK_NAMESPACE set, and passes when that run passes. Inside, it
// starts the server and the peers and drives them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test-tools/child_reaping.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kInsideVariable[] = "ORVANE_LINK_NAMESPACE";
constexpr auto kSettle = 15s;  // bound for Link to find a peer or pass on a change
// Link carries a tempo as whole microseconds per beat: 97 bpm comes back as
// 96.99995.
constexpr double kTempoTolerance = 1e-3;

// The plain Link peer as a child: one command line in, one answer line out.
class LinkPeer {
 public:
  LinkPeer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    mPid = ::fork();
    if (mPid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      ::execl(ORVANE_LINK_PEER, ORVANE_LINK_PEER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    mIn = ::fdopen(in[1], "w");
    mOut = ::fdopen(out[0], "r");
    std::string ready;
    mReady = readLine(&ready) && ready.rfind("ready ", 0) == 0;
  }
  ~LinkPeer() {
    if (mIn) {
      std::fputs("quit\n", mIn);
      std::fclose(mIn);
    }
    if (mOut) std::fclose(mOut);
    if (mPid > 0) (void)endChild(mPid, 5s);
  }
  [[nodiscard]] bool ready() const { return mReady; }

  // The answer line of one command.
  std::string ask(const std::string& command) {
    if (!mIn) return {};
    std::fprintf(mIn, "%s\n", command.c_str());
    std::fflush(mIn);
    std::string line;
    return readLine(&line) ? line : std::string();
  }

 private:
  bool readLine(std::string* line) {
    char buffer[256];
    if (!mOut || !std::fgets(buffer, sizeof buffer, mOut)) return false;
    *line = buffer;
    if (!line->empty() && line->back() == '\n') line->pop_back();
    return true;
  }

  pid_t mPid = -1;
  FILE* mIn = nullptr;
  FILE* mOut = nullptr;
  bool mReady = false;
};

// Polls until check holds or the bound passes.
bool eventually(const std::function<bool()>& check) {
  const auto deadline = Clock::now() + kSettle;
  while (Clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

// One request and the first reply at the address, or nothing.
std::optional<DecodedOscMessage> ask(OscClient& client, const Bytes& request, std::string_view replyAddress) {
  client.send(request);
  return client.waitFor(replyAddress, kReplyLimit);
}

// The first argument of the reply to one request; nil when none came.
OscArg firstReplyArg(OscClient& client, const Bytes& request, std::string_view replyAddress) {
  const auto r = ask(client, request, replyAddress);
  return r && !r->args.empty() ? r->args[0] : OscArg();
}

// The tempo in a peer's status line, or -1.
double peerTempo(LinkPeer& peer) {
  const std::string status = peer.ask("status");
  const size_t at = status.find("tempo=");
  return at == std::string::npos ? -1.0 : std::atof(status.c_str() + at + 6);
}

// The server in the namespace with Link on for this machine, and a client
// subscribed to the clock notifications.
struct LinkServer {
  LinkServer() : server({"-z", "128"}), client(server.port()) {}

  // False with a failure when the server does not come up or Link stays off.
  bool start() {
    EXPECT_TRUE(server.up()) << server.process().stderrText();
    if (!server.up()) return false;
    client.send(message("/clock/notify/subscribe", {OscArg::int32(1)}));
    EXPECT_TRUE(client.waitFor("/clock/notify/subscribe.reply")) << server.process().stderrText();
    client.send(message("/clock/visibility", {OscArg::int32(1)}));
    const auto visible = ask(client, message("/clock/visibility/get", {OscArg::int32(2)}), "/clock/visibility.reply");
    EXPECT_TRUE(visible);
    if (!visible) return false;
    EXPECT_EQ(visible->args, (std::vector<OscArg>{OscArg::int32(1), OscArg::int32(2)}));
    return visible->args.size() == 2 && visible->args[0] == OscArg::int32(1);
  }
  bool hasPeers(int32_t count) {
    return firstReplyArg(client, message("/clock/peers/count/get"), "/clock/peers/count.reply") == OscArg::int32(count);
  }
  void stop() {
    server.process().sendSignal(SIGTERM);
    EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
  }

  RunningServer server;
  OscClient client;
};

void tempoAndTransportInside() {
  LinkPeer peer;
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(peer.ask("enable 1"), "ok");
  ASSERT_EQ(peer.ask("sync 1"), "ok");

  LinkServer link;
  ASSERT_TRUE(link.start());
  RunningServer& server = link.server;
  OscClient& client = link.client;
  const auto onePeer = [&] { return link.hasPeers(1); };
  ASSERT_TRUE(eventually(onePeer)) << server.process().stderrText();

  // Tempo, both ways; the peer's change also reaches the clock subscribers.
  client.send(message("/clock/tempo/set", {OscArg::float32(133.f)}));
  EXPECT_TRUE(eventually([&] { return peer.ask("status").find("tempo=133.000") != std::string::npos; }))
      << peer.ask("status");
  ASSERT_EQ(peer.ask("tempo 97"), "ok");
  const auto tempo = [&] {
    return firstReplyArg(client, message("/clock/tempo/get"), "/clock/tempo.reply").asFloat64();
  };
  EXPECT_TRUE(eventually([&] { return std::abs(tempo() - 97.0) < kTempoTolerance; })) << tempo();
  EXPECT_TRUE(client.waitUntil([](const std::vector<DecodedOscMessage>& all) {
    for (const DecodedOscMessage& m : all)
      if (m.address == "/clock/notify/tempo" && !m.args.empty() &&
          std::abs(m.args[0].asFloat64() - 97.0) < kTempoTolerance)
        return true;
    return false;
  }));

  // Start and stop, both ways, with start/stop sync on at both ends.
  client.send(message("/clock/start_stop_sync/set", {OscArg::int32(1)}));
  client.send(message("/clock/transport/set", {OscArg::int32(1)}));
  EXPECT_TRUE(eventually([&] { return peer.ask("status").find("playing=1") != std::string::npos; }))
      << peer.ask("status");
  ASSERT_EQ(peer.ask("play 0"), "ok");
  EXPECT_TRUE(eventually([&] {
    return firstReplyArg(client, message("/clock/transport/get"), "/clock/transport.reply") == OscArg::int32(0);
  }));

  // A reset restarts Link with the same visibility: the peer is found again.
  client.send(message("/clock/reset"));
  const auto after = ask(client, message("/clock/visibility/get"), "/clock/visibility.reply");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->args, std::vector<OscArg>{OscArg::int32(1)});
  EXPECT_TRUE(eventually(onePeer));

  // Off again: Link is disabled and the peer is alone.
  client.send(message("/clock/visibility", {OscArg::int32(0)}));
  EXPECT_TRUE(eventually([&] {
    return firstReplyArg(client, message("/clock/enabled/get"), "/clock/enabled.reply") == OscArg::int32(0);
  }));
  EXPECT_TRUE(eventually([&] { return peer.ask("status").find("peers=0") != std::string::npos; }));
  link.stop();
}

// Two plain peers in the session: "/clock/peers.reply" counts the entries
// that follow it (seven fields each), whatever Link's own peer count, so a
// client that reads it entry by entry reads the message whole and no more.
void peerListInside() {
  LinkPeer first, second;
  ASSERT_TRUE(first.ready() && second.ready());
  ASSERT_EQ(first.ask("enable 1"), "ok");
  ASSERT_EQ(second.ask("enable 1"), "ok");
  LinkServer link;
  ASSERT_TRUE(link.start());
  ASSERT_TRUE(eventually([&] { return link.hasPeers(2); })) << link.server.process().stderrText();

  const auto peers = ask(link.client, message("/clock/peers/get"), "/clock/peers.reply");
  ASSERT_TRUE(peers);
  ASSERT_FALSE(peers->args.empty());
  ASSERT_EQ(peers->args[0].kind(), osc_codec::OscKind::Int32);
  const int32_t count = peers->args[0].asInt32();
  ASSERT_GE(count, 0);
  ASSERT_EQ(peers->args.size(), 1 + 7 * static_cast<size_t>(count)) << "count " << count;
  using K = osc_codec::OscKind;
  const K entry[7] = {K::String, K::String, K::Int32, K::String, K::Int32, K::String, K::Int32};
  for (size_t i = 1; i < peers->args.size(); ++i) EXPECT_EQ(peers->args[i].kind(), entry[(i - 1) % 7]) << i;
  // The peer count stays what the count command answers.
  EXPECT_TRUE(link.hasPeers(2));
  link.stop();
}

// The tempo the clock reads back, the tempo it notifies and the peer's tempo
// are the one the session runs: Link holds it to 20..999 bpm. A tempo the
// session already runs draws no notification, so the last one stands.
void tempoReadBackInside() {
  LinkPeer peer;
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(peer.ask("enable 1"), "ok");
  LinkServer link;
  ASSERT_TRUE(link.start());
  ASSERT_TRUE(eventually([&] { return link.hasPeers(1); })) << link.server.process().stderrText();

  struct Row {
    float asked;
    double runs;
  };
  const Row rows[] = {{1e9f, 999.0}, {5.f, 20.0}, {-120.f, 20.0}, {0.f, 20.0}, {120.f, 120.0}};
  // Link carries whole microseconds per beat: at 999 bpm up to 0.009 bpm off.
  constexpr double kTolerance = 1e-2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.asked);
    link.client.send(message("/clock/tempo/set", {OscArg::float32(row.asked)}));
    EXPECT_TRUE(eventually([&] { return std::abs(peerTempo(peer) - row.runs) < kTolerance; })) << peer.ask("status");
    double notified = 0.0;
    EXPECT_TRUE(link.client.waitUntil([&](const std::vector<DecodedOscMessage>& all) {
      for (auto m = all.rbegin(); m != all.rend(); ++m) {
        if (m->address == "/clock/notify/tempo" && !m->args.empty()) {
          notified = m->args[0].asFloat64();
          return std::abs(notified - row.runs) < kTolerance;
        }
      }
      return false;
    })) << "last notified "
        << notified;
    const OscArg got = firstReplyArg(link.client, message("/clock/tempo/get"), "/clock/tempo.reply");
    EXPECT_NEAR(got.asFloat64(), row.runs, kTolerance);
  }
  link.stop();
}

// Runs the current test again in a network namespace of its own and passes
// when that run passes.
void runInOwnNamespace() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  char logPattern[] = "/tmp/orvane-link-ns-XXXXXX";
  const int logFd = ::mkstemp(logPattern);
  ASSERT_GE(logFd, 0);
  ::close(logFd);
  const std::string script =
      "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH; "
      "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo "
      "&& ip addr add 10.99.0.1/32 dev lo || exit 97; " +
      std::string(kInsideVariable) + "=1 exec \"$0\" --gtest_filter=" + filter;
  std::string command = "/usr/bin/unshare -n ";
  if (::geteuid() != 0) command += "-r ";  // a user namespace gives the rights inside
  command += "/bin/sh -c '" + script + "' '" + self + "' > " + logPattern + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream log(logPattern);
  std::stringstream text;
  text << log.rdbuf();
  ::unlink(logPattern);
  ASSERT_TRUE(WIFEXITED(status)) << text.str();
  EXPECT_EQ(WEXITSTATUS(status), 0) << text.str();
  // A filter that selected nothing would pass as well.
  EXPECT_NE(text.str().find("[  PASSED  ] 1 test."), std::string::npos) << text.str();
}

bool insideNamespace() { return std::getenv(kInsideVariable) != nullptr; }

TEST(LinkCommandsInNamespace, TempoAndTransportWithAPlainLinkPeer) {
  if (insideNamespace()) return tempoAndTransportInside();
  runInOwnNamespace();
}

TEST(LinkCommandsInNamespace, ThePeerListCountsTheEntriesThatFollow) {
  if (insideNamespace()) return peerListInside();
  runInOwnNamespace();
}

TEST(LinkCommandsInNamespace, TheTempoReadBackIsTheTempoTheSessionRuns) {
  if (insideNamespace()) return tempoReadBackInside();
  runInOwnNamespace();
}

}  // namespace
}  // namespace orvane::test
