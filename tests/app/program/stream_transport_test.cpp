// The server on its connection and local-socket transports: the real program
// serving "--tcp", "--uds" and "--pipe", driven by raw-socket clients that
// speak the length-prefixed frames and by liblo's own TCP client, and
// serving "--uds-dgram" to a client with a datagram socket of its own.
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/busy_world_clients.h"
#include "fixtures/frame_client.h"
#include "fixtures/temp_folder.h"
#include "fixtures/unknown_length_flac.h"
#include "osc-net/src/pipe/pipe_server.h"
#include "platform/unix_datagram_socket.h"
#include "test-tools/loopback_port.h"
#include "test-tools/osc_client.h"
#include "test-tools/server_process.h"
#include "test-tools/synthdef_writer.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using osc_net::test::FrameClient;
using osc_net::test::kAbsent;
using osc_net::test::kArrive;

// The program on a stream transport ("-u <port> --headless -z 128" and the
// transport's options), waited for until its banner names the transport.
class StreamServer {
 public:
  StreamServer(const std::vector<std::string>& transportArgs, const std::string& banner) : mUdpPort(pickUdpPort()) {
    std::vector<std::string> args{"-u", std::to_string(mUdpPort), "--headless", "-z", "128"};
    args.insert(args.end(), transportArgs.begin(), transportArgs.end());
    mProcess = std::make_unique<ServerProcess>(args);
    mUp = mProcess->waitForStderr("  " + banner, kStartLimit);
  }
  ~StreamServer() {
    if (!mProcess->running()) return;
    mProcess->sendSignal(SIGTERM);
    if (!mProcess->waitForExit(10s)) removeSharedSegment(mUdpPort);
  }
  [[nodiscard]] bool up() const { return mUp; }
  ServerProcess& process() { return *mProcess; }
  // SIGTERM and the clean exit.
  std::optional<int> quit() {
    mProcess->sendSignal(SIGTERM);
    return mProcess->waitForExit(kStartLimit);
  }

 private:
  uint16_t mUdpPort;
  std::unique_ptr<ServerProcess> mProcess;
  bool mUp = false;
};

// The next OSC message on the connection, frames that do not decode skipped.
std::optional<DecodedOscMessage> nextMessage(FrameClient& client, std::string_view address) {
  while (auto frame = client.readFrame(kReplyLimit)) {
    auto decoded = osc_codec::osc_decode_message(*frame);
    if (decoded && decoded->address == address) return decoded;
  }
  return std::nullopt;
}

int32_t groupCount(FrameClient& client) {
  if (!client.sendFrame(message("/status"))) return -1;
  const auto reply = nextMessage(client, "/status.reply");
  return reply ? reply->args.at(3).asInt32() : -1;
}

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = pickLoopbackPort();
    server = std::make_unique<StreamServer>(
        std::vector<std::string>{"--tcp", std::to_string(port), "--max-connections", "128"},
        "TCP port " + std::to_string(port) + " (max 128 connections)");
    ASSERT_TRUE(server->up()) << server->process().stderrText();
  }
  void TearDown() override {
    if (!server || !server->up()) return;
    EXPECT_EQ(server->quit(), 0) << server->process().stderrText();
  }

  uint16_t port = 0;
  std::unique_ptr<StreamServer> server;
};

TEST_F(TcpServerTest, RawAndLibloClientsRoundTripAndNotificationsReachOnlySubscribers) {
  FrameClient raw = FrameClient::tcp(port);
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.sendFrame(message("/status")));
  const auto status = nextMessage(raw, "/status.reply");
  ASSERT_TRUE(status) << server->process().stderrText();
  ASSERT_EQ(status->args.size(), 9u);
  EXPECT_EQ(status->args[7].asFloat64(), 48000.0);
  const int32_t groups = status->args[3].asInt32();

  // A notify subscriber hears of a group another connection makes; the
  // maker itself, not subscribed, does not.
  FrameClient listener = FrameClient::tcp(port);
  ASSERT_TRUE(listener.sendFrame(message("/notify", {OscArg::int32(1)})));
  ASSERT_TRUE(nextMessage(listener, "/done"));

  // liblo's TCP client frames the same way.
  const std::string command = "oscsend osc.tcp://127.0.0.1:" + std::to_string(port) + " /g_new iii 2000 0 0";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto go = nextMessage(listener, "/n_go");
  ASSERT_TRUE(go) << server->process().stderrText();
  EXPECT_EQ(go->args.at(0).asInt32(), 2000);
  EXPECT_EQ(groupCount(raw), groups + 1);

  // The subscriber leaves; the next broadcast goes nowhere and the server
  // answers on.
  listener.close();
  ASSERT_TRUE(raw.sendFrame(message("/g_new", {OscArg::int32(2001), OscArg::int32(0), OscArg::int32(0)})));
  EXPECT_EQ(groupCount(raw), groups + 2);
  EXPECT_FALSE(raw.closedWithin(kAbsent)) << "no /n_go for a client that never asked";
}

TEST_F(TcpServerTest, HundredConcurrentClientsEachGetOnlyTheirOwnReplies) {
  constexpr int kClients = 100;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kClients);
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      FrameClient client = FrameClient::tcp(port);
      const int32_t base = 1000 * (c + 1);
      for (int i = 0; i < kEach; ++i) {
        if (!client.sendFrame(message("/sync", {OscArg::int32(base + i)}))) failures[c] = "send failed";
      }
      for (int i = 0; i < kEach && failures[c].empty(); ++i) {
        const auto synced = nextMessage(client, "/synced");
        if (!synced)
          failures[c] = "reply " + std::to_string(i) + " missing";
        else if (synced->args.at(0).asInt32() != base + i)
          failures[c] = "got " + std::to_string(synced->args.at(0).asInt32());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
}

