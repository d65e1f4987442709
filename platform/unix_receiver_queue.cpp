#include "platform/unix_receiver_queue.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/unix_socket_path.h"

namespace orvane::platform {
namespace {

// One socket's record in an answer.
struct Record {
  uint32_t socketId = 0;
  std::optional<std::string> address;
  std::optional<uint32_t> peer;
  std::optional<uint32_t> oldestLength;
  std::optional<SocketFile> file;
};

// A socket of the diagnostics family, closed with this.
class DiagSocket {
 public:
  DiagSocket() : mFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    // The kernel answers as it takes the request; the bound is for a system
    // that does not.
    const timeval wait{0, 100000};
    if (mFd >= 0) (void)::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~DiagSocket() {
    if (mFd >= 0) ::close(mFd);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  // Sends the request and hands each record of the answer to take. False
  // when the system did not answer in full; an answer that there is no such
  // socket sets *missing.
  template <typename Take>
  bool ask(const unix_diag_req& request, bool dump, Take&& take, bool* missing = nullptr) {
    if (mFd < 0) return false;
    struct {
      nlmsghdr header;
      unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(mFd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
      return false;
    std::vector<char> buffer(32768);
    while (true) {
      const ssize_t n = ::recv(mFd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      size_t left = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          // Asked for one socket: there is no such socket (any more). Any
          // other error, and any to a list asked for, is no answer.
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          const bool gone =
              !dump && h->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error == -ENOENT && missing != nullptr;
          if (gone) *missing = true;
          return gone;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
        take(parse(h));
        if (!dump) return true;
      }
    }
  }

 private:
  static Record parse(nlmsghdr* h) {
    const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
    Record record;
    record.socketId = msg->udiag_ino;
    int length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
    for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(msg) + 1); RTA_OK(a, length);
         a = RTA_NEXT(a, length)) {
      const char* data = static_cast<const char*>(RTA_DATA(a));
      const size_t size = RTA_PAYLOAD(a);
      if (a->rta_type == UNIX_DIAG_NAME && size > 0) {
        // A path ends at its first NUL; an abstract address is all its bytes.
        record.address = data[0] == '\0' ? std::string(data, size) : std::string(data, strnlen(data, size));
      } else if (a->rta_type == UNIX_DIAG_PEER && size >= sizeof(uint32_t)) {
        uint32_t peer = 0;
        std::memcpy(&peer, data, sizeof peer);
        record.peer = peer;
      } else if (a->rta_type == UNIX_DIAG_VFS && size >= sizeof(unix_diag_vfs)) {
        unix_diag_vfs vfs{};
        std::memcpy(&vfs, data, sizeof vfs);
        // The system's own form of a device number: its major number above
        // the low 20 bits.
        record.file = SocketFile{makedev(vfs.udiag_vfs_dev >> 20, vfs.udiag_vfs_dev & 0xfffff), vfs.udiag_vfs_ino};
      } else if (a->rta_type == UNIX_DIAG_RQLEN && size >= sizeof(unix_diag_rqlen)) {
        unix_diag_rqlen lengths{};
        std::memcpy(&lengths, data, sizeof lengths);
        // A datagram socket reports the length of its oldest datagram.
        record.oldestLength = lengths.udiag_rqueue;
      }
    }
    return record;
  }

  int mFd;
};

}  // namespace

// Files as stat gives them: a socket whose file was removed and another made
// at its path still has its number, so a path is its file.
std::optional<SocketFile> socketFileAt(const std::string& address) {
  if (address.empty() || address[0] == '\0') return std::nullopt;
  struct stat file {};
  if (::stat(address.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return std::nullopt;
  return SocketFile{file.st_dev, file.st_ino};
}

ReceiverAt receiverAt(const std::string& address) {
  sockaddr_un record{};
  unsigned length = 0;
  if (!fillUnixPeerAddress(address, record, &length)) return {ReceiverAt::State::None, std::nullopt};
  const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return {};
  // The file before and after the probe: a socket that changed meanwhile is
  // looked at again later.
  ReceiverAt at;
  at.file = socketFileAt(address);
  // A datagram socket may connect() to any receiver that is connected to
  // nobody else; one connected to another socket refuses it. Nothing is
  // sent, and the probe's connection ends with it.
  const int result = ::connect(probe, reinterpret_cast<const sockaddr*>(&record), static_cast<socklen_t>(length));
  const int error = errno;
  ::close(probe);
  if (result == 0)
    at.state = ReceiverAt::State::Open;
  else if (error == EPERM)
    at.state = ReceiverAt::State::Connected;
  else if (error == ECONNREFUSED || error == ENOENT || error == ENOTDIR || error == EPROTOTYPE || error == EACCES)
    at.state = ReceiverAt::State::None;
  if (at.state != ReceiverAt::State::None && socketFileAt(address) != at.file) return {};
  return at;
}

std::optional<std::unordered_map<std::string, uint32_t>> connectedReceivers(
    int fd, const std::unordered_map<std::string, std::optional<SocketFile>>& wanted) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) return std::nullopt;
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = ~0u;
  request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_VFS;
  std::unordered_map<std::string, uint32_t> receivers;
  DiagSocket diag;
  const bool answered = diag.ask(request, true, [&](const Record& r) {
    if (!r.peer || *r.peer != static_cast<uint32_t>(own.st_ino) || !r.address || r.address->empty()) return;
    // The socket at the address now: for a path, the one bound to its file,
    // not an older one whose file was removed.
    const auto want = wanted.find(*r.address);
    if (want != wanted.end() && (!want->second || want->second == r.file)) receivers[*r.address] = r.socketId;
  });
  if (!answered) return std::nullopt;
  return receivers;
}

ReceiverQueue receiverQueue(uint32_t socketId) {
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = ~0u;
  request.udiag_ino = socketId;
  request.udiag_show = UDIAG_SHOW_RQLEN;
  request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  ReceiverQueue queue;
  bool missing = false;
  DiagSocket diag;
  const bool answered = diag.ask(
      request, false,
      [&](const Record& r) {
        if (r.socketId != socketId || !r.oldestLength) return;
        queue.state = *r.oldestLength == 0 ? ReceiverQueue::State::Empty : ReceiverQueue::State::Holds;
        queue.oldestLength = *r.oldestLength;
      },
      &missing);
  if (answered && missing) queue.state = ReceiverQueue::State::Gone;
  return queue;
}

std::optional<size_t> unreadBytes(int fd) {
  int out = 0;
  if (::ioctl(fd, SIOCOUTQ, &out) != 0 || out < 0) return std::nullopt;
  return static_cast<size_t>(out);
}

}  // namespace orvane::platform
