// A Unix-domain datagram socket bound to a private socket file
// (platform/private_unix_socket.h: mode 0600, one owner per path, stale
// files replaced, the file removed on destruction).
//
// Each datagram carries its sender's credentials (SCM_CREDENTIALS): one from
// a process of another user (other than the system's) is read and thrown
// away, so neither a looser folder nor a looser file mode lets one in.
//
// Sending never waits. A receiver's queue holds only a few datagrams
// (net.unix.max_dgram_qlen, 10 by default, whatever its receive buffer), and
// unlike UDP the kernel tells the sender when it is full: the send is
// refused as Full, and the same datagram can be sent again once the receiver
// has taken some. The datagrams a receiver has not taken count against this
// socket's send buffer, which is why bind asks for a large one. A receiver
// whose socket is connect()ed to this one is the exception: the kernel
// takes datagrams into its queue until this socket's send buffer is full,
// and then every send fails, to any receiver (connectedReceivers says which
// they are, so that a sender can bound what each holds).
//
//   auto socket = UnixDatagramSocket::bind("/run/user/1000/orvane.dg", &error);
//   auto r = socket->receiveFrom(buffer, 100ms);   // r.size bytes from r.peerPath
//   if (socket->sendTo(r.peerPath, reply).status() == UnixDatagramSocket::SendStatus::Full) ...;  // later
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "platform/private_unix_socket.h"
#include "platform/unix_receiver_queue.h"

namespace orvane::platform {

class UnixDatagramSocket {
 public:
  [[nodiscard]] static std::unique_ptr<UnixDatagramSocket> bind(const std::string& path, std::string* error = nullptr);
  ~UnixDatagramSocket();
  UnixDatagramSocket(const UnixDatagramSocket&) = delete;
  UnixDatagramSocket& operator=(const UnixDatagramSocket&) = delete;

  const std::string& path() const { return mPath; }

  enum class ReceiveStatus { Datagram, TimedOut, Refused, Failed };
  struct Received {
    ReceiveStatus status = ReceiveStatus::TimedOut;
    size_t size = 0;         // bytes in the buffer (a longer datagram is cut)
    bool truncated = false;  // the datagram was longer than the buffer
    size_t fullSize = 0;     // its length as sent (size unless truncated)
    // The sender's address: its socket path, or an abstract address as its
    // bytes from the leading NUL on (further NULs included); empty for a
    // sender bound to nothing.
    std::string peerPath;
  };
  // Waits at most `wait` for one datagram. Refused: it came from another
  // user and was thrown away.
  Received receiveFrom(std::span<uint8_t> buffer, std::chrono::milliseconds wait) const;

  // How a send went. Full: the receiver's queue has no room now;
  // BufferFull: this socket's send buffer has none, for what receivers hold
  // unread, so that no receiver can be sent anything until some read or
  // close; NoReceiver: no socket is bound at the path, or it takes nothing
  // from this one; Failed: any other refusal (a datagram too long, no
  // memory).
  enum class SendStatus { Sent, Full, BufferFull, NoReceiver, Failed };
  class Sent {
   public:
    explicit Sent(SendStatus status) : mStatus(status) {}
    [[nodiscard]] SendStatus status() const { return mStatus; }
    explicit operator bool() const { return mStatus == SendStatus::Sent; }

   private:
    SendStatus mStatus;
  };
  // One datagram to the socket at path (or at the abstract address, when
  // path begins with a NUL: all its bytes, as receiveFrom gives them), whole
  // or not at all; never waits.
  Sent sendTo(const std::string& path, std::span<const uint8_t> bytes) const;

  // Which of the wanted receivers (by address, as receiveFrom gives it, with
  // the socket file receiverAt found there) have their sockets connect()ed
  // to this one, which the system does not limit
  // (platform/unix_receiver_queue.h), each with its socket's number.
  // Nothing when the system does not say. Costs a list of every socket of
  // the machine.
  [[nodiscard]] std::optional<std::unordered_map<std::string, uint32_t>> connectedReceivers(
      const std::unordered_map<std::string, std::optional<SocketFile>>& wanted) const;
  // What the receivers hold unread of this socket's datagrams, in the send
  // buffer's measure; nothing when the system does not say.
  [[nodiscard]] std::optional<size_t> unreadBytes() const;

 private:
  UnixDatagramSocket(std::string path, const PrivateUnixSocket& file);

  std::string mPath;
  PrivateUnixSocket mFile;
  uint32_t mOwnUid = 0;
};

}  // namespace orvane::platform
