// A packet nested as deep as the server performs, sent beside another
// client's pipelined large reads that keep the engine's outgoing ring nearly
// full: the real program over TCP.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/frame_client.h"
#include "osc-net/src/stream/stream_frame.h"
#include "server/perform_osc.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using osc_net::test::FrameClient;

Bytes InBundles(Bytes packet, int n) {
  for (int i = 0; i < n; ++i) packet = bundle(1, {packet});
  return packet;
}

// The top bundle and 8 below it, a chain of 8 "/b_zero" each carrying the
// next as its completion message, and in the last the top bundle and 8 below
// it again, holding a read of 4,000 values (a 20 KB answer) and "/sync id".
Bytes DeepestPacket(int32_t id) {
  Bytes packet = InBundles(bundle(1, {message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(4000)}),
                                      message("/sync", {OscArg::int32(id)})}),
                           kMaxBundleDepth);
  for (int i = 0; i < kMaxCompletionDepth; ++i) packet = message("/b_zero", {OscArg::int32(0), OscArg::blob(packet)});
  return InBundles(packet, kMaxBundleDepth + 1);
}

// The reads of one client fill the ring to within one answer each block
// (the engine performs a read only when its answer has room); the deep
// packets of another client come between them. Every answer of both comes,
// and none is told lost. The deep packets' answers used to be weighed only
// 8 levels of bundles and completion messages together, so they were taken
// to answer nothing, ran in a nearly full ring and lost their reads' answers.
TEST(DeepPackets, AllTheAnswersOfAPacketAsDeepAsItIsPerformedComeBesideAFullRing) {
  constexpr int32_t kReads = 1500;
  constexpr int32_t kValues = 1000;
  constexpr int32_t kDeepPackets = 20;
  const uint16_t port = pickLoopbackPort();
  ServerProcess server({"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128", "--tcp", std::to_string(port)});
  ASSERT_TRUE(server.waitForStderr("  TCP port " + std::to_string(port), kStartLimit)) << server.stderrText();

  FrameClient reader = FrameClient::tcp(port);
  FrameClient deep = FrameClient::tcp(port);
  ASSERT_TRUE(reader.connected() && deep.connected());
  ASSERT_TRUE(reader.sendFrame(message("/b_alloc", {OscArg::int32(0), OscArg::int32(kReads + 4000)})));
  const auto allocated = reader.readFrame();
  ASSERT_TRUE(allocated) << server.stderrText();
  ASSERT_EQ(osc_codec::osc_decode_message(*allocated)->address, "/done");

  Bytes reads;
  for (int32_t i = 0; i < kReads; ++i) {
    const Bytes frame =
        osc_net::encode_stream_frame(message("/b_getn", {OscArg::int32(0), OscArg::int32(i), OscArg::int32(kValues)}));
    reads.insert(reads.end(), frame.begin(), frame.end());
  }
  const Bytes sync = osc_net::encode_stream_frame(message("/sync", {OscArg::int32(-1)}));
  reads.insert(reads.end(), sync.begin(), sync.end());
  std::atomic<bool> answered{false};
  std::thread readsWriter([&] { EXPECT_TRUE(reader.sendRaw(reads)); });
  // The deep packets go once the reads are being answered, one a
  // millisecond.
  std::thread deepWriter([&] {
    while (!answered.load()) std::this_thread::sleep_for(1ms);
    for (int32_t id = 0; id < kDeepPackets; ++id) {
      if (!deep.sendFrame(DeepestPacket(id))) return;
      std::this_thread::sleep_for(1ms);
    }
  });

  int32_t read = 0;
  std::string fault;
  while (fault.empty()) {
    const auto frame = reader.readFrame(kReplyLimit);
    answered = true;
    const auto reply = frame ? osc_codec::osc_decode_message(*frame) : std::nullopt;
    if (!reply) {
      fault = "no reply after " + std::to_string(read) + " reads";
    } else if (reply->address == "/synced") {
      break;
    } else if (reply->address != "/b_setn" || reply->args.at(1).asInt32() != read) {
      fault = "a reply " + reply->address + " where the read of " + std::to_string(read) + " was due";
    } else {
      ++read;
    }
  }
  answered = true;
  EXPECT_EQ(fault, "") << server.stderrText();
  EXPECT_EQ(read, kReads);

  // Each deep packet: its read and "/synced" from the bottom, then the 8
  // "/done" of the chain, innermost first.
  std::map<std::string, int32_t> heard;
  std::vector<int32_t> synced;
  while (static_cast<int32_t>(synced.size()) < kDeepPackets || heard["/done"] < kDeepPackets * kMaxCompletionDepth) {
    const auto frame = deep.readFrame(kReplyLimit);
    if (!frame) break;
    const auto reply = osc_codec::osc_decode_message(*frame);
    if (!reply) continue;
    ++heard[reply->address];
    if (reply->address == "/synced") synced.push_back(reply->args.at(0).asInt32());
    if (reply->address == "/b_setn") {
      EXPECT_EQ(heard["/b_setn"], static_cast<int32_t>(synced.size()) + 1) << "each read before its packet's /synced";
    }
  }
  if (!fault.empty()) reader.shutdown();  // frees a writer the server no longer reads
  readsWriter.join();
  deepWriter.join();
  EXPECT_EQ(heard["/b_setn"], kDeepPackets) << server.stderrText();
  EXPECT_EQ(heard["/done"], kDeepPackets * kMaxCompletionDepth);
  std::vector<int32_t> inOrder(kDeepPackets);
  for (int32_t i = 0; i < kDeepPackets; ++i) inOrder[i] = i;
  EXPECT_EQ(synced, inOrder);

  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitForExit(kStartLimit), 0);
  const std::string log = server.stderrText();
  EXPECT_EQ(log.find("reply ring full"), std::string::npos) << log;
  EXPECT_EQ(log.find("too deep"), std::string::npos) << "nothing was skipped\n" << log;
}

}  // namespace
}  // namespace orvane::test
