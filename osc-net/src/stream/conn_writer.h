// The write side of one connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/io_error.h"
#include "platform/stream_socket.h"

namespace orvane::osc_net {

class ConnWriter {
 public:
  struct Written {
    size_t count = 0;
    std::optional<platform::IoError> error;
  };

  virtual ~ConnWriter() = default;
  // One write; may take fewer bytes than given.
  virtual Written write(std::span<const uint8_t> bytes) = 0;
  // The longest one write may wait for the peer to take bytes.
  virtual void setWriteTimeout(std::chrono::microseconds timeout) = 0;
  // Ends the connection in both directions. Safe while a write waits on
  // another thread, which then returns at once with an error.
  virtual void shutdown() = 0;
};

// A connection's socket as a writer: a duplicate of the socket its reader
// uses, so the writer stays valid while a sender holds it even after the
// reader has closed its own descriptor.
class SocketConnWriter final : public ConnWriter {
 public:
  explicit SocketConnWriter(platform::StreamSocket socket) : mSocket(std::move(socket)) {}
  Written write(std::span<const uint8_t> bytes) override;
  void setWriteTimeout(std::chrono::microseconds timeout) override;
  void shutdown() override { mSocket.shutdown(); }

 private:
  platform::StreamSocket mSocket;
};

}  // namespace orvane::osc_net
