// A client that reads its answers gets every one of them, in order, before
// the "/synced" that follows, however much one bundle asks for: the OUT ring
// holds 128 KiB and a bundle of table reads may answer several times that.
// A bundle cut into parts for it performs what it would whole, and one that
// cannot be cut is refused whole, with its true reason. Over UDP, TCP and
// the shared-memory peer plane.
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

#include "engine/runtime/scheduler.h"
#include "fixtures/frame_client.h"
#include "fixtures/transport_client.h"
#include "osc-net/src/stream/stream_frame.h"
#include "osc/src/osc/wire_format.h"
#include "server/perform_osc.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kFrames = 1024;  // a read of 1,024 values answers about 4.1 KB
constexpr int32_t kSyncId = 5;

bool isSynced(const DecodedOscMessage& m) {
  return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == kSyncId;
}

// Every reply up to and including the next "/synced <kSyncId>".
TransportClient::Replies untilSynced(TransportClient& client) { return client.takeThrough(isSynced); }

// One way in: the program's options, its banner line, and a client.
struct Transport {
  std::string name;
  std::vector<std::string> args;
  std::string banner;
  std::function<std::unique_ptr<TransportClient>()> connect;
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
  // How far ahead the bundle is timed; immediate when 0.
  std::chrono::milliseconds ahead{0};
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

// Runs body against a program served over each transport in turn (or those
// named), with a client of it; then no reply was lost anywhere and the
// program ends well.
void OverEachTransport(const std::function<void(ServerProcess&, TransportClient&)>& body,
                       const std::vector<std::string>& only = {}) {
  const uint16_t udpPort = pickUdpPort();
  const uint16_t tcpPort = pickLoopbackPort();
  PeerTransportClient* peer = nullptr;
  UdpTransportClient* udp = nullptr;
  const std::vector<Transport> transports{
      {"UDP",
       {},
       "  UDP port " + std::to_string(udpPort),
       [&] {
         auto c = std::make_unique<UdpTransportClient>(udpPort);
         udp = c.get();
         return c;
       }},
      {"TCP",
       {"--tcp", std::to_string(tcpPort)},
       "  TCP port " + std::to_string(tcpPort),
       [&] { return std::make_unique<TcpTransportClient>(tcpPort); }},
      {"peer plane",
       {"--shm-commands"},
       "  SHM command plane (segment Orvane_" + std::to_string(udpPort) + ")",
       [&] {
         auto c = std::make_unique<PeerTransportClient>(udpPort);
         peer = c.get();
         return c;
       }},
  };
  for (const Transport& transport : transports) {
    if (!only.empty() && std::find(only.begin(), only.end(), transport.name) == only.end()) continue;
    SCOPED_TRACE(transport.name);
    std::vector<std::string> args{"-u", std::to_string(udpPort), "--headless", "-z", "128"};
    args.insert(args.end(), transport.args.begin(), transport.args.end());
    ServerProcess server(args);
    ASSERT_TRUE(server.waitForStderr(transport.banner, kStartLimit)) << server.stderrText();
    peer = nullptr;
    udp = nullptr;
    std::unique_ptr<TransportClient> client = transport.connect();
    body(server, *client);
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
    EXPECT_EQ(log.find(" dropped \u2014 "), std::string::npos) << "no client was dropped\n" << log;
    if (sharedSegmentExists(udpPort)) removeSharedSegment(udpPort);
  }
}

// How far two lists of answers agree, and where they part, for a failure
// message.
void ExpectHeard(const std::vector<std::string>& heard, const std::vector<std::string>& expected,
                 const ServerProcess& server) {
  size_t same = 0;
  while (same < heard.size() && same < expected.size() && heard[same] == expected[same]) ++same;
  EXPECT_TRUE(same == expected.size() && heard.size() == expected.size())
      << "answers as expected, " << same << " of " << expected.size() << " (" << heard.size() << " came); then "
      << (same < heard.size() ? heard[same] : std::string("nothing")) << " where "
      << (same < expected.size() ? expected[same] : std::string("nothing")) << " was due\n"
      << server.stderrText();
}

TEST(AnswerRoomProgram, EveryAnswerOfABundleLargerThanTheReplyRingComesInOrderBeforeSynced) {
  const std::vector<Case> cases{
      {"60 allocations with a read-back", 60, true},
      {"200 allocations with a read-back", 200, true},
      {"60 reads", 60, false},
      {"200 reads", 200, false},
      {"200 reads, read a second later", 200, false, 1s},
      // Its parts are taken into the scheduler at once: each goes only once
      // the one before it has answered, as its client's room allows.
      {"60 reads timed half a second ahead, read a second after", 60, false, 1s, 500ms},
      // Held until shortly before its time, then as above.
      {"60 reads timed two seconds ahead, read a second after", 60, false, 1s, 2s},
  };
  OverEachTransport([&](ServerProcess& server, TransportClient& client) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<Bytes> elements;
      std::vector<std::string> expected;
      if (!c.completions) {
        ASSERT_TRUE(client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(kFrames), OscArg::int32(1)})));
        ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kSyncId)})));
        ASSERT_EQ(untilSynced(client).size(), 2u) << server.stderrText();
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
      ASSERT_TRUE(client.send(bundle(c.ahead.count() > 0 ? ntpIn(c.ahead) : 1, elements)));
      // A timed bundle's answers come before those of a "/sync" sent once
      // it has fallen due.
      if (c.ahead.count() > 0) std::this_thread::sleep_for(c.ahead + 500ms);
      ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kSyncId)})));
      std::this_thread::sleep_for(c.readAfter);
      std::vector<std::string> heard;
      for (const DecodedOscMessage& m : untilSynced(client)) heard.push_back(described(m));
      ExpectHeard(heard, expected, server);
    }
  });
}

