/*
 * Creates a bound, listening TCP socket in one call and reports the address it ended up with. The
 * descriptor passes to the listener object only after every step has succeeded; before that, each
 * failure goes through one local function that closes it.
 */
#include "platform/tcp_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/io_error.h"
#include "platform/socket_address_native.h"

namespace orvane::platform {

std::unique_ptr<TcpListener> TcpListener::listen(const SocketAddress& local, int backlog, std::string* error) {
  const int domain = local.family == AddressFamily::IPv4 ? AF_INET : AF_INET6;
  const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const auto fail = [&]() -> std::unique_ptr<TcpListener> {
    // errno is read before close() can change it.
    if (error) *error = ioErrorFromCode(errno).text;
    if (fd >= 0) ::close(fd);
    return nullptr;
  };
  if (fd < 0) return fail();
  const int on = 1;
  // Has to come before bind(), which is where the option takes effect.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
  sockaddr_storage storage;
  const socklen_t length = toSockaddr(local, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) return fail();
  if (::listen(fd, backlog) != 0) return fail();
  return std::unique_ptr<TcpListener>(new TcpListener(fd));
}

std::optional<SocketAddress> TcpListener::localAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // Asks the system instead of keeping the requested address, since with port 0 the real port is
  // known only after bind().
  if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return fromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
}

}  // namespace orvane::platform
