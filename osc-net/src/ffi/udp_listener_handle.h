// What a UdpListenerHandle holds, for the listener's own code and its tests;
// callers see only the opaque handle of udp_listener.h.
#pragma once

#include "osc-net/src/ffi/udp_listener.h"
#include "osc-net/src/udp/receive_threads.h"

namespace orvane::osc_net {

struct UdpListenerHandle {
  ReceiveThreads threads;  // IPv4 first when both families are bound
};

}  // namespace orvane::osc_net