// What a client hears of buffers and refusals: a read as its buffer and
// first index, a "/b_info" as each buffer's number and frames, a refusal for
// the size of its answers as "refused whole" when its text says so truly,
// and a refusal with the int it echoes.
std::string heardOf(const DecodedOscMessage& m) {
  if (m.address == "/b_setn" && m.args.size() >= 2) return m.address + argsText({m.args[0], m.args[1]});
  if (m.address == "/b_info") {
    std::string text = m.address;
    for (size_t i = 0; i + 1 < m.args.size(); i += 4)
      text += " " + std::to_string(m.args[i].asInt32()) + ":" + std::to_string(m.args[i + 1].asInt32());
    return text;
  }
  if (m.address == "/fail" && m.args.size() >= 2) {
    const std::string text = m.args[1].asText();
    const bool whole =
        text.find("more than the reply ring holds (131072): nothing of it was performed") != std::string::npos;
    return m.address + argsText({m.args[0]}) + (whole ? " refused whole" : " " + text) +
           argsText(std::vector<OscArg>(m.args.begin() + 2, m.args.end()));
  }
  return described(m);
}

Bytes allocOf(int32_t buffer, std::vector<OscArg> more = {}) {
  std::vector<OscArg> args{OscArg::int32(buffer), OscArg::int32(16), OscArg::int32(1)};
  args.insert(args.end(), more.begin(), more.end());
  return message("/b_alloc", args);
}

Bytes queryOf(const std::vector<int32_t>& buffers) {
  std::vector<OscArg> args;
  for (int32_t b : buffers) args.push_back(OscArg::int32(b));
  return message("/b_query", args);
}

// A bundle of reads of buffer 0 from index 0 up, each of `values` values.
std::vector<Bytes> readsOf(int32_t count, int32_t values) {
  std::vector<Bytes> reads;
  for (int32_t i = 0; i < count; ++i)
    reads.push_back(message("/b_getn", {OscArg::int32(0), OscArg::int32(i), OscArg::int32(values)}));
  return reads;
}

Bytes inBundles(Bytes packet, int32_t n) {
  for (int32_t i = 0; i < n; ++i) packet = bundle(1, {packet});
  return packet;
}

// The reads in one bundle, with an element of size 0 after the first
// `before` of them: the performer stops there.
Bytes withAnEmptyElementAfter(const std::vector<Bytes>& reads, size_t before) {
  Bytes packet = bundle(1, std::vector<Bytes>(reads.begin(), reads.begin() + before));
  packet.insert(packet.end(), 4, 0);
  for (size_t i = before; i < reads.size(); ++i) {
    const auto size = static_cast<uint32_t>(reads[i].size());
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(size >> shift));
    packet.insert(packet.end(), reads[i].begin(), reads[i].end());
  }
  return packet;
}

// What a bundle sent at once, or timed, makes the client hear before
// "/synced"; and then, a while later, what a query hears.
struct Row {
  std::string name;
  std::function<std::vector<Bytes>()> send;
  std::vector<std::string> heard;
  std::vector<Bytes> later = {};
  std::vector<std::string> heardLater = {};
};

