// Connected stream sockets: a write to a vanished peer is an error, never a
// SIGPIPE that ends the process; shutdown() from another thread frees a
// write that waits on a peer that does not read; time-outs come back as
// WouldBlock; a write may also not wait at all, and the sender can see how
// much the peer has not taken yet.
#include "platform/stream_socket.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(StreamSocket, WritingToAClosedPeerFailsWithoutASignal) {
  // The default action of SIGPIPE ends the process: the test would die.
  const auto old = std::signal(SIGPIPE, SIG_DFL);
  auto [a, b] = StreamSocket::pair();
  ASSERT_TRUE(a.isOpen() && b.isOpen());
  b.close();
  const std::vector<uint8_t> data(16, 1);
  const auto r = a.send(data);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->text, "Broken pipe (os error 32)");
  EXPECT_EQ(r.error->kind, IoErrorKind::Uncategorized);
  std::signal(SIGPIPE, old);
}

TEST(StreamSocket, ShutdownFreesAWaitingWriteAndTimeOutsAreWouldBlock) {
  auto [a, b] = StreamSocket::pair();
  ASSERT_TRUE(a.setSendTimeout(std::chrono::milliseconds(20)));
  const std::vector<uint8_t> chunk(65536, 2);
  // Fill the pair until a write times out.
  StreamSocket::IoResult r;
  for (int i = 0; i < 10000 && !r.error; ++i) r = a.send(chunk);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->kind, IoErrorKind::WouldBlock);

  // A write with no time-out waits until the other thread shuts the socket.
  StreamSocket writer = a.duplicate();
  ASSERT_TRUE(writer.isOpen());
  ASSERT_TRUE(writer.setSendTimeout(std::chrono::hours(1)));
  StreamSocket::IoResult blocked;
  std::thread t([&] { blocked = writer.send(chunk); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  a.shutdown();
  t.join();
  ASSERT_TRUE(blocked.error.has_value());
  EXPECT_NE(blocked.error->kind, IoErrorKind::WouldBlock);

  ASSERT_TRUE(b.setReceiveTimeout(std::chrono::microseconds(1)));  // rounded up to 1 ms, never "no limit"
  std::vector<uint8_t> buffer(1 << 20);
  size_t drained = 0;
  StreamSocket::IoResult read;
  while (!(read = b.receive(buffer)).endOfStream() && !read.error) drained += read.size;
  EXPECT_GT(drained, 0u);
  EXPECT_FALSE(read.error.has_value()) << "after the shutdown the reader sees the end, not a time-out";
}

// A write that never waits takes what fits and then reports WouldBlock at
// once, even on a socket whose writes may wait for ever; the bytes not yet
// taken fall as the peer reads, and a wait for room ends by itself when there
// is none and at once when a shutdown comes. A duplicate of the socket, as a
// connection's reader holds, keeps its reads that wait.
TEST(StreamSocket, WritesThatNeverWaitAndWhatThePeerHasNotTaken) {
  using namespace std::chrono_literals;
  auto [a, b] = StreamSocket::pair();
  ASSERT_TRUE(a.setSendTimeout(std::chrono::hours(1)));
  EXPECT_EQ(a.bytesNotTaken(), std::optional<size_t>(0));
  const std::vector<uint8_t> chunk(4096, 3);
  StreamSocket::IoResult r;
  size_t written = 0;
  for (int i = 0; i < 100000 && !r.error; ++i) {
    r = a.sendWithoutWaiting(chunk);
    written += r.size;
  }
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->kind, IoErrorKind::WouldBlock);
  ASSERT_GT(written, 0u);
  const auto full = a.bytesNotTaken();
  ASSERT_TRUE(full.has_value());
  EXPECT_GT(*full, 0u);
  EXPECT_FALSE(a.waitUntilWritable(20ms)) << "no room while the peer reads nothing";

  std::vector<uint8_t> buffer(4096);
  const auto read = b.receive(buffer);
  ASSERT_FALSE(read.error.has_value());
  ASSERT_GT(read.size, 0u);
  const auto less = a.bytesNotTaken();
  ASSERT_TRUE(less.has_value());
  EXPECT_LT(*less, *full);

  std::thread shutter([&socket = a] {
    std::this_thread::sleep_for(50ms);
    socket.shutdown();
  });
  EXPECT_TRUE(a.waitUntilWritable(std::chrono::hours(1)));
  shutter.join();
  EXPECT_TRUE(a.sendWithoutWaiting(chunk).error.has_value());

  // Nothing of the write mode reached the reader's descriptor: a read with
  // nothing to read waits for its time-out, not failing at once.
  auto [c, d] = StreamSocket::pair();
  const StreamSocket otherReader = c.duplicate();
  EXPECT_FALSE(c.sendWithoutWaiting(chunk).error.has_value());
  ASSERT_TRUE(otherReader.setReceiveTimeout(30ms));
  const auto before = std::chrono::steady_clock::now();
  const auto nothing = otherReader.receive(buffer);
  ASSERT_TRUE(nothing.error.has_value());
  EXPECT_EQ(nothing.error->kind, IoErrorKind::WouldBlock);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 25ms) << "the read waited";
}

}  // namespace
}  // namespace orvane::platform
