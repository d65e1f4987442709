// The order of what clients sent against what falls due is theirs, not the
// engine's reading: the real program, headless, with a backlog of commands
// far longer than the engine reads in a block waiting ahead of a
// "/sched/flush".
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/frame_client.h"
#include "fixtures/temp_folder.h"
#include "fixtures/transport_client.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"

namespace orvane::test {
namespace time_order {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A block of 1,024 frames at 48 kHz takes over 21 ms; the engine reads 32
// records a block at most, so the backlogs below take it well over a
// second to read, whatever the machine: the flush behind them is read long
// after the first events fell due and long before the last.
constexpr int32_t kBacklog = 2000;
constexpr int32_t kNotes = 8;
constexpr int32_t kOnTag = 100;
constexpr int32_t kOffTag = 200;
constexpr int32_t kFirstBus = 100;

// What another client sends just before the flush, and how.
enum class Load {
  // 2,000 "/c_set"s at once over TCP, a preset load, the flush behind them
  // on the same connection.
  Sets,
  // 2,000 "/b_getn 0 0 1000" over UDP, a display reading a buffer: each
  // answers about 4 KB, so they wait for the reply ring's room.
  Reads,
  // One "/b_alloc" of 40,000,000 frames of two channels over UDP, whose
  // memory is still being mapped when the flush comes.
  LargeAlloc,
};

// One client times eight "notes" twice over: as timed bundles ["/sync"] and
// as "/schedule"d "/c_set"s of a bus each (1 at the on, 0 at the off), ons
// due 0.4 s after it sent them and offs 3 s after; another then sends a
// load, and "/sched/flush" "synth" and "/sched/flush" follow it (0.05 s
// later from the first client where the load went over UDP, from a client
// of its own). Whatever fell due after the flush was sent, by the test's own
// clock, is cancelled: the offs always, and the ons too where the flush went
// out before they fell due (as it does unless the machine held the test up),
// so that then no bus is left on either. (The engine read the flush behind
// the preset load some 1.3 s later: the ons had gone, the flush cancelled
// only the offs, and each note sounded on. Behind the reads or the
// allocation, a record left in the ring for its answers' room or its memory
// let the ons pass it the same way.) What fell due before the flush went out
// may have run, and is not judged.
TEST(TimeOrder, AFlushBehindABacklogCancelsWhatFellDueAfterItWasSentNotOnlyWhatIsStillToCome) {
  struct Row {
    const char* what;
    Load load;
  };
  for (const Row row : {Row{"a preset load", Load::Sets}, Row{"a display's reads", Load::Reads},
                        Row{"a large allocation", Load::LargeAlloc}}) {
    SCOPED_TRACE(row.what);
    // The preset load goes over TCP, which loses nothing; the reads and the
    // allocation over UDP, from a client of their own.
    const bool overTcp = row.load == Load::Sets;
    const uint16_t udpPort = pickUdpPort();
    const uint16_t tcpPort = pickLoopbackPort();
    std::vector<std::string> args{"-u", std::to_string(udpPort), "--headless", "-z", "1024"};
    if (overTcp) args.insert(args.end(), {"--tcp", std::to_string(tcpPort)});
    ServerProcess server(args);
    ASSERT_TRUE(server.waitForStderr(
        overTcp ? "  TCP port " + std::to_string(tcpPort) : "  UDP port " + std::to_string(udpPort), kStartLimit))
        << server.stderrText();
    {
      std::unique_ptr<TransportClient> timer;
      if (overTcp)
        timer = std::make_unique<TcpTransportClient>(tcpPort);
      else
        timer = std::make_unique<UdpTransportClient>(udpPort);
      ASSERT_TRUE(timer->send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(1000)})));
      ASSERT_TRUE(timer->send(message("/sync", {OscArg::int32(1)})));
      ASSERT_TRUE(timer->waitFor("/synced")) << server.stderrText();

