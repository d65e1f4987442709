// The IN ring's writer lock lives in the shared segment so that a writer in
// another process can take part in the IN protocol. Here that writer is a
// forked child of the test: it maps the server's segment, takes the lock
// and dies (or stops) holding it. The server's own writers (the UDP receive
// thread; the gateway moving the peer plane's commands) must go on, and
// SIGTERM must still end the program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"
#include "platform/shared_spin_lock.h"
#include "test-tools/child_reaping.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/shm_peer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server under test and one way to ask it: over UDP, or as the peer of
// "--shm-commands" (no UDP listener runs then; the port only names the
// segment).
enum class Plane { Udp, Peer };

class Server {
 public:
  explicit Server(Plane plane) : mPlane(plane) {
    if (plane == Plane::Udp) {
      mUdp = std::make_unique<RunningServer>(std::vector<std::string>{"-z", "128"});
      mPort = mUdp->port();
      mProcess = &mUdp->process();
    } else {
      mPort = pickUdpPort();
      mOwn = std::make_unique<ServerProcess>(
          std::vector<std::string>{"-u", std::to_string(mPort), "--headless", "-z", "128", "--shm-commands"});
      mProcess = mOwn.get();
      mUp = mOwn->waitForStderr("  SHM command plane (segment Orvane_" + std::to_string(mPort) + ")", kStartLimit);
    }
    if (plane == Plane::Udp) mUp = mUdp->up();
    if (mUp) mPeer = std::make_unique<ShmPeer>(mPort);
  }
  ~Server() {
    if (sharedSegmentExists(mPort)) removeSharedSegment(mPort);
  }

  [[nodiscard]] bool up() const { return mUp && mPeer->mapped(); }
  [[nodiscard]] uint16_t port() const { return mPort; }
  ServerProcess& process() { return *mProcess; }
  ShmPeer& peer() { return *mPeer; }

  // Sends "/status" as a new client.
  void askStatus() {
    if (mPlane == Plane::Udp) {
      mClients.push_back(std::make_unique<OscClient>(mPort));
      (void)mClients.back()->send(message("/status"));
    } else {
      (void)mPeer->send(message("/status"));
    }
  }
  // Waits until `count` "/status.reply" have come in all, to every client
  // asked so far; false after `limit`.
  bool answered(size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (replies() >= count) return true;
      std::this_thread::sleep_for(2ms);
    }
    return replies() >= count;
  }

 private:
  size_t replies() {
    size_t n = 0;
    if (mPlane == Plane::Udp) {
      for (const auto& client : mClients)
        for (const DecodedOscMessage& m : client->received()) n += m.address == "/status.reply" ? 1 : 0;
      return n;
    }
    for (ShmPeer::Reply& r : mPeer->receive()) mPeerStatus += r.message.address == "/status.reply" ? 1 : 0;
    return mPeerStatus;
  }

  Plane mPlane;
  uint16_t mPort = 0;
  bool mUp = false;
  std::unique_ptr<RunningServer> mUdp;
  std::unique_ptr<ServerProcess> mOwn;
  ServerProcess* mProcess = nullptr;
  std::unique_ptr<ShmPeer> mPeer;
  std::vector<std::unique_ptr<OscClient>> mClients;
  size_t mPeerStatus = 0;
};

// How the child takes the lock: as this tree's writers do (the word names
// the holding thread) or as a writer of the older protocol (0 to 1).
enum class Protocol { Named, Anonymous };
// What becomes of the child while it holds the lock.
enum class Fate { Killed, Stopped };

