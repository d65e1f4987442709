// The "/osc/" commands on the real program: "/osc/send" relays a packet as
// one datagram to a test socket, a bad one is refused with a log line, and
// the external cue server forwards what it hears to subscribed clients only.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/running_server_test.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

class OscControlTest : public RunningServerTest {
 protected:
  void SetUp() override { startServer({"-z", "128"}); }
};

TEST_F(OscControlTest, SendRelaysOneDatagramAndABadOneOnlyLogs) {
  const platform::UdpSocket target = platform::UdpSocket::bind(platform::ipv4Loopback(0), false);
  ASSERT_TRUE(target.isOpen());
  const uint16_t targetPort = target.localAddress()->port;
  OscClient client(server->port());

  const Bytes inner = message("/hello", {OscArg::int32(7)});
  struct Row {
    const char* what;
    OscArg port;
  };
  const Row rows[] = {
      {"an int port", OscArg::int32(targetPort)},
      {"a float port, cut towards zero", OscArg::float32(static_cast<float>(targetPort) + 0.7f)},
      {"a 64-bit port", OscArg::int64(targetPort)},
  };
  std::vector<uint8_t> buffer(2048);
  for (const Row& row : rows) {
    client.send(message("/osc/send", {OscArg::string("127.0.0.1"), row.port, OscArg::blob(inner)}));
    const auto r = target.receiveFrom(buffer, kReplyLimit);
    ASSERT_EQ(r.status, platform::UdpSocket::ReceiveStatus::Datagram) << row.what;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.size)), inner) << row.what;
  }
  const auto extra = target.receiveFrom(buffer, 200ms);
  EXPECT_NE(extra.status, platform::UdpSocket::ReceiveStatus::Datagram) << "one datagram per command";

  client.send(message("/osc/send", {OscArg::string("127.0.0.1"), OscArg::int32(targetPort), OscArg::blob({})}));
  EXPECT_TRUE(server->process().waitForStderr(
      "WARNING: /osc/send dropped \u2014 bad host/port/blob (host='127.0.0.1' port=" + std::to_string(targetPort) +
          " innerLen=0)",
      kReplyLimit))
      << server->process().stderrText();
  client.send(message("/osc/other"));
  EXPECT_TRUE(client.sync(1)) << "unknown /osc/ addresses are taken quietly";
}

TEST_F(OscControlTest, CuesReachSubscribedClientsOnly) {
  OscClient subscriber(server->port()), bystander(server->port());
  subscriber.send(message("/osc/notify/subscribe", {OscArg::int32(5)}));
  const auto ack = subscriber.waitFor("/osc/notify/subscribe.reply");
  ASSERT_TRUE(ack) << server->process().stderrText();
  EXPECT_EQ(ack->args.at(0).asInt32(), 5);

  const uint16_t cuePort = pickUdpPort();
  subscriber.send(message("/osc/cue-server/config", {OscArg::int32(cuePort)}));
  subscriber.send(message("/osc/cue-server/cues-on", {OscArg::boolean(true)}));
  ASSERT_TRUE(subscriber.sync(2));

  // The cue server binds on loopback; a sender there is heard once it runs.
  const platform::UdpSocket cueSender = platform::UdpSocket::bind(platform::ipv4Loopback(0), false);
  std::optional<DecodedOscMessage> cue;
  for (int attempt = 0; attempt < 50 && !cue; ++attempt) {
    (void)cueSender.sendTo(platform::ipv4Loopback(cuePort), message("/cue", {OscArg::int32(42)}));
    cue = subscriber.waitFor("/external-osc-cue", 200ms);
  }
  ASSERT_TRUE(cue) << server->process().stderrText();
  ASSERT_GE(cue->args.size(), 4u);
  EXPECT_EQ(cue->args[0].asText(), "127.0.0.1");
  EXPECT_EQ(cue->args[1].asInt32(), cueSender.localAddress()->port);
  EXPECT_EQ(cue->args[2].asText(), "/cue");
  EXPECT_EQ(cue->args[3].asInt32(), 42);

  ASSERT_TRUE(bystander.sync(3));
  for (const DecodedOscMessage& m : bystander.received()) EXPECT_NE(m.address, "/external-osc-cue");
  subscriber.send(message("/osc/cue-server/config", {OscArg::int32(0)}));  // stops it
  EXPECT_TRUE(subscriber.sync(4));
}

