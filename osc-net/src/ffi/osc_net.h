// The network service's main handle and its outbound sender.
//
// A plain function interface: an opaque handle from osc_net_create to
// osc_net_destroy, a caller context with a packet callback, no exceptions,
// failures silent or as "[osc] " lines on the standard error stream. The same
// handle later carries the external cue server, which hands each received
// cue to the packet callback.
//
// Usage:
//   OscNetHandle* net = osc_net_create(this, &onPacket);
//   osc_net_send_to(net, host.data(), host.size(), 57120, bytes.data(), bytes.size());
//   osc_net_destroy(net);
#pragma once

#include <cstdint>

namespace orvane::osc_net {

struct OscNetHandle;

// Packet kinds the service hands to the callback.
inline constexpr uint32_t kOscPacketExternalCue = 0;

// Called with the context given at creation; the bytes are valid only during
// the call. May run on the service's own threads.
using OscPacketCallback = void (*)(void* context, uint32_t kind, const uint8_t* bytes, uint32_t length);

// Always gives a handle, also when no outbound socket could be opened (then
// "[osc] failed to open any outbound socket" is printed and every send does
// nothing). Opens one IPv4 and one IPv6 UDP socket on ports the system picks;
// replies therefore leave from those ports, not from the port a command came
// in on.
OscNetHandle* osc_net_create(void* context, OscPacketCallback callback);

// Closes the sockets, stops the cue server if one runs (waiting for its
// threads) and frees the handle. Null is ignored. Must not overlap any other
// call on the same handle.
void osc_net_destroy(OscNetHandle* handle);

// Sends data as one datagram to (host, port). host is an IPv4 or IPv6 literal
// (no brackets) or a name for the system's resolver; the first resolved
// address of a family with a socket gets the datagram, once, and later
// addresses are not tried. Every failure is silent: a null argument, a port
// outside 1 to 65535, host text that is not UTF-8, a failed lookup, a failed
// send. Safe to call from several threads at once on one handle.
void osc_net_send_to(OscNetHandle* handle, const char* host, uint32_t hostLength, uint32_t port, const uint8_t* data,
                     uint32_t dataLength);

}  // namespace orvane::osc_net
