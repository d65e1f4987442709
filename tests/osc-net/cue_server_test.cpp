// The external cue server over real sockets. Loopback-only
// servers run in this process with ports the system picks; a server on every
// interface runs in a child inside a network namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/captured_stderr.h"
#include "fixtures/udp_peer.h"
#include "fixtures/wire_builder.h"
#include "osc-net/src/udp/cue_server.h"
#include "osc/src/osc/osc_decoder.h"
#include "osc/src/osc/osc_encoder.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"
#include "test_private_network.h"

namespace orvane::osc_net {
namespace {

using osc_codec::OscArg;
using platform::SocketAddress;
using platform::UdpSocket;
using namespace test_support;

Bytes message(std::string_view address, std::vector<OscArg> args = {}) {
  return osc_codec::osc_encode_message(address, args);
}

// What a cue from host:port with that address and those arguments must
// become.
Bytes wrapped(const std::string& host, uint16_t port, std::string_view address, std::vector<OscArg> args = {}) {
  std::vector<OscArg> all = {OscArg::string(host), OscArg::int32(port), OscArg::string(address)};
  all.insert(all.end(), args.begin(), args.end());
  return osc_codec::osc_encode_message("/external-osc-cue", all);
}

std::string listeningLine(uint16_t port, const char* family, const char* mode) {
  return "[osc] cue server listening on port " + std::to_string(port) + " " + family + " (" + mode + ")\n";
}

class CueServerTest : public ::testing::Test {
 protected:
  void configure(int32_t port, bool loopbackOnly, bool cuesOn) { server->configure(port, loopbackOnly, cuesOn); }

  // A loopback cue server on a port the system picked for 127.0.0.1 (the
  // IPv6 socket may miss it when ::1 has it taken or is absent).
  uint16_t startOnFreshPort(bool cuesOn = true) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const uint16_t port = pickPort(platform::ipv4Loopback(0));
      configure(port, true, cuesOn);
      const CueServer::Status status = server->status();
      if (status.running && status.bound[0] == platform::ipv4Loopback(port)) return port;
    }
    ADD_FAILURE() << "no cue server could be started";
    return 0;
  }

  // The only delivery still to come, once it has come.
  std::optional<Delivery> nextCue() {
    const auto got = inbox.waitFor(1);
    if (!got) return std::nullopt;
    auto all = inbox.take();
    EXPECT_EQ(all.size(), 1u);
    return all[0];
  }

  Inbox inbox;  // outlives the server, whose threads call into it
  std::unique_ptr<CueServer> server = std::make_unique<CueServer>(inbox.cues());
};

// The example of the wire format: "/x" with i 7 and s a from a loopback
// sender becomes "/external-osc-cue" with s, i, s, i, s, on the cue thread.
TEST_F(CueServerTest, ACueIsWrappedWithItsSenderAndDelivered) {
  const uint16_t port = startOnFreshPort();
  ASSERT_NE(port, 0);
  const UdpPeer peer(platform::ipv4Loopback(0));
  ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), message("/x", {OscArg::int32(7), OscArg::string("a")})));
  const auto cue = nextCue();
  ASSERT_TRUE(cue);
  EXPECT_EQ(cue->thread, "ov-osc-cue");
  EXPECT_EQ(cue->bytes, wrapped("127.0.0.1", peer.port(), "/x", {OscArg::int32(7), OscArg::string("a")}));
  // The type tags as they stand on the wire, after the 20-byte address.
  ASSERT_GE(cue->bytes.size(), 28u);
  EXPECT_EQ(std::string(cue->bytes.begin() + 20, cue->bytes.begin() + 28), std::string(",sisis\0\0", 8));
}

