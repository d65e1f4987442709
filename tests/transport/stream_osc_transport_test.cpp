// StreamOscTransport on a real TCP server on loopback: connection ids as
// client ids, replies on the right connection only, subscriber lists that
// hold an id once and lose it when its connection ends, and broadcasts that
// skip connections that are gone.
#include "transport/stream_osc_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "fixtures/frame_client.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/osc_encoder.h"

namespace orvane {
namespace {

using osc_net::test::Bytes;
using osc_net::test::bytesOf;
using osc_net::test::FrameClient;
using osc_net::test::kAbsent;
using osc_net::test::kArrive;

// A started transport whose packet handler records (id, text), and answers
// a "/sync" as the engine does: a connection whose client ends its side
// closes once the sync the transport sends behind its last packet is
// answered.
class StreamTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport.setMaxConnections(8);
    transport.setPacketHandler([this](const uint8_t* data, uint32_t length, uint32_t id, const StreamRead&) {
      {
        const std::lock_guard lock(mutex);
        received.emplace_back(id, std::string(data, data + length));
      }
      const auto sync = osc_codec::osc_decode_message(std::span<const uint8_t>(data, length));
      if (sync && sync->address == "/sync" && sync->args.size() == 1) {
        // The engine's answer to a sync a cold switch discarded, or its
        // "/synced".
        const std::array<osc_codec::OscArg, 3> failed{
            osc_codec::OscArg::string("/sync"), osc_codec::OscArg::string("discarded by a cold switch"), sync->args[0]};
        const std::vector<uint8_t> answer = syncsDiscarded ? osc_codec::osc_encode_message("/fail", failed)
                                                           : osc_codec::osc_encode_message("/synced", sync->args);
        (void)transport.sendReply(id, answer.data(), static_cast<uint32_t>(answer.size()), false);
      }
      return true;
    });
    transport.setTcp(0, "127.0.0.1");
    ASSERT_TRUE(transport.start());
    ASSERT_NE(transport.localPort(), 0u);
  }

  // The id the transport gave the client: it sends a marker and the handler
  // sees it.
  uint32_t idOf(FrameClient& client, const std::string& marker) {
    EXPECT_TRUE(client.sendFrame(bytesOf(marker)));
    const auto deadline = std::chrono::steady_clock::now() + kArrive;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        const std::lock_guard lock(mutex);
        for (const auto& [id, text] : received)
          if (text == marker) return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }

