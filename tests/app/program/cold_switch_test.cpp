// Commands in flight while a client asks for a cold switch, on the real
// program with a JACK dummy server of the test's own: two clients that send
// one request at a time and wait for its answer keep the server busy while a
// third one switches the inputs off and on and reopens the device, each of
// which rebuilds the World. Every "/sync" and every load must be answered
// exactly once: performed before the World went, or "/fail" with the reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "fixtures/busy_world_clients.h"
#include "fixtures/client_answers.h"
#include "fixtures/frame_client.h"
#include "fixtures/jack_dummy_server.h"
#include "fixtures/sanitizer_build.h"
#include "fixtures/temp_folder.h"
#include "fixtures/test_sound_file.h"
#include "fixtures/transport_client.h"
#include "osc-net/src/pipe/pipe_server.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/shm_peer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// The answers a client heard to its requests, counted per request, and the
// "/fail"s that named a cold switch.
// The "/done" or "/fail" of a load or an allocation, in the order heard.
std::vector<std::string> bufferAnswers(const std::vector<DecodedOscMessage>& heard, int* discarded) {
  std::vector<std::string> out;
  for (const DecodedOscMessage& m : heard) {
    if (m.address != "/done" && m.address != "/fail") continue;
    if (m.args.empty()) continue;
    const std::string& command = m.args[0].asText();
    if (command != "/b_allocRead" && command != "/b_alloc") continue;
    out.push_back(command);
    if (m.address == "/fail" && m.args.size() >= 2 && m.args[1].asText() == kColdSwitchDiscarded) ++*discarded;
  }
  return out;
}

// The ids of the "/sync"s answered ("/synced" id, or "/fail" "/sync" <reason>
// id), in the order heard; negative ids (a test's own exchanges) left out.
std::vector<int32_t> syncIdsHeard(const std::vector<DecodedOscMessage>& heard) {
  std::vector<int32_t> ids;
  for (const DecodedOscMessage& m : heard) {
    if (m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() >= 0)
      ids.push_back(m.args[0].asInt32());
    else if (isFailOf(m, "/sync") && m.args.size() == 3 && m.args[2].asInt32() >= 0)
      ids.push_back(m.args[2].asInt32());
  }
  return ids;
}

// Of the ids 0 to sent - 1, sent in that order, as their answers were
// heard: how many were never answered, how many more than once, and how
// many answers came after that of an id sent later.
struct InOrderOnce {
  int lost = 0;
  int repeated = 0;
  int overtaken = 0;
  std::string firstOvertaken;  // "<id> after <later id>"
};

InOrderOnce inOrderOnce(const std::vector<int32_t>& ids, int32_t sent) {
  InOrderOnce out;
  std::map<int32_t, int> times;
  int32_t latest = -1;
  for (const int32_t id : ids) {
    ++times[id];
    if (id < latest && ++out.overtaken == 1)
      out.firstOvertaken = std::to_string(id) + " after " + std::to_string(latest);
    latest = std::max(latest, id);
  }
  for (int32_t id = 0; id < sent; ++id) {
    const auto it = times.find(id);
    const int n = it == times.end() ? 0 : it->second;
    if (n == 0) ++out.lost;
    if (n > 1) ++out.repeated;
  }
  return out;
}

// A timed bundle still waiting when the World goes is never performed: each
// of its commands that waits for an answer is answered "/fail" with the
// reason, and the server counts what it discarded.
TEST(ColdSwitch, ATimedBundleStillWaitingIsAnsweredFail) {
  RunningServer server({"-z", "128", "-i", "0"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  client.send(
      bundle(ntpIn(std::chrono::seconds(60)),
             {message("/b_alloc", {OscArg::int32(3), OscArg::int32(64)}), message("/n_free", {OscArg::int32(5)}),
              message("/sync", {OscArg::int32(9)}), message("/d_load", {OscArg::string("/no/such.hxsyndef")})}));
  ASSERT_TRUE(client.sync(1)) << server.process().stderrText();
  client.send(message("/orvane/inputs/enable", {OscArg::int32(2)}));
  const auto enabled = client.waitFor("/orvane/inputs/enable.reply", kStartLimit);
  ASSERT_TRUE(enabled) << server.process().stderrText();
  ASSERT_EQ(enabled->args.at(0).asInt32(), 1) << "the inputs were switched on";
  ASSERT_TRUE(client.sync(2)) << server.process().stderrText();

  std::vector<DecodedOscMessage> failed;
  for (const DecodedOscMessage& m : client.received())
    if (m.address == "/fail") failed.push_back(m);
  const std::vector<DecodedOscMessage> expected = {
      {"/fail", {OscArg::string("/b_alloc"), OscArg::string(kColdSwitchDiscarded), OscArg::int32(3)}},
      {"/fail", {OscArg::string("/sync"), OscArg::string(kColdSwitchDiscarded), OscArg::int32(9)}},
      {"/fail", {OscArg::string("/d_load"), OscArg::string(kColdSwitchDiscarded)}},
  };
  EXPECT_EQ(failed, expected) << "\"/n_free\" waits for no answer";
  EXPECT_TRUE(server.process().waitForStderr("cold switch: 4 commands discarded (3 answered \"/fail\")", kReplyLimit))
      << server.process().stderrText();
}

// What a stream or peer-plane client sent for the World before a cold
// switch, in this order: a bundle timed 62 s ahead (it waits in the
// scheduler), a bundle of 40 table reads and "/sync 11" timed 61 s ahead
// (its answers may pass the reply ring, so it is cut, and the transport
// holds it in its hand until it is nearly due), and a bundle timed 60 s
// ahead (it goes ahead of the held one into the scheduler); then a "/sync"
// answered at once, by which the transport has taken them all.
void sendWhatIsHeldAcrossASwitch(TransportClient& client) {
  ASSERT_TRUE(client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(1024)})));
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(1)})));
  ASSERT_TRUE(client.takeThrough([](const DecodedOscMessage& m) { return m.address == "/synced"; }).size() == 2);
  ASSERT_TRUE(client.send(bundle(ntpIn(62s), {message("/sync", {OscArg::int32(9)})})));
  std::vector<Bytes> reads(40, message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(1024)}));
  reads.push_back(message("/sync", {OscArg::int32(11)}));
  ASSERT_TRUE(client.send(bundle(ntpIn(61s), reads)));
  ASSERT_TRUE(client.send(bundle(
      ntpIn(60s), {message("/b_get", {OscArg::int32(0), OscArg::int32(5)}), message("/sync", {OscArg::int32(12)})})));
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(2)})));
  const TransportClient::Replies first =
      client.takeThrough([](const DecodedOscMessage& m) { return m.address == "/synced"; });
  ASSERT_EQ(first.size(), 1u) << "nothing of the timed bundles runs before the switch";
}

// The answers of those packets at the switch: each command that answers is
// answered "/fail" in the order the client sent them, all before anything
// the new World answers ("/synced 3", sent after the switch).
std::vector<std::string> heldAcrossASwitchAnswers() {
  std::vector<std::string> expected{"/fail '/sync' 'discarded by a cold switch' 9"};
  expected.insert(expected.end(), 40, "/fail '/b_getn' 'discarded by a cold switch' 0");
  expected.push_back("/fail '/sync' 'discarded by a cold switch' 11");
  expected.push_back("/fail '/b_get' 'discarded by a cold switch' 0");
  expected.push_back("/fail '/sync' 'discarded by a cold switch' 12");
  expected.push_back("/synced 3");
  return expected;
}

// The "/fail"s and "/synced"s heard through "/synced 3" (added to heard).
std::vector<std::string> failsAndSyncsThrough3(TransportClient& client, std::vector<std::string> heard = {}) {
  for (const DecodedOscMessage& m : client.takeThrough([](const DecodedOscMessage& m) {
         return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == 3;
       }))
    if (m.address == "/fail" || m.address == "/synced") heard.push_back(m.address + argsText(m.args));
  return heard;
}

// A cut bundle that a stream transport or the peer plane holds in its hand
// until it is nearly due belongs to the World it was sent to: a cold switch
// discards it with what waits in the scheduler, and answers it in its place
// among what the client sent. (It once outlived the switch, unanswered, and
// the new World performed it at its time.)
TEST(ColdSwitch, ACutBundleHeldByTheTransportIsDiscardedAndAnsweredInItsPlace) {
  for (const std::string transport : {"TCP", "peer plane"}) {
    SCOPED_TRACE(transport);
    const uint16_t udpPort = pickUdpPort();
    const uint16_t tcpPort = pickLoopbackPort();
    const bool tcp = transport == "TCP";
    std::vector<std::string> args{"-u", std::to_string(udpPort), "--headless", "-z", "128", "-i", "0"};
    if (tcp)
      args.insert(args.end(), {"--tcp", std::to_string(tcpPort)});
    else
      args.push_back("--shm-commands");
    ServerProcess process(args);
    const std::string banner = tcp ? "  TCP port " + std::to_string(tcpPort)
                                   : "  SHM command plane (segment Orvane_" + std::to_string(udpPort) + ")";
    ASSERT_TRUE(process.waitForStderr(banner, kStartLimit)) << process.stderrText();
    std::unique_ptr<TransportClient> client;
    if (tcp)
      client = std::make_unique<TcpTransportClient>(tcpPort);
    else
      client = std::make_unique<PeerTransportClient>(udpPort);
    ASSERT_NO_FATAL_FAILURE(sendWhatIsHeldAcrossASwitch(*client));
    ASSERT_TRUE(client->send(message("/orvane/inputs/enable", {OscArg::int32(2)})));
    // The switch answers what it discarded before its own reply.
    const TransportClient::Replies switched =
        client->takeThrough([](const DecodedOscMessage& m) { return m.address == "/orvane/inputs/enable.reply"; });
    ASSERT_FALSE(switched.empty()) << process.stderrText();
    ASSERT_EQ(switched.back().address, "/orvane/inputs/enable.reply") << process.stderrText();
    ASSERT_EQ(switched.back().args.at(0).asInt32(), 1) << "the inputs were switched on";
    std::vector<std::string> heard;
    for (const DecodedOscMessage& m : switched)
      if (m.address == "/fail" || m.address == "/synced") heard.push_back(m.address + argsText(m.args));
    ASSERT_TRUE(client->send(message("/sync", {OscArg::int32(3)})));
    EXPECT_EQ(failsAndSyncsThrough3(*client, heard), heldAcrossASwitchAnswers()) << process.stderrText();
    EXPECT_TRUE(process.waitForStderr("cold switch: 44 commands discarded (44 answered \"/fail\")", kReplyLimit))
        << process.stderrText();
    client.reset();
    process.sendSignal(SIGTERM);
    EXPECT_EQ(process.waitForExit(kStartLimit), 0) << process.stderrText();
  }
}

