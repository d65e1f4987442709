#include "osc-net/src/udp/udp_bind.h"

namespace orvane::osc_net {

using platform::AddressFamily;
using platform::SocketAddress;
using platform::UdpSocket;

UdpSocket bind_udp_v6_only(SocketAddress address, std::string* error) {
  address.scopeId = 0;
  return UdpSocket::bind(address, true, error);
}

UdpSocket bind_udp_host(std::string_view host, uint16_t port, std::string* error) {
  const auto resolved = platform::resolveHost(host, port);
  if (resolved.addresses.empty()) {
    if (error) *error = resolved.error.empty() ? "could not resolve to any addresses" : resolved.error;
    return {};
  }
  for (const SocketAddress& address : resolved.addresses) {
    // A name may resolve to IPv6 addresses too; their socket takes IPv6
    // traffic only, like every other IPv6 socket of the service.
    UdpSocket socket = UdpSocket::bind(address, address.family == AddressFamily::IPv6, error);
    if (socket.isOpen()) return socket;
  }
  return {};
}

}  // namespace orvane::osc_net
