// The sample-based piano family: "MdaPiano" (mda_piano.h), which plays the
// table the engine host loads (ugens/mda_piano/mda_piano_table.h).
#pragma once

namespace orvane {

struct PluginInterface;

// Registers the family's unit.
void MdaPianoUnits_Load(PluginInterface* table);

}  // namespace orvane
