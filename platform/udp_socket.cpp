#include "platform/udp_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/socket_address_native.h"

namespace orvane::platform {

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : mFd(std::exchange(other.mFd, -1)), mFamily(other.mFamily) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    mFd = std::exchange(other.mFd, -1);
    mFamily = other.mFamily;
  }
  return *this;
}

UdpSocket UdpSocket::bind(const SocketAddress& local, bool v6Only, std::string* error) {
  const bool v6 = local.family == AddressFamily::IPv6;
  UdpSocket s;
  s.mFamily = local.family;
  s.mFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  const auto fail = [&]() {
    if (error) *error = std::strerror(errno);
    s.close();
    return std::move(s);
  };
  if (s.mFd < 0) return fail();
  if (v6) {
    const int on = v6Only ? 1 : 0;
    if (::setsockopt(s.mFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return fail();
  }
  sockaddr_storage storage;
  const socklen_t length = toSockaddr(local, storage);
  if (::bind(s.mFd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) return fail();
  return s;
}

void UdpSocket::close() {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
}

std::optional<SocketAddress> UdpSocket::localAddress() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (mFd < 0 || ::getsockname(mFd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return fromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
}

bool UdpSocket::sendTo(const SocketAddress& to, std::span<const uint8_t> data) const {
  if (mFd < 0 || to.family != mFamily) return false;
  sockaddr_storage storage;
  const socklen_t length = toSockaddr(to, storage);
  const ssize_t sent =
      ::sendto(mFd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&storage), length);
  return sent >= 0 && static_cast<size_t>(sent) == data.size();
}

bool UdpSocket::setReceiveBufferBytes(int bytes) const {
  if (mFd < 0 || bytes <= 0) return false;
  // Past the system's cap only with the privilege to exceed it.
  return ::setsockopt(mFd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0 ||
         ::setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

namespace {

// Errors a receive reports that say nothing about this socket: no data yet, a
// signal, an ICMP report about an earlier datagram or the network (which any
// peer can provoke), or the system short of memory for a moment. A receiver
// that gave up on these could be ended by a hostile peer.
bool isTransientReceiveError(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EPROTO:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case ETIMEDOUT:
    case ENOMEM:
    case ENOBUFS: return true;
    default: return false;
  }
}

}  // namespace

UdpSocket::Received UdpSocket::receiveFrom(std::span<uint8_t> buffer, std::chrono::milliseconds wait) const {
  Received r;
  if (mFd < 0) return r;
  pollfd p{mFd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, INT32_MAX)));
  if (ready < 0) {
    if (errno == EINTR || errno == ENOMEM) r.status = ReceiveStatus::Again;
    return r;
  }
  if (ready == 0) {
    r.status = ReceiveStatus::Again;
    return r;
  }
  if (p.revents & POLLNVAL) return r;
  // Readable, or an error report is pending: the receive takes either without
  // blocking.
  return receiveNow(buffer, MSG_DONTWAIT);
}

UdpSocket::Received UdpSocket::receiveNow(std::span<uint8_t> buffer, int flags) const {
  Received r;
  if (mFd < 0) return r;
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // MSG_TRUNC makes the result the datagram's real length, so a cut one is
  // known as such instead of passing for a whole one.
  const ssize_t n =
      ::recvfrom(mFd, buffer.data(), buffer.size(), flags | MSG_TRUNC, reinterpret_cast<sockaddr*>(&storage), &length);
  if (n < 0) {
    if (isTransientReceiveError(errno)) r.status = ReceiveStatus::Again;
    return r;
  }
  const auto from = fromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
  if (!from) {
    r.status = ReceiveStatus::Again;  // not an IP sender: nothing to report, keep listening
    return r;
  }
  r.status = ReceiveStatus::Datagram;
  r.truncated = static_cast<size_t>(n) > buffer.size();
  r.size = r.truncated ? buffer.size() : static_cast<size_t>(n);
  r.from = *from;
  return r;
}

}  // namespace orvane::platform
