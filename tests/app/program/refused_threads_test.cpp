// The real program when the system makes no thread for its boot: every
// thread start from one step of the boot on is refused (EAGAIN, as when a
// process has no room left for another thread's stack): from the first, from
// the command port's bind, from the shared segment's making. The boot ends
// with the lines that say why and status 1, no banner, and no shared segment
// left behind.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/sanitizer_build.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

// Removes the segment a refused or killed server left on its port, whatever
// the test's end.
struct SegmentSweep {
  uint16_t port;
  ~SegmentSweep() {
    if (sharedSegmentExists(port)) removeSharedSegment(port);
  }
};

TEST(RefusedThreads, ABootThatCannotStartAThreadEndsWithItsLineAndStatusOne) {
  struct Row {
    const char* what;
    // From when on the starts are refused: each step comes before the
    // thread starts it guards, on the same thread.
    std::function<bool(uint16_t port)> refuseFrom;
    std::vector<std::string> lines;  // "PORT" stands for the port
  };
  std::vector<Row> rows = {
      {"every thread from the first (the engine's clock starts Link's before the port is bound)",
       [](uint16_t) { return true; },
       // No thread for the console writer either: the line is written at
       // the program's end.
       {"[orvane] ERROR: no thread for Link's Link ", ": Resource temporarily unavailable\n"}},
      {"the command port's receive threads (once the port is bound)",
       [](uint16_t port) { return udpPortBound(port); },
       // The command port binds loopback unless told otherwise: one socket.
       {"[osc] ingress on 127.0.0.1 port PORT: no thread to receive: Resource temporarily unavailable\n",
        "[orvane] ERROR: command transport failed to start (UDP port PORT)\n"}},
      {"the engine's threads (once its shared segment is made)",
       [](uint16_t port) { return sharedSegmentExists(port); },
       {"[orvane] ERROR: the World did not come up (no thread to keep the engine heap: Resource temporarily "
        "unavailable)"}},
  };
#if ORVANE_THREAD_SANITIZER
  // The sanitizer's runtime starts a thread of its own before the program
  // runs, and cannot go on without it.
  rows.erase(rows.begin());
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const uint16_t udpPort = pickUdpPort();
    const SegmentSweep sweep{udpPort};
    ServerProcess server({"-u", std::to_string(udpPort), "--headless"}, {}, ConsoleReading::Read,
                         [&row, udpPort] { return row.refuseFrom(udpPort); });
    const std::optional<int> status = server.waitForExit(kStartLimit);
    EXPECT_EQ(status, 1) << server.stderrText();
    const std::string port = std::to_string(udpPort);
    for (std::string line : row.lines) {
      if (const size_t at = line.find("PORT"); at != std::string::npos) line.replace(at, 4, port);
      EXPECT_NE(server.stderrText().find(line), std::string::npos) << line << "\nin:\n" << server.stderrText();
    }
    EXPECT_EQ(server.stderrText().find("  UDP port " + port + "\n"), std::string::npos) << "a banner";
    EXPECT_FALSE(sharedSegmentExists(udpPort));
  }
}

// A device switch asked for while the system makes no thread: the request is
// acknowledged, and its "switch.done" says that it was not carried out and
// why (it was once left pending, and its client waited for ever).
TEST(RefusedThreads, ADeviceSwitchThatGetsNoThreadIsAnsweredWithTheReason) {
  const uint16_t udpPort = pickUdpPort();
  const SegmentSweep sweep{udpPort};
  std::atomic<bool> refusing{false};
  ServerProcess server({"-u", std::to_string(udpPort), "--headless", "-S", "48000"}, {}, ConsoleReading::Read,
                       [&refusing] { return refusing.load(); });
  ASSERT_TRUE(server.waitForStderr("  UDP port " + std::to_string(udpPort) + "\n", kStartLimit)) << server.stderrText();
  OscClient client(udpPort);
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.stderrText();

  refusing.store(true);
  ASSERT_TRUE(client.send(message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(44100.f)})));
  // The answer may come before the acknowledgement: both are looked for
  // among everything heard.
  std::optional<DecodedOscMessage> acknowledged;
  std::optional<DecodedOscMessage> done;
  (void)client.waitUntil(
      [&](const std::vector<DecodedOscMessage>& heard) {
        for (const DecodedOscMessage& m : heard) {
          if (m.address == "/orvane/devices/switch.reply" && !acknowledged) acknowledged = m;
          if (m.address == "/orvane/devices/switch.done" && !done) done = m;
        }
        return acknowledged && done;
      },
      kReplyLimit);
  refusing.store(false);
  ASSERT_TRUE(acknowledged) << server.stderrText();
  EXPECT_EQ(acknowledged->args.at(0).asInt32(), 1);
  ASSERT_TRUE(done) << server.stderrText();
  ASSERT_GE(done->args.size(), 6u) << argsText(done->args);
  EXPECT_EQ(done->args[0].asInt32(), 0) << argsText(done->args);
  EXPECT_EQ(done->args[5].asText(), "no thread for the scheduled switch: Resource temporarily unavailable");
  EXPECT_TRUE(server.waitForStderr("no thread for the scheduled switch", kReplyLimit)) << server.stderrText();

  // Once threads can be had again, a switch is carried out as asked.
  (void)client.waitFor("/orvane/devices/switch.done", kReplyLimit);  // takes the first answer
  ASSERT_TRUE(client.send(message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(44100.f)})));
  const auto later = client.waitFor("/orvane/devices/switch.done", kStartLimit);
  ASSERT_TRUE(later) << server.stderrText();
  EXPECT_EQ(later->args.at(0).asInt32(), 1) << argsText(later->args);
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
}

}  // namespace
}  // namespace orvane::test
