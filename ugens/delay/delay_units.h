// The delay and buffer family: information units (server, synth and buffer
// constants), buffer players and recorders, the pitch tracker, delay lines
// in private memory and on sound buffers, the pitch shifter, scope and
// audio-capture units, the plucked string, the buffer delay taps and local
// buffers. Each group lives in its own file of this folder; this one
// registers them all, in the family's order.
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's units in their order.
void DelayUnits_Load(PluginInterface* table);

}  // namespace orvane
