/*
 * Pure string work that maps a pipe name to its socket path, touching no file.
 */
#include "osc-net/src/pipe/pipe_name.h"

namespace orvane::osc_net {

std::string pipe_full_name(std::string_view name) {
  if (name.starts_with(kPipePrefix)) return std::string(name);
  return std::string(kPipePrefix) + std::string(name);
}

std::string pipe_socket_path(std::string_view fullName, std::string_view folder) {
  // A name without the prefix also gives an empty path, so pipe_full_name comes first.
  if (!fullName.starts_with(kPipePrefix) || fullName.size() == kPipePrefix.size()) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path(folder);
  path += "/orvane-pipe-";
  for (const char c : fullName.substr(kPipePrefix.size())) {
    // Unsigned, so bytes from 0x80 up still index kHex within 0 to 15.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '_' || byte == '.';
    if (plain) {
      path += c;
    } else {
      // '%' is escaped too: "a/b" gives "a%2Fb", while "a%2Fb" gives "a%252Fb".
      path += '%';
      path += kHex[byte >> 4];
      path += kHex[byte & 15];
    }
  }
  return path;
}

}  // namespace orvane::osc_net