TEST(AnswerRoomProgram, ABundlePerformsTheSameCutOrWholeAndIsRefusedWholeWithItsTrueReason) {
  // The first 256 reads of buffer 0, whatever each asks for.
  std::vector<std::string> first256;
  for (int32_t i = 0; i < 256; ++i) first256.push_back("/b_setn 0 " + std::to_string(i));
  const std::vector<std::string> first40(first256.begin(), first256.begin() + 40);
  // ... and of more: those past the limit are each answered, in order, after
  // the rest has run.
  const auto first256ThenPast = [&](int32_t reads) {
    std::vector<std::string> heard = first256;
    for (int32_t i = 256; i < reads; ++i)
      heard.push_back("/fail '/b_getn' not performed: a bundle performs its first 256 elements 0");
    return heard;
  };
  const std::vector<std::string> first256Then44 = first256ThenPast(300);
  // An element that alone may answer more than the ring: a bundle of 40
  // reads of 1,024 values, or an allocation whose completion is a bundle of
  // 64 of them.
  const Bytes fortyReads = bundle(1, readsOf(40, kFrames));
  const Bytes completedBy64 = message("/b_alloc", {OscArg::int32(2), OscArg::int32(1000), OscArg::int32(1),
                                                   OscArg::blob(bundle(1, readsOf(64, kFrames)))});
  const std::string refused = "/fail '#bundle' refused whole";
  const std::string noneOf123 = "/b_info 1:0 2:0 3:0";
  const std::vector<Row> rows{
      {"an element of 40 reads refuses its bundle whole",
       [&] {
         return std::vector<Bytes>{bundle(1, {allocOf(1), fortyReads, allocOf(3)}), queryOf({1, 2, 3})};
       },
       {refused, noneOf123}},
      {"an element whose completion reads 64 times refuses its bundle whole",
       [&] {
         return std::vector<Bytes>{bundle(1, {allocOf(1), completedBy64, allocOf(3)}), queryOf({1, 2, 3})};
       },
       {refused, noneOf123}},
      {"timed, it is refused at once and nothing of it runs when it falls due",
       [&] {
         return std::vector<Bytes>{bundle(ntpIn(500ms), {allocOf(1), fortyReads, allocOf(3)})};
       },
       {refused},
       {queryOf({1, 2, 3})},
       {noneOf123}},
      {"timed, with the completion, likewise",
       [&] {
         return std::vector<Bytes>{bundle(ntpIn(500ms), {allocOf(1), completedBy64, allocOf(3)})};
       },
       {refused},
       {queryOf({1, 2, 3})},
       {noneOf123}},
      {"a level deeper than performed is skipped and the rest runs",
       [&] {
         return std::vector<Bytes>{bundle(1, {allocOf(5), inBundles(allocOf(6), kMaxBundleDepth + 1)}),
                                   queryOf({5, 6})};
       },
       {"/done '/b_alloc' 5", "/b_info 5:16 6:0"}},
      {"as deep as performed, all of it runs",
       [&] {
         return std::vector<Bytes>{bundle(1, {allocOf(7), inBundles(allocOf(8), kMaxBundleDepth)}), queryOf({7, 8})};
       },
       {"/done '/b_alloc' 7", "/done '/b_alloc' 8", "/b_info 7:16 8:16"}},
      {"300 reads cut into parts: the first 256 run, the rest are answered",
       [&] { return std::vector<Bytes>{bundle(1, readsOf(300, kFrames))}; }, first256Then44},
      {"300 reads of one value, whole: the first 256 run, the rest are answered",
       [&] { return std::vector<Bytes>{bundle(1, readsOf(300, 1))}; }, first256Then44},
      {"1000 reads of one value, whose answers past the limit pass the ring: each is answered",
       [&] { return std::vector<Bytes>{bundle(1, readsOf(1000, 1))}; }, first256ThenPast(1000)},
      {"300 \"/sync\"s: the first 256 answer, each past them \"/fail\" once with its own int",
       [&] {
         std::vector<Bytes> syncs;
         for (int32_t i = 0; i < 300; ++i) syncs.push_back(message("/sync", {OscArg::int32(1000 + i)}));
         return std::vector<Bytes>{bundle(1, syncs)};
       },
       [] {
         std::vector<std::string> heard;
         for (int32_t i = 0; i < 256; ++i) heard.push_back("/synced " + std::to_string(1000 + i));
         for (int32_t i = 256; i < 300; ++i)
           heard.push_back("/fail '/sync' not performed: a bundle performs its first 256 elements " +
                           std::to_string(1000 + i));
         return heard;
       }()},
      {"72 reads cut, an empty element after 40: 40 run",
       [&] { return std::vector<Bytes>{withAnEmptyElementAfter(readsOf(72, kFrames), 40)}; }, first40},
      {"72 reads of one value whole, an empty element after 40: 40 run",
       [&] { return std::vector<Bytes>{withAnEmptyElementAfter(readsOf(72, 1), 40)}; }, first40},
  };
  OverEachTransport([&](ServerProcess& server, TransportClient& client) {
    ASSERT_TRUE(client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(kFrames + 300), OscArg::int32(1)})));
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kSyncId)})));
    ASSERT_EQ(untilSynced(client).size(), 2u) << server.stderrText();
    const auto exchange = [&](const std::vector<Bytes>& packets, std::vector<std::string> expected) {
      for (const Bytes& packet : packets) ASSERT_TRUE(client.send(packet));
      ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kSyncId)})));
      expected.push_back("/synced " + std::to_string(kSyncId));
      std::vector<std::string> heard;
      for (const DecodedOscMessage& m : untilSynced(client)) heard.push_back(heardOf(m));
      ExpectHeard(heard, expected, server);
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      exchange(row.send(), row.heard);
      if (row.later.empty()) continue;
      std::this_thread::sleep_for(1s);
      exchange(row.later, row.heardLater);
    }
    EXPECT_NE(server.stderrText().find("Bundle nesting too deep"), std::string::npos);
    EXPECT_NE(server.stderrText().find("Bundle hit message limit"), std::string::npos);
  });
}

