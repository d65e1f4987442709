#include "platform/unix_datagram_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/unix_listener.h"
#include "platform/unix_receiver_queue.h"
#include "platform/unix_socket_path.h"

namespace orvane::platform {
namespace {

constexpr int kSendBufferBytes = 4 << 20;

}  // namespace

UnixDatagramSocket::UnixDatagramSocket(std::string path, const PrivateUnixSocket& file)
    : mPath(std::move(path)), mFile(file), mOwnUid(static_cast<uint32_t>(::geteuid())) {}

UnixDatagramSocket::~UnixDatagramSocket() { releasePrivateUnixSocket(mPath, mFile); }

std::unique_ptr<UnixDatagramSocket> UnixDatagramSocket::bind(const std::string& path, std::string* error) {
  std::optional<PrivateUnixSocket> bound = bindPrivateUnixSocket(path, SOCK_DGRAM, error);
  if (!bound) return nullptr;
  const int on = 1;
  if (::setsockopt(bound->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    if (error) *error = "credentials cannot be checked";
    releasePrivateUnixSocket(path, *bound);
    return nullptr;
  }
  // Datagrams waiting in receivers' queues are charged to the sender: with
  // the default buffer a few receivers that stopped reading, holding long
  // datagrams, would leave no room to send to any other. The system caps
  // the request (net.core.wmem_max); what it grants is enough.
  (void)::setsockopt(bound->fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  return std::unique_ptr<UnixDatagramSocket>(new UnixDatagramSocket(path, *bound));
}

UnixDatagramSocket::Received UnixDatagramSocket::receiveFrom(std::span<uint8_t> buffer,
                                                             std::chrono::milliseconds wait) const {
  Received result;
  pollfd p{mFile.fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready == 0) return result;
  if (ready < 0) {
    result.status = ReceiveStatus::Failed;
    return result;
  }
  // One byte more than the record: the system reports a peer bound at a
  // path that fills the whole of sun_path with its NUL after it, one byte
  // past the record.
  union {
    sockaddr_un un;
    char bytes[sizeof(sockaddr_un) + 1];
  } from{};
  iovec io{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_TRUNC makes the result the datagram's real length, so a cut one is
  // known as such.
  const ssize_t n = ::recvmsg(mFile.fd, &message, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    result.status =
        (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? ReceiveStatus::TimedOut : ReceiveStatus::Failed;
    return result;
  }
  std::optional<uint32_t> uid;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      uid = static_cast<uint32_t>(credentials.uid);
    }
  }
  if (!uid || !peerUidAllowed(*uid, mOwnUid)) {
    result.status = ReceiveStatus::Refused;
    return result;
  }
  result.status = ReceiveStatus::Datagram;
  result.fullSize = static_cast<size_t>(n);
  result.truncated = (message.msg_flags & MSG_TRUNC) != 0 || result.fullSize > buffer.size();
  result.size = std::min(result.fullSize, buffer.size());
  // An abstract address is its bytes from the leading NUL on, every one of
  // them: it may hold further NULs and has no terminator, so only its length
  // tells where it ends. A path ends at its first NUL. An unbound sender
  // gives none.
  const size_t offset = offsetof(sockaddr_un, sun_path);
  if (message.msg_namelen > offset) {
    const char* const path = from.un.sun_path;
    const size_t length = std::min(static_cast<size_t>(message.msg_namelen) - offset, sizeof from.un.sun_path);
    if (path[0] == '\0')
      result.peerPath.assign(path, length);
    else
      result.peerPath.assign(path, strnlen(path, length));
  }
  return result;
}

UnixDatagramSocket::Sent UnixDatagramSocket::sendTo(const std::string& path, std::span<const uint8_t> bytes) const {
  sockaddr_un to{};
  unsigned length = 0;
  if (!fillUnixPeerAddress(path, to, &length)) return Sent(SendStatus::NoReceiver);
  const ssize_t n = ::sendto(mFile.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to), length);
  if (n == static_cast<ssize_t>(bytes.size())) return Sent(SendStatus::Sent);
  if (n >= 0) return Sent(SendStatus::Failed);  // a datagram is never sent in part
  switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR: {
      // The system refuses alike for a full receiver and for this socket's
      // buffer full; the buffer is full when what it has out reaches its size.
      const std::optional<size_t> out = unreadBytes();
      int size = 0;
      socklen_t sizeLength = sizeof size;
      const bool bufferFull = out && ::getsockopt(mFile.fd, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength) == 0 &&
                              size >= 0 && *out >= static_cast<size_t>(size);
      return Sent(bufferFull ? SendStatus::BufferFull : SendStatus::Full);
    }
    // Nobody bound there, a path through something that is not a folder, a
    // receiver connected to another socket.
    case ECONNREFUSED:
    case ENOENT:
    case ENOTDIR:
    case EPERM:
    case EACCES: return Sent(SendStatus::NoReceiver);
    default: return Sent(SendStatus::Failed);
  }
}

std::optional<std::unordered_map<std::string, uint32_t>> UnixDatagramSocket::connectedReceivers(
    const std::unordered_map<std::string, std::optional<SocketFile>>& wanted) const {
  return platform::connectedReceivers(mFile.fd, wanted);
}

std::optional<size_t> UnixDatagramSocket::unreadBytes() const { return platform::unreadBytes(mFile.fd); }

}  // namespace orvane::platform
