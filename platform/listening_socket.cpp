#include "platform/listening_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace orvane::platform {

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<StreamSocket> ListeningSocket::accept(std::chrono::milliseconds wait) const {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready == 0) return std::nullopt;  // waited in poll already
  if (ready > 0) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return StreamSocket(client);
  }
  // Taken by another thread, aborted by the client, out of descriptors or a
  // shut-down listener: poll may answer at once again, so wait here.
  std::this_thread::sleep_for(wait);
  return std::nullopt;
}

}  // namespace orvane::platform