// "/b_setn <buffer> <first index>" read from the head of a read's answer
// alone; nullopt for any other reply. The steady reader below must keep its
// pace whatever the build: decoding the 8,000 values of each answer took it
// 67 ms an answer under ThreadSanitizer, and a reader slowed that much on a
// loaded machine took too little for the window to open within the stall
// limit, which drops it by design.
std::optional<std::string> readAnswerHead(const Bytes& frame) {
  // The text at `at` and where the next field begins (4-byte aligned).
  const auto textAt = [&](size_t at) -> std::optional<std::pair<std::string, size_t>> {
    for (size_t end = at; end < frame.size(); ++end)
      if (frame[end] == 0)
        return std::pair{std::string(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                     frame.begin() + static_cast<std::ptrdiff_t>(end)),
                         static_cast<size_t>(osc_codec::padded4(end + 1))};
    return std::nullopt;
  };
  const auto address = textAt(0);
  if (!address || address->first != "/b_setn") return std::nullopt;
  const auto tags = textAt(address->second);
  if (!tags || !tags->first.starts_with(",ii") || tags->second + 8 > frame.size()) return std::nullopt;
  const auto int32At = [&](size_t at) { return static_cast<int32_t>(osc_codec::read_be32(frame.data() + at)); };
  return address->first + " " + std::to_string(int32At(tags->second)) + " " + std::to_string(int32At(tags->second + 4));
}

