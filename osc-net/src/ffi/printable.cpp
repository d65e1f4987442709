/*
 * Escapes byte by byte, so one multi-byte UTF-8 character becomes several escapes.
 */
#include "osc-net/src/ffi/printable.h"

#include <cstdio>

namespace orvane::osc_net {

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      // Four characters and the terminating null.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

}  // namespace orvane::osc_net