// A cut bundle timed ahead that waits in the reader's hand while the parts
// of one sent just before it go belongs to the World it was sent to: a cold
// switch discards every part of it, each answered once in the order sent
// and nothing of it performed, and a "/sync" sent after it is answered by
// the new World. They come in one write; the first is due 0.3 s on, so
// it may be discarded or, on a slow machine, performed before the switch:
// either way each of its messages is answered once, before the second's.
// (The second once outlived the switch, unanswered until its time, and the
// new World performed it.)
TEST(ColdSwitch, ACutBundleReadBehindOneWhosePartsAreGoingIsDiscardedWhole) {
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess process(
      {"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128", "-i", "0", "--tcp", std::to_string(tcpPort)});
  ASSERT_TRUE(process.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << process.stderrText();
  TcpTransportClient client(tcpPort);
  for (const int32_t buffer : {0, 1})
    ASSERT_TRUE(client.send(message("/b_alloc", {OscArg::int32(buffer), OscArg::int32(100000)})));
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(1)})));
  ASSERT_FALSE(client.takeThrough([](const DecodedOscMessage& m) { return m.address == "/synced"; }).empty());
  // Each cut: sixty reads of buffer `buffer`, then "/sync id".
  const auto cut = [](uint64_t when, int32_t buffer, int32_t id) {
    std::vector<Bytes> reads;
    for (int32_t k = 0; k < 60; ++k)
      reads.push_back(message("/b_getn", {OscArg::int32(buffer), OscArg::int32(k * 100), OscArg::int32(1000)}));
    reads.push_back(message("/sync", {OscArg::int32(id)}));
    return bundle(when, reads);
  };
  // The "/sync 299" before them is answered once the reader has read them
  // all, in one piece, before the switch.
  ASSERT_TRUE(client.sendTogether({message("/sync", {OscArg::int32(299)}), cut(ntpIn(300ms), 0, 300),
                                   cut(ntpIn(3s), 1, 500), message("/sync", {OscArg::int32(600)})}));
  ASSERT_FALSE(client.takeThrough([](const DecodedOscMessage& m) { return m.address == "/synced"; }).empty());
  {
    TcpTransportClient switcher(tcpPort);
    ASSERT_TRUE(switcher.send(message("/orvane/inputs/enable", {OscArg::int32(2)})));
    const auto enabled = switcher.waitFor("/orvane/inputs/enable.reply");
    ASSERT_TRUE(enabled) << process.stderrText();
    ASSERT_EQ(enabled->args.at(0).asInt32(), 1) << "the inputs were switched on";
  }
  // Each answer by its address and first argument; the first bundle's
  // (buffer 0, sync 300) apart.
  std::vector<std::string> first;
  std::vector<std::string> rest;
  for (const DecodedOscMessage& m : client.takeThrough([](const DecodedOscMessage& m) {
         return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == 600;
       })) {
    if (m.address != "/fail" && m.address != "/synced" && m.address != "/b_setn") continue;
    const OscArg& id = m.address == "/fail" ? m.args.back() : m.args.at(0);
    const std::string text = m.address + " " + std::to_string(id.asInt32());
    if (id.asInt32() == 0 || id.asInt32() == 300)
      (rest.empty() ? first : rest).push_back(text);
    else
      rest.push_back(text);
  }
  std::vector<std::string> expected(60, "/fail 1");
  expected.push_back("/fail 500");
  expected.push_back("/synced 600");
  EXPECT_EQ(rest, expected) << process.stderrText();
  ASSERT_EQ(first.size(), 61u) << process.stderrText();
  EXPECT_TRUE(first.back() == "/fail 300" || first.back() == "/synced 300") << first.back();
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.waitForExit(kStartLimit), 0) << process.stderrText();
}

// The same on the peer plane, where a command waits in the peer's ring
// behind the parts of a held cut bundle that go: the peer writes a cut
// bundle due 0.8 s on (held, then going from 0.3 s, its parts waiting for
// the reply ring's room while the peer reads nothing), at 0.4 s a bundle
// ["/sync 500"] due 3.5 s on and "/sync 600"; at 1.5 s a writer of the IN
// ring asks for the inputs, a cold switch. The switch takes the cut
// bundle's parts not yet performed and answers them; the bundle the plane
// read for the old World is answered "/fail" once the new World has run a
// block, so after every answer of the cut bundle, and before "/synced 600".
// (With no wait for that block, its "/fail" could pass what the switch
// answered.)
//
// The plane reads the bundle at its first look after the peer wrote it,
// which leaves the ring's read position where it was: nothing the peer
// sees tells whether that look came before the switch. A machine busy
// enough to hold the look up past the switch makes it the new World's,
// which performs it at its time ("/synced 500", after "/synced 600"). Such
// a round is checked for that and run again, up to four rounds.
namespace {

enum class PeerRound { ReadForTheOldWorld, FirstSeenAfterTheSwitch, Failed };

PeerRound peerBundleBehindAGoingCutBundle() {
  const uint16_t port = pickUdpPort();
  ServerProcess process({"-u", std::to_string(port), "--headless", "-z", "128", "-i", "0", "--shm-commands"});
  const auto failed = [&] {
    ADD_FAILURE() << process.stderrText();
    return PeerRound::Failed;
  };
  if (!process.waitForStderr("  SHM command plane (segment Orvane_" + std::to_string(port) + ")", kStartLimit))
    return failed();
  ShmPeer peer(port);
  if (!peer.mapped()) return failed();
  std::vector<ShmPeer::Reply> replies;
  // Reads until a reply of that address (and first argument) came, keeping
  // every reply read.
  const auto readThrough = [&](const std::string& address, int32_t id) {
    const auto came = [&](const ShmPeer::Reply& r) {
      return r.message.address == address && !r.message.args.empty() && r.message.args[0].asInt32() == id;
    };
    if (std::any_of(replies.begin(), replies.end(), came)) return true;
    for (const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
         std::chrono::steady_clock::now() < deadline;) {
      bool found = false;
      for (ShmPeer::Reply& r : peer.receive()) {
        found = found || came(r);
        replies.push_back(std::move(r));
      }
      if (found) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  if (!peer.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(100000)})) ||
      !peer.send(message("/sync", {OscArg::int32(1)})) || !readThrough("/synced", 1))
    return failed();

  const auto start = std::chrono::steady_clock::now();
  std::vector<Bytes> reads;
  for (int32_t k = 0; k < 60; ++k)
    reads.push_back(message("/b_getn", {OscArg::int32(0), OscArg::int32(k * 100), OscArg::int32(1000)}));
  reads.push_back(message("/sync", {OscArg::int32(300)}));
  if (!peer.send(bundle(ntpIn(800ms), reads))) return failed();
  std::this_thread::sleep_until(start + 400ms);
  if (!peer.send(bundle(ntpIn(3500ms), {message("/sync", {OscArg::int32(500)})})) ||
      !peer.send(message("/sync", {OscArg::int32(600)})))
    return failed();
  std::this_thread::sleep_until(start + 1500ms);
  const Bytes enable = message("/orvane/inputs/enable", {OscArg::int32(2)});
  if (!write_in_ring_at(peer.engineArea(), nullptr, enable.data(), static_cast<uint32_t>(enable.size()),
                        kPeerPlaneSourceId) ||
      !readThrough("/orvane/inputs/enable.reply", 1) || !readThrough("/synced", 600))
    return failed();

