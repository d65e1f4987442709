/*
 * Turns an envelope segment into per-sample arithmetic. A caller looks up a shape's row, runs its
 * set-up once to fill an EnvSegment, then renders in as many calls as it likes, since the level
 * and running terms come back ready for the next sample. Set-up may change the shape, so the
 * renderer has to be looked up after it.
 */
#include "ugens/lf/env_shapes.h"

#include <cmath>

#include "ugens/common/ugen_helpers.h"

namespace orvane::lf {

namespace {

constexpr double kPi = 3.141592653589793;

template <int32_t Shape>
void Setup(EnvSegment& s, int32_t& shape, double& level, double end, double n, double c) {
  const double L = level;
  if constexpr (Shape == 0) {
    level = end;
  } else if constexpr (Shape == 1) {
    s.grow = (end - L) / n;
  } else if constexpr (Shape == 2) {
    const double from = EnvShape_NonZero(L, end);
    level = from;
    // From 0 to 1 over 4 samples, from is 0.0001, the ratio 10000 and grow 10: the samples are
    // 0.0001, 0.001, 0.01 and 0.1, and the level ends at 1.
    s.grow = std::pow(EnvShape_NonZero(end, from) / from, 1.0 / n);
  } else if constexpr (Shape == 3) {
    const double w = kPi / n;
    s.a2 = (end + L) * 0.5;
    s.b1 = 2.0 * std::cos(w);
    s.y1 = (end - L) * 0.5;
    // y2 stands one step before y1 on the cosine, which the recurrence needs to start. From 0 to 1
    // over 2 samples y1 runs 0.5, 0, -0.5 and the level 0, 0.5, 1.
    s.y2 = s.y1 * std::sin(kPi * 0.5 - w);
    level = s.a2 - s.y1;
  } else if constexpr (Shape == 4) {
    const double w = (kPi * 0.5) / n;
    s.b1 = 2.0 * std::cos(w);
    if (end >= L) {
      s.a2 = L;
      s.y1 = 0.0;
      s.y2 = -std::sin(w) * (end - L);
      level = L;
    } else {
      s.a2 = end;
      s.y1 = L - end;
      s.y2 = (L - end) * std::cos(w);
      level = s.y1 + s.a2;
    }
  } else if constexpr (Shape == 5) {
    if (std::fabs(c) < 0.001) {
      s.grow = (end - L) / n;
      shape = kEnvShapeLinear;
      return;
    }
    // After k samples the level is L + a1 (1 - e^(c k/n)), which is end at k = n. Near c = 0 the
    // divisor would vanish, hence the linear branch above.
    const double a1 = (end - L) / (1.0 - std::exp(c));
    s.a2 = L + a1;
    s.b1 = a1;
    s.grow = std::exp(c / n);
  } else if constexpr (Shape == 6) {
    s.y1 = Math_SignedSqrt(L);
    s.y2 = Math_SignedSqrt(end);
    s.grow = (s.y2 - s.y1) / n;
  } else if constexpr (Shape == 7) {
    s.y1 = std::cbrt(L);
    s.y2 = std::cbrt(end);
    s.grow = (s.y2 - s.y1) / n;
  }
}

template <int32_t Shape>
[[gnu::always_inline]] inline double Advance(EnvSegment& s, double level) {
  if constexpr (Shape == 1) {
    return level + s.grow;
  } else if constexpr (Shape == 2) {
    return level * s.grow;
  } else if constexpr (Shape == 3 || Shape == 4) {
    const double y0 = s.b1 * s.y1 - s.y2;
    s.y2 = s.y1;
    s.y1 = y0;
    return Shape == 3 ? s.a2 - y0 : y0 + s.a2;
  } else if constexpr (Shape == 5) {
    s.b1 *= s.grow;
    return s.a2 - s.b1;
  } else if constexpr (Shape == 6) {
    s.y1 += s.grow;
    return s.y1 * std::fabs(s.y1);
  } else if constexpr (Shape == 7) {
    s.y1 += s.grow;
    return s.y1 * s.y1 * s.y1;
  } else {
    return level;
  }
}

template <int32_t Shape>
double Render(EnvSegment& s, double level, float* out, int32_t count) {
  EnvSegment t = s;  // in registers, not through the output's memory
  for (int32_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(level);
    level = Advance<Shape>(t, level);
  }
  s = t;
  return level;
}

// Shapes without a set-up: the level stays.
void NoSetup(EnvSegment&, int32_t&, double&, double, double, double) {}

constexpr EnvShapeRow kRows[10] = {
    {Setup<0>, Render<0>}, {Setup<1>, Render<1>}, {Setup<2>, Render<2>}, {Setup<3>, Render<3>}, {Setup<4>, Render<4>},
    {Setup<5>, Render<5>}, {Setup<6>, Render<6>}, {Setup<7>, Render<7>}, {Setup<8>, Render<8>}, {NoSetup, Render<-1>},
};

}  // namespace

// Row 9 catches kEnvShapeSustain (9999) and stray numbers, which would otherwise index past the
// table.
const EnvShapeRow& EnvShape_Row(int32_t shape) { return (shape >= 0 && shape <= 8) ? kRows[shape] : kRows[9]; }

}  // namespace orvane::lf
