// Tables and constants computed once, before the first World exists, so that
// calculation functions never call trigonometric functions for them.
//
// StaticTables_Init runs during the program's static initialisation and
// again (doing nothing) from the first family load; every table is read-only
// afterwards. The interface's sine, cosecant and wavetable tables are built
// by SineTables_Init (server/plugin_interface.h), which this calls.
#pragma once

#include <cstdint>

#include "server/plugin_interface.h"

namespace orvane {

// sin(2 pi i / 8192) for i = 0 .. 8192, computed in double, stored as float.
// The spectral family converts polar spectra with it: index = phase * 8192 /
// (2 pi), cosine at index + 2048, wrapped with kSpectralSineMask.
inline constexpr int32_t kSpectralSineSize = 8192;
inline constexpr int32_t kSpectralSineMask = kSpectralSineSize - 1;
// It holds the same values as the interface's sine table, so it is that table.
inline const float* SpectralSineTable() { return gSineTable; }

// sqrt(2) - 1 computed in double and rounded to float (bits 0x3ED413CD): the
// binary-operator family's approximate hypotenuse.
extern float gSqrt2M1;

// Builds everything above once (a process-wide flag); later calls do nothing.
void StaticTables_Init();

}  // namespace orvane
