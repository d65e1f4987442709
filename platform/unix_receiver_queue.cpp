#include "platform/unix_receiver_queue.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orvane::platform {
namespace {

// One socket's record in an answer.
struct Record {
  uint32_t socketId = 0;
  std::optional<std::string> address;
  std::optional<uint32_t> peer;
  std::optional<uint32_t> oldestLength;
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

std::optional<std::unordered_map<std::string, uint32_t>> connectedReceivers(int fd) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) return std::nullopt;
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = ~0u;
  request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
  std::unordered_map<std::string, uint32_t> receivers;
  DiagSocket diag;
  const bool answered = diag.ask(request, true, [&](const Record& r) {
    if (r.peer && *r.peer == static_cast<uint32_t>(own.st_ino) && r.address && !r.address->empty())
      receivers[*r.address] = r.socketId;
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

}  // namespace orvane::platform
