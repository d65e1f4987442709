// The static sine tables every oscillator and the interface table share.
// Built once per process by SineTables_Init (the first World_New calls it).
#pragma once

#include <cstdint>

namespace orvane {

inline constexpr int32_t kSineTableSize = 8192;

// Builds the tables; later calls do nothing.
void SineTables_Init();
extern float gSineWavetable[2 * kSineTableSize];  // pairs (2a - b, b - a)
extern float gSineTable[kSineTableSize + 1];      // sin(2 pi i / 8192)
extern float gCosecantTable[kSineTableSize + 1];  // 1 / sine, 1e20 near zeros

}  // namespace orvane
