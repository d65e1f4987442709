// The real program when the system makes no thread for its boot: every
// thread start from one step of the boot on is refused (EAGAIN, as when a
// process has no room left for another thread's stack): from the first, from
// the command port's bind, from the shared segment's making. The boot ends
// with the lines that say why and status 1, no banner, and no shared segment
// left behind.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/sanitizer_build.h"
#include "test-tools/loopback_port.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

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
    const struct SegmentSweep {
      uint16_t port;
      ~SegmentSweep() {
        if (sharedSegmentExists(port)) removeSharedSegment(port);
      }
    } sweep{udpPort};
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

}  // namespace
}  // namespace orvane::test