// Every kind of argument passes through with its kind and value, and an IPv6
// sender is named in its own form.
TEST_F(CueServerTest, EveryArgumentKindIsPassedOnUnchanged) {
  const uint16_t port = startOnFreshPort();
  ASSERT_NE(port, 0);
  const uint8_t blob[] = {0, 1, 2, 0xFF, 7};
  const std::vector<OscArg> args = {
      OscArg::int32(-5),
      OscArg::float32(1.5f),
      OscArg::int64(INT64_MIN),
      OscArg::float64(-0.25),
      OscArg::timeTag(0x8000000000000001ull),
      OscArg::character('Z'),
      OscArg::rgba(0x11223344),
      OscArg::midi(0x01903C7F),
      OscArg::boolean(true),
      OscArg::boolean(false),
      OscArg::nil(),
      OscArg::infinitum(),
      OscArg::string("text"),
      OscArg::symbol("sym"),
      OscArg::blob(blob),
      OscArg::array({OscArg::int32(1), OscArg::array({OscArg::string("in")})}),
  };
  struct Sender {
    SocketAddress from, to;
    const char* host;
  };
  std::vector<Sender> senders = {{platform::ipv4Loopback(0), platform::ipv4Loopback(port), "127.0.0.1"}};
  const auto bound = server->status().bound;
  if (bound.size() == 2) senders.push_back({platform::ipv6Loopback(0), bound[1], "::1"});
  for (const Sender& s : senders) {
    const UdpPeer peer(s.from);
    ASSERT_TRUE(peer.send(s.to, message("/every/kind", args))) << s.host;
    const auto cue = nextCue();
    ASSERT_TRUE(cue) << s.host;
    EXPECT_EQ(cue->bytes, wrapped(s.host, peer.port(), "/every/kind", args)) << s.host;
    const auto decoded = osc_codec::osc_decode_message(cue->bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::vector<OscArg>(decoded->args.begin() + 3, decoded->args.end()), args);
  }
}

// A bundle holding two messages and a nested bundle with one more gives three
// cues in the order of the data; time tags are dropped.
TEST_F(CueServerTest, ABundleGivesOneCuePerMessageInOrder) {
  const uint16_t port = startOnFreshPort();
  ASSERT_NE(port, 0);
  const Bytes inner = osc_codec::test::bundle_header(5).element(message("/c", {OscArg::string("deep")})).bytes();
  const Bytes outer = osc_codec::test::bundle_header(0x0123456789ABCDEFull)
                          .element(message("/a", {OscArg::int32(1)}))
                          .element(message("/b"))
                          .element(inner)
                          .bytes();
  const Bytes empty = osc_codec::test::bundle_header(1).bytes();
  const UdpPeer peer(platform::ipv4Loopback(0));
  // The empty bundle gives nothing, the next datagram's cues come first.
  ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), empty));
  ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), outer));
  const auto got = inbox.waitFor(3);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].bytes, wrapped("127.0.0.1", peer.port(), "/a", {OscArg::int32(1)}));
  EXPECT_EQ((*got)[1].bytes, wrapped("127.0.0.1", peer.port(), "/b"));
  EXPECT_EQ((*got)[2].bytes, wrapped("127.0.0.1", peer.port(), "/c", {OscArg::string("deep")}));
  EXPECT_FALSE(inbox.waitFor(4, kAbsent));
}

// Configuring the same port and loopback flag again keeps the sockets and
// threads; switching cues off stops deliveries at once, and what came while
// they were off never shows up later.
TEST_F(CueServerTest, ChangingOnlyCuesOnKeepsTheServer) {
  orvane::test::captureStderr();
  const uint16_t port = startOnFreshPort();
  const std::string startLines = orvane::test::capturedStderr();
  ASSERT_NE(port, 0);
  const auto bound = server->status().bound;
  const UdpPeer peer(platform::ipv4Loopback(0));

  orvane::test::captureStderr();
  configure(port, true, true);
  configure(port, true, false);
  ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), message("/off")));
  EXPECT_FALSE(inbox.waitFor(1, kAbsent));
  configure(port, true, true);
  ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), message("/on")));
  const auto cue = nextCue();
  ASSERT_TRUE(cue);
  EXPECT_EQ(cue->bytes, wrapped("127.0.0.1", peer.port(), "/on"));
  EXPECT_EQ(orvane::test::capturedStderr(), "");  // nothing was bound anew
  EXPECT_EQ(server->status().bound, bound);
  EXPECT_EQ(countOf(startLines, listeningLine(port, "IPv4", "loopback only")), 1u) << startLines;
}

// A port below 1 stops the server and closes its sockets, keeping the
// loopback flag; the previous port then starts it anew.
TEST_F(CueServerTest, APortBelowOneStopsAndThePreviousPortStartsAgain) {
  for (const int32_t stopPort : {0, -1, INT32_MIN}) {
    const uint16_t port = startOnFreshPort();
    ASSERT_NE(port, 0);
    // The flags given with a stop do not change the stored loopback flag.
    configure(stopPort, false, true);
    EXPECT_FALSE(server->status().running) << stopPort;
    EXPECT_EQ(server->status().port, 0) << stopPort;
    EXPECT_TRUE(server->status().loopbackOnly) << stopPort;
    {
      // The sockets are closed: another program can have the port.
      const UdpPeer other(platform::ipv4Loopback(port));
      EXPECT_TRUE(other.ok()) << stopPort;
    }
    configure(port, true, true);
    ASSERT_TRUE(server->status().running) << stopPort;
    const UdpPeer peer(platform::ipv4Loopback(0));
    ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), message("/again")));
    const auto cue = nextCue();
    ASSERT_TRUE(cue) << stopPort;
    EXPECT_EQ(cue->bytes, wrapped("127.0.0.1", peer.port(), "/again"));
    configure(0, true, true);
  }
}