  // Each answer of the two bundles by its address and id ("/b_setn"s and
  // the "/fail"s of the reads by their buffer, 0), in the order heard.
  const auto heardNow = [&] {
    std::vector<std::string> heard;
    for (const ShmPeer::Reply& r : replies) {
      const DecodedOscMessage& m = r.message;
      if (m.address != "/fail" && m.address != "/synced" && m.address != "/b_setn") continue;
      const int32_t id = (m.address == "/fail" ? m.args.back() : m.args.at(0)).asInt32();
      if (id == 0 || id == 300 || id == 500 || id == 600) heard.push_back(m.address + " " + std::to_string(id));
    }
    return heard;
  };
  std::vector<std::string> heard = heardNow();
  PeerRound round = PeerRound::ReadForTheOldWorld;
  if (std::find(heard.begin(), heard.end(), "/fail 500") == heard.end()) {
    // Not discarded: it is the new World's, and plays at its time.
    if (!readThrough("/synced", 500)) return failed();
    heard = heardNow();
    round = PeerRound::FirstSeenAfterTheSwitch;
  }
  EXPECT_EQ(heard.size(), 63u) << process.stderrText();
  if (heard.size() != 63u) return PeerRound::Failed;
  for (size_t i = 0; i < 61; ++i) EXPECT_TRUE(heard[i].ends_with(" 0") || heard[i].ends_with(" 300")) << heard[i];
  if (round == PeerRound::ReadForTheOldWorld) {
    EXPECT_EQ(heard[61], "/fail 500") << "discarded by the switch";
    EXPECT_EQ(heard[62], "/synced 600");
  } else {
    EXPECT_EQ(heard[61], "/synced 600");
    EXPECT_EQ(heard[62], "/synced 500") << "performed by the new World at its time";
  }
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.waitForExit(kStartLimit), 0) << process.stderrText();
  if (sharedSegmentExists(port)) removeSharedSegment(port);
  return ::testing::Test::HasFailure() ? PeerRound::Failed : round;
}

}  // namespace

TEST(ColdSwitch, ABundleThePeerWroteBehindAHeldCutBundleGoingIsAnsweredAfterWhatTheSwitchAnswered) {
  PeerRound round = PeerRound::FirstSeenAfterTheSwitch;
  for (int tries = 0; tries < 4 && round == PeerRound::FirstSeenAfterTheSwitch; ++tries)
    round = peerBundleBehindAGoingCutBundle();
  EXPECT_EQ(round, PeerRound::ReadForTheOldWorld) << "the plane's look never came before the switch";
}

