/*
 * Computes the sine table first, then derives the cosecant and wavetable from its rounded floats,
 * and last overwrites the cosecants around the zeros.
 */
#include "server/sine_tables.h"

#include <cmath>

namespace orvane {

float gSineWavetable[2 * kSineTableSize];
float gSineTable[kSineTableSize + 1];
float gCosecantTable[kSineTableSize + 1];

void SineTables_Init() {
  static bool built = false;
  if (built) return;
  const double twoPi = 2.0 * std::acos(-1.0);
  const double step = twoPi / kSineTableSize;
  for (int32_t i = 0; i <= kSineTableSize; ++i) {
    gSineTable[i] = static_cast<float>(std::sin(i * step));
    // Divides by zero at i = 0; the loops at the end replace that entry.
    gCosecantTable[i] = static_cast<float>(1.0 / static_cast<double>(gSineTable[i]));
  }
  for (int32_t i = 0; i < kSineTableSize; ++i) {
    const double a = gSineTable[i];
    const double b = gSineTable[i + 1 < kSineTableSize ? i + 1 : 0];
    // The pair gives first + f * second for f from 1 to 2: a = 0.5, b = 0.7 store 0.3 and 0.2, so
    // f = 1 yields 0.5 and f = 2 yields 0.7.
    gSineWavetable[2 * i] = static_cast<float>(2.0 * a - b);
    gSineWavetable[2 * i + 1] = static_cast<float>(b - a);
  }
  // Where the sine is zero or nearly so.
  const float huge = 1e20f;
  for (int32_t i = 0; i <= 8; ++i) gCosecantTable[i] = huge;
  for (int32_t i = 4088; i <= 4104; ++i) gCosecantTable[i] = huge;
  for (int32_t i = 8184; i <= 8192; ++i) gCosecantTable[i] = huge;
  built = true;
}

}  // namespace orvane