// Another port rebinds: the old port is released, the new one delivers.
TEST_F(CueServerTest, AnotherPortRebinds) {
  const uint16_t first = startOnFreshPort();
  ASSERT_NE(first, 0);
  uint16_t second = 0;
  for (int attempt = 0; attempt < 5 && !(server->status().running && server->status().port == second); ++attempt) {
    second = pickPort(platform::ipv4Loopback(0));
    configure(second, true, true);
  }
  ASSERT_TRUE(server->status().running && server->status().port == second);
  EXPECT_TRUE(UdpPeer(platform::ipv4Loopback(first)).ok());
  const UdpPeer peer(platform::ipv4Loopback(0));
  ASSERT_TRUE(peer.send(platform::ipv4Loopback(second), message("/second")));
  const auto cue = nextCue();
  ASSERT_TRUE(cue);
  EXPECT_EQ(cue->bytes, wrapped("127.0.0.1", peer.port(), "/second"));
}

// 65536 is the 16-bit port 0: each socket gets a port the system picks. The
// same call again is the same configuration and binds nothing.
TEST_F(CueServerTest, Port65536IsPortZero) {
  orvane::test::captureStderr();
  configure(65536, true, true);
  configure(65536, true, true);
  const std::string lines = orvane::test::capturedStderr();
  ASSERT_TRUE(server->status().running);
  EXPECT_EQ(server->status().port, 0);
  EXPECT_EQ(countOf(lines, listeningLine(0, "IPv4", "loopback only")), 1u) << lines;
  const SocketAddress to = server->status().bound[0];
  EXPECT_EQ(platform::ipText(to), "127.0.0.1");
  EXPECT_NE(to.port, 0);
  const UdpPeer peer(platform::ipv4Loopback(0));
  ASSERT_TRUE(peer.send(to, message("/zero")));
  const auto cue = nextCue();
  ASSERT_TRUE(cue);
  EXPECT_EQ(cue->bytes, wrapped("127.0.0.1", peer.port(), "/zero"));
}

// When neither family binds, no server runs and the stored port and flag
// stay, so the same call made later, with the port free, starts it. When
// only IPv6 fails the server runs on IPv4 alone.
TEST_F(CueServerTest, ABindFailureLeavesTheSettingsForTheNextTry) {
  const uint16_t first = startOnFreshPort();
  ASSERT_NE(first, 0);
  const uint16_t target = pickPort(platform::ipv4Loopback(0));
  {
    const UdpPeer h4(platform::ipv4Loopback(target)), h6(platform::ipv6Loopback(target));
    ASSERT_TRUE(h4.ok());
    orvane::test::captureStderr();
    configure(target, true, true);
    const std::string lines = orvane::test::capturedStderr();
    EXPECT_FALSE(server->status().running);
    EXPECT_EQ(server->status().port, first);
    EXPECT_TRUE(server->status().loopbackOnly);
    EXPECT_EQ(countOf(lines, "[osc] cue server IPv4 bind on port " + std::to_string(target) + " failed: "), 1u);
    EXPECT_EQ(countOf(lines, "[osc] cue server IPv6 bind on port " + std::to_string(target) + " failed: "), 1u);
    EXPECT_EQ(countOf(lines, "listening"), 0u) << lines;
  }
  {
    const UdpPeer h6(platform::ipv6Loopback(target));
    orvane::test::captureStderr();
    configure(target, true, true);
    const std::string lines = orvane::test::capturedStderr();
    ASSERT_TRUE(server->status().running) << lines;
    EXPECT_EQ(server->status().port, target);
    EXPECT_EQ(server->status().bound.size(), 1u);
    EXPECT_EQ(countOf(lines, listeningLine(target, "IPv4", "loopback only")), 1u) << lines;
    EXPECT_EQ(countOf(lines, "[osc] cue server IPv6 bind on port " + std::to_string(target) + " failed: "), 1u);
  }
  const UdpPeer peer(platform::ipv4Loopback(0));
  ASSERT_TRUE(peer.send(platform::ipv4Loopback(target), message("/late")));
  ASSERT_TRUE(nextCue());
}

