// A UDP client's address as the command listener reports it: the sender's IP
// address as text (no brackets, port or zone) and its port.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

struct UdpEndpoint {
  std::string host;
  int32_t port = 0;

  bool operator==(const UdpEndpoint&) const = default;
};

}  // namespace orvane
