// What a stream client times meets one rule wherever it waits: held in the
// program's hand behind a cut bundle not yet due, or in the scheduler. A
// flush cancels it by its own tag, whichever client sends the flush; a
// client that leaves leaves it to its time; what all clients hold together
// is bounded; and what is refused is answered, each message of it, before
// anything the client sent later. Over TCP, against the real program.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/runtime/scheduler.h"
#include "fixtures/frame_client.h"
#include "fixtures/transport_client.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// A bundle of 40 reads of a thousand values, what `more` adds, and a
// "/sync <id>": its answers may pass the OUT ring, so it is cut, and held
// while it is timed more than half a second ahead.
Bytes cutBundleAt(uint64_t timeTag, int32_t syncId, const std::vector<Bytes>& more = {}) {
  std::vector<Bytes> elements(40, message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(1000)}));
  elements.insert(elements.end(), more.begin(), more.end());
  elements.push_back(message("/sync", {OscArg::int32(syncId)}));
  return bundle(timeTag, elements);
}

Bytes syncAt(uint64_t timeTag, int32_t syncId) { return bundle(timeTag, {message("/sync", {OscArg::int32(syncId)})}); }

Bytes scheduledAt(uint64_t timeTag, const Bytes& packet) {
  return message("/schedule", {OscArg::int64(static_cast<int64_t>(timeTag)), OscArg::blob(packet)});
}

uint64_t later(uint64_t timeTag, std::chrono::milliseconds by) {
  return timeTag + static_cast<uint64_t>(by.count()) * ((uint64_t{1} << 32) / 1000);
}

bool syncedOf(const DecodedOscMessage& m, int32_t id) {
  return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == id;
}

// Sends "/sync <id>" and waits for its answer: what the client sent before
// has been read by the program (held, or handed to the engine). The
// replies before it go to *before (may be null).
void Fence(TransportClient& client, int32_t id, const ServerProcess& server,
           TransportClient::Replies* before = nullptr) {
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(id)})));
  TransportClient::Replies replies = client.takeThrough([&](const DecodedOscMessage& m) { return syncedOf(m, id); });
  ASSERT_TRUE(!replies.empty() && syncedOf(replies.back(), id)) << "no /synced " << id << "\n" << server.stderrText();
  if (before) before->insert(before->end(), replies.begin(), replies.end() - 1);
}

// The program over TCP, headless.
struct TcpServer {
  uint16_t port = pickLoopbackPort();
  ServerProcess process{std::vector<std::string>{"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128",
                                                 "--tcp", std::to_string(port), "--max-connections", "8"}};
  [[nodiscard]] bool up() { return process.waitForStderr("  TCP port " + std::to_string(port), kStartLimit); }
  void stop() {
    process.sendSignal(SIGTERM);
    EXPECT_EQ(process.waitForExit(kStartLimit), 0) << process.stderrText();
  }
};

struct FlushRow {
  std::string name;
  std::vector<OscArg> flushArgs;
  bool heldBehindACutBundle;
  bool fromAnotherClient;
  bool bundlesCancelled;
  bool schedulesCancelled;
  // When each small bundle is timed, after the cut bundle, in the order
  // sent.
  std::vector<std::chrono::milliseconds> smallsAfterCut = {100ms};
  // The flush is sent this long before the cut bundle's time, once its
  // parts are going in (their last half second); none: at once.
  std::optional<std::chrono::milliseconds> flushBeforeCut = std::nullopt;
};

// What a client hears of its "/sync"s: "synced <id>" or "fail <id>" (a
// "/fail" of a "/sync" cancelled by a flush), in the order heard.
std::vector<std::string> syncsHeard(const TransportClient::Replies& replies) {
  std::vector<std::string> heard;
  for (const DecodedOscMessage& m : replies) {
    if (m.address == "/synced") heard.push_back("synced " + std::to_string(m.args.at(0).asInt32()));
    if (m.address == "/fail" && m.args.size() == 3 && m.args[0].asText() == "/sync" &&
        m.args[1].asText() == "cancelled by a flush")
      heard.push_back("fail " + std::to_string(m.args[2].asInt32()));
  }
  return heard;
}

