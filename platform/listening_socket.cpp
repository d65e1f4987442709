#include "platform/listening_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace orvane::platform {

ListeningSocket::~ListeningSocket() {
  if (mFd >= 0) ::close(mFd);
}

std::optional<StreamSocket> ListeningSocket::accept(std::chrono::milliseconds wait) const {
  pollfd p{mFd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready == 0) return std::nullopt;  // waited in poll already
  if (ready > 0) {
    const int client = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return StreamSocket(client);
    // Another thread took the client, or it gave up: the next poll waits.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return std::nullopt;
  } else if (errno == EINTR) {
    return std::nullopt;
  }
  // Out of descriptors or a listener that was shut down: poll may answer at
  // once again, so wait here.
  std::this_thread::sleep_for(wait);
  return std::nullopt;
}

}  // namespace orvane::platform