// A stream never loses a command: a burst far larger than the engine's IN
// ring is taken as the ring drains (the connection's flow control holds the
// client back), and another connection is served meanwhile.
TEST_F(TcpServerTest, AFloodOfSyncsIsAnsweredWholeAndInOrderWhileAnotherClientIsServed) {
  constexpr int32_t kSyncs = 60000;
  FrameClient flood = FrameClient::tcp(port);
  FrameClient other = FrameClient::tcp(port);
  ASSERT_TRUE(flood.connected() && other.connected());
  Bytes burst;
  for (int32_t i = 0; i < kSyncs; ++i) {
    const Bytes frame = osc_net::encode_stream_frame(message("/sync", {OscArg::int32(i)}));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  std::atomic<bool> sent{false};
  std::thread writer([&] { sent = flood.sendRaw(burst); });

  // Read while the burst goes out, so the replies never hold the server up.
  int32_t next = 0;
  bool otherAnswered = false;
  while (next < kSyncs) {
    const auto frame = flood.readFrame(kReplyLimit);
    if (!frame) break;
    const auto m = osc_codec::osc_decode_message(*frame);
    if (!m || m->address != "/synced") continue;
    if (m->args.at(0).asInt32() != next) {
      ADD_FAILURE() << "/synced " << m->args.at(0).asInt32() << " where " << next << " was due";
      break;
    }
    ++next;
    if (next == 100) {
      EXPECT_TRUE(other.sendFrame(message("/sync", {OscArg::int32(-7)})));
      const auto answer = nextMessage(other, "/synced");
      otherAnswered = answer && answer->args.at(0).asInt32() == -7;
    }
  }
  // A writer the server stopped reading from is let go.
  if (next < kSyncs) flood.shutdown();
  writer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(next, kSyncs) << server->process().stderrText();
  EXPECT_TRUE(otherAnswered) << "the other connection is served during the flood";
  EXPECT_EQ(server->process().stderrText().find("dropped"), std::string::npos) << server->process().stderrText();
}

TEST_F(TcpServerTest, HostileFramesCloseOnlyTheOffender) {
  FrameClient bystander = FrameClient::tcp(port);
  ASSERT_GE(groupCount(bystander), 0);

  struct Row {
    const char* what;
    Bytes bytes;
  };
  const Row rows[] = {
      {"zero length", {0, 0, 0, 0}},
      {"above 262,144 bytes", {0, 4, 0, 1}},
  };
  for (const Row& row : rows) {
    FrameClient offender = FrameClient::tcp(port);
    ASSERT_TRUE(offender.sendRaw(row.bytes)) << row.what;
    EXPECT_TRUE(offender.closedWithin(kArrive)) << row.what;
    EXPECT_GE(groupCount(bystander), 0) << row.what;
  }
  EXPECT_TRUE(server->process().waitForStderr("dropped — protocol violation (bad frame length)", kReplyLimit));

  // A frame cut short by a close, and one that never ends: neither reaches
  // the engine nor holds up anyone else.
  {
    FrameClient truncated = FrameClient::tcp(port);
    const Bytes whole = osc_net::encode_stream_frame(message("/g_new", {OscArg::int32(3000)}));
    ASSERT_GT(whole.size(), 8u);
    ASSERT_TRUE(truncated.sendRaw(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2))));
  }
  FrameClient slow = FrameClient::tcp(port);
  ASSERT_TRUE(slow.sendRaw({0, 0, 0, 64, '/', 'g'}));
  const int32_t groups = groupCount(bystander);
  EXPECT_GE(groups, 0);
  EXPECT_EQ(groupCount(bystander), groups) << "no part of a cut frame was performed";
  EXPECT_TRUE(server->process().running());
}

TEST(LocalStreamTransports, UdsAndPipeRoundTripOnPrivateSocketsRemovedAtStop) {
  TempFolder folder("stream");
  const std::string udsPath = folder.file("orvane.sock");
  const std::string pipeName = "orvane-test-" + std::to_string(::getpid());
  const std::string pipePath = osc_net::PipeServer::socketPath(pipeName);
  ASSERT_FALSE(pipePath.empty());

  struct Row {
    std::vector<std::string> args;
    std::string banner;
    std::string socketPath;
  };
  const Row rows[] = {
      {{"--uds", udsPath}, "UDS stream socket " + udsPath + " (max 4 connections)", udsPath},
      {{"--pipe", pipeName}, "named pipe " + pipeName + " (max 4 connections)", pipePath},
  };
  for (const Row& row : rows) {
    StreamServer server(row.args, row.banner);
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    struct stat info {};
    ASSERT_EQ(::stat(row.socketPath.c_str(), &info), 0) << row.socketPath;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << row.socketPath;

    FrameClient client = FrameClient::unixSocket(row.socketPath);
    ASSERT_TRUE(client.connected()) << row.socketPath;
    ASSERT_TRUE(client.sendFrame(message("/sync", {OscArg::int32(77)})));
    const auto synced = nextMessage(client, "/synced");
    ASSERT_TRUE(synced) << server.process().stderrText();
    EXPECT_EQ(synced->args.at(0).asInt32(), 77);

    // A second server on the same socket is refused and the first keeps it.
    const Finished second =
        runProgram({"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128", row.args[0], row.args[1]});
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("[orvane] ERROR: command transport failed to start (" + row.banner + ")"),
              std::string::npos)
        << second.err;
    EXPECT_GE(groupCount(client), 0) << "the first server still answers";

    client.close();
    EXPECT_EQ(server.quit(), 0) << server.process().stderrText();
    EXPECT_FALSE(std::filesystem::exists(row.socketPath)) << row.socketPath;
  }
}

// Where a stream transport's clients connect: a TCP port on loopback, or a
// Unix socket's path (the pipe's is in the runtime folder).
struct Endpoint {
  uint16_t port = 0;
  std::string path;
};

