// What every command server does alike, run against each kind over real
// sockets: TCP on loopback with a port the system picks, a Unix-domain
// stream socket, and a named pipe, both in a private folder.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/frame_client.h"
#include "osc-net/src/pipe/pipe_name.h"
#include "osc-net/src/pipe/pipe_server.h"
#include "osc-net/src/stream/stream_server.h"
#include "osc/src/osc/osc_encoder.h"
#include "platform/reader_limits.h"

namespace orvane::osc_net::test {
namespace {

struct Limits {
  uint32_t maxConnections = 8;
  milliseconds stallLimit{2000};
  milliseconds frameTimeout{10000};
  size_t queueLimit = platform::ReaderLimits::kQueueLimit;
};

struct ServerKind {
  const char* name;
  const char* logName;  // in "[osc] <logName> conn <id> dropped — ..."
  bool readerLines;     // whether a reader that ends for a reason prints its line
  std::unique_ptr<CommandServer> (*start)(CommandServer::Handlers, const Limits&, const std::string& folder);
  FrameClient (*connect)(CommandServer*, const std::string& folder);
};

std::string udsPath(const std::string& folder) { return folder + "/command.sock"; }
std::string pipePath(const std::string& folder) { return pipe_socket_path(pipe_full_name("command"), folder); }

const ServerKind kTcp{
    "Tcp", "stream", true,
    [](CommandServer::Handlers h, const Limits& l, const std::string&) -> std::unique_ptr<CommandServer> {
      return StreamServer::startTcp(0, "127.0.0.1", {l.maxConnections, l.stallLimit, l.frameTimeout, l.queueLimit},
                                    std::move(h));
    },
    [](CommandServer* s, const std::string&) { return FrameClient::tcp(static_cast<uint16_t>(s->localPort())); }};

const ServerKind kUds{
    "UdsStream", "stream", true,
    [](CommandServer::Handlers h, const Limits& l, const std::string& folder) -> std::unique_ptr<CommandServer> {
      return StreamServer::startUnix(udsPath(folder), {l.maxConnections, l.stallLimit, l.frameTimeout, l.queueLimit},
                                     std::move(h));
    },
    [](CommandServer*, const std::string& folder) { return FrameClient::unixSocket(udsPath(folder)); }};

const ServerKind kPipe{
    "Pipe", "pipe", false,
    [](CommandServer::Handlers h, const Limits& l, const std::string& folder) -> std::unique_ptr<CommandServer> {
      return PipeServer::start("command", {l.maxConnections, l.stallLimit, l.frameTimeout, l.queueLimit, folder},
                               std::move(h));
    },
    [](CommandServer*, const std::string& folder) { return FrameClient::unixSocket(pipePath(folder)); }};

class CommandServerTest : public testing::TestWithParam<ServerKind> {
 protected:
  void TearDown() override { stop(); }

  void start(const Limits& limits = {}, bool echo = true) {
    stop();
    recorder = std::make_unique<Recorder>();
    server = GetParam().start(recorder->handlers(), limits, folder.path());
    ASSERT_NE(server, nullptr);
    if (echo) recorder->echoTo = server.get();
  }
  void stop() { server.reset(); }
  FrameClient connect() { return GetParam().connect(server.get(), folder.path()); }

  std::string dropLine(uint32_t id, const std::string& reason) const {
    return std::string("[osc] ") + GetParam().logName + " conn " + std::to_string(id) + " dropped \u2014 " + reason +
           "\n";
  }

  TempFolder folder;
  std::unique_ptr<Recorder> recorder;
  std::unique_ptr<CommandServer> server;
};

TEST_P(CommandServerTest, EchoRoundTripWithIdsFromOne) {
  start();
  // Ids follow the order of admission; a pipe's threads admit clients that
  // wait together in any order, so each client is greeted before the next.
  FrameClient a = connect();
  EXPECT_EQ(greet(a, *recorder, "a"), 1u);
  FrameClient b = connect();
  EXPECT_EQ(greet(b, *recorder, "b"), 2u);

  const osc_codec::OscArg args[] = {osc_codec::OscArg::int32(1000), osc_codec::OscArg::string("default")};
  const Bytes message = osc_codec::osc_encode_message("/s_new", args);
  EXPECT_TRUE(echoes(a, message));
  EXPECT_TRUE(echoes(b, bytesOf("b only")));

  // The sending side has no limit of its own: a reply longer than any frame
  // a client may send still goes out whole.
  const Bytes longReply(kMaxFrameLength + 1000, 0x5A);
  std::thread sender([&] { EXPECT_TRUE(server->send(1, longReply)); });
  EXPECT_EQ(a.readFrame(), longReply);
  sender.join();
}

TEST_P(CommandServerTest, HundredConcurrentClientsGetOnlyTheirOwnReplies) {
  constexpr int kClients = 100, kFrames = 5;
  start({.maxConnections = kClients});
  std::vector<FrameClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back().connected()) << i;
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      FrameClient& c = clients[i];
      std::vector<Bytes> sent;
      for (int k = 0; k < kFrames; ++k) {
        sent.push_back(bytesOf("client " + std::to_string(i) + " frame " + std::to_string(k)));
        if (!c.sendFrame(sent.back())) return;
      }
      for (int k = 0; k < kFrames; ++k)
        if (c.readFrame() != sent[k]) return;
      // Nothing meant for another client follows.
      if (c.readFrame(milliseconds(50))) return;
      ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);
  EXPECT_EQ(recorder->messages().size(), size_t{kClients * kFrames});
}