// "config PORT" alone starts the cue server with cues still off, and an
// unsubscribed client hears no more cues. Each "no cue" is read against a
// later cue that does arrive: the cue server forwards in the order it
// reads, and one egress sends to every subscriber in turn.
TEST_F(OscControlTest, ConfigAloneForwardsNothingAndUnsubscribingStopsTheCues) {
  OscClient subscriber(server->port()), witness(server->port());
  for (OscClient* client : {&subscriber, &witness}) {
    client->send(message("/osc/notify/subscribe", {OscArg::int32(1)}));
    ASSERT_TRUE(client->waitFor("/osc/notify/subscribe.reply")) << server->process().stderrText();
  }
  const platform::UdpSocket cueSender = platform::UdpSocket::bind(platform::ipv4Loopback(0), false);
  ASSERT_TRUE(cueSender.isOpen());
  const auto listening = [&](uint16_t port) {
    return server->process().waitForStderr("[osc] cue server listening on port " + std::to_string(port) + " IPv4",
                                           kReplyLimit);
  };
  const auto cueNamed = [](const std::string& name) {
    return [name](const std::vector<DecodedOscMessage>& heard) {
      for (const DecodedOscMessage& m : heard)
        if (m.address == "/external-osc-cue" && m.args.size() >= 3 && m.args[2].asText() == name) return true;
      return false;
    };
  };

  // Cues sent while only a port is configured are read and dropped.
  const uint16_t firstPort = pickUdpPort();
  subscriber.send(message("/osc/cue-server/config", {OscArg::int32(firstPort)}));
  ASSERT_TRUE(listening(firstPort)) << server->process().stderrText();
  for (int k = 0; k < 3; ++k) (void)cueSender.sendTo(platform::ipv4Loopback(firstPort), message("/unheard"));
  ASSERT_TRUE(waitUntilUdpPortDrained(firstPort));
  // A new port, still without turning cues on, ends the first listener's
  // threads: whatever they read is forwarded or dropped by now.
  const uint16_t secondPort = pickUdpPort();
  subscriber.send(message("/osc/cue-server/config", {OscArg::int32(secondPort)}));
  ASSERT_TRUE(listening(secondPort)) << server->process().stderrText();
  subscriber.send(message("/osc/cue-server/cues-on", {OscArg::boolean(true)}));
  // Heard once the server has taken "cues-on", which answers nothing.
  bool heard = false;
  for (int attempt = 0; attempt < 50 && !heard; ++attempt) {
    (void)cueSender.sendTo(platform::ipv4Loopback(secondPort), message("/heard"));
    heard = subscriber.waitUntil(cueNamed("/heard"), 200ms);
  }
  ASSERT_TRUE(heard) << server->process().stderrText();
  EXPECT_FALSE(cueNamed("/unheard")(subscriber.received())) << "\"config PORT\" turned the cues on";

  // The witness's subscription is answered after the unsubscription is done.
  subscriber.send(message("/osc/notify/unsubscribe"));
  witness.send(message("/osc/notify/subscribe", {OscArg::int32(2)}));
  ASSERT_TRUE(witness.waitFor("/osc/notify/subscribe.reply")) << server->process().stderrText();
  (void)cueSender.sendTo(platform::ipv4Loopback(secondPort), message("/after"));
  ASSERT_TRUE(witness.waitUntil(cueNamed("/after"), kReplyLimit)) << server->process().stderrText();
  ASSERT_TRUE(subscriber.sync(1));
  EXPECT_FALSE(cueNamed("/after")(subscriber.received())) << "the unsubscribed client still hears cues";
  subscriber.send(message("/osc/cue-server/config", {OscArg::int32(0)}));
  EXPECT_TRUE(subscriber.sync(2));
}

}  // namespace
}  // namespace orvane::test
