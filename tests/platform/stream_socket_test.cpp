// Connected stream sockets: a write to a vanished peer is an error, never a
// SIGPIPE that ends the process; shutdown() from another thread frees a
// write that waits on a peer that does not read; time-outs come back as
// WouldBlock.
#include "platform/stream_socket.h"

#include <csignal>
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

}  // namespace
}  // namespace orvane::platform
