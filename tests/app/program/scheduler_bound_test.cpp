// The scheduler's bound seen from a client of the real program over TCP: a
// sequencer with a look-ahead of a second or more keeps hundreds of timed
// bundles waiting, far from the bound, and every synth it starts it ends;
// a client that passes the bound is answered "/fail" for each timed message
// refused, and the log counts them in a line a second.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/scheduler.h"
#include "fixtures/transport_client.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {
namespace scheduler_bound {

using namespace std::chrono_literals;

// The program on a TCP port of its own; stopped with SIGTERM at the end, and
// it must exit cleanly.
class TcpServer {
 public:
  TcpServer()
      : mUdpPort(pickUdpPort()),
        mPort(pickLoopbackPort()),
        mProcess({"-u", std::to_string(mUdpPort), "--headless", "-z", "128", "--tcp", std::to_string(mPort)}) {}
  ~TcpServer() {
    if (!mProcess.running()) return;
    mProcess.sendSignal(SIGTERM);
    EXPECT_EQ(mProcess.waitForExit(kStartLimit), 0) << mProcess.stderrText();
    if (mProcess.running()) removeSharedSegment(mUdpPort);
  }
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  bool up() { return mProcess.waitForStderr("  TCP port " + std::to_string(mPort), kStartLimit); }
  [[nodiscard]] uint16_t port() const { return mPort; }
  ServerProcess& process() { return mProcess; }

 private:
  uint16_t mUdpPort;
  uint16_t mPort;
  ServerProcess mProcess;
};

uint64_t secondsToNtp(double seconds) { return static_cast<uint64_t>(seconds * 4294967296.0); }

bool isSynced(const DecodedOscMessage& m, int32_t id) {
  return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == id;
}

// The refused timed messages the log's counted lines add up to.
uint64_t refusedInLog(const std::string& log) {
  static const std::regex line(R"(\[orvane\] scheduler full: (\d+) timed messages? refused)");
  uint64_t sum = 0;
  for (auto m = std::sregex_iterator(log.begin(), log.end(), line); m != std::sregex_iterator(); ++m)
    sum += std::stoull((*m)[1].str());
  return sum;
}

TEST(SchedulerBound, AClientPastTheBoundIsAnsweredFailForEachTimedMessageRefused) {
  TcpServer server;
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  TcpTransportClient client(server.port());

  // Timed an hour ahead, none falls due while the test runs: the store holds
  // the first 8,192 and refuses the rest, however fast the machine. Half the
  // ones past the bound are bundles, half "/schedule"s; an "/n_free" answers
  // nothing when it is performed, but one refused is answered.
  constexpr auto kBound = static_cast<int32_t>(kSchedulerCapacity);
  constexpr int32_t kPast = 100;
  const uint64_t inAnHour = ntpIn(1h);
  for (int32_t id = 0; id < kBound + kPast; ++id) {
    const Bytes free = message("/n_free", {OscArg::int32(id)});
    const Bytes timed = id >= kBound && id % 2 == 1
                            ? message("/schedule", {OscArg::int64(static_cast<int64_t>(inAnHour)), OscArg::blob(free)})
                            : bundle(inAnHour, {free});
    ASSERT_TRUE(client.send(timed)) << id;
  }
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(1)})));
  const auto replies = client.takeThrough([](const DecodedOscMessage& m) { return isSynced(m, 1); });
  ASSERT_FALSE(replies.empty());
  ASSERT_TRUE(isSynced(replies.back(), 1)) << "no \"/synced\" within the limit";

  // A "/schedule"d one's text names it whole, with its time.
  std::vector<int32_t> refused;
  for (const DecodedOscMessage& m : replies) {
    if (m.address != "/fail") continue;
    ASSERT_EQ(m.args.size(), 3u) << argsText(m.args);
    EXPECT_EQ(m.args[0].asText(), "/n_free");
    const int32_t id = m.args[2].asInt32();
    const std::string text = m.args[1].asText();
    if (id % 2 == 1) {
      const std::string named = "scheduler full: [ \"/n_free\", " + std::to_string(id) + " ] at NTP time ";
      EXPECT_EQ(text.substr(0, named.size()), named);
    } else {
      EXPECT_EQ(text, "scheduler full");
    }
    refused.push_back(id);
  }
  std::vector<int32_t> past;
  for (int32_t id = kBound; id < kBound + kPast; ++id) past.push_back(id);
  EXPECT_EQ(refused, past) << "each message past the bound, and only those, in order";

  // Counted in lines of a second, not a line each.
  const auto until = std::chrono::steady_clock::now() + kReplyLimit;
  while (refusedInLog(server.process().stderrText()) < static_cast<uint64_t>(kPast) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  const std::string log = server.process().stderrText();
  EXPECT_EQ(refusedInLog(log), static_cast<uint64_t>(kPast)) << log;
  EXPECT_EQ(log.find("scheduled message dropped"), std::string::npos) << log;
}