// A client of the endpoint; with a receive buffer, the socket's is set to it
// before it connects (so a TCP window is as small from the start). With
// resetOnClose, closing it resets a TCP connection instead of ending it.
FrameClient connectTo(const Endpoint& at, int receiveBuffer = 0, bool resetOnClose = false) {
  const bool tcp = at.path.empty();
  const int fd = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FrameClient(platform::StreamSocket());
  if (receiveBuffer > 0) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (resetOnClose) {
    const linger abort{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  int connected = -1;
  if (tcp) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(at.port);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (at.path.size() < sizeof address.sun_path) {
      std::copy(at.path.begin(), at.path.end(), address.sun_path);
      connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
  }
  if (connected != 0) {
    ::close(fd);
    return FrameClient(platform::StreamSocket());
  }
  return FrameClient(platform::StreamSocket(fd));
}

// One stream transport of the program, for the tables below.
struct StreamRow {
  std::string name;
  std::vector<std::string> args;  // the transport's options
  std::string banner;             // without " (max N connections)"
  Endpoint at;
};

std::vector<StreamRow> streamRows(const TempFolder& folder, const std::string& pipeName) {
  const uint16_t tcpPort = pickLoopbackPort();
  const std::string udsPath = folder.file("orvane.sock");
  const std::string pipePath = osc_net::PipeServer::socketPath(pipeName);
  return {
      {"TCP", {"--tcp", std::to_string(tcpPort)}, "TCP port " + std::to_string(tcpPort), {tcpPort, {}}},
      {"UDS", {"--uds", udsPath}, "UDS stream socket " + udsPath, {0, udsPath}},
      {"pipe", {"--pipe", pipeName}, "named pipe " + pipeName, {0, pipePath}},
  };
}

// One client that stops reading must cost the others nothing: four readers
// each run 5,000 rounds of a synth started and freed and a "/sync", while a
// notify subscriber with a small receive buffer reads nothing. That client
// also asks for large buffer reads, so that its socket fills over TCP too,
// whose kernel buffers would otherwise take in every notification of the
// run; it goes on asking, however soon the readers are done, until the
// server drops it (with a line). Each reader gets every "/synced", in order,
// and every command was performed.
TEST(StreamTransports, AClientThatStopsReadingCostsNoOtherClientAReply) {
  constexpr int kReaders = 4;
  constexpr int32_t kRounds = 5000;
  // Reads of 668 bytes a reply, more than any socket's buffers hold (13 MB),
  // one a millisecond at most: within the 2 s a client may take nothing the
  // replies queued for it stay far below the 4 MiB that would drop it for
  // another reason.
  constexpr int kLargeReads = 20000;
  TempFolder folder("stream");
  SynthDefBuilder def("blip");
  def.controlUnit();
  const int osc = def.addUnit("SinOsc", Rate::Audio, {def.constant(440.f), def.constant(0.f)}, 1);
  def.addUnit("Out", Rate::Audio, {def.constant(0.f), SynthDefBuilder::output(osc)}, 0);

  for (const StreamRow& row : streamRows(folder, "orvane-deaf-" + std::to_string(::getpid()))) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--max-connections", "16"});
    StreamServer server(args, row.banner + " (max 16 connections)");
    ASSERT_TRUE(server.up()) << server.process().stderrText();

    FrameClient loader = connectTo(row.at);
    ASSERT_TRUE(loader.sendFrame(message("/d_recv", {OscArg::blob(def.bytes(2))})));
    ASSERT_TRUE(nextMessage(loader, "/done")) << server.process().stderrText();
    ASSERT_TRUE(loader.sendFrame(message("/b_alloc", {OscArg::int32(0), OscArg::int32(1024), OscArg::int32(1)})));
    ASSERT_TRUE(nextMessage(loader, "/done")) << server.process().stderrText();

    // Connection 2: subscribes, reads that answer and nothing after it.
    FrameClient deaf = connectTo(row.at, 4096);
    ASSERT_TRUE(deaf.sendFrame(message("/notify", {OscArg::int32(1)})));
    ASSERT_TRUE(nextMessage(deaf, "/done"));
    // It asks until the server drops it (its next send fails), at a steady
    // pace a slow build still serves.
    std::atomic<int> asked{0};
    std::atomic<bool> askerEnded{false};
    std::thread asker([&] {
      const Bytes largeRead =
          osc_net::encode_stream_frame(message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(128)}));
      while (asked.load() < kLargeReads && deaf.sendRaw(largeRead)) {
        asked.fetch_add(1);
        std::this_thread::sleep_for(1ms);
      }
      askerEnded.store(true);
    });
    std::vector<std::string> faults(kReaders);
    std::vector<int32_t> synced(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        FrameClient client = connectTo(row.at);
        const int32_t base = 100000 * (r + 1);
        std::thread writer([&] {
          for (int32_t i = 0; i < kRounds; ++i) {
            Bytes round = osc_net::encode_stream_frame(message(
                "/s_new", {OscArg::string("blip"), OscArg::int32(base + i), OscArg::int32(0), OscArg::int32(0)}));
            for (const Bytes& next :
                 {message("/n_free", {OscArg::int32(base + i)}), message("/sync", {OscArg::int32(i)})}) {
              const Bytes frame = osc_net::encode_stream_frame(next);
              round.insert(round.end(), frame.begin(), frame.end());
            }
            if (!client.sendRaw(round)) return;
          }
        });
        while (synced[r] < kRounds) {
          const auto reply = nextMessage(client, "/synced");
          if (!reply) {
            faults[r] = "no /synced " + std::to_string(synced[r]);
            break;
          }
          if (reply->args.at(0).asInt32() != synced[r]) {
            faults[r] = "/synced " + std::to_string(reply->args.at(0).asInt32()) + " where " +
                        std::to_string(synced[r]) + " was due";
            break;
          }
          ++synced[r];
        }
        if (synced[r] < kRounds) client.shutdown();  // frees a writer the server no longer reads
        writer.join();
      });
    }
    for (std::thread& reader : readers) reader.join();
    // The drop comes 2 s after the deaf client's socket is full, however long
    // the asker takes to fill it: it ends with the drop, or once it has asked
    // for more than any socket holds (a pace of 10 ms a request is the most
    // waited for).
    const std::string dropLine = "conn 2 dropped \u2014 took nothing for 2 s\n";
    const auto askerLimit = std::chrono::steady_clock::now() + kLargeReads * 10ms;
    bool dropped = false;
    while (!(dropped = server.process().waitForStderr(dropLine, 1s)) && !askerEnded.load() &&
           std::chrono::steady_clock::now() < askerLimit) {}
    if (!dropped) dropped = server.process().waitForStderr(dropLine, kReplyLimit);
    deaf.shutdown();  // frees an asker the server no longer reads
    asker.join();

    for (int r = 0; r < kReaders; ++r) {
      EXPECT_EQ(faults[r], "") << "reader " << r;
      EXPECT_EQ(synced[r], kRounds) << "reader " << r;
    }
    EXPECT_TRUE(dropped) << "the client that stopped reading is dropped (it asked " << asked.load() << " times)\n"
                         << server.process().stderrText();
    ASSERT_TRUE(loader.sendFrame(message("/status")));
    const auto status = nextMessage(loader, "/status.reply");
    ASSERT_TRUE(status) << server.process().stderrText();
    EXPECT_EQ(status->args.at(2).asInt32(), 0) << "every synth started was freed";
    // No check that the OUT ring never filled: on a machine whose cores are
    // all busy the gateway can fall behind the audio thread, and the ring
    // then drops (and counts, in a "reply ring full" line) the records that
    // do not fit, mostly the deaf client's large "/b_getn" replies. What is
    // promised is checked above: every reader got every "/synced", in order.
  }
}

// A client that reads every reply, slowly but steadily, is never dropped,
// however long its replies wait: it asks for thousands of "/b_getn" of 128
// samples (668 bytes a reply), ten times faster than it reads, then "/sync",
// and reads one reply a millisecond. The system wakes a writer that waits on
// a full buffer only once a good part of it has drained, which at this pace
// takes longer than the 2 s a client may take nothing; what keeps the client
// is the writer looking at what it took meanwhile. Over TCP the system shows
// the server what its client read only when the client's receive window
// opens again; the client's receive buffer here is small, so that each read
// of its socket shows. 9,000 replies (6 MB) keep its replies waiting for
// seconds. A Unix socket's buffers hold about 200 KB, so there 6,000 replies
// (4.0 MB) keep within the 4 MiB a client may leave unread. A reader that
// the machine keeps from its socket for a good part of the 2 s (a busy
// machine may) is one that took nothing, to the server as to anyone: then
// only the server's answering on is checked. (That every reply the engine
// makes reaches its client is the outgoing ring's promise, tested with it;
// here the requests go in small batches, so that no engine block has more to
// answer than that ring holds.)
TEST(StreamTransports, AClientThatReadsSlowlyButSteadilyIsNeverDropped) {
  constexpr int kBatch = 25;
  TempFolder folder("stream");
  for (const StreamRow& row : streamRows(folder, "orvane-slow-" + std::to_string(::getpid()))) {
    SCOPED_TRACE(row.name);
    const int requests = row.at.path.empty() ? 9000 : 6000;
    StreamServer server(row.args, row.banner + " (max 4 connections)");
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    FrameClient client = connectTo(row.at, 16384);
    ASSERT_TRUE(client.sendFrame(message("/b_alloc", {OscArg::int32(0), OscArg::int32(1024), OscArg::int32(1)})));
    ASSERT_TRUE(nextMessage(client, "/done")) << server.process().stderrText();

    Bytes batch;
    const Bytes read =
        osc_net::encode_stream_frame(message("/b_getn", {OscArg::int32(0), OscArg::int32(0), OscArg::int32(128)}));
    for (int i = 0; i < kBatch; ++i) batch.insert(batch.end(), read.begin(), read.end());
    std::atomic<bool> sent{false};
    std::thread writer([&] {
      for (int i = 0; i < requests; i += kBatch) {
        if (!client.sendRaw(batch)) return;
        std::this_thread::sleep_for(2500us);
      }
      sent = client.sendFrame(message("/sync", {OscArg::int32(1)}));
    });

    int replies = 0;
    bool synced = false;
    while (!synced) {
      const auto frame = client.readFrame(kReplyLimit);
      if (!frame) break;
      const auto m = osc_codec::osc_decode_message(*frame);
      if (m && m->address == "/b_setn") ++replies;
      synced = m && m->address == "/synced";
      std::this_thread::sleep_for(1ms);
    }
    if (!synced) client.shutdown();  // frees a writer the server no longer reads
    writer.join();
    const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(client.longestAwayFromSocket());
    if (away < 1s) {
      EXPECT_TRUE(sent.load());
      EXPECT_TRUE(synced) << replies << " of " << requests << " replies read, the reader away from its socket for "
                          << away.count() << " ms at most\n"
                          << server.process().stderrText();
      EXPECT_EQ(server.process().stderrText().find("conn 1 dropped"), std::string::npos)
          << server.process().stderrText();
      EXPECT_GE(groupCount(client), 0) << "the client is still served";
    } else {
      std::cout << row.name << ": the machine kept the reader from its socket for " << away.count()
                << " ms at once; it read unsteadily, and whether it was dropped is not judged\n";
      FrameClient next = connectTo(row.at);
      EXPECT_GE(groupCount(next), 0) << "the server answers on";
    }
    EXPECT_EQ(server.quit(), 0) << server.process().stderrText();
  }
}

