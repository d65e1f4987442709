// UdpSocket's receive over real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/socket_address.h"
#include "platform/udp_socket.h"

namespace orvane::platform {
namespace {

using Status = UdpSocket::ReceiveStatus;

// A datagram longer than the buffer is cut to it and marked, so that a
// receiver never takes part of a datagram for the whole of it.
TEST(UdpSocketReceive, ADatagramLongerThanTheBufferIsMarkedTruncated) {
  const UdpSocket rx = UdpSocket::bind(ipv4Loopback(0), false);
  const UdpSocket tx = UdpSocket::bind(ipv4Loopback(0), false);
  ASSERT_TRUE(rx.isOpen() && tx.isOpen());
  const SocketAddress to = rx.localAddress().value();
  std::vector<uint8_t> sent(10);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i + 1);

  struct Case {
    size_t bufferSize;
    bool truncated;
  };
  for (const Case c : {Case{4, true}, Case{9, true}, Case{10, false}, Case{64, false}}) {
    ASSERT_TRUE(tx.sendTo(to, sent));
    std::vector<uint8_t> buffer(c.bufferSize);
    const auto r = rx.receiveFrom(buffer, std::chrono::seconds(5));
    ASSERT_EQ(r.status, Status::Datagram) << c.bufferSize;
    EXPECT_EQ(r.truncated, c.truncated) << c.bufferSize;
    EXPECT_EQ(r.size, std::min(c.bufferSize, sent.size())) << c.bufferSize;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(r.size), sent.begin()));
    EXPECT_EQ(r.from, tx.localAddress().value());
  }
}

// With nothing to receive the wait ends with Again, not with a failure, and
// a closed socket fails at once instead of waiting.
TEST(UdpSocketReceive, AWaitWithNothingToReceiveIsAgain) {
  const UdpSocket rx = UdpSocket::bind(ipv4Loopback(0), false);
  ASSERT_TRUE(rx.isOpen());
  std::vector<uint8_t> buffer(16);
  EXPECT_EQ(rx.receiveFrom(buffer, std::chrono::milliseconds(20)).status, Status::Again);
  EXPECT_EQ(rx.receiveFrom(buffer, std::chrono::milliseconds(0)).status, Status::Again);
  const UdpSocket none;
  EXPECT_EQ(none.receiveFrom(buffer, std::chrono::seconds(60)).status, Status::Failed);
}

}  // namespace
}  // namespace orvane::platform
