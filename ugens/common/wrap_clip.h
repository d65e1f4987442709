// Wrapping a value into a range and clipping it between two ends, as the
// units that loop, fold or bound their phase and position do it. Runs
// inside calculation functions: no allocation, no locks.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {

// Clamps x to the interval whose ends are b and c (the larger is the upper
// end). A NaN x stays NaN.
inline float Math_ClipBetween(float x, float b, float c) {
  float lo = b, hi = c;
  if (b > c) {
    lo = c;
    hi = b;
  }
  const float m = (x > hi) ? hi : x;
  return (lo > m) ? lo : m;
}

// Wraps x into [lo, hi).
float Math_Wrap(float x, float lo, float hi);
// Wraps x into [0, hi). hi must be above 0; otherwise the result is 0.
double Math_WrapDouble(double x, double hi);
// Wraps x into [lo, hi) in double: one step of hi - lo when that lands
// inside, else the periodic wrap; lo when the range is empty. A NaN x stays
// NaN.
double Math_WrapDoubleRange(double x, double lo, double hi);
// Math_WrapDouble when loop is non-zero; otherwise clamps at the ends and
// sets the unit's done flag there.
double Math_WrapOrDone(Unit* unit, double x, double hi, int32_t loop);

}  // namespace orvane