// Malformed datagrams are dropped and counted; the first five in the life of
// the process get a line each, later ones none; the server goes on.
TEST_F(CueServerTest, MalformedDatagramsAreDroppedWithAtMostFiveLines) {
  const uint16_t port = startOnFreshPort();
  ASSERT_NE(port, 0);
  const std::vector<Bytes> malformed = {
      {},
      osc_codec::test::Wire().raw(std::string_view("#bundle", 7)).bytes(),
      osc_codec::test::Wire().raw(std::string_view("#bundle\0\0\0\0\0", 12)).bytes(),
      osc_codec::test::Wire().str("x").str(",").bytes(),
      osc_codec::test::Wire().str("/int").str(",i").bytes(),
      osc_codec::test::bundle_header(1).be32(0).bytes(),
      osc_codec::test::bundle_header(1).element(message("/ok")).raw("ab").bytes(),
      {0xFF, 0xFE, 0xFD},
  };
  const UdpPeer peer(platform::ipv4Loopback(0));
  const uint32_t before = CueServer::malformedCount();
  orvane::test::captureStderr();
  for (const Bytes& m : malformed) {
    // Each followed by a good cue, so its handling has ended when the good
    // one arrives (one sender, one socket: in order).
    ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), m));
    ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), message("/good")));
    const auto cue = nextCue();
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->bytes, wrapped("127.0.0.1", peer.port(), "/good"));
  }
  const std::string lines = orvane::test::capturedStderr();
  EXPECT_EQ(CueServer::malformedCount(), before + malformed.size());
  const size_t expectedLines =
      before >= kMalformedCueLines ? 0 : std::min<size_t>(kMalformedCueLines - before, malformed.size());
  EXPECT_EQ(countOf(lines, "[osc] dropped malformed inbound OSC from 127.0.0.1 ("), expectedLines) << lines;
  EXPECT_EQ(countOf(lines, "\n"), expectedLines) << lines;
  if (before == 0) {
    EXPECT_EQ(lines.rfind("[osc] dropped malformed inbound OSC from 127.0.0.1 (0 bytes)\n", 0), 0u) << lines;
  }
}

// Random changes to good cues, and random bytes: every datagram is either
// wrapped exactly as the decoder reads it or counted as malformed, and the
// server is still there at the end.
TEST_F(CueServerTest, ASweepOfDamagedCuesNeverStopsTheServer) {
  const uint16_t port = startOnFreshPort();
  ASSERT_NE(port, 0);
  const UdpPeer peer(platform::ipv4Loopback(0));
  const Bytes good = osc_codec::test::bundle_header(9)
                         .element(message("/m", {OscArg::int32(3), OscArg::string("abc"), OscArg::blob(Bytes(6, 1))}))
                         .element(message("/n", {OscArg::array({OscArg::float32(2), OscArg::nil()})}))
                         .bytes();
  std::mt19937 random(77);
  const uint32_t malformedBefore = CueServer::malformedCount();
  size_t expectedMalformed = 0;
  for (int i = 0; i < 400; ++i) {
    Bytes d = good;
    if (i % 10 == 0) {
      d.resize(random() % 200);
      for (uint8_t& b : d) b = static_cast<uint8_t>(random());
    } else {
      for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips) {
        d[random() % d.size()] = static_cast<uint8_t>(random());
      }
      if (i % 3 == 0) d.resize(random() % d.size());
    }
    // What the server must make of it.
    std::vector<Bytes> expected;
    const auto decoded = osc_codec::osc_decode_packet(d, 0);
    if (!decoded) ++expectedMalformed;
    if (decoded) {
      Inbox local;
      wrap_external_cue(local.cues(), "127.0.0.1", peer.port(), *decoded);
      for (const Delivery& w : local.take()) expected.push_back(w.bytes);
    }
    ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), d)) << i;
    ASSERT_TRUE(peer.send(platform::ipv4Loopback(port), message("/mark")));
    const auto got = inbox.waitFor(expected.size() + 1);
    ASSERT_TRUE(got) << i;
    const auto all = inbox.take();
    ASSERT_EQ(all.size(), expected.size() + 1) << i;
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(all[k].bytes, expected[k]) << i;
    EXPECT_EQ(all.back().bytes, wrapped("127.0.0.1", peer.port(), "/mark")) << i;
  }
  EXPECT_EQ(CueServer::malformedCount(), malformedBefore + expectedMalformed);
  EXPECT_GT(expectedMalformed, 0u);
}

