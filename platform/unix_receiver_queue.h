// What the system tells a Unix datagram sender about its receivers, asked
// about one receiver at a time so that what it costs grows with the
// sender's own receivers, never with the rest of the machine's sockets.
//
// A receiver that connect()s its socket to the sender's takes datagrams from
// no other socket, and the kernel then applies no limit of its own to its
// queue (net.unix.max_dgram_qlen is not checked for it): what it leaves
// unread is charged to the sender's one send buffer until that buffer is
// full and every send of the sender fails, to any receiver. A sender that
// serves several receivers must therefore bound what each connected one may
// hold itself, and the kernel tells it no more than this:
//
//   - socketFileAt(address): the socket file at a path (a stat): a new
//     socket bound at a path is a new file, so a sender sees at once that
//     the receiver there is not the one it knew.
//   - receiverAt(address): whether the socket bound at an address now is
//     connected to some socket (a probe's connect() is refused then), and
//     which socket file it is bound to; a path lookup, nothing more. A
//     receiver that the sender can send to and that is connected takes from
//     the sender alone.
//   - connectedReceivers(fd, wanted): the system's number for each of those
//     sockets. The system can find a socket connected to another only in
//     the list of all its sockets (socket diagnostics, sock_diag, as `ss -x`
//     asks), so this costs as many sockets as the machine has: ask it for a
//     receiver newly found connected, never on a schedule.
//   - receiverQueue(id): for one socket, whether its queue is empty and the
//     length of the oldest datagram in it (not how many it holds). The
//     system finds a socket by its number by walking its table, so even this
//     costs more on a machine with many sockets: ask it when the answer may
//     have changed.
//   - unreadBytes(fd): what the sender's receivers together hold unread; a
//     fall says that some receiver took something, a zero that all took all.
//
//   const ReceiverAt at = receiverAt(path);
//   if (at.state == ReceiverAt::State::Connected) ids = connectedReceivers(fd, {{path, at.file}});
//   const ReceiverQueue q = receiverQueue(ids->at(path));
//   if (q.state == ReceiverQueue::State::Empty) ...;  // it has taken all
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace orvane::platform {

// A socket file: the socket bound at a path is known by its file, as a new
// socket bound at the same path (the old one left open) has another.
struct SocketFile {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const SocketFile&) const = default;
};

// The socket file at a path now: one stat, nothing more, so that a sender
// may ask it before each send. Nothing for an abstract address or a path
// where no socket file is.
[[nodiscard]] std::optional<SocketFile> socketFileAt(const std::string& address);

struct ReceiverAt {
  // Connected: the socket at the address is connect()ed to a socket (which
  // one the probe cannot tell: a sender that can send to it is that one).
  // Open: it takes datagrams from any socket. None: no socket is bound
  // there. Unknown: the system did not say (no socket for the probe).
  enum class State { Connected, Open, None, Unknown };
  State state = State::Unknown;
  // The socket file at a path; nothing for an abstract address, whose name
  // no other live socket may hold.
  std::optional<SocketFile> file;
};
// The socket at address (a path, or an abstract address as a datagram
// socket reports a sender's); nothing is sent to it.
[[nodiscard]] ReceiverAt receiverAt(const std::string& address);

// The sockets connect()ed to the datagram socket fd among the wanted ones
// (address -> its socket file, as receiverAt gave it; nothing for an
// abstract address), each with the system's number for it; nothing when the
// system does not answer (no socket diagnostics). Costs a list of every
// socket of the machine.
[[nodiscard]] std::optional<std::unordered_map<std::string, uint32_t>> connectedReceivers(
    int fd, const std::unordered_map<std::string, std::optional<SocketFile>>& wanted);

struct ReceiverQueue {
  // Gone: no socket has the number any more. Unknown: the system did not
  // answer.
  enum class State { Empty, Holds, Gone, Unknown };
  State state = State::Unknown;
  size_t oldestLength = 0;  // Holds: the oldest datagram's length
};
// The queue of the socket numbered socketId.
[[nodiscard]] ReceiverQueue receiverQueue(uint32_t socketId);

// The bytes the datagrams sent from socket fd and not yet read take in its
// send buffer (the system's measure, more than their lengths); nothing when
// the system does not say.
[[nodiscard]] std::optional<size_t> unreadBytes(int fd);

}  // namespace orvane::platform