// A client that connects the moment the server listens, right after its
// boot, and writes its first commands at once has every one answered, in
// order, on every stream transport; a few boots each, since the moment
// varies.
TEST(StreamTransports, FirstCommandsOfAClientThatConnectsAtOnceAreAllAnswered) {
  constexpr int kBoots = 6;
  struct Commands {
    const char* what;
    std::vector<Bytes> packets;
    std::vector<std::string> replies;  // the addresses due, in order
  };
  const Commands firsts[] = {
      {"/status then /sync", {message("/status"), message("/sync", {OscArg::int32(1)})}, {"/status.reply", "/synced"}},
      {"/sync then /status", {message("/sync", {OscArg::int32(1)}), message("/status")}, {"/synced", "/status.reply"}},
  };
  TempFolder folder("stream");
  int boot = 0;
  for (const Commands& first : firsts) {
    for (int b = 0; b < kBoots; ++b) {
      for (const StreamRow& row :
           streamRows(folder, "orvane-first-" + std::to_string(::getpid()) + "-" + std::to_string(boot++))) {
        SCOPED_TRACE(row.name + ", " + first.what + ", boot " + std::to_string(b));
        std::vector<std::string> args{"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ServerProcess server(args);
        // Connect as soon as the endpoint takes a client.
        std::optional<FrameClient> client;
        const auto until = std::chrono::steady_clock::now() + kStartLimit;
        while (std::chrono::steady_clock::now() < until && server.running()) {
          FrameClient attempt = connectTo(row.at);
          if (attempt.connected()) {
            client.emplace(std::move(attempt));
            break;
          }
          std::this_thread::sleep_for(200us);
        }
        ASSERT_TRUE(client) << server.stderrText();
        Bytes all;
        for (const Bytes& packet : first.packets) {
          const Bytes frame = osc_net::encode_stream_frame(packet);
          all.insert(all.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(client->sendRaw(all));
        for (const std::string& address : first.replies) {
          const auto frame = client->readFrame(kReplyLimit);
          ASSERT_TRUE(frame) << address << " missing\n" << server.stderrText();
          const auto reply = osc_codec::osc_decode_message(*frame);
          ASSERT_TRUE(reply);
          EXPECT_EQ(reply->address, address);
        }
        server.sendSignal(SIGTERM);
        EXPECT_EQ(server.waitForExit(kStartLimit), 0) << server.stderrText();
      }
    }
  }
}

// One client pipelines 1,500 reads of 1,000 values (6 MB of replies, fifty
// times the engine's OUT ring) and a "/sync" in one write: every reply comes,
// in the order asked, before "/synced", none is told lost and the client is
// not dropped, whether it reads as fast as it can or takes one reply a
// millisecond (about a tenth of what the engine can answer). The ring used
// to overflow within a block (25 replies of 30 came, then "/synced"); then
// the replies piled up for a client slower than the engine until they passed
// the 4 MiB a client may leave unread, and it was dropped while it read.
TEST(StreamTransports, PipelinedLargeReadsAreAllAnsweredInOrderBeforeSynced) {
  constexpr int32_t kReads = 1500;
  constexpr int32_t kValues = 1000;
  TempFolder folder("stream");
  for (const StreamRow& row : streamRows(folder, "orvane-reads-" + std::to_string(::getpid()))) {
    if (row.name == "pipe") continue;
    for (const auto pause : {0ms, 1ms}) {
      SCOPED_TRACE(row.name + ", a pause of " + std::to_string(pause.count()) + " ms a reply");
      StreamServer server(row.args, row.banner + " (max 4 connections)");
      ASSERT_TRUE(server.up()) << server.process().stderrText();
      FrameClient client = connectTo(row.at);
      ASSERT_TRUE(
          client.sendFrame(message("/b_alloc", {OscArg::int32(0), OscArg::int32(kReads + kValues), OscArg::int32(1)})));
      ASSERT_TRUE(nextMessage(client, "/done")) << server.process().stderrText();

      Bytes all;
      for (int32_t i = 0; i < kReads; ++i) {
        const Bytes frame = osc_net::encode_stream_frame(
            message("/b_getn", {OscArg::int32(0), OscArg::int32(i), OscArg::int32(kValues)}));
        all.insert(all.end(), frame.begin(), frame.end());
      }
      const Bytes sync = osc_net::encode_stream_frame(message("/sync", {OscArg::int32(1)}));
      all.insert(all.end(), sync.begin(), sync.end());
      std::thread writer([&] { EXPECT_TRUE(client.sendRaw(all)); });
      int32_t read = 0;
      std::string fault;
      while (fault.empty()) {
        const auto frame = client.readFrame(kReplyLimit);
        if (!frame) {
          fault = "no reply after " + std::to_string(read);
          break;
        }
        const auto reply = osc_codec::osc_decode_message(*frame);
        if (!reply) {
          fault = "a reply that does not decode";
        } else if (reply->address == "/synced") {
          break;
        } else if (reply->address != "/b_setn" || reply->args.size() != 3 + kValues) {
          fault = "a reply " + reply->address + " with " + std::to_string(reply->args.size()) + " arguments";
        } else if (reply->args[1].asInt32() != read) {
          fault =
              "the read of " + std::to_string(reply->args[1].asInt32()) + " where " + std::to_string(read) + " was due";
        } else {
          ++read;
        }
        std::this_thread::sleep_for(pause);
      }
      if (!fault.empty()) client.shutdown();  // frees a writer the server no longer reads
      writer.join();
      EXPECT_EQ(fault, "") << server.process().stderrText();
      EXPECT_EQ(read, kReads) << "replies before \"/synced\"";
      EXPECT_EQ(server.quit(), 0);
      const std::string log = server.process().stderrText();
      EXPECT_EQ(log.find("reply ring full"), std::string::npos) << log;
      EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
    }
  }
}

// 100 clients each register with "notify" and hang up (every other one
// resets a TCP connection): each slot is freed with its connection, so a
// client after them registers and hears of a new group, on every stream
// transport, and no line says so. From the 65th on,
// "/notify 1" used to fail with "too many users" until a restart.
TEST(StreamTransports, ASubscriptionEndsWithItsConnection) {
  constexpr int kClients = 100;
  TempFolder folder("stream");
  for (const StreamRow& row : streamRows(folder, "orvane-hangup-" + std::to_string(::getpid()))) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--max-connections", "16"});
    StreamServer server(args, row.banner + " (max 16 connections)");
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    for (int i = 0; i < kClients; ++i) {
      FrameClient client = connectTo(row.at, 0, i % 2 == 1);
      ASSERT_TRUE(client.sendFrame(message("/notify", {OscArg::int32(1)}))) << "client " << i;
      const auto frame = client.readFrame(kReplyLimit);
      ASSERT_TRUE(frame) << "client " << i << "\n" << server.process().stderrText();
      const auto reply = osc_codec::osc_decode_message(*frame);
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->address, "/done") << "client " << i << argsText(reply->args);
      client.close();
    }
    FrameClient listener = connectTo(row.at);
    ASSERT_TRUE(listener.sendFrame(message("/notify", {OscArg::int32(1)})));
    ASSERT_TRUE(nextMessage(listener, "/done")) << server.process().stderrText();
    FrameClient other = connectTo(row.at);
    ASSERT_TRUE(other.sendFrame(message("/g_new", {OscArg::int32(500), OscArg::int32(0), OscArg::int32(0)})));
    const auto go = nextMessage(listener, "/n_go");
    ASSERT_TRUE(go) << server.process().stderrText();
    EXPECT_EQ(go->args.at(0).asInt32(), 500);
    // Ending a registration prints nothing (a reset has its transport's line).
    for (const char* line : {"not registered", "too many users", "did not reach the engine"})
      EXPECT_EQ(server.process().stderrText().find(line), std::string::npos) << server.process().stderrText();
  }
}

// A client that sends its commands and then ends its side of the connection
// (as "nc -N" and one-shot scripts do) gets every answer before the
// connection closes: "/done" for the buffer it made, the reads it asked for
// in order, "/synced", then the end, on every stream transport; once with a
// single read, once with enough reads that their answers fill the system's
// buffers many times over while the client has long finished writing. The
// connection used to close at once with nothing sent, the buffer made.
TEST(StreamTransports, AClientThatEndsItsSideGetsEveryAnswerBeforeTheClose) {
  constexpr int32_t kFrames = 44;
  constexpr int32_t kValues = 40;  // from one of the first four frames on
  TempFolder folder("stream");
  for (const StreamRow& row : streamRows(folder, "orvane-halfclose-" + std::to_string(::getpid()))) {
    StreamServer server(row.args, row.banner + " (max 4 connections)");
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    for (const auto& [buffer, reads] : {std::pair{7, 1}, std::pair{8, 3000}}) {
      SCOPED_TRACE(row.name + ", " + std::to_string(reads) + " reads");
      FrameClient client = connectTo(row.at);
      ASSERT_TRUE(client.connected());
      Bytes all = osc_net::encode_stream_frame(
          message("/b_alloc", {OscArg::int32(buffer), OscArg::int32(kFrames), OscArg::int32(1)}));
      for (int32_t i = 0; i < reads; ++i) {
        const Bytes frame = osc_net::encode_stream_frame(
            message("/b_getn", {OscArg::int32(buffer), OscArg::int32(i % 4), OscArg::int32(kValues)}));
        all.insert(all.end(), frame.begin(), frame.end());
      }
      const Bytes sync = osc_net::encode_stream_frame(message("/sync", {OscArg::int32(2)}));
      all.insert(all.end(), sync.begin(), sync.end());
      std::thread writer([&] {
        EXPECT_TRUE(client.sendRaw(all));
        client.shutdownSending();
      });

      std::vector<std::string> got;
      int32_t readsInOrder = 0;
      while (const auto frame = client.readFrame(kReplyLimit)) {
        const auto reply = osc_codec::osc_decode_message(*frame);
        if (!reply) {
          got.emplace_back("an undecodable frame");
        } else if (reply->address == "/b_setn" && reply->args.size() == 3 + kValues &&
                   reply->args[1].asInt32() == readsInOrder % 4) {
          ++readsInOrder;
        } else {
          got.push_back(reply->address + argsText(reply->args));
        }
      }
      writer.join();
      EXPECT_EQ(got, (std::vector<std::string>{"/done '/b_alloc' " + std::to_string(buffer), "/synced 2"}))
          << server.process().stderrText();
      EXPECT_EQ(readsInOrder, reads);
      EXPECT_TRUE(client.closedWithin(kReplyLimit)) << "the connection ends once everything is answered";
    }
    EXPECT_EQ(server.process().stderrText().find("dropped"), std::string::npos) << server.process().stderrText();
  }
}

// A client that times its commands ahead and then ends its side of the
// connection gets their answers too, at their times, before the close: ten
// bundles timed 0.3 to 3 s ahead, each with "/sync j", and among them a cut
// bundle timed 1.65 s ahead (forty reads whose answers pass the OUT ring,
// then "/sync 100"), which the transport holds in its hand until it is
// nearly due, with what is timed after it held behind it. Every answer
// arrives, in the order of the times, then the end. The connection used to
// close at once: the end's own sync does not wait for what waits for its
// time.
TEST(StreamTransports, AClientThatEndsItsSideGetsTheAnswersOfItsTimedBundlesBeforeTheClose) {
  constexpr int32_t kBuffer = 3;
  constexpr int32_t kValues = 1000;
  constexpr int32_t kReads = 40;
  constexpr int32_t kBundles = 10;
  constexpr int32_t kCutSync = 100;
  TempFolder folder("stream");
  for (const StreamRow& row : streamRows(folder, "orvane-timedend-" + std::to_string(::getpid()))) {
    if (row.name == "UDS") continue;  // the same server as TCP, on another socket
    SCOPED_TRACE(row.name);
    StreamServer server(row.args, row.banner + " (max 4 connections)");
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    FrameClient client = connectTo(row.at);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.sendFrame(message("/b_alloc", {OscArg::int32(kBuffer), OscArg::int32(kValues)})));
    const auto done = nextMessage(client, "/done");
    ASSERT_TRUE(done) << server.process().stderrText();

    const auto syncBundle = [](int32_t j) {
      return bundle(ntpIn(std::chrono::milliseconds(300 * j)), {message("/sync", {OscArg::int32(j)})});
    };
    std::vector<Bytes> packets;
    for (int32_t j = 1; j <= kBundles / 2; ++j) packets.push_back(syncBundle(j));
    std::vector<Bytes> reads;
    for (int32_t i = 0; i < kReads; ++i)
      reads.push_back(message("/b_getn", {OscArg::int32(kBuffer), OscArg::int32(0), OscArg::int32(kValues)}));
    reads.push_back(message("/sync", {OscArg::int32(kCutSync)}));
    packets.push_back(bundle(ntpIn(1650ms), reads));
    for (int32_t j = kBundles / 2 + 1; j <= kBundles; ++j) packets.push_back(syncBundle(j));
    ASSERT_TRUE(client.sendFrames(packets));
    client.shutdownSending();

    std::vector<std::string> got;
    int32_t readsSeen = 0;
    while (const auto frame = client.readFrame(kReplyLimit)) {
      const auto reply = osc_codec::osc_decode_message(*frame);
      if (!reply) {
        got.emplace_back("an undecodable frame");
      } else if (reply->address == "/b_setn" && reply->args.size() == 3 + kValues) {
        if (readsSeen++ == 0) got.emplace_back("the reads");
      } else {
        got.push_back(reply->address + argsText(reply->args));
      }
    }
    std::vector<std::string> expected;
    for (int32_t j = 1; j <= kBundles / 2; ++j) expected.push_back("/synced " + std::to_string(j));
    expected.emplace_back("the reads");
    expected.push_back("/synced " + std::to_string(kCutSync));
    for (int32_t j = kBundles / 2 + 1; j <= kBundles; ++j) expected.push_back("/synced " + std::to_string(j));
    EXPECT_EQ(got, expected) << server.process().stderrText();
    EXPECT_EQ(readsSeen, kReads);
    EXPECT_TRUE(client.closedWithin(kReplyLimit)) << "the connection ends once everything is answered";
    EXPECT_EQ(server.process().stderrText().find("dropped"), std::string::npos) << server.process().stderrText();
  }
}

