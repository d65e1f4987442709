// Conversions between SocketAddress and the system's sockaddr records, for
// the socket code inside platform/ only.
#pragma once

#include <sys/socket.h>

#include <optional>

#include "platform/socket_address.h"

namespace orvane::platform {

// Nothing for families other than IPv4 and IPv6.
std::optional<SocketAddress> fromSockaddr(const sockaddr* sa);

// Fills storage and returns the record's length.
socklen_t toSockaddr(const SocketAddress& address, sockaddr_storage& storage);

}  // namespace orvane::platform