// One packet that answers ten times what a client may leave unread (256
// reads of 8,000 values: 8 MB), to a client that reads steadily at about
// 2 MB/s: it gets every answer, in order, and is not dropped. (Its parts
// went to the engine all at once, and the answers piled up for the client
// until it was dropped for 4 MiB of replies not read.)
TEST(AnswerRoomProgram, ASteadyReaderOfOnePacketThatAnswersMegabytesGetsEveryAnswer) {
  constexpr int32_t kReads = 256;
  constexpr int32_t kValues = 8000;
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess server(
      {"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128", "--tcp", std::to_string(tcpPort)});
  ASSERT_TRUE(server.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << server.stderrText();
  osc_net::test::FrameClient client = osc_net::test::FrameClient::tcp(tcpPort);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.sendFrame(message("/b_alloc", {OscArg::int32(0), OscArg::int32(kValues + kReads)})));
  std::vector<Bytes> reads;
  for (int32_t i = 0; i < kReads; ++i)
    reads.push_back(message("/b_getn", {OscArg::int32(0), OscArg::int32(i), OscArg::int32(kValues)}));
  ASSERT_TRUE(client.sendFrame(bundle(1, reads)));
  ASSERT_TRUE(client.sendFrame(message("/sync", {OscArg::int32(kSyncId)})));
  std::vector<std::string> expected{"/done '/b_alloc' 0"};
  for (int32_t i = 0; i < kReads; ++i) expected.push_back("/b_setn 0 " + std::to_string(i));
  expected.push_back("/synced " + std::to_string(kSyncId));
  std::vector<std::string> heard;
  while (heard.empty() || heard.back() != expected.back()) {
    const auto frame = client.readFrame(kReplyLimit);
    if (!frame) break;
    if (const std::optional<std::string> head = readAnswerHead(*frame)) {
      heard.push_back(*head);
      // About 2 MB a second: a read's answer is 40 KB.
      std::this_thread::sleep_for(20ms);
      continue;
    }
    const auto reply = osc_codec::osc_decode_message(*frame);
    if (!reply) continue;
    heard.push_back(heardOf(*reply));
  }
  ExpectHeard(heard, expected, server);
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
  EXPECT_EQ(server.stderrText().find(" dropped \u2014 "), std::string::npos) << server.stderrText();
}

// A bundle of 40 reads and a "/sync <id>" (its answers may pass the OUT ring,
// so it is cut) with the time tag given.
Bytes cutBundleAt(uint64_t timeTag, int32_t syncId = 77) {
  std::vector<Bytes> elements(40, readOf(0));
  elements.push_back(message("/sync", {OscArg::int32(syncId)}));
  return bundle(timeTag, elements);
}

// The cut bundle timed `ahead`.
Bytes cutBundleIn(std::chrono::milliseconds ahead, int32_t syncId = 77) { return cutBundleAt(ntpIn(ahead), syncId); }

// A small bundle of a "/sync <id>" timed `ahead`.
Bytes syncIn(std::chrono::milliseconds ahead, int32_t syncId) {
  return bundle(ntpIn(ahead), {message("/sync", {OscArg::int32(syncId)})});
}

// An answer of the cut bundles' (or of a small bundle timed after them).
bool ofTheCutBundle(const DecodedOscMessage& m) {
  return m.address == "/b_setn" ||
         (m.address == "/synced" && !m.args.empty() && (m.args[0].asInt32() == 77 || m.args[0].asInt32() == 78));
}

std::string addressesOf(const TransportClient::Replies& replies) {
  std::string text;
  for (const DecodedOscMessage& m : replies)
    text += " " + m.address + argsText(m.args.empty() ? m.args : std::vector<OscArg>{m.args[0]});
  return text;
}

// What a client holds behind its cut bundles not yet due, timed from
// `ahead` on.
struct HeldRow {
  std::string name;
  std::function<std::vector<Bytes>(std::chrono::milliseconds ahead)> send;
};

