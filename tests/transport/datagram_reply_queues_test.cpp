// The queues of the Unix datagram transport over real sockets: a client that
// reads hears every datagram sent to it, in order, however few its socket's
// queue takes at a time, while another that takes nothing is dropped alone
// once more than the queue limit would wait for it, with its line and the
// count of what it lost.
#include "transport/datagram_reply_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/captured_stderr.h"
#include "fixtures/temp_folder.h"
#include "platform/unix_datagram_socket.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using platform::UnixDatagramSocket;

// A datagram of 1 KiB that carries its number.
std::vector<uint8_t> numbered(uint32_t n) {
  std::vector<uint8_t> bytes(1024, 0);
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return bytes;
}

uint32_t numberOf(const std::vector<uint8_t>& buffer) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(buffer[static_cast<size_t>(i)]) << (8 * i);
  return n;
}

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

  std::vector<uint32_t> all;
  for (uint32_t n = 0; n < kToReader; ++n) all.push_back(n);
  EXPECT_EQ(heard, all);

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
  // a datagram sent during a pause queues behind the rest.
  test::TempFolder folder("dgq");
  const auto server = UnixDatagramSocket::bind(folder.file("server"));
  const auto reader = UnixDatagramSocket::bind(folder.file("reader"));
  ASSERT_TRUE(server && reader);
  test::captureStderr();
  DatagramReplyQueues queues(*server, {.stallLimit = 60s});
  ASSERT_TRUE(queues.start());
  constexpr uint32_t kBurst = 100;
  constexpr uint32_t kRounds = 6;
  uint32_t sent = 0;
  for (; sent < kBurst; ++sent) ASSERT_TRUE(queues.send(reader->path(), numbered(sent))) << sent;

  std::vector<uint32_t> heard;
  std::vector<uint8_t> buffer(2048);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (uint32_t round = 0; (round < kRounds || heard.size() < sent) && std::chrono::steady_clock::now() < deadline;
       ++round) {
    std::this_thread::sleep_for(150ms);
    if (round < kRounds) {
      ASSERT_TRUE(queues.send(reader->path(), numbered(sent++)));
    }
    // What the socket holds now, and what the writer offers once it has
    // room: the first read of a round waits for a datagram.
    if (reader->receiveFrom(buffer, 10s).status == UnixDatagramSocket::ReceiveStatus::Datagram)
      heard.push_back(numberOf(buffer));
    while (reader->receiveFrom(buffer, 0ms).status == UnixDatagramSocket::ReceiveStatus::Datagram)
      heard.push_back(numberOf(buffer));
  }
  queues.stop();
  const std::string err = test::capturedStderr();
  std::vector<uint32_t> all;
  for (uint32_t n = 0; n < kBurst + kRounds; ++n) all.push_back(n);
  EXPECT_EQ(heard, all);
  EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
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

}  // namespace
}  // namespace orvane
