// The connection table's senders and writer on a real socket pair: a sender
// only queues, so it never waits for a client that does not read; the
// writer waiting on such a client is freed at once when the connection is
// shut down (what Stop and a closing reader do); a failed write, a client
// that takes nothing for the stall limit and a queue that overflows each drop
// the connection with one line that says which.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/frame_client.h"
#include "osc-net/src/stream/connection_table.h"
#include "platform/reader_limits.h"

namespace orvane::osc_net::test {
namespace {

// A table with one connection (id 1) on one end of a socket pair; the test
// holds the other end.
struct OneConnection {
  explicit OneConnection(const ConnectionPolicy& policy) : table(policy) {
    auto [server, peer] = platform::StreamSocket::pair();
    EXPECT_TRUE(server.isOpen() && peer.isOpen());
    client = std::move(peer);
    id = table.takeId();
    connection = std::make_shared<StreamConnection>(std::make_unique<SocketConnWriter>(std::move(server)));
    table.insert(id, connection);
  }
  // The connection's writer, as its reader runs it.
  void startWriter() {
    writer = std::thread([this] { table.writeQueued(id, *connection); });
  }
  ~OneConnection() {
    table.setStopping();
    table.shutdownAll();
    if (writer.joinable()) writer.join();
  }

  ConnectionTable table;
  platform::StreamSocket client;
  uint32_t id = 0;
  std::shared_ptr<StreamConnection> connection;
  std::thread writer;
};

TEST(ConnectionTable, SendersNeverWaitAndShutdownFreesTheBlockedWriterAtOnce) {
  ConnectionPolicy policy;
  policy.unread.stallLimit = std::chrono::hours(1);  // only the shutdown can free the writer
  OneConnection one(policy);
  EXPECT_EQ(one.id, 1u);
  one.startWriter();

  // Far more than the socket buffers hold, well within the queue: every send
  // returns at once although the client never reads.
  const Bytes big(kMaxFrameLength, 7);
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(one.table.send(one.id, big)) << i;
  EXPECT_LT(std::chrono::steady_clock::now() - before, kArrive);
  std::this_thread::sleep_for(kAbsent);
  EXPECT_EQ(one.table.size(), 1u) << "the writer waits for the client, it has not given up";

  one.table.setStopping();
  StderrCapture err;
  one.table.shutdownAll();
  one.writer.join();
  EXPECT_EQ(err.take(), "") << "a stopping server prints no drop lines";
  EXPECT_FALSE(one.table.send(one.id, big)) << "the failed write dropped the connection";
  EXPECT_EQ(one.table.size(), 0u);
}

TEST(ConnectionTable, AFailedReplyPrintsOneLineAndDropsTheConnection) {
  OneConnection one(ConnectionPolicy{});
  // The reader never got to see this end: the peer went away, the write
  // fails (EPIPE, without a signal).
  one.client.close();
  StderrCapture err;
  const Bytes reply = bytesOf("x");
  EXPECT_TRUE(one.table.send(1, reply)) << "queued; the writer finds out";
  one.startWriter();
  one.writer.join();  // it ends with the failed write
  EXPECT_FALSE(one.table.send(1, reply));
  EXPECT_EQ(err.take(), "[osc] stream conn 1 dropped \u2014 reply write failed: Broken pipe (os error 32)\n");
  EXPECT_EQ(one.table.size(), 0u);
  EXPECT_EQ(one.table.takeId(), 2u);
}

// A client that ended its side of the connection: the writer goes on
// writing what is queued, and once the connection is finished it ends after
// the last frame (a wait for its end passes its deadline before that). A
// reply that cannot be written then drops the connection without a line: a
// client that closed altogether is no fault.
TEST(ConnectionTable, AFinishedConnectionEndsOnceItsQueueIsWrittenAndFailsQuietlyAfterTheClientsEnd) {
  OneConnection one(ConnectionPolicy{});
  one.table.endInput(one.id);
  one.startWriter();
  for (const char* reply : {"a", "b"}) ASSERT_TRUE(one.table.send(one.id, bytesOf(reply)));
  EXPECT_FALSE(one.table.waitForWriterEnd(one.id, std::chrono::steady_clock::now() + kAbsent))
      << "not finished: the writer waits for more";
  ASSERT_TRUE(one.table.send(one.id, bytesOf("c")));
  ASSERT_TRUE(one.table.finish(one.id));
  EXPECT_TRUE(one.table.waitForWriterEnd(one.id, std::chrono::steady_clock::now() + kArrive));
  one.writer.join();
  FrameClient client(std::move(one.client));
  for (const char* reply : {"a", "b", "c"}) EXPECT_EQ(client.readFrame(), bytesOf(reply));
  EXPECT_EQ(one.table.size(), 1u) << "its reader drops it";
  EXPECT_FALSE(one.table.finish(99)) << "no such connection";

  OneConnection gone(ConnectionPolicy{});
  gone.table.endInput(gone.id);
  gone.client.close();
  StderrCapture err;
  ASSERT_TRUE(gone.table.send(gone.id, bytesOf("x")));
  gone.startWriter();
  gone.writer.join();  // it ends with the failed write
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(gone.table.size(), 0u);
}

// A client may leave replies unread up to the queue's limit; the reply that
// would pass it drops the client with one line that names the limit, and
// nothing more is queued.
TEST(ConnectionTable, AReplyBeyondTheQueueLimitDropsItsClient) {
  struct Row {
    size_t limit;
    const char* line;
  };
  const Row rows[] = {
      {1000, "[osc] stream conn 1 dropped \u2014 1000 bytes of replies not read\n"},
      {platform::ReaderLimits::kQueueLimit, "[osc] stream conn 1 dropped \u2014 4 MiB of replies not read\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    ConnectionPolicy policy;
    policy.unread.queueLimit = row.limit;
    OneConnection one(policy);           // no writer: nothing drains
    const Bytes reply(596, 1);           // 600 bytes framed
    const size_t fit = row.limit / 600;  // replies that fit, the first always
    StderrCapture err;
    for (size_t i = 0; i < std::max<size_t>(fit, 1); ++i) ASSERT_TRUE(one.table.send(1, reply)) << i;
    EXPECT_FALSE(one.table.send(1, reply));
    EXPECT_FALSE(one.table.send(1, reply));
    EXPECT_EQ(err.take(), row.line);
    EXPECT_EQ(one.table.size(), 0u);
  }

  // A single frame larger than the limit still goes to a client with
  // nothing waiting.
  ConnectionPolicy policy;
  policy.unread.queueLimit = 1000;
  OneConnection other(policy);
  EXPECT_TRUE(other.table.send(1, Bytes(5000, 2)));
}

// Answers owed for commands that were never performed wait however many
// there are, in their place among the replies, and count in the unsent
// bytes; the limit weighs only the replies queued with them. A reader then
// takes everything in the order queued.
TEST(ConnectionTable, OwedAnswersWaitPastTheLimitInTheirPlaceAndOnlyRepliesAreWeighed) {
  const Bytes reply(96, 1);  // 100 bytes framed
  const Bytes owed(96, 2);
  // 50 owed answers (5,000 bytes), then ten replies (the limit's 1,000
  // bytes) each followed by one more.
  const auto fill = [&](OneConnection& one, std::vector<Bytes>* queued) {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(one.table.send(1, owed, ReplyWeight::Owed)) << i;
      queued->push_back(owed);
    }
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(one.table.send(1, reply)) << "reply " << i << " within the limit";
      queued->push_back(reply);
      ASSERT_TRUE(one.table.send(1, owed, ReplyWeight::Owed));
      queued->push_back(owed);
    }
  };
  ConnectionPolicy policy;
  policy.unread.queueLimit = 1000;
  {
    OneConnection one(policy);  // no writer yet: nothing drains
    std::vector<Bytes> queued;
    StderrCapture err;
    ASSERT_NO_FATAL_FAILURE(fill(one, &queued));
    EXPECT_EQ(one.table.unsentBytes(1), queued.size() * 100);
    EXPECT_EQ(err.take(), "");
    FrameClient client(std::move(one.client));
    one.startWriter();
    for (size_t i = 0; i < queued.size(); ++i) ASSERT_EQ(client.readFrame(), queued[i]) << i;
  }
  OneConnection one(policy);
  std::vector<Bytes> queued;
  StderrCapture err;
  ASSERT_NO_FATAL_FAILURE(fill(one, &queued));
  EXPECT_FALSE(one.table.send(1, reply)) << "an eleventh reply passes the limit";
  EXPECT_EQ(err.take(), "[osc] stream conn 1 dropped \u2014 1000 bytes of replies not read\n");
}

// A client that reads nothing is dropped once the socket holds all it can
// and it has taken no byte for the stall limit; the line says so.
TEST(ConnectionTable, AClientThatTakesNothingForTheStallLimitIsDropped) {
  ConnectionPolicy policy;
  policy.unread.stallLimit = std::chrono::milliseconds(300);
  OneConnection one(policy);
  StderrCapture err;
  // Far more than the socket buffers hold, well within the queue.
  const Bytes big(kMaxFrameLength, 7);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(one.table.send(one.id, big)) << i;
  one.startWriter();
  one.writer.join();  // it ends with the drop
  EXPECT_EQ(err.take(), "[osc] stream conn 1 dropped \u2014 took nothing for 300 ms\n");
  EXPECT_EQ(one.table.size(), 0u);
  EXPECT_FALSE(one.table.send(one.id, big));
}

}  // namespace
}  // namespace orvane::osc_net::test
