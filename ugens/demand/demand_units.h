// The demand family: the demand-rate protocol (demand_shared.h), the units
// that drive streams from audio or control rate ("Demand", "Duty", "TDuty",
// "DemandEnvGen"), the list and choice units, the value, buffer and utility
// units. Every stream draws from the generator its synth points to.
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's 25 units in their
// order.
void DemandUnits_Load(PluginInterface* table);

}  // namespace orvane