// A client that takes its replies slowly, one every 200 ms, until told to
// take them all: over TCP through a receive buffer of 64 KiB that the kernel
// does not grow, or over a Unix-domain stream socket (--uds, --pipe). What it
// is owed then waits in the program, while it never stops taking (the
// 2-second rule).
class SippingClient {
 public:
  // Over TCP to the port on loopback.
  explicit SippingClient(uint16_t port) : SippingClient(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int small = 64 * 1024;
    (void)::setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mConnected = ::connect(mFd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    mReader = std::thread([this] { read(); });
  }
  // Over the Unix-domain stream socket at path.
  explicit SippingClient(const std::string& path) : SippingClient(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (path.size() < sizeof to.sun_path) {
      std::copy(path.begin(), path.end(), to.sun_path);
      mConnected = ::connect(mFd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    mReader = std::thread([this] { read(); });
  }
  ~SippingClient() {
    mStop = true;
    mReader.join();
    ::close(mFd);
  }
  SippingClient(const SippingClient&) = delete;
  SippingClient& operator=(const SippingClient&) = delete;

  [[nodiscard]] bool connected() const { return mConnected; }
  bool send(const Bytes& packet) {
    Bytes frame{static_cast<uint8_t>(packet.size() >> 24), static_cast<uint8_t>(packet.size() >> 16),
                static_cast<uint8_t>(packet.size() >> 8), static_cast<uint8_t>(packet.size())};
    frame.insert(frame.end(), packet.begin(), packet.end());
    for (size_t sent = 0; sent < frame.size();) {
      const ssize_t n = ::send(mFd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  void takeAll() { mSipping = false; }
  // Until `done` holds over every reply so far, within kReplyLimit after
  // the last one came.
  bool waitUntil(const std::function<bool(const std::vector<DecodedOscMessage>&)>& done) {
    std::unique_lock lock(mMutex);
    for (size_t seen = mReplies.size();;) {
      if (done(mReplies)) return true;
      if (!mArrived.wait_for(lock, kReplyLimit, [&] { return mReplies.size() != seen || done(mReplies); }))
        return false;
      seen = mReplies.size();
    }
  }
  std::vector<DecodedOscMessage> replies() {
    std::lock_guard lock(mMutex);
    return mReplies;
  }

 private:
  // Reads exactly n bytes into out; false once stopped or closed.
  bool readExactly(uint8_t* out, size_t n) {
    for (size_t got = 0; got < n;) {
      if (mStop) return false;
      const ssize_t r = ::recv(mFd, out + got, n - got, 0);
      if (r == 0) return false;
      if (r < 0) continue;  // the timeout: look at the stop
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void read() {
    uint8_t size[4];
    while (readExactly(size, 4)) {
      Bytes frame((size_t{size[0]} << 24) | (size_t{size[1]} << 16) | (size_t{size[2]} << 8) | size_t{size[3]});
      if (!readExactly(frame.data(), frame.size())) return;
      if (auto decoded = osc_codec::osc_decode_message(frame)) {
        std::lock_guard lock(mMutex);
        mReplies.push_back(std::move(*decoded));
        mArrived.notify_all();
      }
      if (mSipping) std::this_thread::sleep_for(200ms);
    }
  }

  // Takes the socket; the reader starts once it is connected.
  explicit SippingClient(int fd) : mFd(fd) {
    const timeval wait{.tv_sec = 0, .tv_usec = 100000};
    (void)::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }

  int mFd = -1;
  bool mConnected = false;
  std::atomic<bool> mSipping{true};
  std::atomic<bool> mStop{false};
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<DecodedOscMessage> mReplies;
  std::thread mReader;
};

// What a client heard of a bundle of `reads` table reads and "/sync 11",
// then "/sync 2" sent after it and "/sync 3" sent after the switch, once a
// cold switch came while the bundle's parts were going: each read answered
// by the old World ("/b_setn") or, for the parts not gone, "/fail"ed by the
// switch, in the order sent, then the "/sync"s after it, performed by the
// new World. Empty when they were not so.
std::string partsAcrossASwitchHeard(const std::vector<DecodedOscMessage>& heard, int reads, int* performed) {
  std::vector<std::string> seen;
  *performed = 0;
  bool synced1 = false;
  for (const DecodedOscMessage& m : heard) {
    if (!synced1) {
      synced1 = m.address == "/synced" && m.args.at(0).asInt32() == 1;
      continue;
    }
    if (m.address == "/b_setn" && seen.empty()) {
      ++*performed;
      continue;
    }
    seen.push_back(m.address + argsText(m.args));
  }
  std::vector<std::string> expected(static_cast<size_t>(reads - *performed),
                                    "/fail '/b_getn' 'discarded by a cold switch' 0");
  expected.push_back("/fail '/sync' 'discarded by a cold switch' 11");
  expected.push_back("/synced 2");
  expected.push_back("/synced 3");
  std::string mismatch;
  if (seen != expected) {
    mismatch = std::to_string(seen.size()) + " heard after " + std::to_string(*performed) + " reads performed:";
    for (size_t i = 0; i < seen.size() && i < 8; ++i) mismatch += " [" + seen[i] + "]";
    if (seen.size() > 8) mismatch += " ... [" + seen.back() + "]";
  }
  return mismatch;
}

// What a client sends to have a cut bundle's parts going when a switch
// comes: a buffer, "/sync 1", a bundle of kGoingReads table reads of 12,000
// values and "/sync 11", which answers far more than the connection, the
// program or the peer's reply ring hold for a client that takes its replies
// slowly or not at all (15 MB; a bundle holds at most 256 messages), and
// "/sync 2" after it.
constexpr int kGoingReads = 250;

std::vector<Bytes> partsGoingAcrossASwitch() {
  std::vector<Bytes> reads(kGoingReads, message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(12000)}));
  reads.push_back(message("/sync", {OscArg::int32(11)}));
  return {message("/b_alloc", {OscArg::int32(0), OscArg::int32(12000)}), message("/sync", {OscArg::int32(1)}),
          bundle(1, reads), message("/sync", {OscArg::int32(2)})};
}

bool isSynced3(const DecodedOscMessage& m) {
  return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == 3;
}

// A cut bundle whose parts go one after another at the pace its client takes
// its answers belongs to the World its first part went to: a cold switch
// that comes while parts are still to go discards them and answers each of
// their commands that answers, in the order sent, before anything of the
// new World; what the client sent after the bundle goes on to the new
// World. The client takes its replies slowly until another client switches,
// so parts are certainly still waiting. (The rest once reached the new
// World and was performed there.)
TEST(ColdSwitch, TheRestOfACutBundleWhosePartsAreGoingIsDiscardedAndAnsweredInItsPlace) {
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess process(
      {"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128", "-i", "0", "--tcp", std::to_string(tcpPort)});
  ASSERT_TRUE(process.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << process.stderrText();
  SippingClient client(tcpPort);
  ASSERT_TRUE(client.connected());
  for (const Bytes& p : partsGoingAcrossASwitch()) ASSERT_TRUE(client.send(p));
  ASSERT_TRUE(client.waitUntil([](const std::vector<DecodedOscMessage>& heard) {
    return std::any_of(heard.begin(), heard.end(), [](const DecodedOscMessage& m) { return m.address == "/b_setn"; });
  })) << process.stderrText();
  {
    TcpTransportClient switcher(tcpPort);
    ASSERT_TRUE(switcher.send(message("/orvane/inputs/enable", {OscArg::int32(2)})));
    const auto enabled = switcher.waitFor("/orvane/inputs/enable.reply");
    ASSERT_TRUE(enabled) << process.stderrText();
    ASSERT_EQ(enabled->args.at(0).asInt32(), 1) << "the inputs were switched on";
  }
  client.takeAll();
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(3)})));
  EXPECT_TRUE(client.waitUntil([](const std::vector<DecodedOscMessage>& heard) {
    return !heard.empty() && isSynced3(heard.back());
  })) << process.stderrText();
  int performed = 0;
  EXPECT_EQ(partsAcrossASwitchHeard(client.replies(), kGoingReads, &performed), "") << process.stderrText();
  EXPECT_GT(performed, 0);
  EXPECT_LT(performed, kGoingReads) << "the switch came while parts were still to go";
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.waitForExit(kStartLimit), 0) << process.stderrText();
}

// The same over the peer plane, whose peer takes no reply until the JACK
// server has stopped for 5 s under the program and the watchdog's reopen of
// the device, a cold switch, has come.
TEST(ColdSwitchOnJack, TheRestOfACutBundleWhosePartsAreGoingOverThePeerPlaneIsDiscardedAtTheWatchdogsReopen) {
  JackDummyServer jack("orvane_going_reopen");
  ASSERT_TRUE(jack.ready()) << jack.error();
  const uint16_t udpPort = pickUdpPort();
  ServerProcess process(
      {"-u", std::to_string(udpPort), "--audio-driver", "JACK", "-z", "128", "-i", "0", "--shm-commands"});
  ASSERT_TRUE(
      process.waitForStderr("  SHM command plane (segment Orvane_" + std::to_string(udpPort) + ")", kStartLimit))
      << process.stderrText();
  PeerTransportClient peer(udpPort);
  for (const Bytes& p : partsGoingAcrossASwitch()) ASSERT_TRUE(peer.send(p));
  // Taking the first read's answer lets a reply ring's worth more go.
  ASSERT_FALSE(peer.takeThrough([](const DecodedOscMessage& m) { return m.address == "/b_setn"; }).empty());
  {
    const auto stoppedAt = std::chrono::steady_clock::now();
    HeldJackServer stopped(jack);
    ASSERT_TRUE(process.waitForStderr("[watchdog] audio device stalled", kStartLimit)) << process.stderrText();
    std::this_thread::sleep_until(stoppedAt + 5s);
  }
  ASSERT_TRUE(process.waitForStderr("cold switch: ", 2 * kStartLimit)) << process.stderrText();
  ASSERT_TRUE(peer.send(message("/sync", {OscArg::int32(3)})));
  (void)peer.takeThrough(isSynced3);
  int performed = 0;
  EXPECT_EQ(partsAcrossASwitchHeard(peer.received(), kGoingReads, &performed), "") << process.stderrText();
  EXPECT_GT(performed, 0);
  EXPECT_LT(performed, kGoingReads) << "the switch came while parts were still to go";
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.waitForExit(kStartLimit), 0) << process.stderrText();
}

// "/schedule" of a message at an NTP time.
Bytes scheduled(uint64_t when, const Bytes& packet) {
  return message("/schedule", {OscArg::int64(static_cast<int64_t>(when)), OscArg::blob(packet)});
}

// What a switch owes a client is written at the pace the client reads, as
// its own replies are. A client holds bundles timed a minute ahead, in the
// transport's hand (1,000 cut bundles of 40 table reads and a "/sync" each,
// within what all clients may hold there) or in the scheduler (400 bundles
// of 250 "/sync"s), and takes its replies slowly while another client
// switches, then all of them: the switch owes it 41,000 "/fail"s, or 100,000
// (6 MB, more than the 4 MiB of replies a client may leave unread). It
// hears every one in the order sent, then the answer of what it sent after
// the switch, and keeps its connection. (Over a Unix socket or the pipe,
// whose buffers are small, such a client was dropped after a few thousand.)
TEST(ColdSwitch, EveryAnswerASwitchOwesAStreamClientThatReadsReachesItInOrder) {
  constexpr int32_t kBefore = 1000000;  // the "/sync"s before and after the switch
  constexpr int32_t kAfter = 1000001;
  const std::string discarded = "'discarded by a cold switch' ";
  struct Waiting {
    const char* what;
    int32_t bundles;
    std::vector<Bytes> elements;  // of bundle 0; the "/sync"s of bundle i count on from i * their number
    std::vector<std::string> answers;
  };
  std::vector<Bytes> reads(40, message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(1024)}));
  reads.push_back(message("/sync", {OscArg::int32(0)}));
  std::vector<std::string> readAnswers(40, "/fail '/b_getn' " + discarded + "0");
  readAnswers.push_back("/fail '/sync' " + discarded);
  const Waiting waiting[] = {
      {"cut bundles held by the transport", 1000, reads, readAnswers},
      {"bundles in the scheduler", 400, std::vector<Bytes>(250, message("/sync", {OscArg::int32(0)})),
       std::vector<std::string>(250, "/fail '/sync' " + discarded)},
  };
  TempFolder folder("owed");
  const std::string udsPath = folder.file("orvane.sock");
  const std::string pipeName = "orvane-owed-" + std::to_string(::getpid());
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string banner;
    std::string path;
  };
  const Row rows[] = {
      {"UDS", {"--uds", udsPath}, "  UDS stream socket " + udsPath, udsPath},
      {"pipe", {"--pipe", pipeName}, "  named pipe " + pipeName, osc_net::PipeServer::socketPath(pipeName)},
  };
  for (const Waiting& w : waiting) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(w.what) + " over " + row.name);
      std::vector<std::string> args{"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128", "-i", "0"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      ServerProcess process(args);
      ASSERT_TRUE(process.waitForStderr(row.banner, kStartLimit)) << process.stderrText();
      SippingClient client(row.path);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(1024)})));
      // Each bundle's "/sync"s are numbered on, and so answered.
      std::vector<std::string> expected;
      int32_t id = 0;
      for (int32_t i = 0; i < w.bundles; ++i) {
        std::vector<Bytes> elements = w.elements;
        for (size_t k = 0; k < elements.size(); ++k) {
          const bool sync = w.answers[k].rfind("/fail '/sync'", 0) == 0;
          if (sync) elements[k] = message("/sync", {OscArg::int32(id)});
          expected.push_back(sync ? w.answers[k] + std::to_string(id++) : w.answers[k]);
        }
        ASSERT_TRUE(client.send(bundle(ntpIn(60s), elements)));
      }
      // Answered once every bundle before it is held or scheduled.
      ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kBefore)})));
      const auto syncedLast = [](int32_t syncId) {
        return [syncId](const std::vector<DecodedOscMessage>& heard) {
          return !heard.empty() && heard.back().address == "/synced" && heard.back().args.at(0).asInt32() == syncId;
        };
      };
      ASSERT_TRUE(client.waitUntil(syncedLast(kBefore))) << process.stderrText();
      {
        osc_net::test::FrameClient switcher = osc_net::test::FrameClient::unixSocket(row.path);
        ASSERT_TRUE(switcher.sendFrame(message("/orvane/inputs/enable", {OscArg::int32(2)})));
        std::optional<DecodedOscMessage> enabled;
        while (!enabled) {
          const std::optional<Bytes> frame = switcher.readFrame(kReplyLimit);
          ASSERT_TRUE(frame) << process.stderrText();
          auto m = osc_codec::osc_decode_message(*frame);
          if (m && m->address == "/orvane/inputs/enable.reply") enabled = std::move(m);
        }
        ASSERT_EQ(enabled->args.at(0).asInt32(), 1) << "the inputs were switched on";
      }
      client.takeAll();
      EXPECT_TRUE(client.send(message("/sync", {OscArg::int32(kAfter)})) && client.waitUntil(syncedLast(kAfter)))
          << process.stderrText();

      // Every answer, in the order sent, between the "/synced"s before and
      // after the switch.
      const std::vector<DecodedOscMessage> heard = client.replies();
      size_t at = 0;
      while (at < heard.size() && !(heard[at].address == "/synced" && heard[at].args.at(0).asInt32() == kBefore)) ++at;
      ++at;
      std::string mismatch;
      for (size_t k = 0; k < expected.size() && mismatch.empty(); ++k, ++at) {
        const std::string seen = at < heard.size() ? heard[at].address + argsText(heard[at].args) : "nothing";
        if (seen != expected[k]) mismatch = "answer " + std::to_string(k) + ": " + seen + ", not " + expected[k];
      }
      EXPECT_EQ(mismatch, "") << heard.size() << " replies heard\n" << process.stderrText();
      EXPECT_EQ(at + 1, heard.size()) << "the last is \"/synced\" " << kAfter;
      EXPECT_EQ(process.stderrText().find("conn 1 dropped"), std::string::npos) << process.stderrText();
      process.sendSignal(SIGTERM);
      EXPECT_EQ(process.waitForExit(kStartLimit), 0) << process.stderrText();
    }
  }
}