// A flush cancels what it names by the packet's own tag, held or in the
// scheduler, whichever client sends it: a "/schedule" by "default" (a flush
// with no tag or an empty one), a bundle by "synth". What it cancels is
// answered, to the client that sent it and in the order it sent it, before
// anything it sends after the flush: a "/sync" "/fail"s, so its client does
// not wait for ever; held ones are held by their time, but answered in the
// order sent all the same. (Held behind a cut bundle, a "/schedule" was
// once dropped by the bundles' flush, another client's too, and kept by its
// own; and what a flush cancelled was once never answered.)
TEST(HeldTimedPackets, AFlushCancelsATimedPacketByItsOwnTagWhereverItWaits) {
  TcpServer server;
  ASSERT_TRUE(server.up()) << server.process.stderrText();
  TcpTransportClient client(server.port);
  TcpTransportClient other(server.port);
  ASSERT_TRUE(client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(1000), OscArg::int32(1)})));
  ASSERT_NO_FATAL_FAILURE(Fence(client, 1, server.process));
  const std::vector<FlushRow> rows{
      {"held, no tag", {}, true, false, false, true},
      {"held, an empty tag", {OscArg::string("")}, true, false, false, true},
      {"held, \"default\"", {OscArg::string("default")}, true, false, false, true},
      {"held, \"synth\"", {OscArg::string("synth")}, true, false, true, false},
      {"held, \"synth\" from another client", {OscArg::string("synth")}, true, true, true, false},
      {"held, \"default\" from another client", {OscArg::string("default")}, true, true, false, true},
      {"held, another tag", {OscArg::string("other")}, true, false, false, false},
      {"in the scheduler, no tag", {}, false, false, false, true},
      {"in the scheduler, \"synth\"", {OscArg::string("synth")}, false, true, true, false},
      // Held by time, the later one first: answered as sent all the same.
      {"held, \"synth\", the later small bundle sent first",
       {OscArg::string("synth")},
       true,
       false,
       true,
       false,
       {17'500ms, 7'500ms}},
      // Its parts going in, the cut bundle is performed whole, whoever
      // flushes; what is held behind it is cancelled all the same. (Another
      // client's flush once cancelled the parts already in the scheduler,
      // and the rest was performed.)
      {"going in, \"synth\" from another client", {OscArg::string("synth")}, true, true, true, false, {100ms}, 100ms},
  };
  int32_t id = 100;
  for (const FlushRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Far enough ahead that the flush comes before the cut bundle goes in,
    // half a second before its time, on any machine.
    const auto cutWhen = std::chrono::steady_clock::now() + 2500ms;
    const uint64_t cutAt = ntpIn(2500ms);
    const int32_t cut = ++id;
    std::vector<int32_t> smalls;
    for (size_t i = 0; i < row.smallsAfterCut.size(); ++i) smalls.push_back(++id);
    const int32_t scheduled = ++id;
    const int32_t last = ++id;
    if (row.heldBehindACutBundle) {
      ASSERT_TRUE(client.send(cutBundleAt(cutAt, cut)));
    }
    for (size_t i = 0; i < smalls.size(); ++i)
      ASSERT_TRUE(client.send(syncAt(later(cutAt, row.smallsAfterCut[i]), smalls[i])));
    ASSERT_TRUE(client.send(scheduledAt(later(cutAt, 200ms), message("/sync", {OscArg::int32(scheduled)}))));
    TransportClient::Replies replies;
    ASSERT_NO_FATAL_FAILURE(Fence(client, ++id, server.process, &replies));
    TcpTransportClient& flusher = row.fromAnotherClient ? other : client;
    if (row.flushBeforeCut) std::this_thread::sleep_until(cutWhen - *row.flushBeforeCut);
    ASSERT_TRUE(flusher.send(message("/sched/flush", row.flushArgs)));
    ASSERT_NO_FATAL_FAILURE(Fence(flusher, ++id, server.process, &replies));
    ASSERT_TRUE(client.send(syncAt(later(cutAt, 400ms), last)));
    for (const DecodedOscMessage& m : client.takeThrough([&](const DecodedOscMessage& m) { return syncedOf(m, last); }))
      replies.push_back(m);
    // Each "/sync" sent, and whether the flush cancelled it: the cancelled
    // ones "/fail" at once, in the order sent, the others answer at their
    // time; a cut bundle going in is performed whole first, and what was
    // held behind it is answered after it.
    std::vector<std::pair<int32_t, bool>> sent;
    const auto reads = std::count_if(replies.begin(), replies.end(),
                                     [](const DecodedOscMessage& m) { return m.address == "/b_setn"; });
    // A machine that held the program up past the bundle's last half
    // second sent the flush before its parts went: then it cancels the
    // bundle whole, as a flush before then does.
    const bool going = row.flushBeforeCut && reads != 0;
    std::vector<std::string> expected;
    if (going)
      expected.push_back("synced " + std::to_string(cut));
    else if (row.heldBehindACutBundle)
      sent.emplace_back(cut, row.bundlesCancelled);
    for (const int32_t small : smalls) sent.emplace_back(small, row.bundlesCancelled);
    sent.emplace_back(scheduled, row.schedulesCancelled);
    sent.emplace_back(last, false);
    for (const auto& [syncId, cancelled] : sent)
      if (cancelled) expected.push_back("fail " + std::to_string(syncId));
    for (const auto& [syncId, cancelled] : sent)
      if (!cancelled) expected.push_back("synced " + std::to_string(syncId));
    const std::vector<std::string> heard = syncsHeard(replies);
    EXPECT_EQ(heard, expected) << server.process.stderrText();
    // A cut bundle is performed whole or not at all: every read of it
    // answers, or none.
    const bool cutPerformed = row.heldBehindACutBundle && (!row.bundlesCancelled || going);
    EXPECT_EQ(reads, cutPerformed ? 40 : 0) << server.process.stderrText();
  }
  server.stop();
}

