// The UDP command listener: receives the command datagrams of the default
// transport on its own threads ("ov-osc-ingress", one per bound socket) and
// hands each one, with its sender, to a callback. It does not decode OSC and
// sends nothing; replies leave through an OscNetHandle (osc_net.h).
//
// A plain function interface like the rest of the service: an opaque handle
// from osc_udp_listener_start to osc_udp_listener_stop, a caller context with
// a callback, null instead of exceptions, "[osc] " lines on the standard
// error stream.
//
// Usage:
//   UdpListenerHandle* listener = osc_udp_listener_start(this, &onUdpPacket, 57110, "127.0.0.1", 9);
//   if (!listener) ...;  // nothing could be bound
//   osc_udp_listener_stop(listener);
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/udp_socket.h"

namespace orvane::osc_net {

struct UdpListenerHandle;

// Called for every datagram with the context given at start. host is the
// sender's IP address as text without brackets, port or zone: dotted decimal
// for IPv4, the RFC 5952 form for IPv6 ("::ffff:" and dotted decimal for an
// IPv4-mapped one). Both buffers are valid only during the call. With an
// empty bind address two threads call it, possibly at the same time, so it
// must be safe for that.
using UdpIngressCallback = void (*)(void* context, const char* host, uint32_t hostLength, uint16_t port,
                                    const uint8_t* data, uint32_t length);

// Binds the port and starts the receive threads. The bind address:
// - an IPv6 literal without brackets: one IPv6-only socket on it;
// - any other non-empty text: an IPv4 literal or a host name, resolved, the
//   first address that binds winning;
// - empty (or a null pointer): two sockets, 0.0.0.0 and the IPv6 unspecified
//   address (IPv6 only), on the same port; either may fail alone, and the
//   listener goes on with the other.
// Gives null, having printed why, when nothing could be bound; null without a
// line for a port outside 1 to 65535; null with the "[osc] ingress bind" line
// for an address that is not valid UTF-8 (it is not taken for the empty
// address, which would listen on every interface).
UdpListenerHandle* osc_udp_listener_start(void* context, UdpIngressCallback callback, uint32_t port,
                                          const char* bindAddress, uint32_t bindAddressLength);

// Stops the threads, waiting for each (about 100 ms at most, plus a callback
// in progress), closes the sockets and frees the handle. Null is ignored.
void osc_udp_listener_stop(UdpListenerHandle* handle);

// The body of one receive thread: every datagram on socket goes to the
// callback until stop is set or the socket fails for good.
void udp_ingress_thread(const platform::UdpSocket& socket, const std::atomic<bool>& stop, UdpIngressCallback callback,
                        void* context);

}  // namespace orvane::osc_net
