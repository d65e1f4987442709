// A listening Unix-domain stream socket that only its owner may use.
//
// The socket file is mode 0600, and every client is checked again when it is
// accepted: the system records the connecting process's user (SO_PEERCRED),
// and a client of another user is closed at once, so a looser file mode or
// folder cannot let one in.
//
// One listener per path. A lock file beside the socket ("<path>.lock", held
// with flock for the listener's life) tells a live owner from a socket file
// left behind by a process that died: a path whose lock is held, or whose
// socket file answers a connection, is refused and never taken over; a
// socket file nobody listens on is stale and replaced. Nothing but a socket
// file is ever removed from the path. On destruction the listener removes
// its socket file (when the path still names it) and its lock file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/listening_socket.h"

namespace orvane::platform {

class UnixListener final : public ListeningSocket {
 public:
  // Binds the socket file at path and listens. On failure: null, and in
  // *error the reason ("in use by a running server", "a file that is not a
  // socket is in the way", a path that is too long, or the system's text).
  [[nodiscard]] static std::unique_ptr<UnixListener> listen(const std::string& path, int backlog,
                                                            std::string* error = nullptr);
  ~UnixListener() override;

  const std::string& path() const { return path_; }

  // As ListeningSocket::accept, but a client whose user fails
  // peerUidAllowed (or cannot be told) is closed and gives nothing.
  std::optional<StreamSocket> accept(std::chrono::milliseconds wait) const override;

 private:
  UnixListener(int fd, std::string path, int lockFd, dev_t device, ino_t inode);

  std::string path_;
  int lockFd_ = -1;
  dev_t device_ = 0;  // the socket file this listener made
  ino_t inode_ = 0;
  uint32_t ownUid_ = 0;
};

// The users a listener of ownUid accepts: its own, and the system's (uid 0),
// which the file's mode cannot keep out anyway.
bool peerUidAllowed(uint32_t peerUid, uint32_t ownUid);

}  // namespace orvane::platform