const std::vector<HeldRow>& heldRows() {
  static const std::vector<HeldRow> rows{
      {"a cut bundle", [](std::chrono::milliseconds ahead) { return std::vector<Bytes>{cutBundleIn(ahead)}; }},
      // The reader waited on the second until the first was due, so it saw
      // nothing the client sent after it meanwhile.
      {"two cut bundles a second apart",
       [](std::chrono::milliseconds ahead) {
         return std::vector<Bytes>{cutBundleIn(ahead), cutBundleIn(ahead + 1'000ms)};
       }},
      {"a cut bundle and a small bundle timed after it",
       [](std::chrono::milliseconds ahead) {
         return std::vector<Bytes>{cutBundleIn(ahead), syncIn(ahead + 1'000ms, 78)};
       }},
  };
  return rows;
}

// A client's "/sched/flush" of the bundles' tag reaches its own cut bundles
// not yet due, and what it holds behind them, as it reaches bundles sent
// whole: the flush and a "/sync" after it are not held behind them
// ("/synced 5" comes before any of their answers), and nothing of them is
// performed, even once their time has passed: a bundle timed after them
// all, and a "/sync" sent after that one, answer without a read before
// them.
TEST(AnswerRoomProgram, AFlushReachesACutBundleNotYetDueAndWhatFollowsItIsNotHeldBehindIt) {
  OverEachTransport([&](ServerProcess& server, TransportClient& client) {
    ASSERT_TRUE(client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(kFrames), OscArg::int32(1)})));
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kSyncId)})));
    ASSERT_EQ(untilSynced(client).size(), 2u) << server.stderrText();
    // Far ahead: no answer of them can come within the test; and a few
    // seconds ahead, to see their time pass.
    for (const auto ahead : {60'000ms, 6'000ms}) {
      for (const HeldRow& row : heldRows()) {
        SCOPED_TRACE(row.name + ", " + std::to_string(ahead.count()) + " ms ahead");
        for (const Bytes& packet : row.send(ahead)) ASSERT_TRUE(client.send(packet));
        ASSERT_TRUE(client.send(message("/sched/flush", {OscArg::string("synth")})));
        ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kSyncId)})));
        const TransportClient::Replies first = untilSynced(client);
        ASSERT_FALSE(first.empty()) << server.stderrText();
        EXPECT_TRUE(isSynced(first.back()))
            << "no /synced " << kSyncId << " while the bundles were not due:" << addressesOf(first) << "\n"
            << server.stderrText();
        EXPECT_EQ(std::count_if(first.begin(), first.end(), ofTheCutBundle), 0) << addressesOf(first);
      }
    }
    // After the time of the last bundle of the rows, the flushed ones' has
    // passed; what was sent after them comes after any part of them still
    // due.
    ASSERT_TRUE(client.send(syncIn(8'000ms, 9)));
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(10)})));
    const TransportClient::Replies fence = client.takeThrough([](const DecodedOscMessage& m) {
      return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == 9;
    });
    EXPECT_EQ(addressesOf(fence), " /synced 10 /synced 9") << server.stderrText();
  });
}

// A client may hold several cut bundles not yet due: what it sends that
// would run first goes on (a "/sync" is answered at once, a cut bundle sent
// to run at once runs), and the held ones, with what waits behind them, run
// in the order of their times, each whole, the one sent last but timed
// before another among them.
TEST(AnswerRoomProgram, CutBundlesNotYetDueAreHeldInTheOrderOfTheirTimesWhileWhatWouldRunFirstGoesOn) {
  OverEachTransport([&](ServerProcess& server, TransportClient& client) {
    ASSERT_TRUE(client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(kFrames), OscArg::int32(1)})));
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kSyncId)})));
    ASSERT_EQ(untilSynced(client).size(), 2u) << server.stderrText();
    // Far enough ahead that "/synced 5" comes before on any machine.
    constexpr auto kAhead = 5'000ms;
    const std::vector<std::pair<Bytes, int32_t>> sent{
        {cutBundleIn(kAhead, 71), 71},      {cutBundleIn(kAhead + 1'000ms, 72), 72},
        {syncIn(kAhead + 1'500ms, 73), 73}, {cutBundleIn(kAhead + 500ms, 74), 74},
        {cutBundleAt(1, 75), 75},
    };
    for (const auto& [packet, id] : sent) ASSERT_TRUE(client.send(packet));
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kSyncId)})));
    std::vector<std::string> expected;
    for (const int32_t id : {75, kSyncId, 71, 74, 72, 73}) {
      if (id != kSyncId && id != 73) expected.insert(expected.end(), 40, "/b_setn 0");
      expected.push_back("/synced " + std::to_string(id));
    }
    std::vector<std::string> heard;
    for (const DecodedOscMessage& m : client.takeThrough([](const DecodedOscMessage& m) {
           return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == 73;
         }))
      heard.push_back(described(m));
    ExpectHeard(heard, expected, server);
  });
}

