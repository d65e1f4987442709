// Who made a connection, as far as the server can tell from its socket: the
// peer's IP address over TCP, the peer's process over a Unix-domain socket
// (the pipe's too), as the system recorded it when the client connected.
//
// A bound that serves every client (the connections that still write the
// answers owed to clients that ended their side) counts what each client
// holds against its origin, so that one client cannot fill it alone. An
// origin is what a client cannot change by opening another connection: its
// port and its socket are not part of it.
#pragma once

#include <string>

#include "platform/stream_socket.h"

namespace orvane::osc_net {

struct ClientOrigin {
  // "address 127.0.0.1", "process 4242"; "unknown" when the system could
  // not tell (every such client is counted as one).
  std::string text;

  bool operator==(const ClientOrigin&) const = default;
};

[[nodiscard]] ClientOrigin client_origin(const platform::StreamSocket& socket);

}  // namespace orvane::osc_net