      const Clock::time_point sent = Clock::now();
      const auto at = [&](std::chrono::milliseconds fromSent) {
        return ntpIn(std::chrono::duration_cast<std::chrono::microseconds>(sent + fromSent - Clock::now()));
      };
      const auto schedule = [](uint64_t when, const Bytes& packet) {
        return message("/schedule", {OscArg::int64(static_cast<int64_t>(when)), OscArg::blob(packet)});
      };
      const auto setBus = [](int32_t bus, float value) {
        return message("/c_set", {OscArg::int32(bus), OscArg::float32(value)});
      };
      for (int32_t n = 0; n < kNotes; ++n) {
        ASSERT_TRUE(timer->send(bundle(at(400ms), {message("/sync", {OscArg::int32(kOnTag + n)})})));
        ASSERT_TRUE(timer->send(bundle(at(3000ms), {message("/sync", {OscArg::int32(kOffTag + n)})})));
        ASSERT_TRUE(timer->send(schedule(at(400ms), setBus(kFirstBus + n, 1.f))));
        ASSERT_TRUE(timer->send(schedule(at(3000ms), setBus(kFirstBus + n, 0.f))));
      }
      // The "/synced" of a tag: an on that ran before the flush answers one
      // of its own.
      const auto syncedBy = [&](int32_t tag) {
        const std::vector<DecodedOscMessage> taken = timer->takeThrough([tag](const DecodedOscMessage& m) {
          return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == tag;
        });
        return !taken.empty() && taken.back().address == "/synced" && taken.back().args[0].asInt32() == tag;
      };
      ASSERT_TRUE(timer->send(message("/sync", {OscArg::int32(2)})));
      ASSERT_TRUE(syncedBy(2)) << "they wait in the scheduler\n" << server.stderrText();

      const std::vector<Bytes> flushes{message("/sched/flush", {OscArg::string("synth")}), message("/sched/flush")};
      std::unique_ptr<OscClient> reader;
      const Clock::time_point loaded = Clock::now();
      switch (row.load) {
        case Load::Sets: {
          osc_net::test::FrameClient loader = osc_net::test::FrameClient::tcp(tcpPort);
          std::vector<Bytes> load;
          for (int32_t n = 0; n < kBacklog; ++n) load.push_back(setBus(0, static_cast<float>(n) / kBacklog));
          load.insert(load.end(), flushes.begin(), flushes.end());
          ASSERT_TRUE(loader.sendFrames(load));
          break;
        }
        case Load::Reads:
          reader = std::make_unique<OscClient>(udpPort);
          for (int32_t n = 0; n < kBacklog; ++n)
            reader->send(message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(1000)}));
          break;
        case Load::LargeAlloc:
          reader = std::make_unique<OscClient>(udpPort);
          reader->send(message("/b_alloc", {OscArg::int32(1), OscArg::int32(40'000'000), OscArg::int32(2)}));
          break;
      }
      if (reader) {
        std::this_thread::sleep_until(loaded + 50ms);
        for (const Bytes& f : flushes) ASSERT_TRUE(timer->send(f));
      }
      // The flushes are on their way by now: what falls due later is theirs.
      const Clock::time_point flushed = Clock::now();
      const bool onsDueAfterTheFlush = flushed < sent + 400ms;
      ASSERT_LT(flushed, sent + 3000ms) << "the offs fall due after the flush was sent";

      // Every event timed is past due by then.
      std::this_thread::sleep_until(sent + 3500ms);
      ASSERT_TRUE(timer->send(message("/sync", {OscArg::int32(3)})));
      ASSERT_TRUE(syncedBy(3)) << server.stderrText();
      std::map<int32_t, int> answered;
      for (const DecodedOscMessage& m : timer->received())
        if (m.address == "/synced" && !m.args.empty()) ++answered[m.args[0].asInt32()];
      if (!onsDueAfterTheFlush)
        for (int32_t n = 0; n < kNotes; ++n) answered.erase(kOnTag + n);
      EXPECT_EQ(answered, (std::map<int32_t, int>{{1, 1}, {2, 1}, {3, 1}})) << server.stderrText();
      if (onsDueAfterTheFlush) {
        ASSERT_TRUE(timer->send(message("/c_getn", {OscArg::int32(kFirstBus), OscArg::int32(kNotes)})));
        const auto buses = timer->waitFor("/c_setn");
        ASSERT_TRUE(buses) << server.stderrText();
        for (int32_t n = 0; n < kNotes; ++n)
          EXPECT_EQ(buses->args.at(2 + n).asFloat32(), 0.f) << "bus " << kFirstBus + n << " left on";
      }
    }
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
    if (server.running()) removeSharedSegment(udpPort);
  }
}

