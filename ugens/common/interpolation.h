// Interpolation between neighbouring samples shared by the families that
// read tables and delay lines between their points. Inline: it runs per
// sample inside calculation functions.
#pragma once

namespace orvane {

// Four-point cubic between y1 (x = 0) and y2 (x = 1), single precision.
inline float Interp_Cubic(float x, float y0, float y1, float y2, float y3) {
  const float c0 = y1;
  const float c1 = (y2 - y0) * 0.5f;
  const float c2 = y0 - y1 * 2.5f + (y2 + y2) - y3 * 0.5f;
  const float c3 = (y3 - y0) * 0.5f + (y1 - y2) * 1.5f;
  return ((c3 * x + c2) * x + c1) * x + c0;
}

}  // namespace orvane
