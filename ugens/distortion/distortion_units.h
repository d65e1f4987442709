// The distortion family: "CrossoverDistortion" (a dead zone around zero with
// a smoothed knee), "SmoothDecimator" (sample-rate reduction with cubic
// smoothing between held samples), "Decimator" (sample-rate and bit-depth
// reduction), "SineShaper" and "Disintegrator" (random gain on whole
// half-waves). Input 0 is read sample by sample, the parameters once per
// block.
#pragma once

#include <cstdint>

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers the family's five units.
void DistortionUnits_Load(PluginInterface* table);

// Disintegrator's draws: uniform integers 0 .. 32767 from the family's own
// generator, which starts from a fixed state (nothing seeds it) and is
// stepped by every Disintegrator of the process on the audio thread.
int32_t Disintegrator_Draw();
// Back to the fixed start state (tests).
void Disintegrator_RestartDraws();

}  // namespace orvane
