// The grain family: "GrainIn", "GrainSin", "GrainFM" and "GrainBuf" (grains
// started by a trigger, grains.h) and "Warp1" (a buffer played through
// overlapping grains, warp1.h). They share one envelope, one buffer reader
// and one pan rule (grain_shared.h).
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's five units in their
// order.
void GrainUnits_Load(PluginInterface* table);

}  // namespace orvane
