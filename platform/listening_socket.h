// A listening stream socket (TCP or Unix-domain) that hands out connections.
//
// The socket does not block: accept() waits a bounded time for a client, so
// a thread that accepts in a loop sees its own stop flag at least once per
// wait, and several threads may accept on one listener at once (each client
// goes to exactly one of them).
#pragma once

#include <chrono>
#include <optional>

#include "platform/stream_socket.h"

namespace orvane::platform {

class ListeningSocket {
 public:
  virtual ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  // Waits up to `wait` for a client and takes it. Nothing when no client
  // came, another thread took it, or taking it failed; after a lasting
  // failure (no descriptors left, a broken listener) the call has slept for
  // `wait`, so a loop around it never spins. The
  // connection is in blocking mode and is not inherited by child processes.
  virtual std::optional<StreamSocket> accept(std::chrono::milliseconds wait) const;

 protected:
  explicit ListeningSocket(int fd) : mFd(fd) {}  // takes a listening, non-blocking descriptor
  int fd() const { return mFd; }

 private:
  int mFd = -1;
};

}  // namespace orvane::platform
