// A Unix-domain socket file that only its owner may use, shared by the
// stream listener and the datagram socket.
//
// The socket file is mode 0600 from the moment it is bound. One owner per
// path: a lock file beside the socket ("<path>.lock", held with flock for the
// owner's life) tells a live owner from a socket file left behind by a
// process that died. A path whose lock is held, or whose socket file answers,
// is refused and never taken over; a socket file nobody is bound to is stale
// and replaced. Nothing but a socket file is ever removed from the path.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace orvane::platform {

struct PrivateUnixSocket {
  int fd = -1;  // non-blocking, close-on-exec
  int lockFd = -1;
  dev_t device = 0;  // the socket file this owner made
  ino_t inode = 0;
};

// Binds a socket of socketType (SOCK_STREAM or SOCK_DGRAM) at path. On
// failure: nothing, and in *error the reason ("in use by a running server",
// "in use by a live listener", "a file that is not a socket is in the way",
// a path that is too long, or the system's text).
[[nodiscard]] std::optional<PrivateUnixSocket> bindPrivateUnixSocket(const std::string& path, int socketType,
                                                                     std::string* error);

// Removes the socket file (when the path still names the one bound) and the
// lock file, then closes both descriptors (a descriptor of -1 is skipped).
void releasePrivateUnixSocket(const std::string& path, const PrivateUnixSocket& socket);

}  // namespace orvane::platform
