/*
 * Binds a private socket file, listens on it and hands out only clients whose user passes
 * peerUidAllowed, the same test the datagram socket applies to the sender of each datagram.
 */
#include "platform/unix_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/io_error.h"

namespace orvane::platform {

UnixListener::UnixListener(int fd, std::string path, const PrivateUnixSocket& file)
    : ListeningSocket(fd), mPath(std::move(path)), mFile(file), mOwnUid(static_cast<uint32_t>(::geteuid())) {
  mFile.fd = -1;  // the listening socket's own, closed by ListeningSocket
}

UnixListener::~UnixListener() { releasePrivateUnixSocket(mPath, mFile); }

std::unique_ptr<UnixListener> UnixListener::listen(const std::string& path, int backlog, std::string* error) {
  std::optional<PrivateUnixSocket> bound = bindPrivateUnixSocket(path, SOCK_STREAM, error);
  if (!bound) return nullptr;
  if (::listen(bound->fd, backlog) != 0) {
    // The text is taken from errno before the release, whose own system calls could overwrite it.
    if (error) *error = ioErrorFromCode(errno).text;
    releasePrivateUnixSocket(path, *bound);
    return nullptr;
  }
  return std::unique_ptr<UnixListener>(new UnixListener(bound->fd, path, *bound));
}

std::optional<StreamSocket> UnixListener::accept(std::chrono::milliseconds wait) const {
  auto client = ListeningSocket::accept(wait);
  if (!client) return client;
  const auto uid = client->peerUid();
  // The caller cannot tell a refused client from none having come: both give nullopt.
  if (!uid || !peerUidAllowed(*uid, mOwnUid)) return std::nullopt;  // closed here
  return client;
}

// With ownUid 1000, peers 1000 and 0 pass and 1001 does not; with ownUid 0, only 0 passes.
bool peerUidAllowed(uint32_t peerUid, uint32_t ownUid) { return peerUid == ownUid || peerUid == 0; }

}  // namespace orvane::platform
