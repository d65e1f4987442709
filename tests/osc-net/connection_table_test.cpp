// The connection table's sender on a real socket pair: a reply blocked on a
// client that does not read is freed at once when the connection is shut
// down (what Stop and a closing reader do), and senders queued behind it
// give up quietly.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "frame_client.h"
#include "osc-net/src/stream/connection_table.h"

namespace orvane::osc_net::test {
namespace {

TEST(ConnectionTable, ShutdownFreesBlockedSendersAtOnce) {
  ConnectionPolicy policy;
  policy.sendBudget = std::chrono::hours(1);  // only the shutdown can free them
  ConnectionTable table(policy);
  auto [server, client] = platform::StreamSocket::pair();
  ASSERT_TRUE(server.isOpen() && client.isOpen());
  const uint32_t id = table.takeId();
  EXPECT_EQ(id, 1u);
  table.insert(id, std::make_shared<StreamConnection>(std::make_unique<SocketConnWriter>(std::move(server))));

  const Bytes big(kMaxFrameLength, 7);
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
  const auto sendUntilBlocked = [&] {
    while (table.send(id, big)) {}
    ++failed;
    ++finished;
  };
  std::thread first(sendUntilBlocked), second(sendUntilBlocked);
  std::this_thread::sleep_for(kAbsent);
  EXPECT_EQ(finished.load(), 0) << "the client never read, so the senders must be waiting";

  table.setStopping();
  StderrCapture err;
  table.shutdownAll();
  first.join();
  second.join();
  EXPECT_EQ(failed.load(), 2);
  EXPECT_EQ(err.take(), "") << "a stopping server prints no drop lines";
  EXPECT_FALSE(table.send(id, big)) << "the failed send dropped the connection";
  EXPECT_EQ(table.size(), 0u);
}

TEST(ConnectionTable, AFailedReplyPrintsOneLineAndDropsTheConnection) {
  ConnectionTable table(ConnectionPolicy{});
  auto [server, client] = platform::StreamSocket::pair();
  table.insert(table.takeId(),
               std::make_shared<StreamConnection>(std::make_unique<SocketConnWriter>(std::move(server))));
  // The reader never got to see this end: the peer went away, the write
  // fails (EPIPE, without a signal).
  client.close();
  StderrCapture err;
  const Bytes reply = bytesOf("x");
  EXPECT_FALSE(table.send(1, reply));
  EXPECT_FALSE(table.send(1, reply));
  EXPECT_EQ(err.take(), "[osc] stream conn 1 dropped \u2014 reply write failed: Broken pipe (os error 32)\n");
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.takeId(), 2u);
}

}  // namespace
}  // namespace orvane::osc_net::test
