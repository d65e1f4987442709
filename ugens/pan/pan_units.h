// The pan family: two-channel panners and crossfaders (stereo_units), the
// four-channel and ring panners (multi_units) and the first-order ambisonic
// encoders and decoder (ambisonic_units). Gains come from the interface's
// sine table and move smoothly over one block when their inputs change.
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's 12 units in their
// order.
void PanUnits_Load(PluginInterface* table);

}  // namespace orvane