// A client that ends its side with timed packets held, timed so far ahead
// that it is let go at once, leaves them to their time as it leaves what
// the scheduler holds: the cut bundle and the "/schedule" held behind it
// are performed then, and a line says how many went on. So for one that
// resets its connection (SO_LINGER 0) while the cut bundle's parts are going
// in and it reads none of their answers: the reply that cannot be written
// drops it, the bundle is performed whole, and what was held behind it is
// handed on by its leaving, with the same line. (They were once dropped
// with its connection, and a "/schedule"d note off with them; after a
// reset they once went on as if their client were there, and no line said
// so.)
TEST(HeldTimedPackets, AClientThatLeavesLeavesWhatItHeldToItsTime) {
  for (const bool resets : {false, true}) {
    SCOPED_TRACE(resets ? "resets its connection" : "ends its side");
    TcpServer server;
    ASSERT_TRUE(server.up()) << server.process.stderrText();
    TcpTransportClient watcher(server.port);
    ASSERT_TRUE(watcher.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(1000), OscArg::int32(1)})));
    ASSERT_NO_FATAL_FAILURE(Fence(watcher, 1, server.process));
    const auto cutWhen = std::chrono::steady_clock::now() + 2000ms;
    const uint64_t cutAt = ntpIn(2000ms);
    // Reset: cut bundles whose answers come far past what the program and
    // the system buffer for a client that reads none, so that their parts
    // still go when it resets.
    const std::vector<Bytes> cuts(resets ? 80 : 1,
                                  cutBundleAt(cutAt, 2, {message("/c_set", {OscArg::int32(6), OscArg::float32(7.f)})}));
    std::vector<Bytes> sent = cuts;
    sent.push_back(scheduledAt(later(cutAt, 200ms), message("/c_set", {OscArg::int32(5), OscArg::float32(42.f)})));
    if (resets) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
      const int small = 4096;
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(server.port);
      osc_net::test::FrameClient leaving{platform::StreamSocket(fd)};
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ASSERT_TRUE(leaving.sendFrames(sent));
      // Its parts go from half a second before its time.
      std::this_thread::sleep_until(cutWhen - 200ms);
      leaving.close();  // a reset
      ASSERT_TRUE(server.process.waitForStderr("packets held handed on for their time", kReplyLimit))
          << server.process.stderrText();
    } else {
      // Past the most an ended connection waits for: it is let go at once.
      sent.push_back(syncAt(later(cutAt, 40'000ms), 3));
      {
        TcpTransportClient leaving(server.port);
        for (const Bytes& packet : sent) ASSERT_TRUE(leaving.send(packet));
        ASSERT_NO_FATAL_FAILURE(Fence(leaving, 4, server.process));
      }
      ASSERT_TRUE(server.process.waitForStderr("3 packets held handed on for their time", kReplyLimit))
          << server.process.stderrText();
    }
    // Once the scheduler has come past both times, the buses hold what they
    // set.
    ASSERT_TRUE(watcher.send(syncAt(later(cutAt, 400ms), 5)));
    ASSERT_TRUE(watcher.waitFor("/synced")) << server.process.stderrText();
    ASSERT_TRUE(watcher.send(message("/c_get", {OscArg::int32(5), OscArg::int32(6)})));
    const std::optional<DecodedOscMessage> set = watcher.waitFor("/c_set");
    ASSERT_TRUE(set) << server.process.stderrText();
    EXPECT_EQ(argsText(set->args),
              argsText({OscArg::int32(5), OscArg::float32(42.f), OscArg::int32(6), OscArg::float32(7.f)}))
        << server.process.stderrText();
    server.stop();
  }
}

// Clients each within their own bound hold no more together than the
// scheduler holds: the packets past that are refused, each answered, and
// exactly as many are held as the bound says. (Each client's bound once
// held alone, and some clients together held gigabytes.)
TEST(HeldTimedPackets, WhatAllClientsHoldTogetherIsBounded) {
  TcpServer server;
  ASSERT_TRUE(server.up()) << server.process.stderrText();
  constexpr int32_t kClients = 3;
  constexpr int32_t kEach = 3000;  // and a cut bundle: below one client's bound
  static_assert(kClients * (kEach + 1) > static_cast<int32_t>(kSchedulerCapacity));
  static_assert(kEach + 1 < static_cast<int32_t>(kSchedulerCapacity));
  const uint64_t at = ntpIn(60'000ms);
  std::vector<std::unique_ptr<TcpTransportClient>> clients;
  std::vector<std::vector<int32_t>> refused(kClients);
  for (int32_t c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<TcpTransportClient>(server.port));
    TcpTransportClient& client = *clients.back();
    ASSERT_TRUE(client.send(cutBundleAt(at, 1)));
    for (int32_t i = 0; i < kEach; ++i) ASSERT_TRUE(client.send(syncAt(later(at, 1000ms), 10'000 * (c + 1) + i)));
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(2)})));
    for (const DecodedOscMessage& m : client.takeThrough([](const DecodedOscMessage& m) { return syncedOf(m, 2); })) {
      if (m.address != "/fail") continue;
      EXPECT_EQ(m.args.at(1).asText().rfind("Held behind a cut bundle not yet due: past all clients' bound", 0), 0u)
          << argsText(m.args);
      refused[c].push_back(m.args.at(2).asInt32());
    }
  }
  const int32_t past = kClients * (kEach + 1) - static_cast<int32_t>(kSchedulerCapacity);
  EXPECT_TRUE(refused[0].empty());
  EXPECT_TRUE(refused[1].empty());
  // The last ones sent, in order.
  std::vector<int32_t> expected;
  for (int32_t i = kEach - past; i < kEach; ++i) expected.push_back(10'000 * kClients + i);
  EXPECT_EQ(refused[2], expected) << server.process.stderrText();
  // Dropped by a flush (and answered so), they give their room back: the
  // next is held, not refused.
  ASSERT_TRUE(clients[0]->send(message("/sched/flush", {OscArg::string("synth")})));
  ASSERT_NO_FATAL_FAILURE(Fence(*clients[0], 3, server.process));
  ASSERT_TRUE(clients[2]->send(syncAt(later(at, 1000ms), 4)));
  ASSERT_TRUE(clients[2]->send(message("/sync", {OscArg::int32(5)})));
  for (const DecodedOscMessage& m : clients[2]->takeThrough([](const DecodedOscMessage& m) { return syncedOf(m, 5); }))
    if (m.address == "/fail") {
      EXPECT_EQ(m.args.at(1).asText(), "cancelled by a flush") << argsText(m.args);
    }
  clients.clear();
  server.stop();
}

void RefusedHeldBundlesRow(bool peerPlane);

// Past the bound, a cut bundle refused is answered for each of its
// messages, as a full scheduler answers (its "/sync" among them, so a
// client waiting on it hears), and every refusal comes before the
// "/synced" of a "/sync" the client sent after the bundles; so is each held
// one the client's flush cancels, before a "/synced" sent after the flush.
// (A refusal was once one "/fail" naming the first message, and over a
// stream could come after a later "/synced"; a flush once dropped the held
// ones unanswered.)
TEST(HeldTimedPackets, ARefusedHeldBundleIsAnsweredEachMessageBeforeALaterSynced) {
  for (const bool peer : {false, true}) {
    SCOPED_TRACE(peer ? "the peer plane" : "TCP");
    RefusedHeldBundlesRow(peer);
  }
}

void RefusedHeldBundlesRow(bool peerPlane) {
  const uint16_t udpPort = pickUdpPort();
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess process(
      peerPlane ? std::vector<std::string>{"-u", std::to_string(udpPort), "--headless", "-z", "128", "--shm-commands"}
                : std::vector<std::string>{"-u", std::to_string(udpPort), "--headless", "-z", "128", "--tcp",
                                           std::to_string(tcpPort)});
  ASSERT_TRUE(process.waitForStderr(
      peerPlane ? std::string("  SHM command plane") : "  TCP port " + std::to_string(tcpPort), kStartLimit))
      << process.stderrText();
  struct {
    ServerProcess& process;
    void stop() {
      process.sendSignal(SIGTERM);
      EXPECT_EQ(process.waitForExit(kStartLimit), 0) << process.stderrText();
    }
  } server{process};
  std::unique_ptr<TransportClient> connected;
  if (peerPlane)
    connected = std::make_unique<PeerTransportClient>(udpPort);
  else
    connected = std::make_unique<TcpTransportClient>(tcpPort);
  TransportClient& client = *connected;
  ASSERT_TRUE(client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(1000), OscArg::int32(1)})));
  ASSERT_NO_FATAL_FAILURE(Fence(client, 1, process));
  // More than one client may hold in bytes (about 1.3 KB each, 4 MiB).
  constexpr int32_t kBundles = 3500;
  const uint64_t at = ntpIn(60'000ms);
  for (int32_t i = 0; i < kBundles; ++i) ASSERT_TRUE(client.send(cutBundleAt(at, 100'000 + i)));
  constexpr int32_t kAfter = 999'999;
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kAfter)})));
  const TransportClient::Replies replies =
      client.takeThrough([](const DecodedOscMessage& m) { return syncedOf(m, kAfter); });
  ASSERT_FALSE(replies.empty());
  ASSERT_TRUE(syncedOf(replies.back(), kAfter)) << process.stderrText();
  std::vector<int32_t> refusedSyncs;
  size_t refusedReads = 0;
  for (const DecodedOscMessage& m : replies) {
    if (m.address != "/fail") continue;
    if (m.args.at(0).asText() == "/sync") refusedSyncs.push_back(m.args.at(2).asInt32());
    if (m.args.at(0).asText() == "/b_getn") ++refusedReads;
  }
  ASSERT_FALSE(refusedSyncs.empty());
  EXPECT_EQ(refusedReads, 40 * refusedSyncs.size());
  // The last ones sent, each once.
  EXPECT_EQ(refusedSyncs.back(), 100'000 + kBundles - 1);
  for (size_t i = 1; i < refusedSyncs.size(); ++i) EXPECT_EQ(refusedSyncs[i], refusedSyncs[i - 1] + 1);
  // No refusal comes after the "/synced". The client's flush cancels every
  // bundle held, and each is answered, every message, before the "/synced"
  // of a "/sync" sent after the flush, and none is lost for want of room.
  ASSERT_TRUE(client.send(message("/sched/flush", {OscArg::string("synth")})));
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kAfter + 1)})));
  const TransportClient::Replies rest =
      client.takeThrough([](const DecodedOscMessage& m) { return syncedOf(m, kAfter + 1); });
  ASSERT_FALSE(rest.empty());
  ASSERT_TRUE(syncedOf(rest.back(), kAfter + 1)) << process.stderrText();
  std::vector<int32_t> cancelledSyncs;
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    EXPECT_EQ(rest[i].args.at(1).asText(), "cancelled by a flush") << rest[i].address << argsText(rest[i].args);
    if (rest[i].args.at(0).asText() == "/sync") cancelledSyncs.push_back(rest[i].args.at(2).asInt32());
  }
  EXPECT_EQ(rest.size() - 1, 41 * cancelledSyncs.size());
  // The ones held, in the order sent.
  ASSERT_EQ(cancelledSyncs.size(), static_cast<size_t>(kBundles) - refusedSyncs.size());
  for (size_t i = 0; i < cancelledSyncs.size(); ++i) EXPECT_EQ(cancelledSyncs[i], 100'000 + static_cast<int32_t>(i));
  if (auto* peer = dynamic_cast<PeerTransportClient*>(&client)) {
    EXPECT_EQ(peer->refused(), 0u) << "replies the plane refused";
  }
  connected.reset();
  server.stop();
  if (sharedSegmentExists(udpPort)) removeSharedSegment(udpPort);
}

