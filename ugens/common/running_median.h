// A running median over a small window kept sorted in place, with the age
// of each value (the median filters and the pitch tracker's smoothing).
// Runs inside calculation functions: no allocation, no locks.
#pragma once

#include <cstdint>

namespace orvane {

// Inserts x into a running-median window (values ascending, ages a
// permutation of 0 .. count-1) and returns the median. count >= 1.
float Math_MedianInsert(float* values, int32_t* ages, int32_t count, float x);

}  // namespace orvane
