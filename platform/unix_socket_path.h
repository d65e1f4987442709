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

}  // namespace orvane::platform