// The peer plane ("--shm-commands"): a command counts as sent when it was
// written in the peer's ring, however long it waits there. The peer times
// eight "notes" as "/schedule"d "/c_set"s (an on of bus 100 + n and a mark
// of bus 200 + n at 0.4 s, an off of bus 100 + n at 3 s), then writes a
// load and "/sched/flush" behind it: sixty "/b_getn 0 0 1000" (a display's
// data, 240 KB of answers for a reply ring of 128 KiB) while it reads no
// replies until 0.8 s, the flush 0.05 s later; or 1,500 "/c_set"s (a
// preset load, read at 32 a block of 21 ms), the flush right behind them.
// The flush cancels the ons and the offs: no bus is set. (The plane counted
// a command as sent only when it took it: the ons passed the flush that
// waited behind the reads or the load, the flush cancelled only the offs,
// and each note sounded on.) Where the test was held up past the ons before
// its flush went out, only the offs are judged.
TEST(TimeOrder, APeersFlushBehindCommandsThatWaitInItsRingCountsFromWhenItWasWritten) {
  constexpr int32_t kMarkBus = 200;
  // Read well after the ons fall due, and well within the 2 s for which
  // a command waiting in the peer's ring holds back what falls due.
  constexpr int32_t kPeerBacklog = 1500;
  struct Row {
    const char* what;
    bool reads;  // else a preset load
  };
  for (const Row row : {Row{"a display's reads", true}, Row{"a preset load", false}}) {
    SCOPED_TRACE(row.what);
    const uint16_t port = pickUdpPort();
    ServerProcess server({"-u", std::to_string(port), "--headless", "-z", "1024", "--shm-commands"});
    ASSERT_TRUE(server.waitForStderr("  SHM command plane (segment Orvane_" + std::to_string(port) + ")", kStartLimit))
        << server.stderrText();
    {
      PeerTransportClient peer(port);
      ASSERT_TRUE(peer.send(message("/b_alloc", {OscArg::int32(0), OscArg::int32(1000)})));
      ASSERT_TRUE(peer.send(message("/sync", {OscArg::int32(1)})));
      ASSERT_TRUE(peer.waitFor("/synced")) << server.stderrText();

      const Clock::time_point sent = Clock::now();
      const auto at = [&](std::chrono::milliseconds fromSent) {
        return ntpIn(std::chrono::duration_cast<std::chrono::microseconds>(sent + fromSent - Clock::now()));
      };
      const auto schedule = [](uint64_t when, const Bytes& packet) {
        return message("/schedule", {OscArg::int64(static_cast<int64_t>(when)), OscArg::blob(packet)});
      };
      const auto setBus = [](int32_t bus, float value) {
        return message("/c_set", {OscArg::int32(bus), OscArg::float32(value)});
      };
      for (int32_t n = 0; n < kNotes; ++n) {
        ASSERT_TRUE(peer.send(schedule(at(400ms), setBus(kFirstBus + n, 1.f))));
        ASSERT_TRUE(peer.send(schedule(at(400ms), setBus(kMarkBus + n, 1.f))));
        ASSERT_TRUE(peer.send(schedule(at(3000ms), setBus(kFirstBus + n, 0.f))));
      }
      ASSERT_TRUE(peer.send(message("/sync", {OscArg::int32(2)})));
      ASSERT_TRUE(peer.waitFor("/synced")) << "they wait in the scheduler\n" << server.stderrText();

      // Written at once, with room in the command ring: the peer reads no
      // reply meanwhile.
      const Clock::time_point loaded = Clock::now();
      if (row.reads) {
        for (int32_t n = 0; n < 60; ++n)
          ASSERT_TRUE(peer.send(message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(1000)})));
        std::this_thread::sleep_until(loaded + 50ms);
      } else {
        for (int32_t n = 0; n < kPeerBacklog; ++n)
          ASSERT_TRUE(peer.send(setBus(0, static_cast<float>(n) / kPeerBacklog)));
      }
      ASSERT_TRUE(peer.send(message("/sched/flush")));
      const Clock::time_point flushed = Clock::now();
      // The plane looks at least once a block: a flush written this long
      // before the ons fall due is seen before them.
      const bool onsDueAfterTheFlush = flushed + 150ms < sent + 400ms;
      ASSERT_LT(flushed, sent + 2500ms) << "the offs fall due after the flush was sent";
      // Then it reads at its frame rate, until every event timed is past due.
      if (row.reads) std::this_thread::sleep_until(loaded + 800ms);
      while (Clock::now() < sent + 3500ms) {
        (void)peer.received();
        std::this_thread::sleep_for(33ms);
      }
      ASSERT_TRUE(peer.send(message("/sync", {OscArg::int32(3)})));
      ASSERT_TRUE(peer.takeThrough([](const DecodedOscMessage& m) {
                        return m.address == "/synced" && !m.args.empty() && m.args[0].asInt32() == 3;
                      })
                      .size() > 0)
          << server.stderrText();
      ASSERT_TRUE(
          peer.send(message("/c_getn", {OscArg::int32(kFirstBus), OscArg::int32(kMarkBus - kFirstBus + kNotes)})));
      const auto buses = peer.waitFor("/c_setn");
      ASSERT_TRUE(buses) << server.stderrText();
      for (int32_t n = 0; n < kNotes; ++n) {
        EXPECT_EQ(buses->args.at(2 + n).asFloat32(), 0.f) << "bus " << kFirstBus + n << " left on";
        if (onsDueAfterTheFlush) {
          EXPECT_EQ(buses->args.at(2 + kMarkBus - kFirstBus + n).asFloat32(), 0.f) << "note " << n << " heard";
        }
      }
      EXPECT_EQ(peer.refused(), 0u);
    }
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
    if (server.running()) removeSharedSegment(port);
  }
}

