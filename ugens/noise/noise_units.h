// The noise family: audio noises, random impulses, chaotic maps, a hash and
// a bit mask of the input (noise_generators), held and interpolated
// low-frequency noise (lf_noise_units), and units that pick random values or
// act on the random generator (random_units). Every unit draws from the
// generator its synth points to, with the draw forms of ugens/common/taus_random.h.
#pragma once

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's 26 units in their
// order.
void NoiseUnits_Load(PluginInterface* table);

}  // namespace orvane
