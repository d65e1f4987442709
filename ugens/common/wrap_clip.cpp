/*
 * Wraps values by first trying one step of the range, and uses a floor division only when that
 * step does not land inside.
 */
#include "ugens/common/wrap_clip.h"

#include <cmath>

namespace orvane {

float Math_Wrap(float x, float lo, float hi) {
  const float range = hi - lo;
  float y;
  if (x >= hi) {
    y = x - range;
    if (y < hi) return y;
  } else if (x >= lo || std::isnan(x)) {
    return x;
  } else {
    y = x + range;
    if (y >= lo) return y;
  }
  // An empty range would make the division below divide by zero.
  if (hi == lo) return lo;
  // For x = 37 in [0, 10), y is 27 and floor(2.7) takes off 20, leaving 7.
  return y - std::floor((y - lo) / range) * range;
}

double Math_WrapDouble(double x, double hi) {
  // Without a positive range the last step would give NaN, which callers turn
  // into an index.
  if (!(hi > 0.0)) return 0.0;
  double y;
  if (x >= hi) {
    y = x - hi;
    if (y < hi) return y;
  } else if (x >= 0.0 || std::isnan(x)) {
    return x;
  } else {
    y = x + hi;
    if (y >= 0.0) return y;
  }
  // Floor rounds downwards, so negative values also land inside: x = -25 with hi = 10 gives y =
  // -15, then -15 + 20 = 5.
  return y - std::floor(y / hi) * hi;
}

double Math_WrapDoubleRange(double x, double lo, double hi) {
  const double range = hi - lo;
  if (x >= hi) {
    x -= range;
    if (x < hi) return x;
  } else if (x < lo) {
    x += range;
    if (x >= lo) return x;
  } else {
    return x;
  }
  if (hi == lo) return lo;
  return x - std::floor((x - lo) / range) * range;
}

double Math_WrapOrDone(Unit* unit, double x, double hi, int32_t loop) {
  if (loop) return Math_WrapDouble(x, hi);
  if (x >= hi) {
    unit->mDone = 1;
    // The clamped result is hi itself, which lies just outside [0, hi), so a caller must not
    // assume an inside position.
    return hi;
  }
  if (x < 0.0) {
    unit->mDone = 1;
    return 0.0;
  }
  return x;
}

}  // namespace orvane