// The same over the peer plane, whose replies go into a ring of 128 KiB in
// the segment: the peer times 100 bundles of 250 "/sync"s a minute ahead,
// switches the inputs on itself, and reads nothing until its reply ring is
// full and the switch has settled (or a second has passed since the ring
// filled). The switch owes it 25,000 "/fail"s, ten times what the ring
// holds: it hears every one in the order sent, then the answer of what it
// sent after the switch; the plane refused none, and no line tells of a
// reply dropped. (Once the ring was full the rest were dropped, half of
// them, and no line said so.)
TEST(ColdSwitch, EveryAnswerASwitchOwesThePeerThatReadsReachesItInOrder) {
  constexpr int32_t kBundles = 100;
  constexpr int32_t kSyncs = 250;
  constexpr int32_t kBefore = 1000000;  // the "/sync"s before and after the switch
  constexpr int32_t kAfter = 1000001;
  const uint16_t udpPort = pickUdpPort();
  ServerProcess process(
      {"-u", std::to_string(udpPort), "--headless", "-z", "128", "-i", "2", "-o", "2", "--shm-commands"});
  ASSERT_TRUE(
      process.waitForStderr("  SHM command plane (segment Orvane_" + std::to_string(udpPort) + ")", kStartLimit))
      << process.stderrText();
  PeerTransportClient peer(udpPort);
  // The same plane, to look at the reply ring without reading it.
  const ShmPeer look(udpPort);
  ASSERT_TRUE(look.mapped());

  std::vector<std::string> expected{"/synced " + std::to_string(kBefore)};
  int32_t id = 0;
  for (int32_t b = 0; b < kBundles; ++b) {
    std::vector<Bytes> syncs;
    for (int32_t k = 0; k < kSyncs; ++k) {
      expected.push_back("/fail '/sync' 'discarded by a cold switch' " + std::to_string(id));
      syncs.push_back(message("/sync", {OscArg::int32(id++)}));
    }
    ASSERT_TRUE(peer.send(bundle(ntpIn(60s), syncs)));
  }
  expected.push_back("/synced " + std::to_string(kAfter));
  // Answered once every bundle before it is in the scheduler.
  ASSERT_TRUE(peer.send(message("/sync", {OscArg::int32(kBefore)})));
  ASSERT_TRUE(peer.waitFor("/synced")) << process.stderrText();

  ASSERT_TRUE(peer.send(message("/orvane/inputs/enable", {OscArg::int32(1)})));
  const auto ringFull = [&] {
    const PeerPlaneHeader& h = look.header();
    return ring_bytes_in_use(h.replyWrite.load(), h.replyRead.load(), kPeerReplyRingSize) + 1024 > kPeerReplyRingSize;
  };
  const auto giveUp = std::chrono::steady_clock::now() + kStartLimit;
  std::optional<std::chrono::steady_clock::time_point> filled;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (!filled && ringFull()) filled = std::chrono::steady_clock::now();
    if (filled && (process.stderrText().find("cold switch: ") != std::string::npos ||
                   std::chrono::steady_clock::now() - *filled > 1s))
      break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(filled) << "the switch's answers filled the ring\n" << process.stderrText();

  ASSERT_TRUE(peer.send(message("/sync", {OscArg::int32(kAfter)})));
  (void)peer.takeThrough(
      [](const DecodedOscMessage& m) { return m.address == "/synced" && m.args.at(0).asInt32() == kAfter; });
  std::vector<std::string> heard;
  for (const DecodedOscMessage& m : peer.received())
    if (m.address == "/fail" || m.address == "/synced") heard.push_back(m.address + argsText(m.args));
  std::string mismatch;
  for (size_t k = 0; k < expected.size() && mismatch.empty(); ++k) {
    const std::string seen = k < heard.size() ? heard[k] : "nothing";
    if (seen != expected[k]) mismatch = "answer " + std::to_string(k) + ": " + seen + ", not " + expected[k];
  }
  EXPECT_EQ(mismatch, "") << heard.size() << " answers heard\n" << process.stderrText();
  EXPECT_EQ(heard.size(), expected.size());
  EXPECT_EQ(peer.refused(), 0u) << "replies the plane refused";
  EXPECT_EQ(process.stderrText().find("reply ring full"), std::string::npos) << process.stderrText();
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.waitForExit(kStartLimit), 0) << process.stderrText();
  EXPECT_EQ(process.stderrText().find("reply ring full"), std::string::npos) << "at the stop\n" << process.stderrText();
}

// This thread, and every thread and process it starts while this lives, on
// one core of those it may use, beside a thread of the test's own that spins
// there: of the server's threads and the test's, one runs at a time and any
// may be stopped anywhere for another. The cores are put back when it goes.
class OneBusyCore {
 public:
  OneBusyCore() {
    if (::sched_getaffinity(0, sizeof mCores, &mCores) != 0) return;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mCores)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    mPinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
    if (mPinned)
      mSpinner = std::thread([this] {
        while (!mStop.load(std::memory_order_relaxed)) {}
      });
  }
  ~OneBusyCore() {
    mStop.store(true);
    if (mSpinner.joinable()) mSpinner.join();
    if (mPinned) (void)::sched_setaffinity(0, sizeof mCores, &mCores);
  }
  OneBusyCore(const OneBusyCore&) = delete;
  OneBusyCore& operator=(const OneBusyCore&) = delete;

  [[nodiscard]] bool pinned() const { return mPinned; }

 private:
  cpu_set_t mCores{};
  bool mPinned = false;
  std::atomic<bool> mStop{false};
  std::thread mSpinner;
};

// The same switch owed to a peer that reads its reply ring all the time, in
// a thread of its own, while it and the server share one busy core: the
// owed answers' writer, the gateway and the switch write the ring while any
// of them, or the peer, may be stopped anywhere. The ring is never written
// over before the peer has read it, nor filled to where full reads as
// empty: the peer's read position always lands on a record or the wrap
// mark, each record follows the one before in sequence, and every answer
// owed is heard or counted as refused. A few rounds, as the stops fall
// elsewhere each time.
TEST(ColdSwitch, APeerReadingAllTheTimeOnABusyCoreFindsItsReplyRingWhole) {
  constexpr int32_t kBundles = 100;
  constexpr int32_t kSyncs = 250;
  constexpr uint64_t kOwed = uint64_t{kBundles} * kSyncs;
  constexpr int32_t kBefore = 1000000;
  constexpr int32_t kAfter = 1000001;
  // A sanitized server on a busy core is slow: one round there.
  constexpr int kRounds = ORVANE_THREAD_SANITIZER || ORVANE_ADDRESS_SANITIZER ? 1 : 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const OneBusyCore core;
    ASSERT_TRUE(core.pinned());
    const uint16_t udpPort = pickUdpPort();
    ServerProcess process(
        {"-u", std::to_string(udpPort), "--headless", "-z", "128", "-i", "2", "-o", "2", "--shm-commands"});
    ASSERT_TRUE(
        process.waitForStderr("  SHM command plane (segment Orvane_" + std::to_string(udpPort) + ")", kStartLimit))
        << process.stderrText();
    ShmPeer peer(udpPort);
    ASSERT_TRUE(peer.mapped());

    // What the peer's reader found, as it found it.
    struct Found {
      uint64_t records = 0;
      uint64_t discarded = 0;  // the switch's "/fail"s
      std::optional<uint32_t> last;
      std::vector<std::string> skips;
      bool before = false;
      bool after = false;
      bool damaged = false;  // the reader stopped at a word no record begins with
    };
    std::mutex mutex;
    Found found;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop.load()) {
        const std::vector<ShmPeer::Reply> replies = peer.receive();
        {
          std::lock_guard lock(mutex);
          found.damaged = peer.damaged().has_value();
          for (const ShmPeer::Reply& r : replies) {
            if (found.last && r.sequence != *found.last + 1)
              found.skips.push_back(std::to_string(*found.last) + " -> " + std::to_string(r.sequence));
            found.last = r.sequence;
            ++found.records;
            const DecodedOscMessage& m = r.message;
            if (m.address == "/fail" && m.args.size() >= 2 && m.args[1].asText() == "discarded by a cold switch")
              ++found.discarded;
            if (m.address == "/synced" && !m.args.empty()) {
              found.before = found.before || m.args[0].asInt32() == kBefore;
              found.after = found.after || m.args[0].asInt32() == kAfter;
            }
          }
        }
        if (replies.empty()) std::this_thread::yield();
      }
    });
    const auto send = [&](const Bytes& packet) {
      const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
      while (!peer.send(packet)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
      }
      return true;
    };
    // Until done holds, or nothing more came for the reply limit.
    const auto waitUntil = [&](const std::function<bool(const Found&)>& done) {
      uint64_t seen = 0;
      auto quietSince = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - quietSince < kReplyLimit) {
        {
          std::lock_guard lock(mutex);
          if (done(found)) return true;
          if (found.damaged) return false;
          if (found.records != seen) {
            seen = found.records;
            quietSince = std::chrono::steady_clock::now();
          }
        }
        std::this_thread::sleep_for(2ms);
      }
      return false;
    };

    int32_t id = 0;
    bool sent = true;
    for (int32_t b = 0; b < kBundles && sent; ++b) {
      std::vector<Bytes> syncs;
      for (int32_t k = 0; k < kSyncs; ++k) syncs.push_back(message("/sync", {OscArg::int32(id++)}));
      sent = send(bundle(ntpIn(60s), syncs));
    }
    sent = sent && send(message("/sync", {OscArg::int32(kBefore)}));
    sent = sent && waitUntil([](const Found& f) { return f.before; });
    sent = sent && send(message("/orvane/inputs/enable", {OscArg::int32(1)}));
    sent = sent && send(message("/sync", {OscArg::int32(kAfter)}));
    (void)waitUntil(
        [&](const Found& f) { return f.after && f.discarded + peer.header().replyRefused.load() >= kOwed; });
    stop.store(true);
    reader.join();

    const std::optional<ShmPeer::Damage> damage = peer.damaged();
    EXPECT_FALSE(damage) << "at " << damage->at << " the word " << std::hex << damage->word << std::dec << "\n"
                         << process.stderrText();
    EXPECT_TRUE(sent) << process.stderrText();
    EXPECT_EQ(found.skips, std::vector<std::string>{}) << "sequence numbers the peer never found";
    // Each answer owed is in the ring or counted; none is lost unsaid.
    EXPECT_LE(found.discarded, kOwed);
    EXPECT_GE(found.discarded + peer.header().replyRefused.load(), kOwed)
        << found.discarded << " heard, " << peer.header().replyRefused.load() << " refused\n"
        << process.stderrText();
    EXPECT_TRUE(found.after) << process.stderrText();
    process.sendSignal(SIGTERM);
    EXPECT_EQ(process.waitForExit(kStartLimit), 0) << process.stderrText();
    if (HasFailure()) break;
  }
}