// A client that "/schedule"s a control query and times a bundle, then ends
// its side, while another client's cold switch comes before their time: the
// switch answers the bundle "/fail" (which shows it came first) and keeps
// the query in the scheduler for its time; the connection closes only once
// the query is answered, and not later for the bundle the switch settled.
// The connection used to close as soon as the switch had answered, the
// kept query's answer never sent.
TEST(StreamTransports, AClientThatEndsItsSideGetsWhatAColdSwitchKeptForItsTimeBeforeTheClose) {
  TempFolder folder("stream");
  for (const StreamRow& row : streamRows(folder, "orvane-keptend-" + std::to_string(::getpid()))) {
    if (row.name == "UDS") continue;  // the same server as TCP, on another socket
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"-i", "2"});
    StreamServer server(args, row.banner + " (max 4 connections)");
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    FrameClient client = connectTo(row.at);
    ASSERT_TRUE(client.connected());

    // The same time for both; the bundle's is well past what the test waits
    // for the close, so that a close that waited for it fails the bound.
    const auto sent = std::chrono::steady_clock::now();
    const uint64_t due = ntpIn(4s);
    ASSERT_TRUE(client.sendFrames({
        message("/schedule", {OscArg::int64(static_cast<int64_t>(due)),
                              OscArg::blob(message("/clock/tempo/get", {OscArg::int32(77)}))}),
        bundle(due, {message("/sync", {OscArg::int32(1)})}),
        bundle(ntpIn(28s), {message("/sync", {OscArg::int32(2)})}),
        message("/sync", {OscArg::int32(0)}),
    }));
    // Both are in the World's scheduler now.
    ASSERT_TRUE(nextMessage(client, "/synced")) << server.process().stderrText();
    client.shutdownSending();

    FrameClient switcher = connectTo(row.at);
    ASSERT_TRUE(switcher.connected());
    ASSERT_TRUE(switcher.sendFrame(message("/orvane/inputs/enable", {OscArg::int32(1)})));
    const auto enabled = nextMessage(switcher, "/orvane/inputs/enable.reply");
    ASSERT_TRUE(enabled) << server.process().stderrText();
    ASSERT_EQ(enabled->args.at(0).asInt32(), 1) << argsText(enabled->args);

    std::vector<std::string> got;
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(sent + 4s + kReplyLimit -
                                                                             std::chrono::steady_clock::now());
    while (const auto frame = client.readFrame(limit)) {
      const auto reply = osc_codec::osc_decode_message(*frame);
      if (!reply) {
        got.emplace_back("an undecodable frame");
      } else if (reply->address == "/clock/tempo.reply") {
        got.push_back(reply->address + " " + std::to_string(reply->args.at(1).asInt32()));
      } else {
        got.push_back(reply->address + argsText(reply->args));
      }
    }
    const std::string discarded = std::string(" '") + kColdSwitchDiscarded + "'";
    ASSERT_FALSE(got.empty()) << server.process().stderrText();
    ASSERT_EQ(got.front(), "/fail '/sync'" + discarded + " 1") << "the switch came before the time";
    EXPECT_EQ(got, (std::vector<std::string>{"/fail '/sync'" + discarded + " 1", "/fail '/sync'" + discarded + " 2",
                                             "/clock/tempo.reply 77"}))
        << server.process().stderrText();
    EXPECT_TRUE(client.closedWithin(kReplyLimit)) << "the connection ends once everything is answered";
  }
}

