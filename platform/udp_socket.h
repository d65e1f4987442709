// A UDP socket of one address family, owned by one object and closed with it.
//
// Sends never raise SIGPIPE (MSG_NOSIGNAL): a send to a closed or unreachable
// destination is a failed call, never a signal. Sending and receiving are
// const and may run on several threads at once on one socket; each is one
// system call. Closing or moving must not overlap them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/socket_address.h"

namespace orvane::platform {

// The largest datagram a UDP socket of the family can send: 65,535 bytes
// less the UDP header and, over IPv4, the IP header. A larger one fails.
inline constexpr size_t udpPayloadMax(AddressFamily family) { return family == AddressFamily::IPv4 ? 65'507 : 65'527; }

class UdpSocket {
 public:
  UdpSocket() = default;  // none
  ~UdpSocket() { close(); }
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A new socket of local's family, not inherited by child processes, bound
  // to local (port 0: one the system picks). With v6Only an IPv6 socket
  // never sees IPv4 traffic, so an IPv4 and an IPv6 socket can share a port
  // number. On failure: no socket, and the system's error text in *error.
  [[nodiscard]] static UdpSocket bind(const SocketAddress& local, bool v6Only, std::string* error = nullptr);

  bool isOpen() const { return mFd >= 0; }
  AddressFamily family() const { return mFamily; }
  void close();

  // The bound address, with the port the system chose.
  std::optional<SocketAddress> localAddress() const;

  // One datagram to `to` (of this socket's family). True when the system took
  // all of it.
  bool sendTo(const SocketAddress& to, std::span<const uint8_t> data) const;

  // Asks for room for this many bytes of waiting datagrams (capped by the
  // system unless the process may exceed its cap); false when it cannot be
  // set.
  bool setReceiveBufferBytes(int bytes) const;

  enum class ReceiveStatus {
    Datagram,  // size bytes in the buffer, from `from`
    Again,     // nothing usable this time (timed out, interrupted, an error report
               // about the network or an earlier datagram): try again
    Failed,    // a lasting error: the socket is no use any more
  };
  struct Received {
    ReceiveStatus status = ReceiveStatus::Failed;
    size_t size = 0;
    bool truncated = false;  // the datagram was longer than the buffer; size is the buffer's
    SocketAddress from;
  };
  // One datagram into buffer, waiting at most `wait` for it (Again when none
  // came); a longer one is cut to the buffer's size and marked truncated. The
  // wait is the system's poll, so unlike a receive time-out on the socket
  // it cannot be lost: a receive thread built on it always sees its stop flag
  // within `wait`.
  Received receiveFrom(std::span<uint8_t> buffer, std::chrono::milliseconds wait) const;

 private:
  Received receiveNow(std::span<uint8_t> buffer, int flags) const;

  int mFd = -1;
  AddressFamily mFamily = AddressFamily::IPv4;
};

}  // namespace orvane::platform
