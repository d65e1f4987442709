// The external cue server of an OscNetHandle: other programs send arbitrary
// OSC messages ("cues") to a UDP port of their own; each one is wrapped, with
// its sender, into one "/external-osc-cue" message and handed to the
// handle's packet callback as kind kOscPacketExternalCue. Nothing is
// performed. osc_net_configure_cue_server (osc_net.h) starts, restarts and
// stops it.
//
// The wrapped message: "/external-osc-cue" with
//   s  the sender's IP address as text (no brackets)
//   i  the sender's UDP port
//   s  the address of the received message
//   ... the received message's arguments, unchanged.
// A bundle gives one wrapped message per message inside it, nested bundles
// flattened in the order of the data; time tags are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "osc-net/src/ffi/osc_net.h"
#include "osc-net/src/udp/receive_threads.h"
#include "osc/src/osc/osc_decoder.h"
#include "platform/udp_socket.h"

namespace orvane::osc_net {

inline constexpr const char* kExternalCueAddress = "/external-osc-cue";

// Malformed cue datagrams are reported by a line each, this many in the life
// of the process (over every handle and thread); later ones silently.
inline constexpr uint32_t kMalformedCueLines = 5;

// A running cue server: its threads ("ov-osc-cue", one per bound socket, at
// most two) and their stop flag. Destroying it stops it: the flag is set and
// every thread joined, each noticing within its receive wait.
struct CueServer {
  ReceiveThreads threads;
};

// The body of one cue thread: every datagram on socket, while cuesOn is set,
// is decoded and passed to wrap_external_cue; a malformed one is dropped (and
// counted). Datagrams that arrive while cuesOn is clear are discarded
// undecoded.
void cue_server_thread(const platform::UdpSocket& socket, const std::atomic<bool>& stop,
                       const std::atomic<bool>& cuesOn, OscPacketCallback callback, void* context);

// Wraps every message of packet (see above) and calls callback with each, in
// order. The bytes passed are freed when the callback returns.
void wrap_external_cue(OscPacketCallback callback, void* context, std::string_view host, uint16_t port,
                       const osc::DecodedOscPacket& packet);

// Malformed cue datagrams seen so far in this process.
uint32_t malformed_cue_count();

}  // namespace orvane::osc_net