// Timed messages still waiting when a cold switch rebuilds the World: the
// engine's own commands need no World, keep their time and are answered by
// the new one when it comes; a command for the World is answered "/fail".
// (The two control messages were once discarded without a word, and their
// clients waited for ever.)
TEST(ColdSwitch, TimedControlMessagesKeepTheirTimeAndTheWorldsAreAnsweredFail) {
  RunningServer server({"-S", "48000", "-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();

  using Clock = std::chrono::steady_clock;
  const Clock::time_point sent = Clock::now();
  const uint64_t due = ntpIn(4s);
  const Clock::time_point dueAt = sent + 4s;
  ASSERT_TRUE(client.send(scheduled(due, message("/orvane/devices/current"))));
  ASSERT_TRUE(client.send(scheduled(due, message("/clock/tempo/get"))));
  ASSERT_TRUE(client.send(scheduled(due, message("/sync", {OscArg::int32(7)}))));
  std::this_thread::sleep_until(sent + 200ms);
  ASSERT_TRUE(client.send(message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(44100.f)})));

  // When each answer was first seen (never before it came).
  const std::vector<std::string> answers = {"/orvane/devices/current.reply", "/clock/tempo.reply", "/fail"};
  std::map<std::string, Clock::time_point> seen;
  const bool all = client.waitUntil(
      [&](const std::vector<DecodedOscMessage>& heard) {
        for (const DecodedOscMessage& m : heard)
          if (std::find(answers.begin(), answers.end(), m.address) != answers.end())
            seen.emplace(m.address, Clock::now());
        return seen.size() == answers.size();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(dueAt - Clock::now() + kReplyLimit));
  EXPECT_TRUE(all) << seen.size() << " of 3 answered\n" << server.process().stderrText();
  ASSERT_TRUE(client.sync(1)) << server.process().stderrText();

  std::map<std::string, std::vector<DecodedOscMessage>> heard;
  for (const DecodedOscMessage& m : client.received()) heard[m.address].push_back(m);
  // The switch was carried out before the time came: the World's "/sync"
  // went with the old World.
  ASSERT_EQ(heard["/orvane/devices/switch.done"].size(), 1u) << server.process().stderrText();
  EXPECT_EQ(heard["/orvane/devices/switch.done"][0].args.at(0).asInt32(), 1);
  EXPECT_EQ(heard["/orvane/devices/switch.done"][0].args.at(8).asFloat32(), 44100.f);
  ASSERT_EQ(heard["/fail"].size(), 1u);
  EXPECT_EQ(
      heard["/fail"][0],
      (DecodedOscMessage{"/fail", {OscArg::string("/sync"), OscArg::string(kColdSwitchDiscarded), OscArg::int32(7)}}));
  EXPECT_TRUE(heard["/synced"].size() == 1 && heard["/synced"][0].args.at(0).asInt32() == 1) << "only the last sync";
  // The control messages once each, at their time.
  for (const char* address : {"/orvane/devices/current.reply", "/clock/tempo.reply"}) {
    SCOPED_TRACE(address);
    ASSERT_EQ(heard[address].size(), 1u);
    const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(dueAt - seen[address]);
    EXPECT_LT(early.count(), 100) << "ms before its time";
  }
  // The line counts the two it kept for their time.
  EXPECT_TRUE(
      server.process().waitForStderr("cold switch: 1 commands discarded (1 answered \"/fail\"), 0 control "
                                     "commands handed on, 2 timed ones kept for their time\n",
                                     kReplyLimit))
      << server.process().stderrText();
}

// "/schedule"s that reach the engine while a cold switch rebuilds the World:
// each of them is still performed at its time (a control message) or
// answered "/fail" (a command for the World), once. A client sends, every
// 10 ms from before the switch until after it is done, a "/schedule"d
// "/clock/tempo/get", a "/schedule"d "/sync" and a plain "/sync"; the
// switches go on (a few at most) until one plain "/sync" was discarded by a
// switch, which shows that a triple reached the engine while no World was
// there. (Such "/schedule"s were once lost without a word.)
TEST(ColdSwitch, EveryScheduleSentWhileTheWorldIsRebuiltIsPerformedAtItsTimeOrAnsweredFail) {
  RunningServer server({"-o", "2", "-i", "0", "-S", "48000"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();

  using Clock = std::chrono::steady_clock;
  constexpr int32_t kPlain = 1000;
  constexpr int32_t kTimed = 5000;
  // Far enough ahead to fall after a switch, near enough that the scheduler
  // (8,192 events) holds every "/schedule" waiting at once.
  constexpr auto kAhead = 1500ms;
  std::vector<Clock::time_point> due;  // per tag
  const auto discardedPlainSync = [&] {
    for (const DecodedOscMessage& m : client.received())
      if (isFailOf(m, "/sync") && m.args.size() == 3 && m.args[1].asText() == kColdSwitchDiscarded &&
          m.args[2].asInt32() >= kPlain && m.args[2].asInt32() < kTimed)
        return true;
    return false;
  };
  int switches = 0;
  for (const float rate : {44100.f, 48000.f, 44100.f, 48000.f}) {
    if (discardedPlainSync()) break;
    ASSERT_TRUE(client.send(message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(rate)})));
    ++switches;
    // Until the switch is done and a while after, the sends paced by the
    // clock (a late one is sent at once).
    const auto dones = [&] {
      const std::vector<DecodedOscMessage> heard = client.received();
      return std::count_if(heard.begin(), heard.end(),
                           [](const DecodedOscMessage& m) { return m.address == "/orvane/devices/switch.done"; });
    };
    std::optional<Clock::time_point> doneAt;
    const Clock::time_point asked = Clock::now();
    for (Clock::time_point next = asked; !(doneAt && Clock::now() > *doneAt + 100ms); next += 10ms) {
      if (!doneAt && Clock::now() > asked + kStartLimit) break;
      std::this_thread::sleep_until(next);
      const int32_t tag = static_cast<int32_t>(due.size());
      const uint64_t when = ntpIn(kAhead);
      due.push_back(Clock::now() + kAhead);
      ASSERT_TRUE(client.send(scheduled(when, message("/clock/tempo/get", {OscArg::int32(tag)}))));
      ASSERT_TRUE(client.send(scheduled(when, message("/sync", {OscArg::int32(kTimed + tag)}))));
      ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(kPlain + tag)})));
      if (!doneAt && dones() == switches) doneAt = Clock::now();
    }
    ASSERT_TRUE(doneAt) << "the switch was never done\n" << server.process().stderrText();
  }
  const int32_t sent = static_cast<int32_t>(due.size());
  std::printf("[ sent     ] %d triples across %d switches\n", sent, switches);

  // Every request answered, the timed ones once their time has come.
  std::map<int32_t, Clock::time_point> tempoAt;
  const auto answeredAll = [&](const std::vector<DecodedOscMessage>& heard) {
    for (const DecodedOscMessage& m : heard)
      if (m.address == "/clock/tempo.reply" && m.args.size() == 2) tempoAt.emplace(m.args[1].asInt32(), Clock::now());
    const SyncTally syncs = syncAnswers(heard);
    for (int32_t tag = 0; tag < sent; ++tag) {
      if (!tempoAt.count(tag) || !syncs.answers.count(kPlain + tag) || !syncs.answers.count(kTimed + tag)) return false;
    }
    return true;
  };
  const bool all = client.waitUntil(
      answeredAll, std::chrono::duration_cast<std::chrono::milliseconds>(due.back() - Clock::now() + kReplyLimit));
  ASSERT_TRUE(client.sync(2)) << server.process().stderrText();
  (void)answeredAll(client.received());
  EXPECT_TRUE(all) << server.process().stderrText();

  const std::vector<DecodedOscMessage> heard = client.received();
  const SyncTally syncs = syncAnswers(heard);
  std::map<int32_t, int> tempos;
  for (const DecodedOscMessage& m : heard)
    if (m.address == "/clock/tempo.reply" && m.args.size() == 2) ++tempos[m.args[1].asInt32()];
  int plainDiscarded = 0;
  for (int32_t tag = 0; tag < sent; ++tag) {
    SCOPED_TRACE("triple " + std::to_string(tag));
    EXPECT_EQ(tempos[tag], 1) << "the timed query, once";
    const auto timed = syncs.answers.find(kTimed + tag);
    EXPECT_EQ(timed == syncs.answers.end() ? 0 : timed->second, 1) << "the timed sync, once";
    const auto plain = syncs.answers.find(kPlain + tag);
    EXPECT_EQ(plain == syncs.answers.end() ? 0 : plain->second, 1) << "the plain sync, once";
    if (const auto at = tempoAt.find(tag); at != tempoAt.end()) {
      const auto early =
          std::chrono::duration_cast<std::chrono::milliseconds>(due[static_cast<size_t>(tag)] - at->second);
      EXPECT_LT(early.count(), 100) << "ms before its time";
    }
  }
  for (const DecodedOscMessage& m : heard)
    if (isFailOf(m, "/sync") && m.args.size() == 3 && m.args[2].asInt32() >= kPlain && m.args[2].asInt32() < kTimed)
      ++plainDiscarded;
  std::printf("[ window   ] %d plain syncs discarded by a switch\n", plainDiscarded);
}

