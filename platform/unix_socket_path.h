// Paths of Unix-domain socket files: the system keeps at most 107 bytes.
#pragma once

#include <cstddef>
#include <string_view>

struct sockaddr_un;

namespace orvane::platform {

inline constexpr size_t kUnixSocketPathMax = 107;

// Not empty, no NUL inside, at most kUnixSocketPathMax bytes.
bool isUsableUnixSocketPath(std::string_view path);

// Fills a zeroed address record for path; false (record untouched) when the
// path is not usable.
bool fillUnixAddress(std::string_view path, sockaddr_un& address);

// Fills a zeroed address record for a peer's address as a datagram socket
// reports it: a path, or an abstract address (its bytes from the leading NUL
// on, named by its length, so the record is cut there: a zero byte past the
// name would be part of another name), a path of kUnixSocketPathMax + 1
// bytes (a peer may bind one with no NUL after it) named by its length too.
// Its length in *length; false (record untouched) when the address is not
// usable.
bool fillUnixPeerAddress(std::string_view address, sockaddr_un& record, unsigned* length);

}  // namespace orvane::platform
