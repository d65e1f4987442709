// What the system holds unread for the receivers of one Unix datagram socket,
// asked of the kernel's socket diagnostics (sock_diag, as `ss -x` asks).
//
// A receiver that connect()s its socket to the sender's takes datagrams from
// no other socket, and the kernel then applies no limit of its own to its
// queue (net.unix.max_dgram_qlen is not checked for it): what it leaves
// unread is charged to the sender's one send buffer until that buffer is
// full and every send of the sender fails, to any receiver. A sender that
// serves several receivers must therefore bound what each connected one may
// hold itself, and the kernel tells it no more than this: which sockets are
// connected to it, and for one of them whether its queue is empty and the
// length of the oldest datagram in it (not how many it holds).
//
//   auto receivers = connectedReceivers(fd);   // address -> socket id
//   const ReceiverQueue q = receiverQueue(receivers->at(path));
//   if (q.state == ReceiverQueue::State::Empty) ...;  // it has taken all
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace orvane::platform {

// The sockets connect()ed to the datagram socket fd, by the address each is
// bound to (a path, or an abstract address as its bytes from the leading
// NUL on), each with the system's number for it; nothing when the system
// does not answer (no socket diagnostics).
[[nodiscard]] std::optional<std::unordered_map<std::string, uint32_t>> connectedReceivers(int fd);

struct ReceiverQueue {
  // Gone: no socket has the number any more. Unknown: the system did not
  // answer.
  enum class State { Empty, Holds, Gone, Unknown };
  State state = State::Unknown;
  size_t oldestLength = 0;  // Holds: the oldest datagram's length
};
// The queue of the socket numbered socketId.
[[nodiscard]] ReceiverQueue receiverQueue(uint32_t socketId);

}  // namespace orvane::platform