// A "/sched/flush" that reaches the engine while a cold switch rebuilds the
// World (here the reopen of a JACK device for its inputs, 40 ms after the
// switch has begun) cancels the "/schedule"d control messages sent before
// it, which the switch keeps with their time, and nothing sent after it.
// (It was once dropped, and the cancelled messages were performed.)
TEST(ColdSwitchOnJack, AFlushSentWhileTheWorldIsRebuiltCancelsWhatWasScheduledBeforeIt) {
  JackDummyServer jack("orvane_flush");
  ASSERT_TRUE(jack.ready()) << jack.error();
  RunningServer server({"--audio-driver", "JACK", "-z", "128", "-i", "0"}, {}, false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send(message("/orvane/notify")));
  ASSERT_TRUE(client.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();

  constexpr int32_t kCancelled = 40;
  constexpr int32_t kAfter = 99;
  const uint64_t due = ntpIn(5s);
  for (int32_t tag = 0; tag < kCancelled; ++tag)
    ASSERT_TRUE(client.send(scheduled(due, message("/clock/tempo/get", {OscArg::int32(tag)}))));
  // Taken in before the switch: the World's commands after them are.
  ASSERT_TRUE(client.sync(1)) << server.process().stderrText();
  ASSERT_TRUE(client.send(message("/orvane/inputs/enable", {OscArg::int32(2)})));
  ASSERT_TRUE(awaitStateChange(client, "restarting", 0, kStartLimit)) << server.process().stderrText();
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(client.send(message("/sched/flush")));
  const auto enabled = client.waitFor("/orvane/inputs/enable.reply", kStartLimit);
  ASSERT_TRUE(enabled) << server.process().stderrText();
  ASSERT_EQ(enabled->args.at(0).asInt32(), 1) << "the inputs were switched on";
  // Timed after the cancelled ones: by its answer, theirs would have come.
  ASSERT_TRUE(client.send(scheduled(ntpIn(5s), message("/clock/tempo/get", {OscArg::int32(kAfter)}))));
  const auto after = client.waitUntil(
      [](const std::vector<DecodedOscMessage>& heard) {
        return std::any_of(heard.begin(), heard.end(), [](const DecodedOscMessage& m) {
          return m.address == "/clock/tempo.reply" && m.args.size() == 2 && m.args[1].asInt32() == kAfter;
        });
      },
      5s + kReplyLimit);
  EXPECT_TRUE(after) << "what came after the flush is performed\n" << server.process().stderrText();
  ASSERT_TRUE(client.sync(2)) << server.process().stderrText();

  int performed = 0;
  for (const DecodedOscMessage& m : client.received())
    if (m.address == "/clock/tempo.reply" && m.args.size() == 2 && m.args[1].asInt32() < kCancelled) ++performed;
  EXPECT_EQ(performed, 0) << "of " << kCancelled << " cancelled\n" << server.process().stderrText();

  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

TEST(ColdSwitchOnJack, EverySyncAndEveryLoadSentAcrossColdSwitchesIsAnsweredOnce) {
  JackDummyServer jack("orvane_inflight");
  ASSERT_TRUE(jack.ready()) << jack.error();
  TempFolder folder("inflight");
  const std::string wav = folder.file("tone.wav");
  WriteTestSoundFile(wav, 4800, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000);
  RunningServer server({"--audio-driver", "JACK", "-z", "128", "-i", "2"}, {}, false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();

  OscClient control(server.port());
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(control.send(message("/orvane/notify")));
  ASSERT_TRUE(control.waitFor("/orvane/notify.reply", kReplyLimit)) << server.process().stderrText();
  // Each request waits for its answer; one that never comes is left after
  // the bound and shows in the tally. The definition goes with every
  // World: the synth client loads it again once "/s_new" fails.
  BusyWorldClients busy(server.port(), wav, BusyWorldClients::Sync::ThreeMessages);
  ASSERT_TRUE(busy.start()) << server.process().stderrText();

  // Every switch really changes something: the inputs go off and on again,
  // and a reopen opens the device afresh. Each starts once both clients have
  // been answered a good many times since the last one.
  struct Switch {
    const char* address;
    int32_t inputs;
  };
  const std::vector<Switch> switches = {
      {"/orvane/inputs/enable", 0}, {"/orvane/inputs/enable", 2}, {"/orvane/devices/reopen", 0},
      {"/orvane/inputs/enable", 0}, {"/orvane/inputs/enable", 2}, {"/orvane/inputs/enable", 0},
      {"/orvane/inputs/enable", 2},
  };
  int switched = 0;
  for (const Switch& s : switches) {
    busy.awaitTraffic(20);
    // A change under way (the watchdog may reopen a device slow to start)
    // is waited out, and so is the reopen's cooldown: the request is made
    // again until it is taken.
    const bool reopen = std::string(s.address) == "/orvane/devices/reopen";
    const std::string replyAddress = std::string(s.address) + ".reply";
    std::optional<DecodedOscMessage> taken;
    for (const auto giveUp = std::chrono::steady_clock::now() + kStartLimit;
         !taken && std::chrono::steady_clock::now() < giveUp;) {
      ASSERT_TRUE(control.send(reopen ? message(s.address) : message(s.address, {OscArg::int32(s.inputs)})));
      auto reply = control.waitFor(replyAddress, kStartLimit);
      ASSERT_TRUE(reply) << server.process().stderrText();
      if (reply->args.at(0).asInt32() == 1) {
        taken = reply;
      } else {
        std::printf("[ retry    ] %s %d: %s\n", s.address, s.inputs, reply->args.at(1).asText().c_str());
        std::this_thread::sleep_for(500ms);
      }
    }
    ASSERT_TRUE(taken) << s.address << " " << s.inputs << " was never taken\n" << server.process().stderrText();
    if (reopen) {
      const auto done = control.waitFor("/orvane/devices/reopen.done", kStartLimit);
      ASSERT_TRUE(done) << server.process().stderrText();
      EXPECT_EQ(done->args.at(0).asInt32(), 1) << "the device came back";
    }
    ++switched;
  }
  // Some traffic after the last switch, then the clients stop.
  busy.awaitTraffic(20);
  busy.stop();
  EXPECT_EQ(switched, static_cast<int>(switches.size()));

  // One last exchange of each: whatever is answered late is in by then.
  ASSERT_TRUE(busy.syncing.sync(-1)) << server.process().stderrText();
  ASSERT_TRUE(busy.loading.sync(-1)) << server.process().stderrText();

  const SyncTally syncs = syncAnswers(busy.syncing.received());
  const AnsweredOnce once = answeredOnce(syncs, busy.syncsSent.load());
  EXPECT_EQ(once.lost, 0) << "of " << busy.syncsSent.load() << " syncs";
  EXPECT_EQ(once.repeated, 0) << "of " << busy.syncsSent.load() << " syncs";

  int loadsDiscarded = 0;
  const std::vector<std::string> answered = bufferAnswers(busy.loading.received(), &loadsDiscarded);
  size_t firstOff = answered.size();
  for (size_t n = 0; n < answered.size() && firstOff == answered.size(); ++n)
    if (answered[n] != (n % 2 == 0 ? "/b_allocRead" : "/b_alloc")) firstOff = n;
  EXPECT_EQ(answered.size(), static_cast<size_t>(busy.loadsSent.load())) << "one answer per buffer request";
  EXPECT_EQ(firstOff, answered.size()) << "the answers, one per request, in the order asked";
  std::printf("[ colds    ] %d switches; %d syncs (%d discarded), %d buffer requests (%d discarded)\n", switched,
              busy.syncsSent.load(), syncs.discarded, busy.loadsSent.load(), loadsDiscarded);

  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

// A JACK server that ends under the program and is back about 4 s later:
// the watchdog's reopen rebuilds the World, which discards every command a
// client sent meanwhile. One client sends 2,000 "/sync" and 10
// "/clock/tempo/get" as fast as it can while the server is gone, and one
// "/sync" every 2 ms once it is back, until the new World answers and a
// while after. Every "/sync" is answered once, the discarded ones "/fail",
// in the order sent, and every query once. (Only about 860 of the
// discarded were answered: the "/fail"s and the handed-on queries went
// into rings that nothing emptied while the switch settled them, and the
// new World's first answers came before the last "/fail"s.)
TEST(ColdSwitchOnJack, EveryCommandSentThroughAnOutageOfTheServerIsAnsweredOnceInOrder) {
  const std::string name = "orvane_outage";
  auto jack = std::make_unique<JackDummyServer>(name);
  ASSERT_TRUE(jack->ready()) << jack->error();
  RunningServer server({"--audio-driver", "JACK", "-z", "128", "-i", "0"}, {}, false);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.sync(-1)) << server.process().stderrText();

  using Clock = std::chrono::steady_clock;
  const Clock::time_point ended = Clock::now();
  jack.reset();
  // In bursts of 100, each taken in by the server before the next: what a
  // full socket buffer drops never reaches the program.
  constexpr int32_t kDuringOutage = 2000;
  constexpr int kQueries = 10;
  int32_t sent = 0;
  for (; sent < kDuringOutage; ++sent) {
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(sent)})));
    if (sent % (kDuringOutage / kQueries) == 0) {
      ASSERT_TRUE(client.send(message("/clock/tempo/get")));
    }
    if (sent % 100 == 99) {
      ASSERT_TRUE(waitUntilUdpPortDrained(server.port()));
    }
  }
  std::this_thread::sleep_until(ended + 4s);
  jack = std::make_unique<JackDummyServer>(name);
  ASSERT_TRUE(jack->ready()) << jack->error();

  // Until the new World has answered (a "/synced": everything sent in the
  // outage is discarded), then 200 more.
  const auto performed = [&] {
    const std::vector<DecodedOscMessage> heard = client.received();
    return std::any_of(heard.begin(), heard.end(), [](const DecodedOscMessage& m) {
      return m.address == "/synced" && m.args.at(0).asInt32() >= 0;
    });
  };
  // The reopen waits on the device layer's scans, each of which a JACK
  // client may hold up to its own time-out while the server comes back: two
  // start limits.
  std::optional<int32_t> answeredFrom;
  for (const Clock::time_point giveUp = Clock::now() + 2 * kStartLimit;
       (!answeredFrom || sent < *answeredFrom + 200) && Clock::now() < giveUp; ++sent) {
    ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(sent)})));
    std::this_thread::sleep_for(2ms);
    if (!answeredFrom && sent % 25 == 0 && performed()) answeredFrom = sent;
  }
  ASSERT_TRUE(answeredFrom) << "the World never came back\n" << server.process().stderrText();

  const auto all = [&](const std::vector<DecodedOscMessage>& heard) {
    return static_cast<int32_t>(syncIdsHeard(heard).size()) >= sent;
  };
  (void)client.waitUntil(all, kReplyLimit);
  ASSERT_TRUE(client.sync(-2)) << server.process().stderrText();
  const std::vector<DecodedOscMessage> heard = client.received();
  const InOrderOnce syncs = inOrderOnce(syncIdsHeard(heard), sent);
  EXPECT_EQ(syncs.lost, 0) << "of " << sent << " syncs\n" << server.process().stderrText();
  EXPECT_EQ(syncs.repeated, 0) << "of " << sent << " syncs";
  EXPECT_EQ(syncs.overtaken, 0) << "first: " << syncs.firstOvertaken;
  const auto tempos = std::count_if(heard.begin(), heard.end(),
                                    [](const DecodedOscMessage& m) { return m.address == "/clock/tempo.reply"; });
  EXPECT_EQ(tempos, kQueries);
  std::printf("[ outage   ] %d syncs, %d answered \"/fail\" by the switch\n", sent, syncAnswers(heard).discarded);

  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
}

