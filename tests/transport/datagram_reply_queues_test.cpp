// The queues of the Unix datagram transport over real sockets: a client that
// reads hears every datagram sent to it, in order, however few its socket's
// queue takes at a time, while another that takes nothing is dropped alone
// once more than the queue limit would wait for it, with its line and the
// count of what it lost. A client whose socket is connect()ed to the
// server's, which the system does not limit, is held to the same rule.
#include "transport/datagram_reply_queues.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/captured_stderr.h"
#include "fixtures/temp_folder.h"
#include "platform/unix_datagram_socket.h"
#include "platform/unix_receiver_queue.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::UnixDatagramSocket;

// A datagram of 1 KiB that carries its number.
// The numbers first, first + 1, ... up to first + count - 1: what a reader
// that heard everything in order holds.
std::vector<uint32_t> inOrder(uint32_t first, uint32_t count) {
  std::vector<uint32_t> numbers(count);
  for (uint32_t i = 0; i < count; ++i) numbers[i] = first + i;
  return numbers;
}

std::vector<uint8_t> numbered(uint32_t n) {
  std::vector<uint8_t> bytes(1024, 0);
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return bytes;
}

// Sends numbered replies to a client that reads nothing, one every 10 ms
// from `n` on, until its drop line comes (bounded); returns the next number.
uint32_t sendUntilDropped(DatagramReplyQueues& queues, const std::string& path, const test::StderrTap& err,
                          const std::string& dropLine, uint32_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (err.text().find(dropLine) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    (void)queues.send(path, numbered(n++));
    std::this_thread::sleep_for(10ms);
  }
  return n;
}

uint32_t numberOf(const std::vector<uint8_t>& buffer) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(buffer[static_cast<size_t>(i)]) << (8 * i);
  return n;
}

// A client socket bound at a path of its own and connect()ed to the
// server's: it takes datagrams from that socket only, and the system puts
// no limit on its queue. (Not connected when asked so: then it is a client
// as any other, with a reader that knows the lengths it takes.)
class ConnectedClient {
 public:
  ConnectedClient(const std::string& path, const std::string& serverPath, bool connect = true)
      : mPath(path), mFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (mFd < 0 || !address(path, &mOwn) || !address(serverPath, &mServer) ||
        ::bind(mFd, reinterpret_cast<const sockaddr*>(&mOwn), sizeof mOwn) != 0 ||
        (connect && ::connect(mFd, reinterpret_cast<const sockaddr*>(&mServer), sizeof mServer) != 0)) {
      if (mFd >= 0) ::close(mFd);
      mFd = -1;
    }
  }
  ~ConnectedClient() {
    if (mFd >= 0) ::close(mFd);
    ::unlink(mPath.c_str());
  }
  ConnectedClient(const ConnectedClient&) = delete;
  ConnectedClient& operator=(const ConnectedClient&) = delete;

  [[nodiscard]] bool ok() const { return mFd >= 0; }
  [[nodiscard]] const std::string& path() const { return mPath; }
  // The system's number for the socket, as its socket diagnostics give it.
  [[nodiscard]] uint32_t socketId() const {
    struct stat info {};
    return ::fstat(mFd, &info) == 0 ? static_cast<uint32_t>(info.st_ino) : 0;
  }
  // One datagram's number, waiting at most wait; nothing when none came.
  std::optional<uint32_t> receive(std::chrono::milliseconds wait, size_t* length = nullptr) const {
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buffer(65536);
    const ssize_t n = ::recv(mFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 4) return std::nullopt;
    if (length) *length = static_cast<size_t>(n);
    return numberOf(buffer);
  }
  // Reads into heard until it holds count numbers or none came for 5 s,
  // pausing before each read as a reader that reads at its own pace does.
  void receiveUntil(std::vector<uint32_t>& heard, size_t count,
                    std::chrono::milliseconds pause = std::chrono::milliseconds(0)) const {
    while (heard.size() < count) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      const auto got = receive(std::chrono::milliseconds(5000));
      if (!got) return;
      heard.push_back(*got);
    }
  }
  // Sends the server one datagram, as a client that speaks again does.
  bool speak() const {
    const uint8_t byte = 0;
    return ::sendto(mFd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&mServer), sizeof mServer) == 1;
  }

 private:
  static bool address(const std::string& path, sockaddr_un* out) {
    *out = {};
    out->sun_family = AF_UNIX;
    if (path.size() >= sizeof out->sun_path) return false;
    std::memcpy(out->sun_path, path.data(), path.size());
    return true;
  }

  std::string mPath;
  int mFd;
  sockaddr_un mOwn{};
  sockaddr_un mServer{};
};

