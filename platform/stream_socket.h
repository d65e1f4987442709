// One connected stream socket (TCP or Unix-domain), owned by one object and
// closed with it.
//
// Writes never raise SIGPIPE (MSG_NOSIGNAL): a write to a connection the peer
// has closed is a failed call, never a signal that ends the process.
// Reading, writing and shutdown() are const and may run on different threads
// at once on one socket; shutdown() from any thread makes a read or write that
// is waiting on another thread return at once. Closing or moving must not
// overlap any other call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/io_error.h"
#include "platform/socket_address.h"

namespace orvane::platform {

class StreamSocket {
 public:
  StreamSocket() = default;  // none
  // Takes ownership of a connected socket descriptor (for platform/ code).
  explicit StreamSocket(int fd) : mFd(fd) {}
  ~StreamSocket() { close(); }
  StreamSocket(StreamSocket&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
  StreamSocket& operator=(StreamSocket&& other) noexcept;
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  // A TCP connection to `to`, or a Unix-domain stream connection to the
  // socket file at `path`, blocking until it is made. On failure: no socket,
  // and the system's error text in *error.
  [[nodiscard]] static StreamSocket connectTcp(const SocketAddress& to, std::string* error = nullptr);
  [[nodiscard]] static StreamSocket connectUnix(const std::string& path, std::string* error = nullptr);
  // Two connected ends of a Unix-domain stream pair; both none on failure.
  [[nodiscard]] static std::pair<StreamSocket, StreamSocket> pair();

  bool isOpen() const { return mFd >= 0; }
  void close();

  // A second, independent descriptor on the same connection, not inherited by
  // child processes; none on failure.
  [[nodiscard]] StreamSocket duplicate() const;

  struct IoResult {
    size_t size = 0;               // bytes moved
    std::optional<IoError> error;  // set when the call failed
    // A read of 0 bytes without an error: the peer ended the stream.
    bool endOfStream() const { return size == 0 && !error; }
  };
  // One read of at most buffer.size() bytes.
  IoResult receive(std::span<uint8_t> buffer) const;
  // One write of at most 2,147,483,647 bytes; may take fewer than given.
  IoResult send(std::span<const uint8_t> data) const;
  // The same write, except that it never waits: it takes what the connection
  // has room for now, and fails with WouldBlock when it has room for none.
  IoResult sendWithoutWaiting(std::span<const uint8_t> data) const;
  // Waits at most timeout (whole milliseconds) until a write may take bytes
  // or the connection has ended or failed; false when the time ran out. The
  // system may report room only once much of a large buffer has drained.
  bool waitUntilWritable(std::chrono::milliseconds timeout) const;
  // The bytes written that the peer has not yet taken (SIOCOUTQ): over TCP
  // those its system has not acknowledged, over a Unix-domain socket those
  // its process has not read. Nothing when the system cannot tell.
  std::optional<size_t> bytesNotTaken() const;

  // Reads and writes give up after the time-out with a WouldBlock error.
  // Durations are rounded up to whole milliseconds and are at least 1 ms (a
  // time-out of 0 would mean "wait for ever"). False when it cannot be set.
  bool setReceiveTimeout(std::chrono::microseconds timeout) const;
  bool setSendTimeout(std::chrono::microseconds timeout) const;

  bool setBlocking(bool blocking) const;
  // Small writes leave at once (TCP_NODELAY); false on a Unix-domain socket.
  bool setNoDelay() const;

  // Ends both directions; the peer sees the end of the stream. Failure (a
  // socket already shut down or reset) is ignored.
  void shutdown() const;
  // Ends this side's writing only: the peer reads the end of the stream and
  // may still write back. Failure is ignored as for shutdown().
  void shutdownSending() const;

  // The user id of the process at the other end of a Unix-domain connection,
  // as the system recorded it when the connection was made (SO_PEERCRED);
  // nothing for other sockets.
  std::optional<uint32_t> peerUid() const;
  // The process id of that process, recorded the same way; nothing for
  // other sockets.
  std::optional<uint32_t> peerProcess() const;
  // The address of the other end of a TCP connection; nothing for other
  // sockets or when the system cannot tell (the peer reset it).
  std::optional<SocketAddress> peerAddress() const;

 private:
  IoResult sendWithFlags(std::span<const uint8_t> data, int flags) const;

  int mFd = -1;
};

}  // namespace orvane::platform