// A client's own "/sched/flush" behind its own backlog counts from when it
// sent it. Over TCP and a Unix stream socket, one connection times four
// notes (two as timed bundles, two "/schedule"d, each setting a bus: 1 at
// its on, 0 at its end), ons 1 s after it sent them and ends 4 s after;
// 0.2 s in it writes 10,000 "/c_set"s in one write, which take the engine
// seconds to read (a block of 512 frames, 32 records a block), and 0.1 s
// later (over the Unix socket in the same write) "/sched/flush" "synth" and
// "/sched/flush". Both were sent before the ons fell due: every note is
// cancelled, none is left on. (The reader
// took the flushes only once most of the backlog had gone in, after the
// ons had played: the flushes cancelled only the ends, and every note
// sounded on.)
TEST(TimeOrder, AClientsOwnFlushBehindItsOwnBacklogCancelsWhatFallsDueAfterItWasSent) {
  constexpr int32_t kSets = 10000;
  constexpr int32_t kFirst = 100;
  constexpr int32_t kEach = 4;
  TempFolder folder("own-flush");
  const std::string udsPath = folder.file("orvane.sock");
  // A Unix stream socket's buffer holds less than the backlog: a server
  // that does not read it ahead holds up its write, and the flushes go in
  // the same write, sent with it.
  struct Row {
    const char* name;
    bool tcp;
    bool flushesInTheSameWrite;
  };
  for (const Row row : {Row{"TCP", true, false}, Row{"a Unix stream socket", false, true}}) {
    SCOPED_TRACE(row.name);
    const uint16_t tcpPort = pickLoopbackPort();
    std::vector<std::string> args{"-u", std::to_string(pickUdpPort()), "--headless", "-z", "512"};
    if (row.tcp)
      args.insert(args.end(), {"--tcp", std::to_string(tcpPort)});
    else
      args.insert(args.end(), {"--uds", udsPath});
    ServerProcess server(args);
    ASSERT_TRUE(server.waitForStderr(
        row.tcp ? "  TCP port " + std::to_string(tcpPort) : "  UDS stream socket " + udsPath, kStartLimit))
        << server.stderrText();
    {
      osc_net::test::FrameClient client =
          row.tcp ? osc_net::test::FrameClient::tcp(tcpPort) : osc_net::test::FrameClient::unixSocket(udsPath);
      ASSERT_TRUE(client.connected());
      // The replies the client waits for, by address.
      const auto answered = [&](const std::string& address) -> std::optional<DecodedOscMessage> {
        for (const auto giveUp = Clock::now() + 30s; Clock::now() < giveUp;) {
          const std::optional<Bytes> frame = client.readFrame(1s);
          if (!frame) continue;
          const auto decoded = osc_codec::osc_decode_message(*frame);
          if (decoded && decoded->address == address) return decoded;
        }
        return std::nullopt;
      };
      const auto setBus = [](int32_t bus, float value) {
        return message("/c_set", {OscArg::int32(bus), OscArg::float32(value)});
      };
      const Clock::time_point sent = Clock::now();
      const auto at = [&](std::chrono::milliseconds fromSent) {
        return ntpIn(std::chrono::duration_cast<std::chrono::microseconds>(sent + fromSent - Clock::now()));
      };
      std::vector<Bytes> notes;
      for (int32_t n = 0; n < kEach; ++n) {
        const int32_t bus = kFirst + n;
        if (n % 2 == 0) {
          notes.push_back(bundle(at(1000ms), {setBus(bus, 1.f)}));
          notes.push_back(bundle(at(4000ms), {setBus(bus, 0.f)}));
        } else {
          for (const auto& [when, value] : {std::pair{1000ms, 1.f}, std::pair{4000ms, 0.f}})
            notes.push_back(message("/schedule",
                                    {OscArg::int64(static_cast<int64_t>(at(when))), OscArg::blob(setBus(bus, value))}));
        }
      }
      ASSERT_TRUE(client.sendFrames(notes));

      // When the client began to write the flushes: they were sent then.
      std::this_thread::sleep_until(sent + 200ms);
      std::vector<Bytes> backlog(kSets, setBus(0, 0.5f));
      const std::vector<Bytes> flushes{message("/sched/flush", {OscArg::string("synth")}), message("/sched/flush")};
      Clock::time_point flushing = Clock::now();
      if (row.flushesInTheSameWrite) {
        backlog.insert(backlog.end(), flushes.begin(), flushes.end());
        ASSERT_TRUE(client.sendFrames(backlog));
      } else {
        ASSERT_TRUE(client.sendFrames(backlog));
        std::this_thread::sleep_until(sent + 300ms);
        flushing = Clock::now();
        ASSERT_TRUE(client.sendFrames(flushes));
      }
      const bool onsDueAfterTheFlush = flushing < sent + 1000ms;

      // Every event timed is past due by then, and the backlog read.
      std::this_thread::sleep_until(sent + 4500ms);
      ASSERT_TRUE(client.sendFrame(message("/sync", {OscArg::int32(1)})));
      ASSERT_TRUE(answered("/synced")) << server.stderrText();
      ASSERT_TRUE(client.sendFrame(message("/c_getn", {OscArg::int32(kFirst), OscArg::int32(kEach)})));
      const std::optional<DecodedOscMessage> buses = answered("/c_setn");
      ASSERT_TRUE(buses) << server.stderrText();
      // A machine that held the test up until the ons fell due sent the
      // flushes after them: then the ons may have played, and only the
      // ends are the flushes' (a bus then holds 1 whichever way).
      for (int32_t n = 0; onsDueAfterTheFlush && n < kEach; ++n)
        EXPECT_EQ(buses->args.at(2 + n).asFloat32(), 0.f) << "bus " << kFirst + n << " left on";
    }
    server.sendSignal(SIGTERM);
    EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
  }
}

}  // namespace time_order
}  // namespace orvane::test
