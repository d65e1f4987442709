// A listening TCP socket.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/listening_socket.h"
#include "platform/socket_address.h"

namespace orvane::platform {

class TcpListener final : public ListeningSocket {
 public:
  // A socket of local's family bound to local (port 0: one the system picks)
  // and listening with the given backlog. Connections of an earlier server
  // that linger after their close do not keep the port (SO_REUSEADDR); a port
  // with a live listener is still refused. On failure: null, and the
  // system's error text ("<message> (os error <n>)") in *error.
  [[nodiscard]] static std::unique_ptr<TcpListener> listen(const SocketAddress& local, int backlog,
                                                           std::string* error = nullptr);

  // The bound address, with the port the system chose.
  std::optional<SocketAddress> localAddress() const;

 private:
  using ListeningSocket::ListeningSocket;
};

}  // namespace orvane::platform
