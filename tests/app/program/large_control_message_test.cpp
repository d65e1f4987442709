// Control messages (those the audio thread hands to the control side through
// its 64 KiB queue) of more than half that queue, on the real program. Sent
// one after another, each once the one before was answered, they find the
// queue empty every time, whatever room the one before left behind it at
// the end, and each is taken whole: over UDP up to what one datagram holds
// (65,507 bytes), "/orvane/devices/current" answered and "/osc/send" relayed
// every time. Only a message larger than the queue is refused, with "/fail"
// and the line.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/frame_client.h"
#include "osc/src/osc/osc_decoder.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int kTimesEach = 20;
// Blobs of more than half the queue, the last close to the largest datagram.
constexpr size_t kLargeBlobs[] = {36'000, 50'000, 65'000};
constexpr char kCurrent[] = "/orvane/devices/current";
constexpr char kCurrentReply[] = "/orvane/devices/current.reply";

// Whether m answers a "/orvane/devices/current": its reply, or its "/fail".
bool answersCurrent(const DecodedOscMessage& m) {
  return m.address == kCurrentReply ||
         (m.address == "/fail" && !m.args.empty() && m.args[0].kind() == osc_codec::OscKind::String &&
          m.args[0].asText() == kCurrent);
}

void stopTcpServer(ServerProcess& server) {
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
}

TEST(LargeControlMessages, EachIsAnsweredWhateverRoomTheOneBeforeLeft) {
  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.sync(0)) << server.process().stderrText();
  int32_t id = 0;
  size_t seen = 0;
  for (const size_t blob : kLargeBlobs) {
    SCOPED_TRACE(std::to_string(blob) + "-byte blob");
    const Bytes packet = message(kCurrent, {OscArg::blob(Bytes(blob, 0x5A))});
    ASSERT_LE(packet.size(), 65'507u);
    size_t replies = 0, fails = 0;
    for (int i = 0; i < kTimesEach; ++i) {
      ASSERT_TRUE(client.send(packet));
      ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(++id)})));
      // The message's answer, whichever it is, and the "/sync"'s.
      std::optional<DecodedOscMessage> answer;
      bool synced = false;
      const bool both = client.waitUntil(
          [&](const std::vector<DecodedOscMessage>& all) {
            for (; seen < all.size(); ++seen) {
              const DecodedOscMessage& m = all[seen];
              if (answersCurrent(m)) answer = m;
              if (m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == id) synced = true;
            }
            return answer && synced;
          },
          kReplyLimit);
      ASSERT_TRUE(both) << "round " << i << "\n" << server.process().stderrText();
      (answer->address == kCurrentReply ? replies : fails) += 1;
    }
    EXPECT_EQ(replies, static_cast<size_t>(kTimesEach)) << server.process().stderrText();
    EXPECT_EQ(fails, 0u);
  }
  EXPECT_EQ(server.process().stderrText().find("control ring full"), std::string::npos)
      << server.process().stderrText();
}

TEST(LargeControlMessages, OscSendRelaysEveryPacketADatagramCanHold) {
  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  const platform::UdpSocket target = platform::UdpSocket::bind(platform::ipv4Loopback(0), false);
  ASSERT_TRUE(target.isOpen());
  const uint16_t targetPort = target.localAddress()->port;
  OscClient client(server.port());
  ASSERT_TRUE(client.sync(0)) << server.process().stderrText();
  std::vector<uint8_t> buffer(65'536);
  // Up to 60,000 bytes: from about 64,000 on, the weighing of a packet's
  // answers against the reply ring refuses a "/osc/send" before it reaches
  // the queue.
  for (const size_t size : {36'000, 50'000, 60'000}) {
    SCOPED_TRACE(std::to_string(size) + "-byte packet");
    size_t relayed = 0;
    for (int i = 0; i < kTimesEach; ++i) {
      Bytes inner(size);
      for (size_t b = 0; b < size; ++b) inner[b] = static_cast<uint8_t>(b * 7 + i);
      const Bytes packet =
          message("/osc/send", {OscArg::string("127.0.0.1"), OscArg::int32(targetPort), OscArg::blob(inner)});
      ASSERT_LE(packet.size(), 65'507u);
      ASSERT_TRUE(client.send(packet));
      // Each relayed before the next is sent: the queue is empty again.
      const auto r = target.receiveFrom(buffer, kReplyLimit);
      if (r.status != platform::UdpSocket::ReceiveStatus::Datagram) break;
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.size)), inner) << i;
      ++relayed;
    }
    EXPECT_EQ(relayed, static_cast<size_t>(kTimesEach)) << server.process().stderrText();
  }
  EXPECT_EQ(server.process().stderrText().find("control ring full"), std::string::npos)
      << server.process().stderrText();
}

// Over TCP a message may be larger than any datagram. "/orvane/devices/
// current" with its blob is 32 bytes plus the blob: the queue holds a record
// (16-byte header and message) of 65,532 bytes at most.
TEST(LargeControlMessages, OnlyAMessageLargerThanTheQueueIsRefusedAndSaid) {
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess server(
      {"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128", "--tcp", std::to_string(tcpPort)});
  ASSERT_TRUE(server.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << server.stderrText();
  osc_net::test::FrameClient tcp = osc_net::test::FrameClient::tcp(tcpPort);
  ASSERT_TRUE(tcp.connected());
  const auto answer = [&]() -> std::optional<DecodedOscMessage> {
    while (const std::optional<Bytes> frame = tcp.readFrame(kReplyLimit)) {
      std::optional<DecodedOscMessage> m = osc_codec::osc_decode_message(*frame);
      if (m && answersCurrent(*m)) return m;
    }
    return std::nullopt;
  };
  struct Row {
    const char* what;
    size_t blob;
    bool refused;
  };
  const Row rows[] = {
      {"half the queue", 32'000, false},
      {"the largest message the queue holds", 65'484, false},
      {"4 bytes more", 65'488, true},
      {"larger than a datagram", 100'000, true},
      {"after the refusals, half the queue", 32'000, false},
      {"and the largest again", 65'484, false},
  };
  int refusals = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(tcp.sendFrame(message(kCurrent, {OscArg::blob(Bytes(row.blob, 0x33))})));
    const std::optional<DecodedOscMessage> m = answer();
    ASSERT_TRUE(m) << server.stderrText();
    if (!row.refused) {
      EXPECT_EQ(m->address, kCurrentReply);
      continue;
    }
    ASSERT_EQ(m->address, "/fail");
    ASSERT_EQ(m->args.size(), 2u);
    EXPECT_EQ(m->args[1].asText(), "larger than the control queue: not performed");
    ++refusals;
  }
  // The line counts what the queue refused (a line a second at most).
  const auto told = [&] {
    const std::string log = server.stderrText();
    const std::string head = "[orvane] control ring full: ";
    int n = 0;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1))
      n += std::stoi(log.substr(at + head.size()));
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  while (told() < refusals && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(told(), refusals) << server.stderrText();
  stopTcpServer(server);
}

}  // namespace
}  // namespace orvane::test