Bytes header(uint32_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}
Bytes join(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Each row: a bystander and an offender are connected; the offender sends
// the bytes. Only the offender's connection ends, with the line the server
// prints for it, and the bystander goes on as before.
TEST_P(CommandServerTest, HostileFramesCloseOnlyTheOffender) {
  const Bytes good = bytesOf("good"), later = bytesOf("never delivered"), notTaken = bytesOf("not taken");
  // Echoed, more than the sockets' buffers hold: the server's writer is still
  // writing them when their client leaves.
  const std::vector<Bytes> unread(8, Bytes(200000, 0x44));
  Bytes unreadFrames;
  for (const Bytes& payload : unread) unreadFrames = join(unreadFrames, encode_stream_frame(payload));
  struct Case {
    const char* what;
    Bytes bytes;
    bool clientCloses;             // the offender closes after sending
    const char* reason;            // the drop line's reason; null: no line
    std::vector<Bytes> delivered;  // after the greeting
    // The offender leaves with replies unread: the server's reader and
    // writer may both find it gone, in either order. The one line gives
    // either's reason (reason or this, each followed by the system's
    // error); there is none when it left before a reply reached its socket
    // (an ordinary end: on a busy machine the writer may not have run yet).
    // Its frames are delivered until the first finds it gone.
    const char* orReason = nullptr;
  };
  const Case cases[] = {
      {"zero length", join(header(0), bytesOf("abc")), false, "protocol violation (bad frame length)", {}},
      {"one above the longest", header(kMaxFrameLength + 1), false, "protocol violation (bad frame length)", {}},
      {"a bad length after a good frame, more after it",
       join(join(encode_stream_frame(good), header(0)), encode_stream_frame(later)),
       false,
       "protocol violation (bad frame length)",
       {good}},
      {"truncated, then closed", join(header(16), bytesOf("abc")), true, nullptr, {}},
      {"a slow sender that never finishes its frame",
       join(header(16), bytesOf("abc")),
       false,
       "unfinished frame timed out",
       {}},
      // The receiver could not take a command: the connection ends rather
      // than going on without it.
      {"a message the receiver does not take, more after it",
       join(join(encode_stream_frame(good), encode_stream_frame(notTaken)), encode_stream_frame(later)),
       false,
       "commands not taken in time",
       {good, notTaken}},
      // One line a client, however many of its threads see it leave.
      {"replies unread, then closed", unreadFrames, true, "read failed: ", unread, "reply write failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start({.frameTimeout = milliseconds(400)});
    recorder->refuse(notTaken);
    FrameClient bystander = connect();
    ASSERT_EQ(greet(bystander, *recorder, "bystander"), 1u);
    FrameClient offender = connect();
    ASSERT_EQ(greet(offender, *recorder, "offender"), 2u);

    StderrCapture err;
    ASSERT_TRUE(offender.sendRaw(c.bytes));
    if (c.clientCloses)
      offender.close();
    else
      EXPECT_TRUE(offender.closedWithin(kArrive));
    ASSERT_TRUE(recorder->waitForDisconnect(2));
    const std::string printed = err.take();
    // A pipe ends a connection without a line, except for commands not
    // taken: their client has no other way to learn where they went.
    const bool lined = c.reason && (GetParam().readerLines || c.delivered.size() == 2);
    std::vector<Bytes> expected = {bytesOf("hello offender")};
    expected.insert(expected.end(), c.delivered.begin(), c.delivered.end());
    if (c.orReason) {
      const std::string head = dropLine(2, "").substr(0, dropLine(2, "").size() - 1);
      const bool oneLine = printed.rfind(head, 0) == 0 && printed.find('\n') == printed.size() - 1;
      const std::string reason = oneLine ? printed.substr(head.size()) : "";
      EXPECT_TRUE(printed.empty() || (oneLine && (reason.rfind(c.reason, 0) == 0 || reason.rfind(c.orReason, 0) == 0)))
          << printed;
      const std::vector<Bytes> delivered = recorder->payloadsFrom(2);
      EXPECT_TRUE(!delivered.empty() && delivered.size() <= expected.size() &&
                  std::equal(delivered.begin(), delivered.end(), expected.begin()))
          << delivered.size() << " payloads delivered";
    } else {
      EXPECT_EQ(printed, lined ? dropLine(2, c.reason) : "");
      EXPECT_EQ(recorder->payloadsFrom(2), expected);
    }
    EXPECT_TRUE(echoes(bystander, bytesOf("still here")));
    EXPECT_EQ(recorder->disconnects(), std::vector<uint32_t>{2});
    // A reply to the ended connection fails quietly.
    StderrCapture quiet;
    EXPECT_FALSE(server->send(2, good));
    EXPECT_EQ(quiet.take(), "");
  }
}

// The unfinished-frame limit is for one frame, not for a stream that is never
// between frames: a client whose every write ends in the middle of a frame,
// each write finishing the frame before, for several times the limit, keeps
// its connection, and every frame is delivered in order. Each frame is
// unfinished only for the moment between two writes, far below the limit.
TEST_P(CommandServerTest, AStreamNeverBetweenFramesKeepsItsConnectionWhileFramesComplete) {
  constexpr milliseconds kFrameTimeout{300};
  start({.frameTimeout = kFrameTimeout}, false);
  FrameClient client = connect();
  ASSERT_EQ(greet(client, *recorder, "client"), 1u);

  std::vector<Bytes> sent;
  Bytes unsentHalf;  // the rest of the last frame begun
  const auto begun = std::chrono::steady_clock::now();
  // The reader reads whatever has come: each write ends mid-frame, so does
  // every read however the writes are joined.
  while (std::chrono::steady_clock::now() - begun < 4 * kFrameTimeout || sent.size() < 20) {
    sent.push_back(bytesOf("frame " + std::to_string(sent.size())));
    const Bytes frame = encode_stream_frame(sent.back());
    const auto half = static_cast<std::ptrdiff_t>(frame.size() / 2);
    ASSERT_TRUE(client.sendRaw(join(unsentHalf, Bytes(frame.begin(), frame.begin() + half))));
    unsentHalf.assign(frame.begin() + half, frame.end());
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(client.sendRaw(unsentHalf));
  ASSERT_TRUE(recorder->waitForMessages(sent.size() + 1)) << recorder->messages().size() - 1 << " delivered";
  std::vector<Bytes> expected{bytesOf("hello client")};
  expected.insert(expected.end(), sent.begin(), sent.end());
  EXPECT_EQ(recorder->payloadsFrom(1), expected);
  EXPECT_TRUE(recorder->disconnects().empty());
  EXPECT_FALSE(client.closedWithin(milliseconds(0)));
}

// A client that stops reading cannot hold the sender: it is dropped with a
// line that says why, and reported, and everybody else is served as before.
// Replies sent faster than any socket takes them pass the queue's limit at
// once; replies sent at a steady pace to a queue that could hold them all
// fill the socket buffers, and then the client has taken nothing for the
// stall limit. Each row's other limit is far off, so that only its own can
// end the connection however slowly a loaded machine runs the test.
TEST_P(CommandServerTest, AClientThatNeverReadsIsDroppedAndTheServerGoesOn) {
  struct Row {
    const char* what;
    milliseconds stallLimit;
    size_t queueLimit;
    size_t frameBytes;
    milliseconds pause;  // between two replies
    const char* reason;
  };
  const Row rows[] = {
      {"a burst", milliseconds(60000), platform::ReaderLimits::kQueueLimit, kMaxFrameLength, milliseconds(0),
       "4 MiB of replies not read"},
      {"a steady stream", milliseconds(300), size_t{1} << 30, 65536, milliseconds(20), "took nothing for 300 ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start({.stallLimit = row.stallLimit, .queueLimit = row.queueLimit});
    FrameClient reader = connect();
    ASSERT_EQ(greet(reader, *recorder, "reader"), 1u);
    FrameClient sluggard = connect();
    ASSERT_EQ(greet(sluggard, *recorder, "sluggard"), 2u);

    StderrCapture err;
    const Bytes reply(row.frameBytes, 0x33);
    int sent = 0;
    while (sent < 4000 && server->send(2, reply)) {
      ++sent;
      std::this_thread::sleep_for(row.pause);
    }
    EXPECT_LT(sent, 4000) << "the sends never failed";
    ASSERT_TRUE(recorder->waitForDisconnect(2));
    EXPECT_EQ(err.take(), dropLine(2, row.reason));
    EXPECT_FALSE(server->send(2, reply));
    EXPECT_TRUE(echoes(reader, bytesOf("served")));
    EXPECT_TRUE(sluggard.closedWithin(kArrive));
  }
}

// Each client takes two descriptors (its reader's and its writer's). A
// client the process has the first for but not the second is closed with a
// line that says why, and the server serves the next one once descriptors
// are free again. The process's limit is lowered so that the client's own
// socket and the server's first descriptor for it are the last two it may
// open.
TEST_P(CommandServerTest, AClientTheProcessHasNoSecondDescriptorForIsClosedWithALine) {
  start();
  StderrCapture err;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit lowered = before;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree) + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  FrameClient refused = connect();
  const bool closed = refused.closedWithin(kArrive);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(refused.connected());
  EXPECT_TRUE(closed);
  EXPECT_EQ(err.take(), std::string("[osc] ") + GetParam().logName +
                            ": refused 1 connection: no descriptor left (each client takes two)\n");
  FrameClient served = connect();
  EXPECT_EQ(greet(served, *recorder, "served"), 1u) << "the refused one took no id";
  EXPECT_TRUE(recorder->disconnects().empty());
}

// The owner may end a connection; it ends like any other, with its
// onDisconnect, and the others are untouched.
TEST_P(CommandServerTest, DroppingAConnectionEndsItWithItsDisconnect) {
  // The dropped connection's socket reads as ended on the server's side: that
  // must not pass for its client having ended its side (which would make the
  // handler owe it answers, and count it among a client's ended ones).
  struct Ends {
    std::mutex mutex;
    std::vector<uint32_t> ids;
  };
  const auto ends = std::make_shared<Ends>();
  stop();
  recorder = std::make_unique<Recorder>();
  CommandServer::Handlers handlers = recorder->handlers();
  handlers.onEndOfStream = [ends](uint32_t id) {
    std::lock_guard lock(ends->mutex);
    ends->ids.push_back(id);
    return true;
  };
  server = GetParam().start(handlers, {}, folder.path());
  ASSERT_NE(server, nullptr);
  recorder->echoTo = server.get();
  FrameClient a = connect();
  ASSERT_EQ(greet(a, *recorder, "a"), 1u);
  FrameClient b = connect();
  ASSERT_EQ(greet(b, *recorder, "b"), 2u);
  StderrCapture err;
  EXPECT_TRUE(server->drop(1));
  EXPECT_TRUE(a.closedWithin(kArrive));
  ASSERT_TRUE(recorder->waitForDisconnect(1));
  EXPECT_EQ(err.take(), "");
  EXPECT_FALSE(server->drop(1));
  EXPECT_FALSE(server->drop(9));
  const Bytes reply = bytesOf("gone");
  EXPECT_FALSE(server->send(1, reply));
  EXPECT_TRUE(echoes(b, bytesOf("b stays")));
  EXPECT_EQ(recorder->disconnects(), std::vector<uint32_t>{1});
  std::lock_guard lock(ends->mutex);
  EXPECT_EQ(ends->ids, std::vector<uint32_t>{}) << "nobody ended their side";
}

TEST_P(CommandServerTest, RepliesToEndedOrUnknownConnectionsFailQuietly) {
  start();
  FrameClient a = connect();
  ASSERT_EQ(greet(a, *recorder, "a"), 1u);
  a.close();
  ASSERT_TRUE(recorder->waitForDisconnect(1));
  const Bytes reply = bytesOf("late");
  StderrCapture err;
  EXPECT_FALSE(server->send(1, reply));
  EXPECT_FALSE(server->send(77, reply));
  EXPECT_FALSE(server->send(0, reply));
  EXPECT_FALSE(server->send(1, std::span<const uint8_t>()));
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(recorder->disconnects(), std::vector<uint32_t>{1});
}

// Stop shuts every connection, waits for its threads and calls nobody back
// for the connections that were open, also one with a frame half received.
// The socket file goes with the server.
TEST_P(CommandServerTest, StopEndsOpenConnectionsWithoutCallbacks) {
  start();
  FrameClient a = connect();
  ASSERT_EQ(greet(a, *recorder, "a"), 1u);
  FrameClient b = connect();
  ASSERT_EQ(greet(b, *recorder, "b"), 2u);
  ASSERT_TRUE(b.sendRaw(header(100)));
  stop();
  EXPECT_TRUE(a.closedWithin(kArrive));
  EXPECT_TRUE(b.closedWithin(kArrive));
  EXPECT_TRUE(recorder->disconnects().empty());
  EXPECT_EQ(recorder->messages().size(), 2u);
  // Nothing is left in the folder: no socket file, no lock file.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommandServerTest, testing::Values(kTcp, kUds, kPipe),
                         [](const testing::TestParamInfo<ServerKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::osc_net::test
