// The interface table the unit families were loaded with: every call a unit
// or buffer generator makes into the server (log lines, real-time memory,
// sound buffers, zeroing its outputs) goes through it. Each family's load
// function keeps the table it is given here; the World loads every family
// with the same table, so the last load leaves the one all families use.
//
// Read on the audio thread: one inline read of a pointer, set only while
// families load (before any unit runs). Null until a family has loaded.
#pragma once

namespace orvane {

struct PluginInterface;

namespace unit_interface_detail {
extern PluginInterface* gTable;
}  // namespace unit_interface_detail

inline PluginInterface* UnitInterface_Get() { return unit_interface_detail::gTable; }

// Called by each family's load function with the table it was given.
void UnitInterface_Set(PluginInterface* table);

}  // namespace orvane
