// "--shm-commands": this test process is the peer (test-tools/shm_peer.h).
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/shm_peer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

TEST(ShmPeerPlane, ThreeHundredCommandsAreAllAnsweredInOrderWithRunningSequenceNumbers) {
  // The UDP port only names the segment: no UDP listener runs.
  const uint16_t port = pickUdpPort();
  ServerProcess server({"-u", std::to_string(port), "--headless", "-z", "128", "--shm-commands"});
  // The wait must come before the peer is built: ShmPeer finds the segment by port number, and the
  // banner shows that the server has got as far as its command plane.
  ASSERT_TRUE(server.waitForStderr("  SHM command plane (segment Orvane_" + std::to_string(port) + ")", kStartLimit))
      << server.stderrText();
  ShmPeer peer(port);
  ASSERT_TRUE(peer.mapped());

  constexpr int kCommands = 300;
  // Each command carries its index, so that its reply can be matched to its place in the burst;
  // nothing is received until all 300 are sent.
  for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(peer.send(message("/sync", {OscArg::int32(i)}))) << "command " << i;

  std::vector<ShmPeer::Reply> replies;
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  // A lost reply ends the loop at the deadline and fails the size check below instead of hanging.
  while (replies.size() < kCommands && std::chrono::steady_clock::now() < deadline) {
    for (ShmPeer::Reply& r : peer.receive()) replies.push_back(std::move(r));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(replies.size(), static_cast<size_t>(kCommands)) << server.stderrText();
  // The starting number is not assumed, only the step: if the first reply has 7, reply 5 must have
  // 12.
  const uint32_t first = replies[0].sequence;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_EQ(replies[i].message.address, "/synced");
    ASSERT_EQ(replies[i].message.args.at(0).asInt32(), i) << "in the order sent";
    ASSERT_EQ(replies[i].sequence, first + static_cast<uint32_t>(i)) << "consecutive sequence numbers";
  }
  EXPECT_EQ(peer.header().replyRefused.load(), 0u);

  server.sendSignal(SIGTERM);
  // EXPECT, not ASSERT, so a bad exit still reaches the segment's removal.
  EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
  if (sharedSegmentExists(port)) removeSharedSegment(port);
}

}  // namespace
}  // namespace orvane::test