// A "/schedule"d control query that a flush cancels is answered as a
// cancelled "/sync" is, whether it waited in the scheduler or behind a cut
// bundle: "/fail" <address> "cancelled by a flush", with its int where its
// first argument is one, in the order sent and before the "/synced" of a
// "/sync" sent after the flush; a control command that answers nothing is
// cancelled in silence. (The queries were once answered nothing, ever,
// while the "/sync" beside them was told.)
TEST(HeldTimedPackets, AFlushAnswersTheControlQueriesItCancelsAsItAnswersASync) {
  TcpServer server;
  ASSERT_TRUE(server.up()) << server.process.stderrText();
  TcpTransportClient client(server.port);
  ASSERT_TRUE(client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(1000), OscArg::int32(1)})));
  ASSERT_NO_FATAL_FAILURE(Fence(client, 1, server.process));
  // Each message "/schedule"d, and what its cancelling answers: the
  // command, the reason and the int it echoes ("" for no answer).
  const std::vector<std::pair<Bytes, std::string>> timed{
      {message("/clock/tempo/get", {OscArg::int32(8)}), "/clock/tempo/get cancelled by a flush 8"},
      {message("/clock/peers/count/get", {OscArg::int32(9)}), "/clock/peers/count/get cancelled by a flush 9"},
      {message("/clock/tempo/set", {OscArg::float64(90.0)}), ""},
      {message("/clock/enabled/get", {OscArg::int32(10)}), "/clock/enabled/get cancelled by a flush 10"},
      {message("/orvane/devices/current"), "/orvane/devices/current cancelled by a flush"},
      {message("/midi/ports/list"), "/midi/ports/list cancelled by a flush"},
      {message("/sync", {OscArg::int32(11)}), "/sync cancelled by a flush 11"},
  };
  std::vector<std::string> expected;
  for (const auto& [packet, answer] : timed)
    if (!answer.empty()) expected.push_back(answer);
  int32_t id = 100;
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held behind a cut bundle" : "in the scheduler");
    // Far enough ahead that the flush comes first on any machine, and the
    // cut bundle is still held then.
    const uint64_t at = ntpIn(2500ms);
    if (held) {
      ASSERT_TRUE(client.send(cutBundleAt(at, ++id)));
    }
    for (const auto& [packet, answer] : timed) ASSERT_TRUE(client.send(scheduledAt(later(at, 100ms), packet)));
    ASSERT_TRUE(client.send(message("/sched/flush")));
    const int32_t after = ++id;
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(after)})));
    std::vector<std::string> heard;
    for (const DecodedOscMessage& m :
         client.takeThrough([&](const DecodedOscMessage& m) { return syncedOf(m, after); })) {
      if (m.address != "/fail" || m.args.size() < 2) continue;
      std::string text = m.args[0].asText() + " " + m.args[1].asText();
      if (m.args.size() > 2) text += " " + std::to_string(m.args[2].asInt32());
      heard.push_back(text);
    }
    EXPECT_EQ(heard, expected) << server.process.stderrText();
    // The cut bundle goes too, so that the next row starts with nothing held.
    if (held) {
      ASSERT_TRUE(client.send(message("/sched/flush", {OscArg::string("synth")})));
      ASSERT_NO_FATAL_FAILURE(Fence(client, ++id, server.process));
    }
  }
  server.stop();
}

}  // namespace
}  // namespace orvane::test
