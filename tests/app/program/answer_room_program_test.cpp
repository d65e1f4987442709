// A client that reads its answers gets every one of them, in order, before
// the "/synced" that follows, however much one bundle asks for: the OUT ring
// holds 128 KiB and a bundle of table reads may answer several times that.
// Over UDP, TCP and the shared-memory peer plane.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/frame_client.h"
#include "osc-net/src/stream/stream_frame.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/shm_peer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kFrames = 1024;  // a read of 1,024 values answers about 4.1 KB
constexpr int32_t kSyncId = 5;

// What a client sends and reads, whatever carries it.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(const Bytes& packet) = 0;
  // Every message up to and including the next "/synced <kSyncId>"; what
  // came, with no "/synced" at its end, when the time ran out first.
  virtual std::vector<DecodedOscMessage> untilSynced() = 0;
};

bool isSynced(const DecodedOscMessage& m) {
  return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == kSyncId;
}

class UdpChannel : public Channel {
 public:
  explicit UdpChannel(uint16_t port) : mClient(port) {}
  bool send(const Bytes& packet) override { return mClient.send(packet); }
  std::vector<DecodedOscMessage> untilSynced() override {
    const size_t from = mSeen;
    (void)mClient.waitUntil(
        [&](const std::vector<DecodedOscMessage>& all) {
          for (size_t i = from; i < all.size(); ++i)
            if (isSynced(all[i])) return true;
          return false;
        },
        kReplyLimit);
    std::vector<DecodedOscMessage> all = mClient.received();
    std::vector<DecodedOscMessage> out;
    for (size_t i = from; i < all.size(); ++i) {
      out.push_back(std::move(all[i]));
      if (isSynced(out.back())) break;
    }
    mSeen = from + out.size();
    return out;
  }
  uint16_t port() const { return mClient.port(); }

 private:
  OscClient mClient;
  size_t mSeen = 0;
};

class TcpChannel : public Channel {
 public:
  explicit TcpChannel(uint16_t port) : mClient(osc_net::test::FrameClient::tcp(port)) {}
  bool send(const Bytes& packet) override { return mClient.sendFrame(packet); }
  std::vector<DecodedOscMessage> untilSynced() override {
    std::vector<DecodedOscMessage> out;
    while (auto frame = mClient.readFrame(kReplyLimit)) {
      auto decoded = osc_codec::osc_decode_message(*frame);
      if (!decoded) continue;
      out.push_back(std::move(*decoded));
      if (isSynced(out.back())) break;
    }
    return out;
  }

 private:
  osc_net::test::FrameClient mClient;
};

