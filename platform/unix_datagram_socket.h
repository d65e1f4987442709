// A Unix-domain datagram socket bound to a private socket file
// (platform/private_unix_socket.h: mode 0600, one owner per path, stale
// files replaced, the file removed on destruction).
//
// Each datagram carries its sender's credentials (SCM_CREDENTIALS): one from
// a process of another user (other than the system's) is read and thrown
// away, so neither a looser folder nor a looser file mode lets one in.
//
//   auto socket = UnixDatagramSocket::bind("/run/user/1000/orvane.dg", &error);
//   auto r = socket->receiveFrom(buffer, 100ms);   // r.size bytes from r.peerPath
//   socket->sendTo(r.peerPath, reply);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/private_unix_socket.h"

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
    std::string peerPath;    // the sender's socket path; empty for an unbound sender
  };
  // Waits at most `wait` for one datagram. Refused: it came from another
  // user and was thrown away.
  Received receiveFrom(std::span<uint8_t> buffer, std::chrono::milliseconds wait) const;

  // One datagram to the socket at path; false when it could not be sent
  // (nobody bound there, a full receive queue: datagrams never wait).
  bool sendTo(const std::string& path, std::span<const uint8_t> bytes) const;

 private:
  UnixDatagramSocket(std::string path, const PrivateUnixSocket& file);

  std::string mPath;
  PrivateUnixSocket mFile;
  uint32_t mOwnUid = 0;
};

}  // namespace orvane::platform