TEST(DatagramReplyQueues, AReaderHearsEverythingInOrderWhileAClientPastItsQueueLimitIsDroppedAlone) {
  test::TempFolder folder("dgq");
  const auto server = UnixDatagramSocket::bind(folder.file("server"));
  const auto reader = UnixDatagramSocket::bind(folder.file("reader"));
  const auto quiet = UnixDatagramSocket::bind(folder.file("quiet"));
  ASSERT_TRUE(server && reader && quiet);
  // More than all the reader's datagrams, so that it keeps within the limit
  // however slowly it reads.
  constexpr size_t kLimit = 512 * 1024;
  constexpr uint32_t kToReader = 300;
  static_assert(kToReader * 1024 < kLimit);

  std::vector<uint32_t> heard;  // the reading thread's until it is joined
  std::atomic<size_t> heardCount{0};
  std::atomic<bool> stop{false};
  std::thread reading([&] {
    std::vector<uint8_t> buffer(2048);
    while (!stop.load() && heard.size() < kToReader) {
      if (reader->receiveFrom(buffer, 20ms).status == UnixDatagramSocket::ReceiveStatus::Datagram) {
        heard.push_back(numberOf(buffer));
        heardCount.store(heard.size());
      }
    }
  });

  test::captureStderr();
  DatagramReplyQueues queues(*server, {.stallLimit = 60s, .queueLimit = kLimit});
  ASSERT_TRUE(queues.start());
  // Both clients are sent to in turn; the quiet one's socket fills, then
  // its queue, and the datagram that would pass the limit drops it.
  uint32_t toQuiet = 0;
  std::optional<uint32_t> refusedAt;
  for (uint32_t n = 0; n < kToReader || (!refusedAt && toQuiet < 10 * kLimit / 1024); ++n) {
    if (n < kToReader) {
      EXPECT_TRUE(queues.send(reader->path(), numbered(n))) << n;
    }
    if (!refusedAt) {
      if (queues.send(quiet->path(), numbered(toQuiet)))
        ++toQuiet;
      else
        refusedAt = toQuiet;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (heardCount.load() < kToReader && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  stop.store(true);
  reading.join();
  queues.stop();
  const std::string err = test::capturedStderr();

  EXPECT_EQ(heard, inOrder(0, kToReader));

  // What the quiet client's socket took is its first datagrams; the 512
  // that waited and the one refused are lost, counted.
  std::vector<uint32_t> taken;
  std::vector<uint8_t> buffer(2048);
  while (quiet->receiveFrom(buffer, 0ms).status == UnixDatagramSocket::ReceiveStatus::Datagram)
    taken.push_back(numberOf(buffer));
  ASSERT_TRUE(refusedAt);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(*refusedAt, taken.size() + kLimit / 1024);
  std::vector<uint32_t> first;
  for (uint32_t n = 0; n < taken.size(); ++n) first.push_back(n);
  EXPECT_EQ(taken, first);
  EXPECT_NE(
      err.find("[osc] UDS dgram client " + quiet->path() + " dropped \u2014 more than 512 KiB of replies not read"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[orvane] UDS dgram: 513 messages to clients dropped"), std::string::npos) << err;
  EXPECT_EQ(err.find(reader->path()), std::string::npos) << err;
}

TEST(DatagramReplyQueues, AReaderThatPausesBetweenReadsHearsEverythingInOrder) {
  // Long pauses let the writer's waits between passes grow to their longest;
  // a datagram sent during a pause queues behind the rest. A reader whose
  // socket is connected to the server's is seen to take what it holds only
  // when its queue empties (the datagrams are all of one length).
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "not connected");
    test::TempFolder folder("dgq");
    const auto server = UnixDatagramSocket::bind(folder.file("server"));
    ASSERT_TRUE(server);
    const auto reader = connected ? nullptr : UnixDatagramSocket::bind(folder.file("reader"));
    const auto connectedReader =
        connected ? std::make_unique<ConnectedClient>(folder.file("reader"), server->path()) : nullptr;
    ASSERT_TRUE(reader || (connectedReader && connectedReader->ok()));
    const std::string path = folder.file("reader");
    std::vector<uint8_t> buffer(2048);
    const auto receive = [&](std::chrono::milliseconds wait) -> std::optional<uint32_t> {
      if (connectedReader) return connectedReader->receive(wait);
      if (reader->receiveFrom(buffer, wait).status != UnixDatagramSocket::ReceiveStatus::Datagram) return std::nullopt;
      return numberOf(buffer);
    };
    test::captureStderr();
    DatagramReplyQueues queues(*server, {.stallLimit = 60s});
    ASSERT_TRUE(queues.start());
    constexpr uint32_t kBurst = 100;
    constexpr uint32_t kRounds = 6;
    uint32_t sent = 0;
    for (; sent < kBurst; ++sent) ASSERT_TRUE(queues.send(path, numbered(sent))) << sent;

    std::vector<uint32_t> heard;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (uint32_t round = 0; (round < kRounds || heard.size() < sent) && std::chrono::steady_clock::now() < deadline;
         ++round) {
      std::this_thread::sleep_for(150ms);
      if (round < kRounds) {
        ASSERT_TRUE(queues.send(path, numbered(sent++)));
      }
      // What the socket holds now, and what the writer offers once it has
      // room: the first read of a round waits for a datagram.
      if (const auto n = receive(10s)) heard.push_back(*n);
      while (const auto n = receive(0ms)) heard.push_back(*n);
    }
    queues.stop();
    const std::string err = test::capturedStderr();
    EXPECT_EQ(heard, inOrder(0, kBurst + kRounds));
    EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
  }
}

TEST(DatagramReplyQueues, NothingIsSentToAClientThatIsNotThereOrOnceStopped) {
  test::TempFolder folder("dgq");
  const auto server = UnixDatagramSocket::bind(folder.file("server"));
  const auto client = UnixDatagramSocket::bind(folder.file("client"));
  ASSERT_TRUE(server && client);
  DatagramReplyQueues queues(*server);
  EXPECT_FALSE(queues.send(client->path(), numbered(0))) << "not started";
  ASSERT_TRUE(queues.start());
  EXPECT_FALSE(queues.send("", numbered(0)));
  EXPECT_FALSE(queues.send(folder.file("nobody"), numbered(0)));
  EXPECT_TRUE(queues.send(client->path(), numbered(1)));
  queues.stop();
  EXPECT_FALSE(queues.send(client->path(), numbered(2)));
  std::vector<uint8_t> buffer(2048);
  ASSERT_EQ(client->receiveFrom(buffer, 1000ms).status, UnixDatagramSocket::ReceiveStatus::Datagram);
  EXPECT_EQ(numberOf(buffer), 1u);
  EXPECT_EQ(client->receiveFrom(buffer, 0ms).status, UnixDatagramSocket::ReceiveStatus::TimedOut);
}

// A client that connect()s and stops reading gets no limit from the system:
// its queue would take datagrams until the server's send buffer is full, and
// every send to every client would then fail. It is held to the rule of the
// others: two clients that read, one connected and one not, hear every
// datagram in order while it is dropped alone, its queue never emptied. It is
// sent more than the system's largest send buffer holds.
TEST(DatagramReplyQueues, AConnectedClientThatStopsReadingIsDroppedAloneAndTheOthersHearEverything) {
  test::TempFolder folder("dgq");
  const auto server = UnixDatagramSocket::bind(folder.file("server"));
  ASSERT_TRUE(server);
  const auto reader = UnixDatagramSocket::bind(folder.file("reader"));
  ConnectedClient connectedReader(folder.file("connected-reader"), server->path());
  ConnectedClient silent(folder.file("silent"), server->path());
  ASSERT_TRUE(reader && connectedReader.ok() && silent.ok());
  // 4 KiB datagrams: 4,000 of them are 16 MiB, twice the most a send buffer
  // may be given here (net.core.wmem_max, 4 MiB, doubled).
  constexpr uint32_t kRounds = 4000;
  const auto datagram = [](uint32_t n) {
    std::vector<uint8_t> bytes = numbered(n);
    bytes.resize(4096);
    return bytes;
  };

  std::vector<uint32_t> heardUnconnected, heardConnected;  // each reading thread's until it is joined
  std::atomic<size_t> countUnconnected{0}, countConnected{0};
  std::atomic<bool> stop{false};
  std::thread readingUnconnected([&] {
    std::vector<uint8_t> buffer(8192);
    while (!stop.load()) {
      if (reader->receiveFrom(buffer, 20ms).status == UnixDatagramSocket::ReceiveStatus::Datagram) {
        heardUnconnected.push_back(numberOf(buffer));
        countUnconnected.store(heardUnconnected.size());
      }
    }
  });
  std::thread readingConnected([&] {
    while (!stop.load()) {
      if (const auto n = connectedReader.receive(20ms)) {
        heardConnected.push_back(*n);
        countConnected.store(heardConnected.size());
      }
    }
  });

  test::StderrTap err;
  // The queue limit is far off: only the stall can drop the silent client.
  DatagramReplyQueues queues(*server, {.stallLimit = 500ms, .queueLimit = size_t{1} << 30});
  ASSERT_TRUE(queues.start());
  for (uint32_t n = 0; n < kRounds; ++n) {
    EXPECT_TRUE(queues.send(reader->path(), datagram(n))) << n;
    EXPECT_TRUE(queues.send(connectedReader.path(), datagram(n))) << n;
    (void)queues.send(silent.path(), datagram(n));
    // A steady pace, so that the silent client's stall comes within the
    // run on any machine: the run lasts at least 4,000 x 250 us = 1 s.
    std::this_thread::sleep_for(250us);
  }
  // The readers' datagrams were all sent or queued; the silent client's line
  // may come after the last send.
  const std::string dropLine =
      "[osc] UDS dgram client " + silent.path() + " dropped \u2014 its queue did not empty for 500 ms";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((countUnconnected.load() < kRounds || countConnected.load() < kRounds ||
          err.text().find(dropLine) == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  stop.store(true);
  readingUnconnected.join();
  readingConnected.join();
  queues.stop();
  const std::string printed = err.take();

  EXPECT_EQ(heardUnconnected, inOrder(0, kRounds));
  EXPECT_EQ(heardConnected, inOrder(0, kRounds));
  EXPECT_NE(printed.find(dropLine), std::string::npos) << printed;
  EXPECT_EQ(printed.find(reader->path()), std::string::npos) << printed;
  EXPECT_EQ(printed.find(connectedReader.path()), std::string::npos) << printed;
  // What the silent client's socket took is its first datagrams, in order.
  std::vector<uint32_t> taken;
  while (const auto n = silent.receive(50ms)) taken.push_back(*n);
  ASSERT_FALSE(taken.empty());
  EXPECT_LT(taken.size(), kRounds);
  std::vector<uint32_t> first;
  for (uint32_t n = 0; n < taken.size(); ++n) first.push_back(n);
  EXPECT_EQ(taken, first);
}

// A datagram of the given length that carries its number.
std::vector<uint8_t> sized(uint32_t n, size_t length) {
  std::vector<uint8_t> bytes = numbered(n);
  bytes.resize(length);
  return bytes;
}

// A client sent one datagram that it takes, then left alone for long enough
// that the writer has looked at its socket (within 100 ms of a send) and
// holds it to the limit of a connected client. On a machine too slow for
// that, the client is sent to without that limit for a while: the tests
// that use this still pass, they only hold less.
void firstDatagramTaken(DatagramReplyQueues& queues, const ConnectedClient& client) {
  ASSERT_TRUE(queues.send(client.path(), sized(9999, 100)));
  ASSERT_EQ(client.receive(5000ms), 9999u);
  std::this_thread::sleep_for(500ms);
}

// A connected client's queue shows only whether it is empty and the length
// of its oldest datagram. One that holds two datagrams of different lengths
// and takes the first is seen to take it: the oldest length changed. Here
// the two fill what it may hold (kHeldBytes), so the third is handed to it
// only once the first is seen taken; it then holds what it was sent and
// nothing waits, so it is not dropped however long it pauses after.
TEST(DatagramReplyQueues, AConnectedClientThatTakesOneOfTwoHeldDatagramsOfDifferentLengthsIsSeenToTakeIt) {
  test::TempFolder folder("dgq");
  const auto server = UnixDatagramSocket::bind(folder.file("server"));
  ASSERT_TRUE(server);
  ConnectedClient client(folder.file("client"), server->path());
  ASSERT_TRUE(client.ok());
  constexpr size_t kFirst = 30000, kSecond = 34000, kThird = 30000;
  static_assert(kFirst + kSecond <= DatagramReplyQueues::kHeldBytes);
  static_assert(kSecond + kThird <= DatagramReplyQueues::kHeldBytes);
  static_assert(kFirst + kSecond + kThird > DatagramReplyQueues::kHeldBytes);
  test::StderrTap err;
  DatagramReplyQueues queues(*server, {.stallLimit = 500ms});
  ASSERT_TRUE(queues.start());
  firstDatagramTaken(queues, client);
  ASSERT_TRUE(queues.send(client.path(), sized(0, kFirst)));
  ASSERT_TRUE(queues.send(client.path(), sized(1, kSecond)));
  ASSERT_TRUE(queues.send(client.path(), sized(2, kThird)));  // waits: more than it may hold
  size_t length = 0;
  ASSERT_EQ(client.receive(5000ms, &length), 0u);
  EXPECT_EQ(length, kFirst);
  // Three times the stall limit: a writer that did not see the first taken
  // still holds the third back, and drops the client for it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(client.receive(0ms, &length), 1u);
  EXPECT_EQ(length, kSecond);
  EXPECT_EQ(client.receive(0ms, &length), 2u) << "the third was not handed while the client paused";
  EXPECT_EQ(length, kThird);
  queues.stop();
  const std::string printed = err.take();
  EXPECT_EQ(printed.find("dropped"), std::string::npos) << printed;
}

// A connected client that reads one datagram at a time, slowly but
// steadily, while more waits for it is kept however long that goes on: each
// datagram it takes changes the length of its oldest (the lengths
// alternate), and that is seen as something taken, so the stall limit never
// passes. The run lasts four times the stall limit.
TEST(DatagramReplyQueues, AConnectedClientThatReadsSlowlyButSteadilyIsKeptPastTheStallLimit) {
  test::TempFolder folder("dgq");
  const auto server = UnixDatagramSocket::bind(folder.file("server"));
  ASSERT_TRUE(server);
  ConnectedClient client(folder.file("client"), server->path());
  ASSERT_TRUE(client.ok());
  test::StderrTap err;
  DatagramReplyQueues queues(*server, {.stallLimit = 500ms});
  ASSERT_TRUE(queues.start());
  firstDatagramTaken(queues, client);
  constexpr uint32_t kCount = 24;
  for (uint32_t n = 0; n < kCount; ++n) ASSERT_TRUE(queues.send(client.path(), sized(n, n % 2 ? 1100 : 1000)));
  std::vector<uint32_t> heard;
  client.receiveUntil(heard, kCount, 90ms);
  queues.stop();
  const std::string printed = err.take();
  EXPECT_EQ(heard, inOrder(0, kCount));
  EXPECT_EQ(printed.find("dropped"), std::string::npos) << printed;
}

// A connected client that reads all it holds, again and again, while its
// backlog lasts longer than the stall limit: each time its queue empties it
// has taken what it held, so it is handed more and never dropped, whether
// the writer saw the queue empty itself or only saw that no client holds
// anything unread. The datagrams are of one length, so only an emptied
// queue shows them taken; the reader's pauses make the backlog outlast the
// stall limit on any machine.
TEST(DatagramReplyQueues, AConnectedClientThatKeepsEmptyingItsQueueIsKeptWhileItsBacklogOutlastsTheStallLimit) {
  test::TempFolder folder("dgq");
  const auto server = UnixDatagramSocket::bind(folder.file("server"));
  ASSERT_TRUE(server);
  ConnectedClient client(folder.file("client"), server->path());
  ASSERT_TRUE(client.ok());
  test::StderrTap err;
  DatagramReplyQueues queues(*server, {.stallLimit = 500ms});
  ASSERT_TRUE(queues.start());
  firstDatagramTaken(queues, client);
  // 400 reads 3 ms apart: at least 1.2 s of backlog, past the stall limit.
  constexpr uint32_t kCount = 400;
  for (uint32_t n = 0; n < kCount; ++n) ASSERT_TRUE(queues.send(client.path(), numbered(n)));
  std::vector<uint32_t> heard;
  client.receiveUntil(heard, kCount, 3ms);
  queues.stop();
  const std::string printed = err.take();
  EXPECT_EQ(heard, inOrder(0, kCount));
  EXPECT_EQ(printed.find("dropped"), std::string::npos) << printed;
}

// A client is its socket, not only its path: one whose connected socket
// stops reading and that binds a new socket at the same path (the old one
// left open) is served on the new one, connected or not, and not dropped
// for what the old one holds. What waited for the path is the new one's.
TEST(DatagramReplyQueues, AClientThatBindsANewSocketAtItsPathIsServedThere) {
  for (const bool connectNew : {false, true}) {
    SCOPED_TRACE(connectNew ? "new socket connected" : "new socket not connected");
    test::TempFolder folder("dgq");
    const auto server = UnixDatagramSocket::bind(folder.file("server"));
    ASSERT_TRUE(server);
    const std::string path = folder.file("client");
    auto old = std::make_unique<ConnectedClient>(path, server->path());
    ASSERT_TRUE(old->ok());
    test::StderrTap err;
    DatagramReplyQueues queues(*server, {.stallLimit = 500ms});
    ASSERT_TRUE(queues.start());
    // The old socket is handed all it may hold and never reads.
    for (uint32_t n = 0; n < DatagramReplyQueues::kHeldMost; ++n) ASSERT_TRUE(queues.send(path, numbered(1000 + n)));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ConnectedClient fresh(path, server->path(), connectNew);
    ASSERT_TRUE(fresh.ok());
    // Sent at a steady pace for three times the stall limit, read as it comes.
    constexpr uint32_t kCount = 30;
    std::vector<uint32_t> heard;
    for (uint32_t n = 0; n < kCount; ++n) {
      ASSERT_TRUE(queues.send(path, numbered(n))) << n;
      std::this_thread::sleep_for(50ms);
      while (const auto got = fresh.receive(0ms)) heard.push_back(*got);
    }
    fresh.receiveUntil(heard, kCount);
    queues.stop();
    const std::string printed = err.take();
    // What still waited for the path when the new socket came (the old one
    // holding all it may) goes to the new one first, in order.
    std::vector<uint32_t> waited;
    while (!heard.empty() && heard.front() >= 1000) {
      waited.push_back(heard.front());
      heard.erase(heard.begin());
    }
    for (size_t i = 1; i < waited.size(); ++i) EXPECT_EQ(waited[i], waited[i - 1] + 1);
    if (!waited.empty()) {
      EXPECT_EQ(waited.back(), 1000 + DatagramReplyQueues::kHeldMost - 1);
    }
    EXPECT_EQ(heard, inOrder(0, kCount));
    EXPECT_EQ(printed.find("dropped"), std::string::npos) << printed;
    old.reset();
  }
}

// Two sockets bound in turn at one path, the first one's file removed, both
// connected to the server's and left open: the client is the new one,
// whichever of the two the system lists first among its sockets (it lists
// bound sockets by their files, so each row binds pairs until the order it
// needs comes). The new one reads all it is sent, more than a connected
// client may hold, all of one length: it is seen to take them only by its own
// queue, never by the old one's, which holds one of that length unread.
TEST(DatagramReplyQueues, TheNewOfTwoConnectedSocketsAtOnePathIsServedWhateverOrderTheSystemListsThem) {
  for (const bool oldListedLast : {false, true}) {
    SCOPED_TRACE(oldListedLast ? "the old socket listed after the new" : "the old socket listed before the new");
    test::TempFolder folder("dgq");
    const auto server = UnixDatagramSocket::bind(folder.file("server"));
    ASSERT_TRUE(server);
    const std::string path = folder.file("client");
    constexpr uint32_t kOldHolds = 999;
    std::unique_ptr<ConnectedClient> old, fresh;
    bool found = false;
    // The system lists them place by place in a table of a few hundred,
    // placed by their files' numbers, so the old one (made first) comes last
    // only when the pair straddles the table's wrap: about one pair in some
    // hundreds. Each socket file passed over keeps a link of its own, so its
    // number is not given again and each pair has new ones.
    int pins = 0;
    const auto pin = [&] { return ::link(path.c_str(), folder.file("pin" + std::to_string(pins++)).c_str()) == 0; };
    for (int tries = 0; tries < 5000 && !found; ++tries) {
      fresh.reset();
      old.reset();
      (void)::unlink(path.c_str());
      old = std::make_unique<ConnectedClient>(path, server->path());
      ASSERT_TRUE(old->ok());
      ASSERT_TRUE(pin());
      // It holds one of the length the new one will be sent, never read.
      ASSERT_TRUE(server->sendTo(path, numbered(kOldHolds)));
      ASSERT_EQ(::unlink(path.c_str()), 0);
      fresh = std::make_unique<ConnectedClient>(path, server->path());
      ASSERT_TRUE(fresh->ok());
      ASSERT_TRUE(pin());
      // The list's last socket at the path, the file not asked for: the
      // one a reader of the list that forgot the file would take.
      const auto listed = server->connectedReceivers({{path, std::nullopt}});
      ASSERT_TRUE(listed && listed->contains(path));
      found = listed->at(path) == (oldListedLast ? old->socketId() : fresh->socketId());
    }
    ASSERT_TRUE(found) << "the system never listed them so";
    test::StderrTap err;
    DatagramReplyQueues queues(*server, {.stallLimit = 500ms});
    ASSERT_TRUE(queues.start());
    constexpr uint32_t kCount = 3 * DatagramReplyQueues::kHeldMost;
    std::vector<uint32_t> heard;
    for (uint32_t n = 0; n < kCount; ++n) {
      ASSERT_TRUE(queues.send(path, numbered(n))) << n;
      std::this_thread::sleep_for(20ms);
      while (const auto got = fresh->receive(0ms)) heard.push_back(*got);
    }
    fresh->receiveUntil(heard, kCount);
    queues.stop();
    const std::string printed = err.take();
    EXPECT_EQ(heard, inOrder(0, kCount));
    EXPECT_EQ(printed.find("dropped"), std::string::npos) << printed;
    EXPECT_EQ(old->receive(0ms), kOldHolds);
    EXPECT_FALSE(old->receive(0ms)) << "the old socket is sent nothing";
  }
}

// A socket connected at a client's path is held to what a connected client
// may hold from the first datagram it is sent, not from the writer's next
// look at the path: a new one bound there (the old one left open, connected
// or not, and known to the writer), or one at a path never sent to before.
// The path is sent three times that many at once right after the socket
// comes, before the writer can have looked: the socket holds no more than
// kHeldMost of them unread (one datagram's charge each in the server's send
// buffer), and the rest come to it, in order, as it reads.
TEST(DatagramReplyQueues, ASocketNewlyConnectedAtAClientsPathHoldsNoMoreThanItsBoundFromItsFirstDatagram) {
  enum class Before { Nothing, OpenSocket, ConnectedSocket };
  struct Case {
    const char* name;
    Before before;
  };
  for (const Case& c :
       {Case{"a path never sent to", Before::Nothing},
        Case{"an open socket known, a new connected one bound at its path", Before::OpenSocket},
        Case{"a connected socket known, a new connected one bound at its path", Before::ConnectedSocket}}) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder("dgq");
    const auto server = UnixDatagramSocket::bind(folder.file("server"));
    ASSERT_TRUE(server);
    const std::string path = folder.file("client");
    test::StderrTap err;
    DatagramReplyQueues queues(*server, {.stallLimit = 2000ms});
    ASSERT_TRUE(queues.start());
    // What one datagram is charged in the server's send buffer, seen with
    // another client that holds one for a moment.
    const auto measure = UnixDatagramSocket::bind(folder.file("measure"));
    ASSERT_TRUE(measure);
    ASSERT_TRUE(queues.send(measure->path(), numbered(0)));
    const std::optional<size_t> charge = server->unreadBytes();
    ASSERT_TRUE(charge && *charge > 0);
    std::vector<uint8_t> buffer(2048);
    ASSERT_EQ(measure->receiveFrom(buffer, 5000ms).status, UnixDatagramSocket::ReceiveStatus::Datagram);
    std::unique_ptr<ConnectedClient> old;
    if (c.before != Before::Nothing) {
      old = std::make_unique<ConnectedClient>(path, server->path(), c.before == Before::ConnectedSocket);
      ASSERT_TRUE(old->ok());
      ASSERT_TRUE(queues.send(path, numbered(0)));
      ASSERT_EQ(old->receive(5000ms), 0u);
      // The writer has had time to know the old socket (a connected one by
      // its number); on a machine too slow for that the case holds all the
      // same.
      std::this_thread::sleep_for(1500ms);
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    ConnectedClient fresh(path, server->path());
    ASSERT_TRUE(fresh.ok());
    constexpr uint32_t kCount = 3 * DatagramReplyQueues::kHeldMost;
    for (uint32_t n = 1; n <= kCount; ++n) ASSERT_TRUE(queues.send(path, numbered(n))) << n;
    // Whatever the writer does meanwhile, it hands the socket no more while
    // it reads nothing.
    std::this_thread::sleep_for(300ms);
    const std::optional<size_t> unread = server->unreadBytes();
    ASSERT_TRUE(unread);
    EXPECT_LE(*unread, DatagramReplyQueues::kHeldMost * *charge)
        << "the socket holds " << *unread / *charge << " datagrams unread";
    std::vector<uint32_t> heard;
    fresh.receiveUntil(heard, kCount);
    queues.stop();
    const std::string printed = err.take();
    EXPECT_EQ(heard, inOrder(1, kCount));
    EXPECT_EQ(printed.find("dropped"), std::string::npos) << printed;
    old.reset();
  }
}

// A connected client that stops reading is dropped once, with its line, not
// again at every stall limit while it stays silent: what is sent to it meanwhile
// is lost and counted, and it is not asked about. Once it has read what it
// holds and speaks to the server again, it is served as before.
// Alone, or beside another connected client that holds what it was sent
// unread (so that the clients never hold nothing between them, and only its
// speaking again can bring the silent one back).
TEST(DatagramReplyQueues, ASilentConnectedClientIsDroppedOnceAndServedAgainWhenItReadsAndSpeaks) {
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside a connected client that holds replies unread" : "alone");
    test::TempFolder folder("dgq");
    const auto server = UnixDatagramSocket::bind(folder.file("server"));
    ASSERT_TRUE(server);
    ConnectedClient silent(folder.file("silent"), server->path());
    ASSERT_TRUE(silent.ok());
    ConnectedClient holder(folder.file("holder"), server->path());
    ASSERT_TRUE(holder.ok());
    test::StderrTap err;
    DatagramReplyQueues queues(*server, {.stallLimit = 300ms});
    ASSERT_TRUE(queues.start());
    if (beside) {
      ASSERT_TRUE(queues.send(holder.path(), numbered(0)));
    }
    const std::string dropLine =
        "[osc] UDS dgram client " + silent.path() + " dropped \u2014 its queue did not empty for 300 ms";
    // Sent to at a steady pace for five times the stall limit, after the
    // first drop.
    uint32_t n = sendUntilDropped(queues, silent.path(), err, dropLine, 0);
    ASSERT_NE(err.text().find(dropLine), std::string::npos) << err.text();
    for (int i = 0; i < 150; ++i) {
      EXPECT_FALSE(queues.send(silent.path(), numbered(n++)));
      std::this_thread::sleep_for(10ms);
    }
    std::vector<uint32_t> held;
    while (const auto got = silent.receive(0ms)) held.push_back(*got);
    ASSERT_FALSE(held.empty());
    ASSERT_TRUE(silent.speak());
    queues.heardFrom(silent.path());
    ASSERT_TRUE(queues.send(silent.path(), numbered(n)));
    const auto heard = silent.receive(5000ms);
    queues.stop();
    const std::string printed = err.take();
    EXPECT_EQ(heard, n);
    const size_t first = printed.find(dropLine);
    EXPECT_EQ(printed.find(dropLine, first + 1), std::string::npos) << printed;
  }
}

// The questions the queues ask, counted: the stats and ioctls asked on the
// counting thread (the sender's), and the probes of each path on any thread.
class CountedQuestions : public ClientQuestions {
 public:
  explicit CountedQuestions(std::thread::id sender) : mSender(sender) {}
  std::optional<platform::SocketFile> socketFileAt(const std::string& path) const override {
    if (std::this_thread::get_id() == mSender) note(mSenderStats, path);
    return ClientQuestions::socketFileAt(path);
  }
  platform::ReceiverAt receiverAt(const std::string& path) const override {
    note(mProbes, path);
    return ClientQuestions::receiverAt(path);
  }
  platform::ReceiverQueue receiverQueue(uint32_t socketId) const override {
    mQueues.fetch_add(1);
    return ClientQuestions::receiverQueue(socketId);
  }
  std::optional<size_t> unreadBytes(const UnixDatagramSocket& socket) const override {
    if (std::this_thread::get_id() == mSender) mSenderUnread.fetch_add(1);
    return ClientQuestions::unreadBytes(socket);
  }

  size_t senderStats(const std::string& path) const { return countOf(mSenderStats, path); }
  size_t probes(const std::string& path) const { return countOf(mProbes, path); }
  size_t queues() const { return mQueues.load(); }
  size_t senderUnread() const { return mSenderUnread.load(); }
  // Waits (at most 10 s) until the path has been probed more than times.
  bool probedPast(const std::string& path, size_t times) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (probes(path) <= times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void reset() {
    std::lock_guard lock(mMutex);
    mSenderStats.clear();
    mProbes.clear();
    mQueues.store(0);
    mSenderUnread.store(0);
  }

 private:
  void note(std::map<std::string, size_t>& counts, const std::string& path) const {
    std::lock_guard lock(mMutex);
    ++counts[path];
  }
  size_t countOf(const std::map<std::string, size_t>& counts, const std::string& path) const {
    std::lock_guard lock(mMutex);
    const auto it = counts.find(path);
    return it == counts.end() ? 0 : it->second;
  }

  const std::thread::id mSender;
  mutable std::mutex mMutex;
  mutable std::map<std::string, size_t> mSenderStats;
  mutable std::map<std::string, size_t> mProbes;
  mutable std::atomic<size_t> mQueues{0};
  mutable std::atomic<size_t> mSenderUnread{0};
};

// A connected client dropped for its silence costs nothing while it stays
// silent: what is sent to it is lost, counted, and neither the send nor the
// writer asks the system anything about it (no stat of its file, no probe of
// its socket, no measure of the send buffer; its queue is asked about only
// to see whether its socket is still there, once a stall limit), however
// many are sent to it. Sends to a client that reads go on as before: the
// writer's looks at it mark where every look asked for before has been made.
TEST(DatagramReplyQueues, ADroppedSilentClientIsAskedNothingWhileItStaysSilent) {
  test::TempFolder folder("dgq");
  const auto server = UnixDatagramSocket::bind(folder.file("server"));
  const auto reader = UnixDatagramSocket::bind(folder.file("reader"));
  ASSERT_TRUE(server && reader);
  ConnectedClient silent(folder.file("silent"), server->path());
  ASSERT_TRUE(silent.ok());
  CountedQuestions asked(std::this_thread::get_id());
  test::StderrTap err;
  DatagramReplyQueues queues(*server, {.stallLimit = 300ms}, asked);
  ASSERT_TRUE(queues.start());
  const std::string dropLine =
      "[osc] UDS dgram client " + silent.path() + " dropped \u2014 its queue did not empty for 300 ms";
  uint32_t n = sendUntilDropped(queues, silent.path(), err, dropLine, 0);
  ASSERT_NE(err.text().find(dropLine), std::string::npos) << err.text();
  // Two sends to the reader, each followed by the writer's look at it: the
  // second look begins only once every look asked for before the first is
  // done.
  std::vector<uint8_t> buffer(2048);
  const auto readerLooked = [&] {
    const size_t before = asked.probes(reader->path());
    return queues.send(reader->path(), numbered(0)) && asked.probedPast(reader->path(), before) &&
           reader->receiveFrom(buffer, 5000ms).status == UnixDatagramSocket::ReceiveStatus::Datagram;
  };
  ASSERT_TRUE(readerLooked());
  ASSERT_TRUE(readerLooked());
  asked.reset();
  const auto counted = std::chrono::steady_clock::now();

  constexpr int kSends = 200;
  for (int i = 0; i < kSends; ++i) EXPECT_FALSE(queues.send(silent.path(), numbered(n++)));
  const size_t senderUnread = asked.senderUnread();
  ASSERT_TRUE(readerLooked());
  ASSERT_TRUE(readerLooked());
  queues.stop();
  const auto elapsed = std::chrono::steady_clock::now() - counted;
  EXPECT_EQ(asked.senderStats(silent.path()), 0u);
  EXPECT_EQ(senderUnread, 0u);
  EXPECT_EQ(asked.probes(silent.path()), 0u);
  // Whether its socket is still there, once a stall limit at most, however
  // many were sent to it.
  EXPECT_LE(asked.queues(), 1u + static_cast<size_t>(elapsed / 300ms));
}

// The writer passes every few milliseconds while a slow reader beside a
// dropped silent client has datagrams waiting; the dropped client is still
// asked whether its socket is there only once a stall limit, not at each
// of those passes.
TEST(DatagramReplyQueues, ADroppedSilentClientIsAskedOnceAStallLimitWhileTheWriterPassesForAnother) {
  test::TempFolder folder("dgq");
  const auto server = UnixDatagramSocket::bind(folder.file("server"));
  const auto slow = UnixDatagramSocket::bind(folder.file("slow"));
  ASSERT_TRUE(server && slow);
  ConnectedClient silent(folder.file("silent"), server->path());
  ASSERT_TRUE(silent.ok());
  CountedQuestions asked(std::this_thread::get_id());
  test::StderrTap err;
  constexpr auto kStall = 1000ms;
  DatagramReplyQueues queues(*server, {.stallLimit = kStall}, asked);
  ASSERT_TRUE(queues.start());
  const std::string dropLine =
      "[osc] UDS dgram client " + silent.path() + " dropped \u2014 its queue did not empty for 1 s";
  (void)sendUntilDropped(queues, silent.path(), err, dropLine, 0);
  ASSERT_NE(err.text().find(dropLine), std::string::npos) << err.text();
  asked.reset();
  const auto counted = std::chrono::steady_clock::now();

  // Far more than its socket's queue takes: the rest wait, and the writer
  // offers them again each time the reader has taken one.
  constexpr uint32_t kBacklog = 150;
  for (uint32_t n = 0; n < kBacklog; ++n) ASSERT_TRUE(queues.send(slow->path(), numbered(n)));
  std::vector<uint8_t> buffer(2048);
  uint32_t heard = 0;
  while (heard < kBacklog) {
    std::this_thread::sleep_for(5ms);
    if (slow->receiveFrom(buffer, 5000ms).status != UnixDatagramSocket::ReceiveStatus::Datagram) break;
    ++heard;
  }
  queues.stop();
  const auto elapsed = std::chrono::steady_clock::now() - counted;
  EXPECT_EQ(heard, kBacklog) << err.text();
  EXPECT_LE(asked.queues(), 1u + static_cast<size_t>(elapsed / kStall));
}

// What clients hold unread stays charged to the server's one send buffer,
// each within its own queue's few datagrams; enough silent clients fill it
// between them, and then no client can be sent anything until they read or
// close. A client that waits so is not said to have taken nothing: its line
// says the server's send buffer was full. Once the silent clients close, a
// client that reads is served again.
TEST(DatagramReplyQueues, AClientRefusedForTheFullSendBufferIsDroppedWithTheLineThatSaysSo) {
  test::TempFolder folder("dgq");
  const auto server = UnixDatagramSocket::bind(folder.file("server"));
  const auto reader = UnixDatagramSocket::bind(folder.file("reader"));
  ASSERT_TRUE(server && reader);
  test::StderrTap err;
  DatagramReplyQueues queues(*server, {.stallLimit = 500ms, .queueLimit = size_t{1} << 30});
  ASSERT_TRUE(queues.start());
  // 60 KB datagrams: 64 silent clients, 12 each, are 46 MB, far more than
  // the largest send buffer a socket is given here (8 MiB).
  const std::vector<uint8_t> datagram(60000, 7);
  std::vector<std::unique_ptr<UnixDatagramSocket>> silent;
  for (int r = 0; r < 64; ++r) {
    silent.push_back(UnixDatagramSocket::bind(folder.file("silent" + std::to_string(r))));
    ASSERT_TRUE(silent.back());
    for (int n = 0; n < 12; ++n) EXPECT_TRUE(queues.send(silent.back()->path(), datagram));
  }
  EXPECT_TRUE(queues.send(reader->path(), numbered(1)));
  const std::string readerLine = "[osc] UDS dgram client " + reader->path() +
                                 " dropped \u2014 could be sent nothing for 500 ms, the server's send buffer full";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (err.text().find(readerLine) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::vector<uint8_t> buffer(65536);
  EXPECT_EQ(reader->receiveFrom(buffer, 0ms).status, UnixDatagramSocket::ReceiveStatus::TimedOut);

  silent.clear();
  EXPECT_TRUE(queues.send(reader->path(), numbered(2)));
  const auto heard = reader->receiveFrom(buffer, 5000ms);
  queues.stop();
  const std::string printed = err.take();
  EXPECT_NE(printed.find(readerLine), std::string::npos) << printed;
  EXPECT_EQ(printed.find(reader->path() + " dropped \u2014 took nothing"), std::string::npos) << printed;
  ASSERT_EQ(heard.status, UnixDatagramSocket::ReceiveStatus::Datagram);
  EXPECT_EQ(numberOf(buffer), 2u);
}

}  // namespace
}  // namespace orvane
