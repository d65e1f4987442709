// The ports tests start servers on: a server that takes seconds to bind its
// port must still find it free, whatever other tests and their client
// sockets bind meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include "platform/socket_address.h"
#include "platform/udp_socket.h"
#include "test-tools/loopback_port.h"

namespace orvane::test {
namespace {

std::vector<uint16_t> pickPorts(int count) {
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) ports.push_back(pickLoopbackPort());
  return ports;
}

TEST(LoopbackPort, NeitherAnotherTestProcessNorASystemPickedSocketIsHandedTheSamePort) {
  const std::vector<uint16_t> ours = pickPorts(200);
  const std::set<uint16_t> distinct(ours.begin(), ours.end());
  EXPECT_EQ(distinct.size(), ours.size());
  EXPECT_EQ(distinct.count(0), 0u);

  // What another test process picks while these are held.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    const std::vector<uint16_t> theirs = pickPorts(200);
    const auto bytes = static_cast<ssize_t>(theirs.size() * sizeof(uint16_t));
    ::_exit(::write(channel[1], theirs.data(), static_cast<size_t>(bytes)) == bytes ? 0 : 1);
  }
  ::close(channel[1]);
  std::vector<uint16_t> theirs(200);
  size_t got = 0;
  const auto total = theirs.size() * sizeof(uint16_t);
  while (got < total) {
    const ssize_t n = ::read(channel[0], reinterpret_cast<char*>(theirs.data()) + got, total - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(channel[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, total);
  for (const uint16_t port : theirs) EXPECT_EQ(distinct.count(port), 0u) << port << " handed to both";

  // Client sockets bound to port 0 draw from the system's ephemeral range.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  ASSERT_TRUE(range >> low >> high);
  for (const uint16_t port : ours) EXPECT_TRUE(port < low || port > high) << port;
  for (int i = 0; i < 500; ++i) {
    const auto client = platform::UdpSocket::bind(platform::ipv4Loopback(0), false);
    ASSERT_TRUE(client.isOpen());
    EXPECT_EQ(distinct.count(client.localAddress()->port), 0u);
  }
}

}  // namespace
}  // namespace orvane::test