  // Waits until the list no longer holds id.
  bool leaves(Topic topic, uint32_t id) {
    const auto deadline = std::chrono::steady_clock::now() + kArrive;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto ids = transport.subscribers(topic);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Declared before the transport, so they outlive its connection threads:
  // a client that goes at the end of a test still hands its end-of-stream
  // "/sync" to the handler while the transport stops.
  std::atomic<bool> syncsDiscarded{false};
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> received;
  StreamOscTransport transport;
};

TEST_F(StreamTransportTest, RepliesGoBackOnTheirOwnConnectionOnly) {
  FrameClient a = FrameClient::tcp(static_cast<uint16_t>(transport.localPort()));
  FrameClient b = FrameClient::tcp(static_cast<uint16_t>(transport.localPort()));
  const uint32_t idA = idOf(a, "a"), idB = idOf(b, "b");
  ASSERT_NE(idA, 0u);
  ASSERT_NE(idB, 0u);
  ASSERT_NE(idA, idB);

  const Bytes reply = bytesOf("for b");
  EXPECT_TRUE(transport.sendReply(idB, reply.data(), static_cast<uint32_t>(reply.size()), false));
  EXPECT_EQ(b.readFrame(), reply);
  EXPECT_FALSE(a.readFrame(kAbsent)) << "nothing for the other connection";
  EXPECT_FALSE(transport.sendReply(0, reply.data(), static_cast<uint32_t>(reply.size()), false));
  EXPECT_FALSE(transport.sendReply(idB + 100, reply.data(), static_cast<uint32_t>(reply.size()), false));
}

TEST_F(StreamTransportTest, ListsHoldAnIdOnceAndLoseItWhenItsConnectionEnds) {
  FrameClient stays = FrameClient::tcp(static_cast<uint16_t>(transport.localPort()));
  auto leaving = std::make_unique<FrameClient>(FrameClient::tcp(static_cast<uint16_t>(transport.localPort())));
  const uint32_t idStays = idOf(stays, "stays"), idLeaves = idOf(*leaving, "leaves");
  ASSERT_NE(idStays, 0u);
  ASSERT_NE(idLeaves, 0u);

  EXPECT_FALSE(transport.subscribe(Topic::Notify, 0)) << "id 0 is no client";
  EXPECT_FALSE(transport.hasSubscribers(Topic::Notify));
  for (const uint32_t id : {idStays, idLeaves}) {
    EXPECT_TRUE(transport.subscribe(Topic::Notify, id));
    EXPECT_FALSE(transport.subscribe(Topic::Notify, id)) << "a second subscription changes nothing";
    EXPECT_TRUE(transport.subscribe(Topic::Clock, id));
    EXPECT_TRUE(transport.subscribe(Topic::Midi, id));
    EXPECT_TRUE(transport.subscribe(Topic::Gamepad, id));
    EXPECT_TRUE(transport.subscribe(Topic::Osc, id));
  }
  EXPECT_EQ(transport.subscribers(Topic::Notify), (std::vector<uint32_t>{idStays, idLeaves}));

  leaving->close();
  leaving.reset();
  for (const Topic topic : kTopics) {
    const auto list = static_cast<int>(topic);
    EXPECT_TRUE(leaves(topic, idLeaves)) << "list " << list;
    EXPECT_EQ(transport.subscribers(topic), std::vector<uint32_t>{idStays}) << "list " << list;
  }

  const Bytes news = bytesOf("news");
  transport.broadcast(Topic::Clock, news.data(), static_cast<uint32_t>(news.size()), kNoClient);
  EXPECT_EQ(stays.readFrame(), news);

  transport.unsubscribe(Topic::Clock, idStays);
  transport.broadcast(Topic::Clock, news.data(), static_cast<uint32_t>(news.size()), kNoClient);
  EXPECT_FALSE(stays.readFrame(kAbsent));
  transport.unsubscribeAll(Topic::Notify);
  EXPECT_FALSE(transport.hasSubscribers(Topic::Notify));
}

// A client that sends its own "/sync" and ends its side gets that answer,
// and nothing of the sync the transport put behind it: the connection ends
// once that one is answered.
TEST_F(StreamTransportTest, AClientThatEndsItsSideGetsItsOwnAnswersThenTheEnd) {
  FrameClient client = FrameClient::tcp(static_cast<uint16_t>(transport.localPort()));
  const std::array<osc_codec::OscArg, 1> five{osc_codec::OscArg::int32(5)};
  ASSERT_TRUE(client.sendFrame(osc_codec::osc_encode_message("/sync", five)));
  client.shutdownSending();
  EXPECT_EQ(client.readFrame(), osc_codec::osc_encode_message("/synced", five));
  EXPECT_FALSE(client.readFrame()) << "the transport's own answer is not passed on";
  EXPECT_TRUE(client.closedWithin(kArrive));
  const std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 2u) << "the client's sync, then the transport's";
  EXPECT_EQ(received[0].first, received[1].first);
  EXPECT_NE(received[0].second, received[1].second);
}

// The end's sync waits while something the client timed is still to come,
// and goes at the next wake of the reader once nothing is; a cold switch
// that discards it answers it "/fail" "/sync" ... <its id>, which ends the
// connection as "/synced" does and is not passed on either.
TEST_F(StreamTransportTest, AnEndedClientsSyncWaitsForWhatItTimedAndAFailOfItEndsItToo) {
  std::atomic<bool> pending{true};
  transport.setTimedPendingHandler([&](uint32_t) { return pending.load(); });
  FrameClient client = FrameClient::tcp(static_cast<uint16_t>(transport.localPort()));
  const uint32_t id = idOf(client, "first");
  ASSERT_NE(id, 0u);
  client.shutdownSending();
  EXPECT_FALSE(client.closedWithin(kAbsent)) << "its timed commands are still to come";
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(received.size(), 1u) << "no sync yet";
  }
  // The engine's answer to the end's sync when a cold switch discarded it.
  syncsDiscarded = true;
  pending = false;
  EXPECT_FALSE(client.readFrame()) << "the answer to the transport's own sync is not passed on";
  EXPECT_TRUE(client.closedWithin(kArrive));
}

TEST(StreamTransportIdle, WithoutAnEndpointOrServerNothingIsSent) {
  StreamOscTransport idle;
  const Bytes bytes = bytesOf("x");
  EXPECT_FALSE(idle.start()) << "no endpoint";
  EXPECT_FALSE(idle.sendReply(1, bytes.data(), 1, false));
  EXPECT_TRUE(idle.subscribe(Topic::Osc, 1));
  idle.broadcast(Topic::Osc, bytes.data(), 1, kNoClient);  // no server: nothing, no crash
  idle.stop();
}

}  // namespace
}  // namespace orvane