// A client that holds behind a cut bundle not yet due as many packets as the
// scheduler holds is refused the next one, answered "/fail" that names it by
// its first message and that message's int (once "#bundle", which told a
// client with thousands held nothing of which), and what it sends after
// goes on; a line counts the refusal. (A datagram client holds nothing: its
// bundles go to the scheduler at once.)
TEST(AnswerRoomProgram, APacketPastTheMostAClientMayHoldIsAnsweredFailAndWhatFollowsGoesOn) {
  OverEachTransport(
      [&](ServerProcess& server, TransportClient& client) {
        ASSERT_TRUE(client.send(cutBundleIn(60'000ms)));
        constexpr auto kMost = static_cast<int32_t>(kSchedulerCapacity);
        for (int32_t i = 1; i < kMost; ++i) ASSERT_TRUE(client.send(syncIn(61'000ms, 1000 + i)));
        ASSERT_TRUE(client.send(syncIn(62'000ms, 1000 + kMost)));
        ASSERT_TRUE(client.send(message("/sched/flush", {OscArg::string("synth")})));
        ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kSyncId)})));
        // The "/fail" goes to the client as the packet is refused, by the
        // way of the program's own messages, not behind what the engine
        // performs: it may come before "/synced" or after it. What the
        // client's flush cancels of what it held is answered before the
        // "/synced" of the "/sync" it sent after the flush.
        const auto cancelled = [](const DecodedOscMessage& m) {
          return m.address == "/fail" && m.args.size() >= 2 && m.args[1].asText() == "cancelled by a flush";
        };
        bool failed = false;
        bool synced = false;
        size_t cancelledAfterSynced = 0;
        const TransportClient::Replies replies = client.takeThrough([&](const DecodedOscMessage& m) {
          if (synced && cancelled(m)) ++cancelledAfterSynced;
          failed = failed || (m.address == "/fail" && !cancelled(m));
          synced = synced || isSynced(m);
          return failed && synced;
        });
        EXPECT_EQ(cancelledAfterSynced, 0u);
        std::vector<std::string> heard;
        for (const DecodedOscMessage& m : replies)
          if (!cancelled(m)) heard.push_back(heardOf(m));
        EXPECT_GE(replies.size() - heard.size(), static_cast<size_t>(kMost) - 1) << "each \"/sync\" held answered";
        std::sort(heard.begin(), heard.end());
        ASSERT_EQ(heard.size(), 2u) << addressesOf(replies) << "\n" << server.stderrText();
        EXPECT_EQ(heard[0].rfind("/fail '/sync' Held behind a cut bundle not yet due", 0), 0u) << heard[0];
        EXPECT_EQ(heard[1], "/synced " + std::to_string(kSyncId));
        const auto fail = std::find_if(replies.begin(), replies.end(), [&](const DecodedOscMessage& m) {
          return m.address == "/fail" && !cancelled(m);
        });
        ASSERT_NE(fail, replies.end());
        ASSERT_EQ(fail->args.size(), 3u) << argsText(fail->args);
        EXPECT_EQ(fail->args[2].asInt32(), 1000 + kMost) << "the refused one's \"/sync\"";
        EXPECT_TRUE(server.waitForStderr("1 packet refused past the bound of what is held", kReplyLimit))
            << server.stderrText();
      },
      {"TCP", "peer plane"});
}

// A client that sends cut bundles timed far ahead and leaves frees its
// connection at once: with room for two, two such clients leave and a third
// is served while their bundles are still far from due (a reader that waited
// for the first part never saw its client leave, until the bundle was due;
// one that waited for the first bundle to be due before it held a second
// neither). What was held for them is dropped and said.
TEST(AnswerRoomProgram, AClientThatLeavesACutBundleNotYetDueFreesItsConnectionAtOnce) {
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess server({"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128", "--tcp",
                        std::to_string(tcpPort), "--max-connections", "2"});
  ASSERT_TRUE(server.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << server.stderrText();
  const std::vector<HeldRow>& rows = heldRows();
  for (const auto ahead : {40'000ms, 60'000ms}) {
    for (const HeldRow& row : rows) {
      SCOPED_TRACE(row.name + ", " + std::to_string(ahead.count()) + " ms ahead");
      auto leaving = std::make_unique<TcpTransportClient>(tcpPort);
      for (const Bytes& packet : row.send(ahead)) ASSERT_TRUE(leaving->send(packet));
      std::this_thread::sleep_for(200ms);
      leaving.reset();
    }
  }
  // Well before the first bundle is due; a client refused for want of a
  // connection is closed at once, and tries again.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    TcpTransportClient third(tcpPort);
    if (third.send(message("/sync", {OscArg::int32(3)}))) served = third.waitFor("/synced").has_value();
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served) << "a third client was not served while the leavers' bundles were not due\n"
                      << server.stderrText();
  server.sendSignal(SIGTERM);
  EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
  const std::string log = server.stderrText();
  // Each leaver's line, with the packets it held (in the order the readers
  // saw them leave): one of the first row's, two of each other's.
  std::vector<std::string> said;
  const std::string line = "before its timed bundles were due: ";
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    said.push_back(log.substr(at + line.size(), log.find(' ', at + line.size()) - at - line.size()));
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"1", "1", "2", "2", "2", "2"})) << log;
}

}  // namespace
}  // namespace orvane::test
