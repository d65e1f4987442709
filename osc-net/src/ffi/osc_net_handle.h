// What an OscNetHandle holds, for the service's own code (the cue server) and
// its tests; callers see only the opaque handle of osc_net.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "osc-net/src/ffi/cue_server.h"
#include "osc-net/src/ffi/name_lookups.h"
#include "osc-net/src/ffi/osc_net.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"

namespace orvane::osc_net {

struct OscNetHandle {
  // Fixed at creation.
  OscPacketCallback callback = nullptr;
  void* context = nullptr;

  // Read by the cue threads on every datagram; set before the mutex is taken
  // so that switching cues off takes effect at once.
  std::atomic<bool> cuesOn{false};

  // Outbound sockets, fixed at creation; either may be none.
  platform::UdpSocket v4;
  platform::UdpSocket v6;

  // Sends to host names, after a lookup on a thread of its own; made at
  // creation, ended first at destruction.
  std::unique_ptr<NameLookups> lookups;

  // Guards the cue server's configuration.
  std::mutex mutex;
  std::unique_ptr<CueServer> cueServer;  // none while stopped
  uint16_t cuePort = 0;
  bool loopbackOnly = true;
};

// The handle's lookups with a resolver of the caller's (tests inject one that
// blocks); sends go to send_to_first_usable on the handle.
[[nodiscard]] std::unique_ptr<NameLookups> make_name_lookups(OscNetHandle& handle,
                                                             NameLookups::Resolver resolver = &platform::resolveHost);

// Step 3 of a send: the first address whose family has a socket gets the
// datagram, once. Gives the index of that address (whether or not the send
// succeeded), or nothing when no address had a socket.
std::optional<size_t> send_to_first_usable(const OscNetHandle& handle,
                                           std::span<const platform::SocketAddress> addresses,
                                           std::span<const uint8_t> data);

}  // namespace orvane::osc_net