class PeerChannel : public Channel {
 public:
  explicit PeerChannel(uint16_t port) : mPeer(port) {}
  bool send(const Bytes& packet) override {
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (!mPeer.send(packet)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::vector<DecodedOscMessage> untilSynced() override {
    std::vector<DecodedOscMessage> out;
    auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<ShmPeer::Reply> replies = mPeer.receive();
      if (!replies.empty()) deadline = std::chrono::steady_clock::now() + kReplyLimit;
      for (ShmPeer::Reply& r : replies) {
        out.push_back(std::move(r.message));
        if (isSynced(out.back())) return out;
      }
      std::this_thread::sleep_for(1ms);
    }
    return out;
  }
  uint32_t refused() const { return mPeer.header().replyRefused.load(); }

 private:
  ShmPeer mPeer;
};

// One way in: the program's options, its banner line, and a client.
struct Transport {
  std::string name;
  std::vector<std::string> args;
  std::string banner;
  std::function<std::unique_ptr<Channel>()> connect;
};

// "/b_getn <buffer> 0 1024".
Bytes readOf(int32_t buffer) {
  return message("/b_getn", {OscArg::int32(buffer), OscArg::int32(0), OscArg::int32(kFrames)});
}

// One bundle of M elements and what must come of it, in order, before
// "/synced".
struct Case {
  std::string name;
  int32_t count;
  bool completions;  // M "/b_alloc i" each reading itself back as its completion; else M reads of buffer 0
  // How long the client waits before it reads: the answers wait for it
  // meanwhile (the peer's reply ring holds a quarter of them).
  std::chrono::milliseconds readAfter{0};
};

// The answers, each as its address and the buffer it names ("/done" with its
// command too); a "/b_setn" that does not carry all the values says so.
std::string described(const DecodedOscMessage& m) {
  const bool answer = m.address == "/done" || m.address == "/fail";
  const std::vector<OscArg> named(m.args.begin(), m.args.begin() + std::min<size_t>(m.args.size(), answer ? 3 : 1));
  std::string text = m.address + argsText(named);
  if (m.address == "/b_setn" && m.args.size() != 3 + static_cast<size_t>(kFrames))
    text += " with " + std::to_string(m.args.size()) + " arguments";
  return text;
}

TEST(AnswerRoomProgram, EveryAnswerOfABundleLargerThanTheReplyRingComesInOrderBeforeSynced) {
  const std::vector<Case> cases{
      {"60 allocations with a read-back", 60, true},
      {"200 allocations with a read-back", 200, true},
      {"60 reads", 60, false},
      {"200 reads", 200, false},
      {"200 reads, read a second later", 200, false, 1s},
  };
  const uint16_t udpPort = pickUdpPort();
  const uint16_t tcpPort = pickLoopbackPort();
  PeerChannel* peer = nullptr;
  UdpChannel* udp = nullptr;
  const std::vector<Transport> transports{
      {"UDP",
       {},
       "  UDP port " + std::to_string(udpPort),
       [&] {
         auto c = std::make_unique<UdpChannel>(udpPort);
         udp = c.get();
         return c;
       }},
      {"TCP",
       {"--tcp", std::to_string(tcpPort)},
       "  TCP port " + std::to_string(tcpPort),
       [&] { return std::make_unique<TcpChannel>(tcpPort); }},
      {"peer plane",
       {"--shm-commands"},
       "  SHM command plane (segment Orvane_" + std::to_string(udpPort) + ")",
       [&] {
         auto c = std::make_unique<PeerChannel>(udpPort);
         peer = c.get();
         return c;
       }},
  };
  for (const Transport& transport : transports) {
    SCOPED_TRACE(transport.name);
    std::vector<std::string> args{"-u", std::to_string(udpPort), "--headless", "-z", "128"};
    args.insert(args.end(), transport.args.begin(), transport.args.end());
    ServerProcess server(args);
    ASSERT_TRUE(server.waitForStderr(transport.banner, kStartLimit)) << server.stderrText();
    peer = nullptr;
    udp = nullptr;
    std::unique_ptr<Channel> client = transport.connect();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<Bytes> elements;
      std::vector<std::string> expected;
      if (!c.completions) {
        ASSERT_TRUE(client->send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(kFrames), OscArg::int32(1)})));
        ASSERT_TRUE(client->send(message("/sync", {OscArg::int32(kSyncId)})));
        ASSERT_EQ(client->untilSynced().size(), 2u) << server.stderrText();
      }
      for (int32_t i = 0; i < c.count; ++i) {
        if (c.completions) {
          const Bytes read = readOf(i);
          elements.push_back(
              message("/b_alloc", {OscArg::int32(i), OscArg::int32(kFrames), OscArg::int32(1), OscArg::blob(read)}));
          expected.push_back("/b_setn " + std::to_string(i));
          expected.push_back("/done '/b_alloc' " + std::to_string(i));
        } else {
          elements.push_back(readOf(0));
          expected.push_back("/b_setn 0");
        }
      }
      expected.push_back("/synced " + std::to_string(kSyncId));
      ASSERT_TRUE(client->send(bundle(1, elements)));
      ASSERT_TRUE(client->send(message("/sync", {OscArg::int32(kSyncId)})));
      std::this_thread::sleep_for(c.readAfter);
      std::vector<std::string> heard;
      for (const DecodedOscMessage& m : client->untilSynced()) heard.push_back(described(m));
      size_t same = 0;
      while (same < heard.size() && same < expected.size() && heard[same] == expected[same]) ++same;
      EXPECT_EQ(same, expected.size()) << "answers as expected, of " << expected.size() << " (" << heard.size()
                                       << " came); then "
                                       << (same < heard.size() ? heard[same] : std::string("nothing")) << " where "
                                       << (same < expected.size() ? expected[same] : std::string("nothing"))
                                       << " was due\n"
                                       << server.stderrText();
    }
    if (peer) {
      EXPECT_EQ(peer->refused(), 0u) << "replies the plane refused";
    }
    if (udp) {
      EXPECT_EQ(udpSocketDrops(udp->port()), 0u) << "datagrams the client's socket dropped";
    }
    client.reset();
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
    const std::string log = server.stderrText();
    EXPECT_EQ(log.find("reply ring full"), std::string::npos) << log;
    if (sharedSegmentExists(udpPort)) removeSharedSegment(udpPort);
  }
}

}  // namespace
}  // namespace orvane::test