// The same when no client asks for the switch: the JACK server stops for
// 5 s under the program, and the watchdog's reopen of the device, a cold
// switch, discards the cut bundle the TCP transport holds, and answers it
// in its place. (It was once performed by the World the reopen built.)
TEST(ColdSwitchOnJack, ACutBundleHeldByTheTransportIsDiscardedWhenTheWatchdogReopensTheDevice) {
  JackDummyServer jack("orvane_held_reopen");
  ASSERT_TRUE(jack.ready()) << jack.error();
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess process({"-u", std::to_string(pickUdpPort()), "--audio-driver", "JACK", "-z", "128", "-i", "0", "--tcp",
                         std::to_string(tcpPort)});
  ASSERT_TRUE(process.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << process.stderrText();
  TcpTransportClient client(tcpPort);
  ASSERT_NO_FATAL_FAILURE(sendWhatIsHeldAcrossASwitch(client));
  {
    const auto stoppedAt = std::chrono::steady_clock::now();
    HeldJackServer stopped(jack);
    ASSERT_TRUE(process.waitForStderr("[watchdog] audio device stalled", kStartLimit)) << process.stderrText();
    std::this_thread::sleep_until(stoppedAt + 5s);
  }
  // The reopen answers what it discarded once the server answers again;
  // "/sync 3" goes after that, to the World it built.
  std::vector<std::string> heard;
  const auto lastDiscarded = [](const DecodedOscMessage& m) {
    return isFailOf(m, "/sync") && m.args.size() == 3 && m.args[2].asInt32() == 12;
  };
  for (const auto giveUp = std::chrono::steady_clock::now() + 2 * kStartLimit;
       (heard.empty() || heard.back() != "/fail '/sync' 'discarded by a cold switch' 12") &&
       std::chrono::steady_clock::now() < giveUp;)
    for (const DecodedOscMessage& m : client.takeThrough(lastDiscarded))
      if (m.address == "/fail" || m.address == "/synced") heard.push_back(m.address + argsText(m.args));
  ASSERT_TRUE(client.send(message("/sync", {OscArg::int32(3)})));
  EXPECT_EQ(failsAndSyncsThrough3(client, heard), heldAcrossASwitchAnswers()) << process.stderrText();
  process.sendSignal(SIGTERM);
  EXPECT_EQ(process.waitForExit(kStartLimit), 0) << process.stderrText();
}

// A TCP client that writes "/sync" in batches of 100, one frame each, with
// ids from 0 up, as fast as the connection takes them while no more than
// kOutstanding wait for their answer; a thread takes the answers.
class SyncStream {
 public:
  static constexpr int32_t kBatch = 100;
  static constexpr int32_t kOutstanding = 8000;

  explicit SyncStream(uint16_t port) : mClient(osc_net::test::FrameClient::tcp(port)) {}
  ~SyncStream() {
    stop();
    mReading.store(false);
    if (mReader.joinable()) mReader.join();
  }
  SyncStream(const SyncStream&) = delete;
  SyncStream& operator=(const SyncStream&) = delete;

  bool start() {
    if (!mClient.connected()) return false;
    mReader = std::thread([this] { read(); });
    mWriter = std::thread([this] { write(); });
    return true;
  }
  // Until `count` answers have come, or the bound.
  bool awaitAnswers(int32_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mMutex);
    return mArrived.wait_for(lock, limit, [&] { return static_cast<int32_t>(mIds.size()) >= count; });
  }
  // Stops writing; what was written is still answered.
  void stop() {
    mWriting.store(false);
    if (mWriter.joinable()) mWriter.join();
  }
  int32_t sent() const { return mSent.load(); }
  int32_t answered() {
    std::lock_guard lock(mMutex);
    return static_cast<int32_t>(mIds.size());
  }
  std::vector<int32_t> ids() {
    std::lock_guard lock(mMutex);
    return mIds;
  }
  int discarded() const { return mDiscarded.load(); }

 private:
  void write() {
    while (mWriting.load()) {
      if (mSent.load() - answered() > kOutstanding - kBatch) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::vector<Bytes> batch;
      for (int32_t n = 0; n < kBatch; ++n) batch.push_back(message("/sync", {OscArg::int32(mSent.load() + n)}));
      if (!mClient.sendFrames(batch)) return;
      mSent.fetch_add(kBatch);
    }
  }
  void read() {
    while (mReading.load()) {
      const std::optional<Bytes> frame = mClient.readFrame(100ms);
      if (!frame) continue;
      const std::optional<DecodedOscMessage> m = osc_codec::osc_decode_message(*frame);
      if (!m) continue;
      const std::vector<int32_t> ids = syncIdsHeard({*m});
      if (ids.empty()) continue;
      if (m->address == "/fail") mDiscarded.fetch_add(1);
      std::lock_guard lock(mMutex);
      mIds.push_back(ids.front());
      mArrived.notify_all();
    }
  }

  osc_net::test::FrameClient mClient;
  std::atomic<int32_t> mSent{0};
  std::atomic<int> mDiscarded{0};
  std::atomic<bool> mWriting{true};
  std::atomic<bool> mReading{true};
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<int32_t> mIds;
  std::thread mReader;
  std::thread mWriter;
};

// A rate switch of the headless program beside a TCP client that streams
// "/sync" (SyncStream): every one is answered once, the ones the switch
// discards "/fail", in the order written, whatever their number. (A switch
// once discarded 3,591 and answered 860 of them.)
TEST(ColdSwitch, EverySyncStreamedOverTcpAcrossARateSwitchIsAnsweredOnceInOrder) {
  const uint16_t tcpPort = pickLoopbackPort();
  ServerProcess server({"-u", std::to_string(pickUdpPort()), "--headless", "-S", "48000", "-z", "128", "--tcp",
                        std::to_string(tcpPort)});
  ASSERT_TRUE(server.waitForStderr("  TCP port " + std::to_string(tcpPort), kStartLimit)) << server.stderrText();
  TcpTransportClient control(tcpPort);
  ASSERT_TRUE(control.send(message("/orvane/notify")));
  ASSERT_TRUE(control.waitFor("/orvane/notify.reply")) << server.stderrText();
  SyncStream stream(tcpPort);
  ASSERT_TRUE(stream.start());
  ASSERT_TRUE(stream.awaitAnswers(1000, kStartLimit)) << server.stderrText();

  ASSERT_TRUE(control.send(message("/orvane/devices/switch", {OscArg::string(""), OscArg::float32(44100.f)})));
  const auto done = control.waitFor("/orvane/devices/switch.done");
  ASSERT_TRUE(done) << server.stderrText();
  EXPECT_EQ(done->args.at(0).asInt32(), 1) << "the rate was switched";
  // Answers of the new World too.
  ASSERT_TRUE(stream.awaitAnswers(stream.sent() + 1000, kStartLimit)) << server.stderrText();
  stream.stop();

  (void)stream.awaitAnswers(stream.sent(), kReplyLimit);
  const InOrderOnce syncs = inOrderOnce(stream.ids(), stream.sent());
  EXPECT_EQ(syncs.lost, 0) << "of " << stream.sent() << " syncs\n" << server.stderrText();
  EXPECT_EQ(syncs.repeated, 0) << "of " << stream.sent() << " syncs";
  EXPECT_EQ(syncs.overtaken, 0) << "first: " << syncs.firstOvertaken;
  std::printf("[ stream   ] %d syncs, %d answered \"/fail\" by the switch\n", stream.sent(), stream.discarded());
}

}  // namespace
}  // namespace orvane::test