// A stream of unknown length that decodes to far more than a buffer holds
// (300,000 blocks of 65,535 samples, under 5 MB): a load of it counts half a
// billion frames in the background loader before it fails as too large.
constexpr int64_t kLongStreamBlocks = 300000;
constexpr uint16_t kLongStreamBlockSize = 65535;
// Six such loads, one after another, take seconds on any machine; the bound
// of their answers is against hanging, not a speed goal.
constexpr int32_t kLongLoads = 6;
constexpr std::chrono::seconds kLoadsLimit{120};
// What a client that waits for nobody but itself is answered within.
constexpr std::chrono::milliseconds kPrompt{1000};

// One client loads long files in the background while one-shot scripts come
// and go at the default limit of 4 connections: each connects, sends
// "/status", ends its side, reads the answer and sees the connection end.
// Their ends wait for nothing of the loading client's, so none keeps its slot
// while the loads run and none after them is refused; and the loads are all
// answered. The end of a one-shot used to wait behind the loads, its slot
// held until they were over, so the fourth one-shot on was refused.
TEST(StreamConnectionLimit, ClientsThatCloseAreNeverHeldBehindAnotherClientsLoads) {
  TempFolder folder("slots");
  const std::string flac = folder.file("long.flac");
  WriteConstantFlacStream(flac, kLongStreamBlocks, kLongStreamBlockSize, 1000);
  const uint16_t port = pickLoopbackPort();
  StreamServer server({"--tcp", std::to_string(port)}, "TCP port " + std::to_string(port) + " (max 4 connections)");
  ASSERT_TRUE(server.up()) << server.process().stderrText();

  FrameClient loader = FrameClient::tcp(port);
  ASSERT_TRUE(loader.connected());
  for (int32_t buffer = 1; buffer <= kLongLoads; ++buffer)
    ASSERT_TRUE(loader.sendFrame(message("/b_allocRead", {OscArg::int32(buffer), OscArg::string(flac)})));
  // Waits for the last load; "/status" does not, and its answer says every
  // load before it was handed to the loader.
  ASSERT_TRUE(loader.sendFrame(message("/b_query", {OscArg::int32(kLongLoads)})));
  ASSERT_TRUE(loader.sendFrame(message("/status")));
  const auto first = loader.readFrame(kReplyLimit);
  ASSERT_TRUE(first) << server.process().stderrText();
  ASSERT_EQ(osc_codec::osc_decode_message(*first)->address, "/status.reply") << "the loads are still running";

  // Six one-shots, then one more client that stays.
  for (int i = 1; i <= kLongLoads + 1; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const bool oneShot = i <= kLongLoads;
    FrameClient client = FrameClient::tcp(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.sendFrame(message("/status")));
    if (oneShot) client.shutdownSending();
    const auto reply = client.readFrame(kPrompt);
    ASSERT_TRUE(reply) << server.process().stderrText();
    EXPECT_EQ(osc_codec::osc_decode_message(*reply)->address, "/status.reply");
    if (oneShot) {
      EXPECT_TRUE(client.closedWithin(kPrompt)) << "its end waits for nothing of another client";
    }
  }
  // Not one of the loads was answered meanwhile.
  ASSERT_FALSE(loader.readFrame(std::chrono::milliseconds(50))) << "the loads ended before the one-shots came";

  // The loader's client hears every answer it asked for, in order.
  std::vector<std::string> heard;
  while (heard.size() < kLongLoads + 1u) {
    const auto frame = loader.readFrame(kLoadsLimit);
    if (!frame) break;
    const auto reply = osc_codec::osc_decode_message(*frame);
    ASSERT_TRUE(reply);
    // "/fail" names the buffer last, "/b_info" first.
    const OscArg& buffer = reply->address == "/b_info" ? reply->args.at(0) : reply->args.back();
    heard.push_back(reply->address + " " + std::to_string(buffer.asInt32()));
  }
  std::vector<std::string> expected;
  for (int32_t buffer = 1; buffer <= kLongLoads; ++buffer) expected.push_back("/fail " + std::to_string(buffer));
  expected.emplace_back("/b_info " + std::to_string(kLongLoads));
  EXPECT_EQ(heard, expected) << server.process().stderrText();
  EXPECT_EQ(server.process().stderrText().find("refused"), std::string::npos) << server.process().stderrText();
}

