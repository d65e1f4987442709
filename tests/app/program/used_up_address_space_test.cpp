// The real program once its address space is used up: buffers are allocated
// under a limit on it until not even a small one fits, so that the system
// can make no thread (a thread's stack is larger than what is left). A
// request that needs a thread of its own (a recording's writer, a stream
// connection's reader) is answered with the reason, and the program serves on
// and ends cleanly at SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/frame_client.h"
#include "fixtures/sanitizer_build.h"
#include "fixtures/temp_folder.h"
#include "osc/src/osc/osc_decoder.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using osc_net::test::FrameClient;

// The address space the process has mapped, in bytes (0 when it cannot be told).
uint64_t MappedBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  return 0;
}

// The first message the server sends on the connection after the packet,
// frames that do not decode skipped.
std::optional<DecodedOscMessage> answerTo(FrameClient& client, const Bytes& packet) {
  if (!client.sendFrame(packet)) return std::nullopt;
  while (auto frame = client.readFrame(kReplyLimit))
    if (auto decoded = osc_codec::osc_decode_message(*frame)) return decoded;
  return std::nullopt;
}

TEST(UsedUpAddressSpace, ARequestThatNeedsAThreadIsAnsweredWithTheReasonAndTheProgramServesOn) {
#if ORVANE_ADDRESS_SANITIZER || ORVANE_THREAD_SANITIZER
  GTEST_SKIP() << "the sanitizer reserves far more address space than any limit on it leaves room for; "
                  "Recording.WithoutAThreadForItsWriterTheStartIsRefusedWithTheReason covers the refusal in this build";
#endif
  const uint16_t udpPort = pickUdpPort();
  const uint16_t tcpPort = pickLoopbackPort();
  // Destroyed after the server: what a server that did not end cleanly left
  // is removed.
  const struct SegmentSweep {
    uint16_t port;
    ~SegmentSweep() {
      if (sharedSegmentExists(port)) removeSharedSegment(port);
    }
  } sweep{udpPort};
  ServerProcess server({"-u", std::to_string(udpPort), "--headless", "-b", "4096", "--tcp", std::to_string(tcpPort)});
  ASSERT_TRUE(server.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << server.stderrText();
  FrameClient client = FrameClient::tcp(tcpPort);
  ASSERT_TRUE(client.connected());

  // Room for some half a gigabyte more, which buffers then take.
  const uint64_t mapped = MappedBytes(server.pid());
  ASSERT_GT(mapped, 0u);
  const rlimit limit{mapped + (uint64_t{512} << 20), mapped + (uint64_t{512} << 20)};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &limit, nullptr), 0) << "errno " << errno;
  int32_t buffer = 0;
  int32_t frames = 8000000;  // 64 MB of two channels
  // Down to 2 MB: what is left then is smaller than any thread's stack.
  while (frames >= 250000 && buffer < 4096) {
    const auto answer =
        answerTo(client, message("/b_alloc", {OscArg::int32(buffer), OscArg::int32(frames), OscArg::int32(2)}));
    ASSERT_TRUE(answer) << server.stderrText();
    if (answer->address == "/done") {
      ++buffer;
    } else {
      ASSERT_EQ(answer->address, "/fail");
      ASSERT_EQ(answer->args.size(), 3u) << argsText(answer->args);
      ASSERT_EQ(answer->args[1].asText().rfind("Out of memory", 0), 0u) << argsText(answer->args);
      frames /= 2;
    }
  }
  ASSERT_LT(frames, 250000) << "the address space was not used up with " << buffer << " buffers";

  TempFolder folder("used-up-address-space");
  const std::string take = folder.file("take.wav");
  const auto started = answerTo(client, message("/orvane/record/start", {OscArg::string(take)}));
  ASSERT_TRUE(started) << server.stderrText();
  EXPECT_EQ(started->address, "/orvane/record/start.reply");
  ASSERT_EQ(started->args.size(), 2u) << argsText(started->args);
  EXPECT_EQ(started->args[0].asInt32(), 0);
  EXPECT_EQ(started->args[1].asText(), "no thread to write the recording: Resource temporarily unavailable");
  EXPECT_FALSE(std::filesystem::exists(take));

  // Another connection is closed at once, and the line says why.
  FrameClient refused = FrameClient::tcp(tcpPort);
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.closedWithin(kReplyLimit));
  EXPECT_TRUE(
      server.waitForStderr("dropped \u2014 no thread to serve it: Resource temporarily unavailable\n", kReplyLimit))
      << server.stderrText();

  const auto status = answerTo(client, message("/status"));
  ASSERT_TRUE(status) << server.stderrText();
  EXPECT_EQ(status->address, "/status.reply");
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
  EXPECT_FALSE(sharedSegmentExists(udpPort));
}

}  // namespace
}  // namespace orvane::test
