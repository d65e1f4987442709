// The grain family: "GrainIn", "GrainSin", "GrainFM" and "GrainBuf" (grains
// started by a trigger, grains.h) and "Warp1" (a buffer played through
// overlapping grains, warp1.h) share one envelope, one buffer reader and one
// pan rule (grain_shared.h); "GrainTap" (grains behind a running write phase,
// grain_tap.h) and "TGrains" (a panned grain from a mono buffer per trigger,
// tgrains.h) read buffers through the delay family's buffer access.
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's seven units in their
// order.
void GrainUnits_Load(PluginInterface* table);

}  // namespace orvane
