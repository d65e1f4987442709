/*
 * Opens, uses and closes connected TCP and Unix-domain stream sockets, with -1 standing for no
 * socket. A descriptor belongs to one object from the moment a connect, pair or duplicate call
 * wraps it; until then the failure path closes it. Both kinds of send share one helper that
 * differs only in its flags, and reads and writes turn errno into an error value straight after
 * the system call. Calls on an empty object fail or do nothing without passing -1 to the system.
 */
#include "platform/stream_socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/socket_address_native.h"
#include "platform/unix_socket_path.h"

namespace orvane::platform {
namespace {

bool setTimeout(int fd, int option, std::chrono::microseconds timeout) {
  // Whole milliseconds, rounded up, never 0 (which would disable the limit).
  const int64_t ms = std::max<int64_t>(1, (timeout.count() + 999) / 1000);
  // The two fields must be split, since the microseconds part has to stay below one million:
  // 2,500,000 us becomes 2500 ms, then 2 s and 500,000 us.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

StreamSocket failed(int fd, std::string* error) {
  // The text is taken before close(), which may overwrite errno. Callers must therefore come here
  // directly after the call that failed.
  if (error) *error = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return StreamSocket();
}

}  // namespace

StreamSocket& StreamSocket::operator=(StreamSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken, or it would leak. Without
    // the self-check, assigning an object to itself would close its own connection.
    close();
    mFd = std::exchange(other.mFd, -1);
  }
  return *this;
}

StreamSocket StreamSocket::connectTcp(const SocketAddress& to, std::string* error) {
  const int fd = ::socket(to.family == AddressFamily::IPv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(fd, error);
  sockaddr_storage storage;
  const socklen_t length = toSockaddr(to, storage);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) return failed(fd, error);
  return StreamSocket(fd);
}

StreamSocket StreamSocket::connectUnix(const std::string& path, std::string* error) {
  sockaddr_un address{};
  if (!fillUnixAddress(path, address)) {
    // failed() builds its text from errno, so the reason is put there by hand; no descriptor
    // exists yet, hence the -1.
    errno = ENAMETOOLONG;
    return failed(-1, error);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(fd, error);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed(fd, error);
  return StreamSocket(fd);
}

std::pair<StreamSocket, StreamSocket> StreamSocket::pair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {StreamSocket(fds[0]), StreamSocket(fds[1])};
}

void StreamSocket::close() {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
}

StreamSocket StreamSocket::duplicate() const {
  if (mFd < 0) return StreamSocket();
  // A failed fcntl returns -1, which is the value of an empty socket, so no separate check is
  // needed.
  return StreamSocket(::fcntl(mFd, F_DUPFD_CLOEXEC, 0));
}

StreamSocket::IoResult StreamSocket::receive(std::span<uint8_t> buffer) const {
  IoResult r;
  // An empty object takes the same path as a failed system call: the comma expression sets EBADF
  // and yields -1.
  const ssize_t n = mFd < 0 ? (errno = EBADF, -1) : ::recv(mFd, buffer.data(), buffer.size(), 0);
  if (n < 0)
    r.error = ioErrorFromCode(errno);
  else
    r.size = static_cast<size_t>(n);
  return r;
}

StreamSocket::IoResult StreamSocket::sendWithFlags(std::span<const uint8_t> data, int flags) const {
  IoResult r;
  // Longer data is sent only in part; the caller sees the smaller size in the result and has to
  // send the rest itself.
  const size_t length = std::min<size_t>(data.size(), std::numeric_limits<int32_t>::max());
  const ssize_t n = mFd < 0 ? (errno = EBADF, -1) : ::send(mFd, data.data(), length, MSG_NOSIGNAL | flags);
  if (n < 0)
    r.error = ioErrorFromCode(errno);
  else
    r.size = static_cast<size_t>(n);
  return r;
}

StreamSocket::IoResult StreamSocket::send(std::span<const uint8_t> data) const { return sendWithFlags(data, 0); }

// Per call, not O_NONBLOCK: that flag would be shared with every duplicate
// of the descriptor, and a reader on one of them relies on blocking reads.
StreamSocket::IoResult StreamSocket::sendWithoutWaiting(std::span<const uint8_t> data) const {
  return sendWithFlags(data, MSG_DONTWAIT);
}

bool StreamSocket::waitUntilWritable(std::chrono::milliseconds timeout) const {
  if (mFd < 0) return true;  // the write that follows fails at once
  pollfd p{mFd, POLLOUT, 0};
  // A negative time-out would make poll wait for ever, so it becomes 0, an immediate check; very
  // long ones are cut to the range of int.
  const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, std::numeric_limits<int>::max()));
  // Only 0 means the time ran out. An error from poll, including an interruption by a signal, also
  // gives true, so true is no promise of room: the write that follows shows the real state.
  return ::poll(&p, 1, ms) != 0;
}

std::optional<size_t> StreamSocket::bytesNotTaken() const {
  int queued = 0;
  if (mFd < 0 || ::ioctl(mFd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<size_t>(queued);
}

bool StreamSocket::setReceiveTimeout(std::chrono::microseconds timeout) const {
  return setTimeout(mFd, SO_RCVTIMEO, timeout);
}

bool StreamSocket::setSendTimeout(std::chrono::microseconds timeout) const {
  return setTimeout(mFd, SO_SNDTIMEO, timeout);
}

bool StreamSocket::setBlocking(bool blocking) const {
  if (mFd < 0) return false;
  const int flags = ::fcntl(mFd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  // The second system call is skipped when the flag already has the wanted state. A change also
  // applies to duplicates of this descriptor, because they share its status flags.
  return wanted == flags || ::fcntl(mFd, F_SETFL, wanted) == 0;
}

bool StreamSocket::setNoDelay() const {
  const int on = 1;
  return mFd >= 0 && ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void StreamSocket::shutdown() const {
  // The descriptor stays open and mFd unchanged, which is why this may run while another thread is
  // inside a read or write; close() alone gives the number back.
  if (mFd >= 0) (void)::shutdown(mFd, SHUT_RDWR);
}

void StreamSocket::shutdownSending() const {
  if (mFd >= 0) (void)::shutdown(mFd, SHUT_WR);
}

namespace {

// The credentials the system recorded for the peer of a Unix-domain
// connection; nothing for other sockets, which report no process (pid 0).
std::optional<ucred> peerCredentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // A successful call is not enough: a TCP socket can answer with pid 0, and a record of another
  // length would be only partly filled.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials ||
      credentials.pid == 0)
    return std::nullopt;
  return credentials;
}

}  // namespace

std::optional<uint32_t> StreamSocket::peerUid() const {
  const auto credentials = peerCredentials(mFd);
  if (!credentials) return std::nullopt;
  return static_cast<uint32_t>(credentials->uid);
}

std::optional<uint32_t> StreamSocket::peerProcess() const {
  const auto credentials = peerCredentials(mFd);
  if (!credentials) return std::nullopt;
  return static_cast<uint32_t>(credentials->pid);
}

std::optional<SocketAddress> StreamSocket::peerAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (mFd < 0 || ::getpeername(mFd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  // A Unix-domain peer has a name too, but its family is neither IPv4 nor IPv6, so the conversion
  // gives nothing.
  return fromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
}

}  // namespace orvane::platform