// Reconfiguring and stopping while a sender keeps sending: every old thread
// is joined before the call returns, and once stopped nothing more arrives.
TEST_F(CueServerTest, RestartAndStopWhileTrafficFlows) {
  const uint16_t port = startOnFreshPort();
  ASSERT_NE(port, 0);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const UdpPeer peer(platform::ipv4Loopback(0));
    while (!done.load()) peer.send(platform::ipv4Loopback(port), message("/flood", {OscArg::int32(1)}));
  });
  ASSERT_TRUE(inbox.waitFor(50));
  for (int i = 0; i < 5; ++i) {
    configure(65536, true, true);  // elsewhere
    configure(port, true, true);   // back
  }
  configure(-1, true, true);
  const size_t atStop = inbox.size();
  std::this_thread::sleep_for(kAbsent);
  done = true;
  sender.join();
  EXPECT_EQ(inbox.size(), atStop);
}

// Destroying the server while it runs joins its threads and releases its
// ports; nothing reaches the handler afterwards.
TEST_F(CueServerTest, DestroyingTheServerStopsIt) {
  const uint16_t port = startOnFreshPort();
  ASSERT_NE(port, 0);
  server.reset();
  const UdpPeer reuse(platform::ipv4Loopback(port));
  EXPECT_TRUE(reuse.ok());
  const UdpPeer peer(platform::ipv4Loopback(0));
  peer.send(platform::ipv4Loopback(port), message("/after"));
  EXPECT_FALSE(inbox.waitFor(1, kAbsent));
}

// --- Every interface, in a network namespace of its own -------------------

// Loopback off binds 0.0.0.0 and :: and takes cues sent to any local
// address; switching loopback back on rebinds to 127.0.0.1 and ::1, and a
// cue sent to another local address no longer arrives. A stop keeps the flag.
TEST(CueServerEveryInterface, LoopbackOffListensEverywhereAndOnAgainOnlyOnLoopback) {
  const ChildReport r = runInPrivateNetwork([](ChildChecks& check) {
    Inbox inbox;
    auto server = std::make_unique<CueServer>(inbox.cues());
    const uint16_t port = pickPort(platform::ipv4Any(0));
    const UdpPeer other(otherLocalAddress(0)), loop(platform::ipv4Loopback(0));

    server->configure(port, false, true);
    CHILD_EXPECT(check, server->status().running && server->status().bound.size() == 2);
    CHILD_EXPECT(check, server->status().running && server->status().bound[0] == platform::ipv4Any(port));
    CHILD_EXPECT(check, server->status().running && server->status().bound[1] == platform::ipv6Any(port));
    other.send(otherLocalAddress(port), message("/everywhere"));
    auto got = inbox.waitFor(1);
    CHILD_EXPECT(check, got && (*got)[0].bytes == wrapped("10.99.0.1", other.port(), "/everywhere"));
    inbox.take();
    check.note("all interfaces done");

    server->configure(port, true, true);
    CHILD_EXPECT(check, server->status().running && server->status().loopbackOnly);
    other.send(otherLocalAddress(port), message("/not-loopback"));
    loop.send(platform::ipv4Loopback(port), message("/loopback"));
    got = inbox.waitFor(1);
    CHILD_EXPECT(check, got && (*got)[0].bytes == wrapped("127.0.0.1", loop.port(), "/loopback"));
    CHILD_EXPECT(check, !inbox.waitFor(2, kAbsent));

    server->configure(port, false, true);
    server->configure(0, true, true);
    CHILD_EXPECT(check, !server->status().running && !server->status().loopbackOnly);
    server.reset();
  });
  if (r.skipped) GTEST_SKIP() << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const size_t split = r.output.find("note: all interfaces done");
  ASSERT_NE(split, std::string::npos) << r.output;
  const std::string before = r.output.substr(0, split), after = r.output.substr(split);
  EXPECT_EQ(countOf(before, "(all interfaces)\n"), 2u) << r.output;
  EXPECT_EQ(countOf(after, "IPv4 (loopback only)\n"), 1u) << r.output;
}

}  // namespace
}  // namespace orvane::osc_net
