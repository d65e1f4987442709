// The order of what clients sent against what falls due is theirs, not the
// engine's reading: the real program, headless, with a backlog of commands
// far longer than the engine reads in a block waiting ahead of a
// "/sched/flush".
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/frame_client.h"
#include "fixtures/transport_client.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace time_order {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A block of 1,024 frames at 48 kHz takes over 21 ms; the engine reads 32
// records a block at most, so the backlog below takes it well over a
// second to read, whatever the machine: the flush behind it is read long
// after the first events fell due and long before the last.
constexpr int32_t kBacklog = 2000;
constexpr int32_t kNotes = 8;
constexpr int32_t kOnTag = 100;
constexpr int32_t kOffTag = 200;

// One client times eight "notes" as timed bundles ["/sync"], ons due
// 0.4 s after it sent them and offs 3 s after; another then sends
// 2,000 "/c_set"s at once, a preset load, and "/sched/flush" "synth" behind
// them. The flush was sent before any on fell due: no on and no off is
// performed. (The engine read the flush some 1.3 s later: the ons had gone,
// the flush cancelled only the offs, and each note sounded on.)
TEST(TimeOrder, AFlushBehindABacklogCancelsWhatFellDueAfterItWasSentNotOnlyWhatIsStillToCome) {
  const uint16_t udpPort = pickUdpPort();
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess server({"-u", std::to_string(udpPort), "--headless", "-z", "1024", "--tcp", std::to_string(tcpPort)});
  ASSERT_TRUE(server.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << server.stderrText();
  {
    TcpTransportClient timer(tcpPort);
    osc_net::test::FrameClient loader = osc_net::test::FrameClient::tcp(tcpPort);
    ASSERT_TRUE(timer.send(message("/sync", {OscArg::int32(1)})));
    ASSERT_TRUE(timer.waitFor("/synced")) << server.stderrText();

    const Clock::time_point sent = Clock::now();
    const auto at = [&](std::chrono::milliseconds fromSent) {
      return ntpIn(std::chrono::duration_cast<std::chrono::microseconds>(sent + fromSent - Clock::now()));
    };
    for (int32_t n = 0; n < kNotes; ++n) {
      ASSERT_TRUE(timer.send(bundle(at(400ms), {message("/sync", {OscArg::int32(kOnTag + n)})})));
      ASSERT_TRUE(timer.send(bundle(at(3000ms), {message("/sync", {OscArg::int32(kOffTag + n)})})));
    }
    ASSERT_TRUE(timer.send(message("/sync", {OscArg::int32(2)})));
    ASSERT_TRUE(timer.waitFor("/synced")) << "they wait in the scheduler\n" << server.stderrText();

    std::vector<Bytes> load;
    for (int32_t n = 0; n < kBacklog; ++n)
      load.push_back(message("/c_set", {OscArg::int32(0), OscArg::float32(static_cast<float>(n) / kBacklog)}));
    load.push_back(message("/sched/flush", {OscArg::string("synth")}));
    ASSERT_TRUE(loader.sendFrames(load));

    // Every event timed is past due by then.
    std::this_thread::sleep_until(sent + 3500ms);
    ASSERT_TRUE(timer.send(message("/sync", {OscArg::int32(3)})));
    ASSERT_TRUE(timer.waitFor("/synced")) << server.stderrText();
    std::map<int32_t, int> answered;
    for (const DecodedOscMessage& m : timer.received())
      if (m.address == "/synced" && !m.args.empty()) ++answered[m.args[0].asInt32()];
    EXPECT_EQ(answered, (std::map<int32_t, int>{{1, 1}, {2, 1}, {3, 1}})) << server.stderrText();
  }
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
  if (server.running()) removeSharedSegment(udpPort);
}

}  // namespace time_order
}  // namespace orvane::test
