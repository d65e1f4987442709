// The MIDI service behind four plain functions: midi_start builds a bridge
// (port registry filled by a first rescan, the hot-plug thread, the device
// watcher), midi_handle_osc runs one "/midi/" command, midi_on_subscribe
// sends the port lists to a new subscriber as a reply, and midi_stop ends it
// all. Every OSC message the service makes leaves through the packet
// callback; MIDI clock and transport from inputs reach the owner through the
// other two.
//
//   MidiBridge* bridge = midi_start(this, onPacket, onTick, onTransport, "Orvane");
//   midi_handle_osc(bridge, bytes, size);   // any thread, also at once
//   midi_stop(bridge);                      // last
//
// Input messages are turned into OSC and clock callbacks on the service's
// thread "ov-midi-in", never on the port layer's (real-time) thread.
//
// midi_start throws std::runtime_error("spawn ov-midi-in thread") or
// ("spawn ov-midi-hotswap thread") when a thread cannot be started; nothing
// is left running then.
#pragma once

#include <cstdint>
#include <string>

#include "midi/src/midi_callbacks.h"

namespace orvane::midi {

struct MidiBridge;

[[nodiscard]] MidiBridge* midi_start(void* context, MidiPacketCallback packet, MidiClockTickCallback tick,
                                     MidiTransportCallback transport, const char* clientName);
void midi_stop(MidiBridge* bridge);
void midi_handle_osc(MidiBridge* bridge, const uint8_t* bytes, uint32_t length);
void midi_on_subscribe(MidiBridge* bridge);

// The client name midi_start uses for a given one: invalid UTF-8 replaced,
// "Orvane" for none or empty.
[[nodiscard]] std::string midi_client_name(const char* name);

}  // namespace orvane::midi
