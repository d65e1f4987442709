#include "platform/unix_socket_path.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace orvane::platform {

static_assert(sizeof(sockaddr_un::sun_path) == kUnixSocketPathMax + 1);

bool isUsableUnixSocketPath(std::string_view path) {
  return !path.empty() && path.size() <= kUnixSocketPathMax && path.find('\0') == std::string_view::npos;
}

bool fillUnixAddress(std::string_view path, sockaddr_un& address) {
  if (!isUsableUnixSocketPath(path)) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

bool fillUnixPeerAddress(std::string_view address, sockaddr_un& record, unsigned* length) {
  if (!address.empty() && address[0] == '\0') {
    if (address.size() > sizeof record.sun_path) return false;
    record = {};
    record.sun_family = AF_UNIX;
    std::memcpy(record.sun_path, address.data(), address.size());
    *length = static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + address.size());
    return true;
  }
  // A peer may bind a path that fills the whole record with no NUL after it
  // (the system takes one byte more from a peer than it lets a path be
  // named by a string): its length names where it ends, as for an abstract
  // address.
  if (address.size() == sizeof record.sun_path && address.find('\0') == std::string_view::npos) {
    record = {};
    record.sun_family = AF_UNIX;
    std::memcpy(record.sun_path, address.data(), address.size());
    *length = static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + address.size());
    return true;
  }
  if (!fillUnixAddress(address, record)) return false;
  *length = sizeof record;
  return true;
}

}  // namespace orvane::platform
