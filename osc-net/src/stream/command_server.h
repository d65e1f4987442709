// The object behind a stream or pipe server handle (osc_stream.h).
#pragma once

#include <cstdint>
#include <span>

namespace orvane::osc_net {

class CommandServer {
 public:
  // Stops the server: every connection shut down and every thread joined,
  // without onDisconnect for the connections that were open.
  virtual ~CommandServer() = default;

  // One frame to one connection; see osc_stream_send.
  virtual bool send(uint32_t connectionId, std::span<const uint8_t> bytes) = 0;

  // Shuts one connection down; see osc_stream_drop.
  virtual bool drop(uint32_t connectionId) = 0;

  // The TCP port the listener is bound to; 0 for servers without one.
  virtual uint32_t localPort() const = 0;
};

}  // namespace orvane::osc_net