// Whether a client in a process of its own is served on the Unix socket at
// path: it connects, sends "/status" and reads the answer.
bool servedFromAnotherProcess(const std::string& path) {
  const Bytes frame = osc_net::encode_stream_frame(message("/status"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::copy(path.begin(), path.end(), address.sun_path);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe in the child of a process with threads.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const timeval wait{.tv_sec = 10, .tv_usec = 0};
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
      ::_exit(2);
    static char heard[65536];
    size_t length = 0;
    while (length < sizeof heard) {
      const ssize_t n = ::recv(fd, heard + length, sizeof heard - length, 0);
      if (n <= 0) ::_exit(3);
      length += static_cast<size_t>(n);
      if (::memmem(heard, length, "/status.reply", 13) != nullptr) ::_exit(0);
    }
    ::_exit(4);
  }
  if (child < 0) return false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit + 10s;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One client opens connections one after another, and on each sends a
// "/sync" timed 25 s ahead and ends its side: each connection then waits for
// that answer. One more than its share of 16 lets go its own oldest, with a
// line; its new connections are still served, and so is another client (from
// another loopback address over TCP, another process over a Unix socket or
// the pipe). (Once 64 such connections of one client shut every other client
// out, over the pipe as it waited for a free pipe thread; then its own new
// connections were refused while 16 of them waited, so a burst of short
// connections lost commands on a busy machine.)
TEST(StreamConnectionLimit, ConnectionsAClientEndedWithAnswersOwedCostOnlyThatClientItsOldest) {
  constexpr size_t kShare = 16;
  TempFolder folder("ended");
  for (const StreamRow& row : streamRows(folder, "orvane-ended-" + std::to_string(::getpid()))) {
    SCOPED_TRACE(row.name);
    // Room for all of them open at once: the test need not wait for the
    // server to see each end before the next connects.
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--max-connections", "32"});
    StreamServer server(args, row.banner + " (max 32 connections)");
    ASSERT_TRUE(server.up()) << server.process().stderrText();
    std::vector<FrameClient> ended;
    for (size_t i = 0; i <= kShare; ++i) {
      FrameClient client = connectTo(row.at);
      ASSERT_TRUE(client.connected());
      // Answered, so admitted, before the next connects: the connections'
      // ids go in this order (the pipe's threads admit side by side).
      ASSERT_TRUE(client.sendFrame(message("/sync", {OscArg::int32(-1)})));
      ASSERT_TRUE(nextMessage(client, "/synced")) << server.process().stderrText();
      (void)client.sendFrame(bundle(ntpIn(25s), {message("/sync", {OscArg::int32(static_cast<int32_t>(i))})}));
      client.shutdownSending();
      ended.push_back(std::move(client));
    }
    const std::string line = std::string(row.name == "pipe" ? "[osc] pipe" : "[osc] stream") +
                             " conn 1 dropped \u2014 its client's 16 ended connections wait for their answers";
    EXPECT_TRUE(server.process().waitForStderr(line, kReplyLimit)) << server.process().stderrText();
    EXPECT_TRUE(ended.front().closedWithin(kReplyLimit)) << "the oldest is let go";
    EXPECT_FALSE(ended.back().closedWithin(kAbsent)) << "the newest waits for its answer";
    FrameClient again = connectTo(row.at);
    ASSERT_TRUE(again.connected());
    EXPECT_GE(groupCount(again), 0) << "the same client is still served\n" << server.process().stderrText();
    if (row.at.path.empty()) {
      FrameClient other = FrameClient::tcpFrom("127.0.0.2", row.at.port);
      ASSERT_TRUE(other.connected());
      EXPECT_GE(groupCount(other), 0) << server.process().stderrText();
    } else {
      EXPECT_TRUE(servedFromAnotherProcess(row.at.path)) << server.process().stderrText();
    }
    EXPECT_EQ(server.process().stderrText().find("refused"), std::string::npos) << server.process().stderrText();
    EXPECT_EQ(server.quit(), 0) << server.process().stderrText();
  }
}

// A bundle of n "/g_new" (ids from first), each 644 bytes of the datagram:
// its group asked for 42 times over (a group already in place is accepted
// again).
Bytes paddedGroupBundle(int32_t first, int32_t n) {
  std::vector<Bytes> elements;
  for (int32_t i = 0; i < n; ++i) {
    std::vector<OscArg> args;
    for (int k = 0; k < 42; ++k) {
      for (const int32_t v : {first + i, 0, 0}) args.push_back(OscArg::int32(v));
    }
    elements.push_back(message("/g_new", args));
  }
  return bundle(1, elements);
}

TEST(UdsDgramTransport, ADatagramLongerThanSixtyFourKiBIsRefusedWhole) {
  TempFolder folder("stream");
  const std::string path = folder.file("orvane.dg");
  StreamServer server({"--uds-dgram", path}, "UDS dgram socket " + path);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  const auto client = platform::UnixDatagramSocket::bind(folder.file("c.dg"));
  ASSERT_TRUE(client);
  const auto groups = [&]() -> int32_t {
    if (!client->sendTo(path, message("/status"))) return -1;
    std::vector<uint8_t> buffer(65536);
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto r = client->receiveFrom(buffer, 50ms);
      if (r.status != platform::UnixDatagramSocket::ReceiveStatus::Datagram) continue;
      const auto m = osc_codec::osc_decode_message(std::span<const uint8_t>(buffer.data(), r.size));
      if (m && m->address == "/status.reply") return m->args.at(3).asInt32();
    }
    return -1;
  };
  const int32_t before = groups();
  ASSERT_GE(before, 0) << server.process().stderrText();

  // The same shape, small enough: every group is made.
  ASSERT_TRUE(client->sendTo(path, paddedGroupBundle(2000, 20)));
  EXPECT_EQ(groups(), before + 20) << server.process().stderrText();

  // 120 of them, 77,296 bytes: cut at 64 KiB, the first 101 would be made.
  const Bytes large = paddedGroupBundle(3000, 120);
  ASSERT_GT(large.size(), 65536u);
  ASSERT_TRUE(client->sendTo(path, large));
  EXPECT_TRUE(server.process().waitForStderr(
      "[osc] UDS dgram: refused a datagram of " + std::to_string(large.size()) + " bytes (more than 65536)",
      kReplyLimit))
      << server.process().stderrText();
  EXPECT_EQ(groups(), before + 20) << "no group of the refused datagram";
  EXPECT_EQ(server.quit(), 0) << server.process().stderrText();
}

TEST(UdsDgramTransport, RoundTripsToTheSendersOwnSocketOnAPrivateFileRemovedAtStop) {
  TempFolder folder("stream");
  const std::string path = folder.file("orvane.dg");
  const std::string banner = "UDS dgram socket " + path;
  StreamServer server({"--uds-dgram", path}, banner);
  ASSERT_TRUE(server.up()) << server.process().stderrText();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Two clients, each on its own socket file, each answered on its own.
  const auto a = platform::UnixDatagramSocket::bind(folder.file("a.dg"));
  const auto b = platform::UnixDatagramSocket::bind(folder.file("b.dg"));
  ASSERT_TRUE(a && b);
  const auto replyTo = [](const platform::UnixDatagramSocket& client) -> std::optional<DecodedOscMessage> {
    std::vector<uint8_t> buffer(65536);
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto r = client.receiveFrom(buffer, 50ms);
      if (r.status != platform::UnixDatagramSocket::ReceiveStatus::Datagram) continue;
      return osc_codec::osc_decode_message(std::span<const uint8_t>(buffer.data(), r.size));
    }
    return std::nullopt;
  };
  ASSERT_TRUE(a->sendTo(path, message("/sync", {OscArg::int32(1)})));
  ASSERT_TRUE(b->sendTo(path, message("/sync", {OscArg::int32(2)})));
  const auto toA = replyTo(*a), toB = replyTo(*b);
  ASSERT_TRUE(toA && toB) << server.process().stderrText();
  EXPECT_EQ(toA->address, "/synced");
  EXPECT_EQ(toA->args.at(0).asInt32(), 1);
  EXPECT_EQ(toB->args.at(0).asInt32(), 2);

  // A second server on the same path is refused and the first keeps it.
  const Finished second =
      runProgram({"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128", "--uds-dgram", path});
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("[osc] failed to bind UDS dgram socket " + path + "\n"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("[orvane] ERROR: command transport failed to start (" + banner + ")"), std::string::npos)
      << second.err;
  ASSERT_TRUE(a->sendTo(path, message("/sync", {OscArg::int32(3)})));
  const auto again = replyTo(*a);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->args.at(0).asInt32(), 3);

  EXPECT_EQ(server.quit(), 0) << server.process().stderrText();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StreamTransportStart, AnEndpointThatCannotBeHadEndsTheProgramWithStatusOne) {
  // A TCP port held by another listener.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string busyPort = std::to_string(ntohs(address.sin_port));

  struct Row {
    std::vector<std::string> args;
    std::string line;
  };
  const Row rows[] = {
      {{"--tcp", busyPort}, "[osc] failed to bind TCP command port " + busyPort + "\n"},
      {{"--uds", "/nonexistent-orvane-folder/o.sock"},
       "[osc] failed to bind UDS stream socket /nonexistent-orvane-folder/o.sock\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"-u", std::to_string(pickUdpPort()), "--headless", "-z", "128"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Finished f = runProgram(args);
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(f.err.find(row.line), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("[orvane] ERROR: command transport failed to start ("), std::string::npos) << f.err;
  }
  ::close(holder);
}

// The program stopped while its clients keep it busy with replies: the
// replies still in flight when the servers stop are dropped, none is sent
// through a server that is gone (the sanitizer build reports that as a
// use of freed memory or a race, and the exit status is no longer 0).
TEST(TransportShutdown, RepliesInFlightWhenTheProgramStopsNeverReachAStoppedServer) {
  constexpr int kRounds = 3;
  constexpr int kClients = 4;
  constexpr int kRepliesBeforeQuit = 200;
  TempFolder folder("stream");
  const std::string socketPath = folder.file("orvane.dg");
  // One client's traffic: its packets sent over and over, and what comes back.
  struct Client {
    std::function<bool()> send;
    std::function<bool()> receive;  // one reply within a short wait
    // Ends a send that waits for room, whatever the server does.
    std::function<void()> cut = [] {};
  };
  struct Row {
    std::string name;
    std::function<std::vector<std::string>()> args;
    std::function<std::string()> banner;
    std::function<Client(int)> connect;
  };
  uint16_t tcpPort = 0;
  // Every client hears every other's group come and go, and asks for the
  // status in between: replies and broadcasts both.
  const std::vector<Bytes> subscribe{message("/notify", {OscArg::int32(1)}), message("/orvane/notify")};
  const auto traffic = [](int index) {
    const int32_t group = 100 + index;
    return std::vector<Bytes>{message("/g_new", {OscArg::int32(group), OscArg::int32(0), OscArg::int32(0)}),
                              message("/status"), message("/n_free", {OscArg::int32(group)})};
  };
  const Row rows[] = {
      {"TCP",
       [&] {
         return std::vector<std::string>{"--tcp", std::to_string(tcpPort = pickLoopbackPort())};
       },
       [&] { return "TCP port " + std::to_string(tcpPort); },
       [&](int index) {
         auto stream = std::make_shared<FrameClient>(FrameClient::tcp(tcpPort));
         for (const Bytes& packet : subscribe)
           if (!stream->connected() || !stream->sendFrame(packet)) return Client{};
         auto next = std::make_shared<size_t>(0);
         return Client{[stream, next, packets = traffic(index)] {
                         return stream->sendFrame(packets[(*next)++ % packets.size()]);
                       },
                       [stream] { return stream->readFrame(100ms).has_value(); }, [stream] { stream->shutdown(); }};
       }},
      {"UDS datagram",
       [&] {
         return std::vector<std::string>{"--uds-dgram", socketPath};
       },
       [&] { return "UDS dgram socket " + socketPath; },
       [&](int index) {
         std::shared_ptr<platform::UnixDatagramSocket> own =
             platform::UnixDatagramSocket::bind(folder.file("client" + std::to_string(index) + ".dg"));
         for (const Bytes& packet : subscribe)
           if (!own || !own->sendTo(socketPath, packet)) return Client{};
         auto next = std::make_shared<size_t>(0);
         return Client{[own, next, packets = traffic(index), &socketPath] {
                         return static_cast<bool>(own->sendTo(socketPath, packets[(*next)++ % packets.size()]));
                       },
                       [own] {
                         std::vector<uint8_t> buffer(65536);
                         return own->receiveFrom(buffer, 100ms).status ==
                                platform::UnixDatagramSocket::ReceiveStatus::Datagram;
                       }};
       }},
  };
  for (const Row& row : rows) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(row.name + ", round " + std::to_string(round));
      const std::vector<std::string> args = row.args();  // picks the port the banner names
      StreamServer server(args, row.banner());
      ASSERT_TRUE(server.up()) << server.process().stderrText();
      std::vector<Client> clients;
      for (int c = 0; c < kClients; ++c) {
        clients.push_back(row.connect(c));
        ASSERT_TRUE(clients.back().send) << "client " << c << " could not connect";
      }
      std::atomic<bool> stop{false};
      std::atomic<int> replies{0};
      std::vector<std::thread> threads;
      for (const Client& client : clients) {
        // A bounded flood: it ends once the server is gone, or at the latest
        // after a count no shutdown needs.
        threads.emplace_back([client, &stop] {
          for (int sent = 0; sent < 200000 && !stop.load(); ++sent) {
            // A full queue or a closed connection: the server needs a moment.
            if (!client.send() || sent % 8 == 7) std::this_thread::sleep_for(2ms);
          }
        });
        threads.emplace_back([client, &stop, &replies] {
          while (!stop.load()) {
            if (client.receive())
              replies.fetch_add(1);
            else
              std::this_thread::sleep_for(1ms);
          }
        });
      }
      const auto until = std::chrono::steady_clock::now() + kStartLimit;
      while (replies.load() < kRepliesBeforeQuit && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      EXPECT_GE(replies.load(), kRepliesBeforeQuit) << server.process().stderrText();
      const std::optional<int> exit = server.quit();
      stop.store(true);
      // A server that has not ended keeps its connections: a send waiting
      // for room in one would wait for as long as it lives.
      for (const Client& client : clients) client.cut();
      for (std::thread& t : threads) t.join();
      EXPECT_EQ(exit, 0) << server.process().stderrText();
      const std::string err = server.process().stderrText();
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
      EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace orvane::test
