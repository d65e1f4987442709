// The delay and buffer family: information units (server, synth and buffer
// constants), delay lines in private memory and on sound buffers, the plucked
// string and the buffer delay taps. Each group lives in its own file of this
// folder; this one registers them all, in the family's order.
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's units in their order.
void DelayUnits_Load(PluginInterface* table);

}  // namespace orvane