// A sequencer with a look-ahead of L seconds sends, every P seconds, a timed
// bundle ["/s_new"] at +L and a timed bundle ["/n_free"] of the same synth at
// +L+0.2, for 5 s: about 2 L / P events wait at once.
struct LookAhead {
  std::chrono::milliseconds ahead;
  std::chrono::milliseconds pace;
};

void PrintTo(const LookAhead& l, std::ostream* out) {
  *out << l.ahead.count() << " ms ahead, a pair every " << l.pace.count() << " ms";
}

class SchedulerLookAhead : public ::testing::TestWithParam<LookAhead> {};

TEST_P(SchedulerLookAhead, EverySynthItStartsEnds) {
  TcpServer server;
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  TcpTransportClient client(server.port());

  SynthDefBuilder def("held");
  def.addUnit("Out", Rate::Control, {def.constant(100.f), def.constant(1.f)}, 0);
  ASSERT_TRUE(client.send(message("/d_recv", {OscArg::blob(def.bytes(2))})));
  ASSERT_TRUE(client.send(message("/notify", {OscArg::int32(1)})));
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(1)})));
  ASSERT_TRUE(client.waitFor("/synced")) << server.process().stderrText();

  // Each pair's times follow from its place in the run, not from when it is
  // sent: a sender the machine holds up sends late, but what waits is the
  // same.
  const LookAhead look = GetParam();
  const auto run = 5s;
  const int32_t pairs = static_cast<int32_t>(run / look.pace);
  const uint64_t first = ntpIn(look.ahead);
  const auto start = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < pairs; ++i) {
    std::this_thread::sleep_until(start + i * look.pace);
    const double offset = std::chrono::duration<double>(i * look.pace).count();
    const int32_t id = 1000 + i;
    ASSERT_TRUE(client.send(
        bundle(first + secondsToNtp(offset),
               {message("/s_new", {OscArg::string("held"), OscArg::int32(id), OscArg::int32(0), OscArg::int32(0)})})));
    ASSERT_TRUE(client.send(bundle(first + secondsToNtp(offset + 0.2), {message("/n_free", {OscArg::int32(id)})})));
  }

  // Every synth is told ended, whatever the pace the sender kept.
  std::set<int32_t> ended;
  std::vector<std::string> failures;
  const auto replies = client.takeThrough([&](const DecodedOscMessage& m) {
    if (m.address == "/n_end" && !m.args.empty()) ended.insert(m.args[0].asInt32());
    if (m.address == "/fail") failures.push_back(argsText(m.args));
    return ended.size() == static_cast<size_t>(pairs);
  });
  EXPECT_EQ(ended.size(), static_cast<size_t>(pairs)) << "synths left sounding";
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_TRUE(client.send(message("/status")));
  const auto status = client.waitFor("/status.reply");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->args.at(2).asInt32(), 0) << "synths running";
}

INSTANTIATE_TEST_SUITE_P(IssueRows, SchedulerLookAhead,
                         ::testing::Values(LookAhead{1500ms, 5ms}, LookAhead{1000ms, 3ms}));

}  // namespace scheduler_bound
}  // namespace orvane::test