// A forked child holding the segment's IN writer lock.
class Holder {
 public:
  Holder(std::atomic<uint32_t>& word, Protocol protocol) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    mPid = ::fork();
    if (mPid == 0) {
      ::close(ready[0]);
      if (protocol == Protocol::Named) {
        (void)platform::shared_spin_lock(word, nullptr);
      } else {
        uint32_t free = 0;
        while (!word.compare_exchange_weak(free, platform::kSharedLockAnonymous)) free = 0;
      }
      const char held = 'h';
      if (::write(ready[1], &held, 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    mHeld = mPid > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Holder() {
    if (mPid <= 0) return;
    (void)endChild(mPid, std::chrono::milliseconds(0));
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  [[nodiscard]] bool held() const { return mHeld; }
  // Left unreaped while the test goes on: a zombie holds nothing either.
  void meet(Fate fate) const { ::kill(mPid, fate == Fate::Killed ? SIGKILL : SIGSTOP); }

 private:
  pid_t mPid = -1;
  bool mHeld = false;
};

struct HolderCase {
  const char* name;
  Plane plane;
  Protocol protocol;
  Fate fate;
  // From the holder's end (or stop) to the answers: a holder found gone is
  // taken over at once; one that cannot be asked, or still lives, only once
  // it has kept the lock for the stale bound.
  std::chrono::milliseconds answerLimit;
};

constexpr auto kAfterStale = platform::kSharedLockStale + 3s;

const HolderCase kHolderCases[] = {
    {"UdpNamedHolderKilled", Plane::Udp, Protocol::Named, Fate::Killed, 1s},
    {"PeerPlaneNamedHolderKilled", Plane::Peer, Protocol::Named, Fate::Killed, 1s},
    {"UdpOlderProtocolHolderKilled", Plane::Udp, Protocol::Anonymous, Fate::Killed, kAfterStale},
    {"PeerPlaneOlderProtocolHolderKilled", Plane::Peer, Protocol::Anonymous, Fate::Killed, kAfterStale},
    {"PeerPlaneNamedHolderStopped", Plane::Peer, Protocol::Named, Fate::Stopped, kAfterStale},
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class InWriterLockHolder : public ::testing::TestWithParam<HolderCase> {};

TEST_P(InWriterLockHolder, OtherClientsAreAnsweredAndSigtermEndsTheProgram) {
  const HolderCase& c = GetParam();
  Server server(c.plane);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  server.askStatus();
  ASSERT_TRUE(server.answered(1, kReplyLimit)) << server.process().stderrText();

  Holder holder(server.peer().control().inWriterLock, c.protocol);
  ASSERT_TRUE(holder.held());
  // A client that comes while the writer holds the lock waits for it.
  server.askStatus();
  std::this_thread::sleep_for(100ms);
  holder.meet(c.fate);
  server.askStatus();
  EXPECT_TRUE(server.answered(3, c.answerLimit)) << server.process().stderrText();
  EXPECT_TRUE(server.process().waitForStderr("[ring] IN writer lock taken over", kReplyLimit))
      << server.process().stderrText();
  // And the server goes on serving.
  server.askStatus();
  EXPECT_TRUE(server.answered(4, kReplyLimit)) << server.process().stderrText();

  const auto term = Clock::now();
  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(5s), 0) << server.process().stderrText();
  EXPECT_LT(Clock::now() - term, 5s);
  EXPECT_FALSE(sharedSegmentExists(server.port()));
}

INSTANTIATE_TEST_SUITE_P(Holders, InWriterLockHolder, ::testing::ValuesIn(kHolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM while a live writer of another process holds the lock and a
// receive thread (or the gateway) waits for it: the waits end at the stop.
TEST(InWriterLock, SigtermEndsTheProgramWhileALiveHolderKeepsTheLock) {
  for (const Plane plane : {Plane::Udp, Plane::Peer}) {
    SCOPED_TRACE(plane == Plane::Udp ? "UDP" : "peer plane");
    Server server(plane);
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    Holder holder(server.peer().control().inWriterLock, Protocol::Named);
    ASSERT_TRUE(holder.held());
    server.askStatus();
    std::this_thread::sleep_for(100ms);
    const auto term = Clock::now();
    server.process().sendSignal(SIGTERM);
    EXPECT_EQ(server.process().waitForExit(5s), 0) << server.process().stderrText();
    EXPECT_LT(Clock::now() - term, 5s);
    EXPECT_FALSE(sharedSegmentExists(server.port()));
  }
}

// Writes one record into the IN ring of `area` at the positions `w` and `r`
// that its writer read under the lock, wrapping as the ring does, and
// publishes it; false when the ring has no room. `number` gives the
// record's sequence number once it has room. Allocates nothing: it runs in
// forked children.
template <typename Number>
bool placeInRecord(uint8_t* area, uint32_t w, uint32_t r, const Bytes& payload, Number number, uint32_t sourceId) {
  RingControlBlock& c = *ring_control_block(area);
  uint8_t* data = in_ring_data(area);
  constexpr uint32_t size = kInRingSize;
  const uint32_t len = static_cast<uint32_t>(payload.size());
  const uint32_t padded = (len + kRingHeaderBytes + 3) & ~3u;
  if (size - ring_bytes_in_use(w, r, size) - 1 < padded) return false;
  if (size - w < padded) {
    if (r == 0 || r - 1 < padded) return false;
    const uint32_t marker = kRingWrapMarker;
    std::memcpy(data + w, &marker, 4);
    if (size - w > 4) std::memset(data + w + 4, 0, size - w - 4);
    w = 0;
  }
  const RingRecord header{kRingRecordMagic, len + kRingHeaderBytes, number(), sourceId};
  std::memcpy(data + w, &header, sizeof header);
  std::memcpy(data + w + sizeof header, payload.data(), len);
  std::memset(data + w + sizeof header + len, 0, padded - sizeof header - len);
  c.inWrite.store((w + padded) % size, std::memory_order_release);
  return true;
}

// One record written into the IN ring of `area` as a writer of the older
// protocol in another program writes it: the lock word swapped from 0 to 1,
// the positions read, the record written, the write position published and
// 0 stored. `between` (may be null) runs after the positions were read and
// before anything is written. Allocates nothing: it runs in forked children.
bool olderProtocolWrite(uint8_t* area, const Bytes& payload, uint32_t sourceId, void (*between)() = nullptr) {
  RingControlBlock& c = *ring_control_block(area);
  uint32_t free = 0;
  while (!c.inWriterLock.compare_exchange_weak(free, platform::kSharedLockAnonymous, std::memory_order_acquire)) {
    free = 0;
    std::this_thread::yield();
  }
  const uint32_t w = c.inWrite.load(std::memory_order_relaxed);
  const uint32_t r = c.inRead.load(std::memory_order_acquire);
  if (between) between();
  const bool written = placeInRecord(
      area, w, r, payload, [&c] { return c.inSequence.fetch_add(1); }, sourceId);
  c.inWriterLock.store(0, std::memory_order_release);
  return written;
}

// Two live writers of the IN ring in two processes: the server's gateway
// moving the peer's commands, and a forked child writing records straight
// into the IN ring under the lock (as the peer's, so that the answers come
// to the peer), by this tree's protocol or by the older one. Every command
// is answered once, each writer's in its order, and no record is torn (the
// IN reader would count and say it).
class InWriterLockLiveWriters : public ::testing::TestWithParam<Protocol> {};

TEST_P(InWriterLockLiveWriters, TwoLiveWritersInTwoProcessesInterleaveWithoutLossOrTearing) {
  const Protocol protocol = GetParam();
  Server server(Plane::Peer);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  constexpr int kEach = 3000;
  constexpr int32_t kChildBase = 1'000'000;
  // Built before the fork: the child allocates nothing.
  std::vector<Bytes> childPackets;
  for (int i = 0; i < kEach; ++i) childPackets.push_back(message("/sync", {OscArg::int32(kChildBase + i)}));

  uint8_t* area = server.peer().engineArea();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const Bytes& p : childPackets) {
      while (protocol == Protocol::Named
                 ? !write_in_ring_at(area, nullptr, p.data(), static_cast<uint32_t>(p.size()), kPeerPlaneSourceId)
                 : !olderProtocolWrite(area, p, kPeerPlaneSourceId))
        ::usleep(200);
    }
    ::_exit(0);
  }

  std::vector<int32_t> fromPeer, fromChild;
  int sent = 0;
  const auto deadline = Clock::now() + kReplyLimit * 3;
  while ((fromPeer.size() < kEach || fromChild.size() < kEach) && Clock::now() < deadline) {
    while (sent < kEach && server.peer().send(message("/sync", {OscArg::int32(sent)}))) ++sent;
    for (const ShmPeer::Reply& r : server.peer().receive()) {
      ASSERT_EQ(r.message.address, "/synced");
      const int32_t id = r.message.args.at(0).asInt32();
      (id >= kChildBase ? fromChild : fromPeer).push_back(id);
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(endChild(child, kStartLimit), 0);

  ASSERT_EQ(fromPeer.size(), static_cast<size_t>(kEach)) << server.process().stderrText();
  ASSERT_EQ(fromChild.size(), static_cast<size_t>(kEach)) << server.process().stderrText();
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(fromPeer[i], i) << "the peer's commands in their order";
    ASSERT_EQ(fromChild[i], kChildBase + i) << "the child's records in their order";
  }
  EXPECT_EQ(server.peer().header().replyRefused.load(), 0u);

  server.process().sendSignal(SIGTERM);
  EXPECT_EQ(server.process().waitForExit(kStartLimit), 0) << server.process().stderrText();
  const std::string log = server.process().stderrText();
  EXPECT_EQ(log.find("IN ring corrupt"), std::string::npos) << log;
  EXPECT_EQ(log.find("taken over"), std::string::npos) << log;
  EXPECT_EQ(log.find("IN write position set back"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Protocols, InWriterLockLiveWriters, ::testing::Values(Protocol::Named, Protocol::Anonymous),
                         [](const auto& info) {
                           return std::string(info.param == Protocol::Named ? "Named" : "Older");
                         });

// How often each "/sync" id came back, taken from a client's messages as
// they arrive.
class SyncTally {
 public:
  explicit SyncTally(size_t ids) : mCount(ids, 0) {}
  // Takes what arrived since the last call; true once `ids` ids have come.
  bool update(const std::vector<DecodedOscMessage>& messages, size_t ids) {
    for (; mSeen < messages.size(); ++mSeen) {
      const DecodedOscMessage& m = messages[mSeen];
      if (m.address != "/synced" || m.args.empty()) continue;
      const int32_t id = m.args[0].asInt32();
      if (id < 0 || static_cast<size_t>(id) >= mCount.size()) continue;
      if (mCount[id]++ == 0) ++mDistinct;
    }
    return mDistinct >= ids;
  }
  [[nodiscard]] size_t distinct() const { return mDistinct; }
  [[nodiscard]] uint32_t count(int32_t id) const { return mCount.at(id); }
  [[nodiscard]] size_t answeredMoreThanOnce() const {
    return static_cast<size_t>(std::count_if(mCount.begin(), mCount.end(), [](uint32_t n) { return n > 1; }));
  }

 private:
  std::vector<uint32_t> mCount;
  size_t mSeen = 0;
  size_t mDistinct = 0;
};

// "/sync <id>" from `next` up to `end`, in bursts small enough for the
// server's socket buffer, each burst answered before the next; false when
// one is not within `limit`.
bool sendSyncsUpTo(OscClient& client, SyncTally& tally, int32_t& next, int32_t end, std::chrono::milliseconds limit) {
  while (next < end) {
    const int32_t burst = std::min(end, next + 64);
    for (; next < burst; ++next)
      if (!client.send(message("/sync", {OscArg::int32(next)}))) return false;
    if (!client.waitUntil([&](const auto& m) { return tally.update(m, static_cast<size_t>(next)); }, limit))
      return false;
  }
  return true;
}

// A writer of the older protocol that cannot learn of a take-over: it takes
// the lock, reads the positions and is stopped far past the take-over bound
// while a UDP client goes on; continued, it writes its record where it read
// the write position and publishes that position plus its record, far
// behind what the IN reader has read, then stores 0 in the lock word. The
// ring has gone round once before, so everything behind the read position
// holds records already performed: none of them is performed again, the
// late record is at most lost (and said), and the client is answered
// before, during and after.
TEST(InWriterLock, AWriterContinuedAfterItsTakeOverMakesNothingPerformTwice) {
  RunningServer server({"-z", "128"});
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  ShmPeer peer(server.port());
  ASSERT_TRUE(peer.mapped());
  OscClient client(server.port());
  ASSERT_TRUE(client.ok());

  // A lap of the IN ring and some: a "/sync <id>" record is 32 bytes.
  constexpr int32_t kLapAndMore = static_cast<int32_t>(kInRingSize / 32) + 1500;
  constexpr int32_t kWhileStopped = 5000;
  constexpr int32_t kAfter = 1000;
  constexpr int32_t kIds = kLapAndMore + kWhileStopped + kAfter;
  constexpr int32_t kLateId = kIds;  // the stopped writer's own "/sync"
  SyncTally tally(kIds + 1);
  int32_t next = 0;
  // The server's receive thread waits for the lock while the writer is
  // stopped: each burst is answered before the next.
  ASSERT_TRUE(sendSyncsUpTo(client, tally, next, kLapAndMore, kReplyLimit))
      << tally.distinct() << server.process().stderrText();

  const Bytes late = message("/sync", {OscArg::int32(kLateId)});
  uint8_t* area = peer.engineArea();
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) ::_exit(olderProtocolWrite(area, late, 0, [] { ::raise(SIGSTOP); }) ? 0 : 1);
  // Stopped mid-write, waited for with a bound: a writer that never gets
  // there is killed, and the test fails.
  int status = 0;
  pid_t seen = 0;
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while ((seen = ::waitpid(writer, &status, WUNTRACED | WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  if (seen != writer) (void)endChild(writer, std::chrono::milliseconds(0));
  ASSERT_EQ(seen, writer) << "the writer did not stop mid-write";
  ASSERT_TRUE(WIFSTOPPED(status));

  ASSERT_TRUE(sendSyncsUpTo(client, tally, next, kLapAndMore + kWhileStopped, kAfterStale))
      << tally.distinct() << server.process().stderrText();
  EXPECT_TRUE(server.process().waitForStderr("IN writer lock taken over", kReplyLimit));

  ::kill(writer, SIGCONT);
  EXPECT_EQ(endChild(writer, kStartLimit), 0) << "the late writer found room and published";

  ASSERT_TRUE(sendSyncsUpTo(client, tally, next, kIds, kReplyLimit))
      << tally.distinct() << server.process().stderrText();
  // Whatever the reader took after the late publish came before the last
  // answers: one more round trip makes sure it is all in.
  ASSERT_TRUE(client.sync(kIds + 1)) << server.process().stderrText();
  (void)client.waitUntil(
      [&](const auto& m) {
        (void)tally.update(m, 0);
        return true;
      },
      0ms);

  EXPECT_EQ(tally.answeredMoreThanOnce(), 0u) << "commands performed again";
  for (int32_t id = 0; id < kIds; ++id) ASSERT_EQ(tally.count(id), 1u) << "id " << id;
  EXPECT_LE(tally.count(kLateId), 1u);
  // Set aside by a writer (its line is out before its record is published)
  // or by the reader (its line comes through the engine's log, later).
  if (tally.count(kLateId) == 0 &&
      server.process().stderrText().find("IN write position set back") == std::string::npos) {
    EXPECT_TRUE(server.process().waitForStderr("IN ring corrupt (a record already read)", kReplyLimit))
        << "the late record lost without a word: " << server.process().stderrText();
  }
}

// One record written into the IN ring of `area` by this tree's protocol (the
// lock word names the writer), numbered `ahead` past the sequence counter,
// which it leaves as it was: a writer that does not take its number from the
// counter. Allocates nothing: it runs in forked children.
bool aheadNumberedWrite(uint8_t* area, const Bytes& payload, uint32_t ahead) {
  RingControlBlock& c = *ring_control_block(area);
  const platform::SharedLockTake take = platform::shared_spin_lock(c.inWriterLock, nullptr);
  if (!take.held()) return false;
  const uint32_t w = c.inWrite.load(std::memory_order_relaxed);
  const uint32_t r = c.inRead.load(std::memory_order_acquire);
  const bool written = placeInRecord(
      area, w, r, payload, [&c, ahead] { return c.inSequence.load() + ahead; }, 0);
  (void)platform::shared_spin_unlock(c.inWriterLock, take.owner);
  return written;
}

// Runs write in a forked child, a writer of another process, and waits for
// it: write must hold. What write does must allocate nothing.
template <class Write>
void writeInAnotherProcess(Write write, const char* what) {
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) ::_exit(write() ? 0 : 1);
  ASSERT_EQ(endChild(writer, kStartLimit), 0) << what;
}

// After another process wrote: the client's "/sync"s up to ids are each
// answered once, every one before included, and a new client is answered.
// A server with a mapped peer and a client whose first kBefore "/sync"s
// were answered: the tests that disturb the IN ring from another process
// start here and then check every later command.
struct AnsweredPeerScene {
  static constexpr int32_t kBefore = 200;
  static constexpr int32_t kIds = kBefore + 1000;

  RunningServer server{std::vector<std::string>{"-z", "128"}};
  std::optional<ShmPeer> peer;
  std::optional<OscClient> client;
  SyncTally tally{kIds};
  int32_t next = 0;

  void start() {
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    peer.emplace(server.port());
    ASSERT_TRUE(peer->mapped());
    client.emplace(server.port());
    ASSERT_TRUE(client->ok());
    ASSERT_TRUE(sendSyncsUpTo(*client, tally, next, kBefore, kReplyLimit)) << server.process().stderrText();
  }

  void expectEveryLaterSyncPerformedOnce() {
    EXPECT_TRUE(sendSyncsUpTo(*client, tally, next, kIds, kReplyLimit)) << tally.distinct() << " answered\n"
                                                                        << server.process().stderrText();
    OscClient fresh(server.port());
    EXPECT_TRUE(fresh.sync(1)) << "a new client is answered";
    EXPECT_EQ(tally.answeredMoreThanOnce(), 0u) << "commands performed again";
    for (int32_t id = 0; id < kIds; ++id) ASSERT_EQ(tally.count(id), 1u) << "id " << id;
  }

  // Ends the server as a user would and returns all it said.
  std::string stopAndReadLog() {
    server.process().sendSignal(SIGTERM);
    EXPECT_EQ(server.process().waitForExit(kStartLimit), 0);
    return server.process().stderrText();
  }
};

// A writer of another process takes the lock as the protocol says but
// numbers its record past the counter, where no writer that takes its
// numbers from the counter can be (by far, or by a few hundred): the record
// is set aside, counted and said in one line, and every other client's
// later command is performed, once.
TEST(InWriterLock, ARecordNumberedAheadOfTheCounterIsSetAsideAndTheOthersGoOn) {
  for (const uint32_t ahead : {0x3FFFFF00u, 300u}) {
    SCOPED_TRACE("numbered " + std::to_string(ahead) + " ahead");
    AnsweredPeerScene scene;
    ASSERT_NO_FATAL_FAILURE(scene.start());
    const uint32_t droppedBefore = engine_metrics_block(scene.peer->engineArea())->dropped.load();

    const Bytes rogue = message("/sync", {OscArg::int32(424242)});
    uint8_t* area = scene.peer->engineArea();
    ASSERT_NO_FATAL_FAILURE(
        writeInAnotherProcess([&] { return aheadNumberedWrite(area, rogue, ahead); }, "the record was written"));

    ASSERT_NO_FATAL_FAILURE(scene.expectEveryLaterSyncPerformedOnce());
    EXPECT_TRUE(scene.server.process().waitForStderr("numbered ahead of the sequence counter", kReplyLimit))
        << scene.server.process().stderrText();
    EXPECT_EQ(engine_metrics_block(scene.peer->engineArea())->dropped.load() - droppedBefore, 1u)
        << "the record set aside is counted";

    const std::string log = scene.stopAndReadLog();
    size_t lines = 0;
    for (size_t at = log.find("numbered ahead"); at != std::string::npos; at = log.find("numbered ahead", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(log.find("a record already read"), std::string::npos) << log;
    EXPECT_EQ(log.find("IN write position set back"), std::string::npos) << log;
  }
}

// A writer of another process takes the lock as the protocol says and moves
// the sequence counter, writing no record: by a jump of any size, or to a
// number near the end of its range. The counter gives every later record
// its number, far as it lies from the last one read: every later command
// of every client is performed, once, and nothing is said of damage.
TEST(InWriterLock, ACounterMovedWithoutARecordStopsNoClient) {
  struct Move {
    const char* name;
    bool add;
    uint32_t value;
  };
  for (const Move& move :
       {Move{"by 2^28", true, 1u << 28}, Move{"by 2^30", true, 1u << 30}, Move{"by 0x60000000", true, 0x60000000u},
        Move{"by 2^31", true, 1u << 31}, Move{"to 0xFFFFFF00", false, 0xFFFFFF00u}}) {
    SCOPED_TRACE(std::string("moved ") + move.name);
    AnsweredPeerScene scene;
    ASSERT_NO_FATAL_FAILURE(scene.start());

    RingControlBlock& control = *ring_control_block(scene.peer->engineArea());
    ASSERT_NO_FATAL_FAILURE(writeInAnotherProcess(
        [&] {
          const platform::SharedLockTake take = platform::shared_spin_lock(control.inWriterLock, nullptr);
          if (!take.held()) return false;
          if (move.add)
            control.inSequence.fetch_add(move.value);
          else
            control.inSequence.store(move.value);
          (void)platform::shared_spin_unlock(control.inWriterLock, take.owner);
          return true;
        },
        "the counter was moved"));

    ASSERT_NO_FATAL_FAILURE(scene.expectEveryLaterSyncPerformedOnce());

    const std::string log = scene.stopAndReadLog();
    EXPECT_EQ(log.find("IN ring corrupt"), std::string::npos) << log;
    EXPECT_EQ(log.find("IN write position set back"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace orvane::test
