// The segment shapes of the breakpoint envelopes ("EnvGen" and the "env"
// buffer generator): one row per shape with its set-up and its renderer, the
// renderer built on the shape's per-sample advance.
//
//   shape  set-up (level L towards end E over N samples)   per-sample advance
//   0 step         level := E                                none
//   1 linear       grow := (E - L) / N                        level += grow
//   2 exponential  L, E of 0 become +-0.0001; grow := (E/L)^(1/N)  level *= grow
//   3 sine         half cosine from L to E                    two-term recurrence
//   4 welch        quarter sine                               two-term recurrence
//   5 curve        (1 - e^(c k/N)) / (1 - e^c); |c| < 0.001 is linear
//   6 squared      linear in signed square roots              level = y |y|
//   7 cubed        linear in cube roots                       level = y^3
//   8 hold         nothing (the caller places the level)      none
// Any other number (and the envelope's sustain state) has no set-up and
// renders its level unchanged. Levels are doubles; samples are written as
// floats, each before the advance.
#pragma once

#include <cstdint>

namespace orvane::lf {

inline constexpr int32_t kEnvShapeStep = 0;
inline constexpr int32_t kEnvShapeLinear = 1;
inline constexpr int32_t kEnvShapeExponential = 2;
inline constexpr int32_t kEnvShapeHold = 8;
// "EnvGen" sustaining at its release node.
inline constexpr int32_t kEnvShapeSustain = 9999;

// The running terms of one segment.
struct EnvSegment {
  double a2;    // offset term (sine, welch, curve)
  double b1;    // 2 cos(w) (sine, welch); running exponential term (curve)
  double y1;    // first recurrence term (sine, welch); running root (squared, cubed)
  double y2;    // second recurrence term (sine, welch)
  double grow;  // increment (linear, squared, cubed) or ratio (exponential, curve)
};

struct EnvShapeRow {
  // Sets the segment up from `level` towards `end` over n samples (n >= 1,
  // not rounded) with curvature c; may move `level`, and turns `shape` into
  // linear for a curve too flat to tell.
  void (*setup)(EnvSegment& s, int32_t& shape, double& level, double end, double n, double c);
  // Writes count samples from level and returns the level after them.
  double (*render)(EnvSegment& s, double level, float* out, int32_t count);
};

// The row of a shape; shapes outside 0 to 8 get the row that keeps the level.
const EnvShapeRow& EnvShape_Row(int32_t shape);

// Zero ends of an exponential segment: 0.0001 with the other end's sign (+
// for an end at or above 0).
inline double EnvShape_NonZero(double x, double other) {
  if (x != 0.0) return x;
  return other < 0.0 ? -0.0001 : 0.0001;
}

}  // namespace orvane::lf
