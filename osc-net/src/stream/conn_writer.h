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
  // One write that never waits: takes what the connection has room for now,
  // maybe fewer bytes than given; a WouldBlock error when it has room for
  // none.
  virtual Written write(std::span<const uint8_t> bytes) = 0;
  // Waits at most timeout for room to write; may return sooner, also with
  // no room.
  virtual void waitForRoom(std::chrono::milliseconds timeout) = 0;
  // How many of the bytes written the client has not taken yet; nothing
  // when that cannot be known. The count falls as the client takes bytes.
  virtual std::optional<size_t> notTaken() const = 0;
  // Ends the connection in both directions. Safe while a wait for room runs
  // on another thread, which then returns at once; the next write fails.
  virtual void shutdown() = 0;
};

// A connection's socket as a writer: a duplicate of the socket its reader
// uses, so the writer stays valid while a sender holds it even after the
// reader has closed its own descriptor.
class SocketConnWriter final : public ConnWriter {
 public:
  explicit SocketConnWriter(platform::StreamSocket socket) : mSocket(std::move(socket)) {}
  Written write(std::span<const uint8_t> bytes) override;
  void waitForRoom(std::chrono::milliseconds timeout) override { (void)mSocket.waitUntilWritable(timeout); }
  std::optional<size_t> notTaken() const override { return mSocket.bytesNotTaken(); }
  void shutdown() override { mSocket.shutdown(); }

 private:
  platform::StreamSocket mSocket;
};

}  // namespace orvane::osc_net
