// A listening Unix-domain stream socket that only its owner may use.
//
// The socket file is mode 0600, and every client is checked again when it is
// accepted: the system records the connecting process's user (SO_PEERCRED),
// and a client of another user is closed at once, so a looser file mode or
// folder cannot let one in.
//
// One listener per path, with the lock file and stale-file rules of
// platform/private_unix_socket.h. On destruction the listener removes its
// socket file (when the path still names it) and its lock file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/listening_socket.h"
#include "platform/private_unix_socket.h"

namespace orvane::platform {

class UnixListener final : public ListeningSocket {
 public:
  // Binds the socket file at path and listens. On failure: null, and in
  // *error the reason ("in use by a running server", "a file that is not a
  // socket is in the way", a path that is too long, or the system's text).
  [[nodiscard]] static std::unique_ptr<UnixListener> listen(const std::string& path, int backlog,
                                                            std::string* error = nullptr);
  ~UnixListener() override;

  const std::string& path() const { return mPath; }

  // As ListeningSocket::accept, but a client whose user fails
  // peerUidAllowed (or cannot be told) is closed and gives nothing.
  std::optional<StreamSocket> accept(std::chrono::milliseconds wait) const override;

 private:
  UnixListener(int fd, std::string path, const PrivateUnixSocket& file);

  std::string mPath;
  PrivateUnixSocket mFile;  // the socket file and its lock
  uint32_t mOwnUid = 0;
};

// The users a listener of ownUid accepts: its own, and the system's (uid 0),
// which the file's mode cannot keep out anyway.
bool peerUidAllowed(uint32_t peerUid, uint32_t ownUid);

}  // namespace orvane::platform
