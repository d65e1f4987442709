// Binding the receive sockets of the UDP services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket_address.h"
#include "platform/udp_socket.h"

namespace orvane::osc_net {

// An IPv6 UDP socket, not inherited by child processes, that never sees IPv4
// traffic, bound to address (flow information and scope 0). An IPv4 socket
// can therefore share its port number without overlap. On failure: no socket
// and the system's error text in *error.
[[nodiscard]] platform::UdpSocket bind_udp_v6_only(platform::SocketAddress address, std::string* error);

// A UDP socket bound to host and port: an IPv4 or IPv6 literal as itself, any
// other text through the system's resolver, the first resolved address that
// binds winning. On failure: no socket and in *error the error of the last
// address tried, the resolver's error, or "could not resolve to any
// addresses".
[[nodiscard]] platform::UdpSocket bind_udp_host(std::string_view host, uint16_t port, std::string* error);

}  // namespace orvane::osc_net
