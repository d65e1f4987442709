// IP literals and their text forms, and UDP sockets sharing a port number
// across the two families.
#include "platform/socket_address.h"

#include <gtest/gtest.h>

#include "platform/udp_socket.h"

namespace orvane::platform {
namespace {

TEST(SocketAddress, LiteralsAndTheirText) {
  struct Case {
    const char* text;
    bool literal;
    AddressFamily family;
    const char* printed;  // ipText of the parsed address
  };
  const Case cases[] = {
      {"127.0.0.1", true, AddressFamily::IPv4, "127.0.0.1"},
      {"0.0.0.0", true, AddressFamily::IPv4, "0.0.0.0"},
      {"::1", true, AddressFamily::IPv6, "::1"},
      {"::", true, AddressFamily::IPv6, "::"},
      {"2001:DB8:0:0:0:0:0:1", true, AddressFamily::IPv6, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", true, AddressFamily::IPv6, "2001:db8::1:0:0:1"},
      {"::ffff:1.2.3.4", true, AddressFamily::IPv6, "::ffff:1.2.3.4"},
      {"[::1]", false, AddressFamily::IPv4, ""},
      {"127.1", false, AddressFamily::IPv4, ""},
      {"1.2.3.4:80", false, AddressFamily::IPv4, ""},
      {"fe80::1%lo", false, AddressFamily::IPv4, ""},
      {"localhost", false, AddressFamily::IPv4, ""},
      {"", false, AddressFamily::IPv4, ""},
  };
  for (const auto& c : cases) {
    const auto a = parseIpLiteral(c.text, 7);
    ASSERT_EQ(a.has_value(), c.literal) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->family, c.family) << c.text;
    EXPECT_EQ(a->port, 7) << c.text;
    EXPECT_EQ(ipText(*a), c.printed) << c.text;
  }
  EXPECT_FALSE(parseIpLiteral(std::string("::1\0", 4), 1));
}

TEST(SocketAddress, ALiteralResolvesToItself) {
  const auto r = resolveHost("::1", 9);
  ASSERT_EQ(r.addresses.size(), 1u);
  EXPECT_EQ(r.addresses[0], ipv6Loopback(9));
  EXPECT_TRUE(resolveHost(std::string("local\0host", 10), 9).addresses.empty());
}

TEST(UdpSocket, BindsAPickedPortAndSharesItWithAnIpv6OnlySocket) {
  std::string error;
  UdpSocket v4 = UdpSocket::bind(ipv4Loopback(0), false, &error);
  ASSERT_TRUE(v4.isOpen()) << error;
  const uint16_t port = v4.localAddress()->port;
  EXPECT_NE(port, 0);
  // A second IPv4 socket on the same port fails with the system's text.
  UdpSocket again = UdpSocket::bind(ipv4Loopback(port), false, &error);
  EXPECT_FALSE(again.isOpen());
  EXPECT_FALSE(error.empty());

  UdpSocket v6 = UdpSocket::bind(ipv6Any(port), true, &error);
  if (!v6.isOpen()) GTEST_SKIP() << "no IPv6 here: " << error;
  EXPECT_EQ(v6.localAddress()->port, port);
  // A socket of the other family cannot send.
  EXPECT_FALSE(v6.sendTo(ipv4Loopback(port), {}));
}

}  // namespace
}  // namespace orvane::platform
