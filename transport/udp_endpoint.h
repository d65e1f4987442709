// A UDP client's address as the command listener reports it: the sender's IP
// address as text (no brackets, port or zone) and its port.
#pragma once

#include <cstdint>
#include <string>

#include "engine/runtime/subscriber_list.h"

namespace orvane {

struct UdpEndpoint {
  std::string host;
  int32_t port = 0;

  // False for an address nothing can be sent to (no host, a port below 1):
  // such an address is never subscribed.
  [[nodiscard]] bool addressable() const { return !host.empty() && port >= 1; }
  bool operator==(const UdpEndpoint&) const = default;
};

// The subscriber lists of the datagram transports: at most 32 addresses per
// topic, the newest kept.
using EndpointSubscribers = SubscriberLists<UdpEndpoint, 32>;

}  // namespace orvane
