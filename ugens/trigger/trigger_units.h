// The trigger family: pulses, latches, flip-flops, counters and timers
// (pulse_units, counter_units), peaks, extremes and change followers
// (peak_units), units that send triggers and replies to clients
// (reply_units) and units that end or pause nodes (node_units).
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's 33 units in their
// order.
void TriggerUnits_Load(PluginInterface* table);

}  // namespace orvane
