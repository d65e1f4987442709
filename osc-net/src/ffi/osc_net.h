// The network service's main handle and its outbound sender.
//
// A plain function interface: an opaque handle from osc_net_create to
// osc_net_destroy, a caller context with a packet callback, no exceptions,
// failures silent or as "[osc] " lines on the standard error stream. The same
// handle carries the external cue server (cue_server.h), which hands each
// received cue to the packet callback.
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

// Starts, restarts or stops the handle's external cue server (cue_server.h);
// non-zero flags mean true. A null handle is ignored.
// - cuesOn is stored at once: while it is false the server keeps its sockets
//   and discards every datagram.
// - port below 1 stops the server (the loopback flag keeps its value).
// - Any other port is taken as its low 16 bits (65536 is 0: ports the system
//   picks). The same port and loopback flag as the running server change
//   nothing; otherwise the server is stopped and bound anew: 127.0.0.1 and
//   ::1 when loopbackOnly, else 0.0.0.0 and ::, one thread per socket that
//   binds, with "[osc] cue server ..." lines for each bind and failure. When
//   neither binds, no server runs and the stored settings stay, so the same
//   call made again tries again.
// Serialised with other configurations by the handle's mutex; may block about
// 100 ms while old threads end. Must not overlap osc_net_destroy.
void osc_net_configure_cue_server(OscNetHandle* handle, int32_t port, int32_t loopbackOnly, int32_t cuesOn);

// Sends data as one datagram to (host, port). host is an IPv4 or IPv6 literal
// (no brackets), sent at once, or a name for the system's resolver, looked up
// on a thread of the service's own (name_lookups.h) so that the caller never
// waits for a name server; the call then returns before the datagram leaves.
// The first resolved address of a family with a socket gets the datagram,
// once, and later addresses are not tried. Silent failures: a null argument,
// a port outside 1 to 65535, host text that is not UTF-8, a failed send. A
// name that cannot be resolved (or not within 5 s) drops the datagram with
// an "[osc] " line. Safe to call from several threads at once on one handle.
void osc_net_send_to(OscNetHandle* handle, const char* host, uint32_t hostLength, uint32_t port, const uint8_t* data,
                     uint32_t dataLength);

}  // namespace orvane::osc_net
