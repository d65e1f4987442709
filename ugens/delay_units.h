// The delay and buffer family. It opens with the information units, which
// expose constants of the server, the synth and sound buffers as outputs:
// rates and durations, block size, bus and buffer counts, running synths,
// the node ID, the sub-sample start offset and a buffer's properties.
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's units in their order.
void DelayUnits_Load(PluginInterface* table);

}  // namespace orvane
