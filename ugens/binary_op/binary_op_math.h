// Arithmetic routines of the binary operators that other families share:
// modulo, fold, greatest common divisor, least common multiple and the
// exponential random range. Pure functions (TausRandom_ExpRange steps its
// generator), safe on the audio thread, exact in the order written.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "platform/float_to_int.h"
#include "ugens/common/taus_random.h"
#include "ugens/common/ugen_helpers.h"

namespace orvane {

// x modulo m: into [0, m) for a positive m, with the sign of m in general; 0
// for m = 0. A NaN x comes back as it is. One step of +-m when x lies within
// one period, else x - floor(x / m) m.
inline float Math_Mod(float x, float m) {
  float y;
  if (x >= m) {
    y = x - m;
    if (m > y) return y;
  } else if (x < 0.f) {
    y = x + m;
    if (y >= 0.f) return y;
  } else {
    return x;
  }
  if (m == 0.f) return 0.f;
  return y - std::floor(y / m) * m;
}

// x reflected into [lo, hi]: one reflection when that lands inside, else the
// periodic fold computed from x itself. Equal bounds give lo; a NaN x comes
// back as it is.
inline float Math_Fold(float x, float lo, float hi) {
  float y;
  if (x >= hi) {
    y = (hi + hi) - x;
    if (y >= lo) return y;
  } else if (lo > x) {
    y = (lo + lo) - x;
    if (hi > y) return y;
  } else {
    return x;
  }
  if (hi == lo) return lo;
  const float r = hi - lo;
  const float r2 = r + r;
  float c = (x - lo) - std::floor((x - lo) / r2) * r2;
  if (c >= r) c = r2 - c;
  return c + lo;
}

// Two's-complement negation that wraps (-INT32_MIN is INT32_MIN).
inline int32_t Math_NegateWrapping(int32_t x) { return static_cast<int32_t>(0u - static_cast<uint32_t>(x)); }

// Greatest common divisor, negative only when both operands are: gcd(-4, 6)
// = 2, gcd(-4, -6) = -2, gcd(0, x) = x. INT32_MIN keeps its sign as its own
// absolute value and ends the search at once.
inline int32_t Math_Gcd(int32_t a, int32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  const bool negative = a <= 0 && b <= 0;
  if (a < 0) a = Math_NegateWrapping(a);
  if (b < 0) b = Math_NegateWrapping(b);
  if (a == 1 || b == 1) return negative ? -1 : 1;
  int32_t big = a > b ? a : b;
  int32_t small = a > b ? b : a;
  while (small > 0) {
    const int32_t rest = big % small;
    big = small;
    small = rest;
  }
  return negative ? Math_NegateWrapping(big) : big;
}

// Least common multiple of the truncated operands: (ib ia) / gcd, the product
// wrapping on 32 bits, the quotient truncated. 0 when either is 0. The one
// quotient that overflows (INT32_MIN / -1) wraps to INT32_MIN instead of
// trapping.
inline float Math_Lcm(float a, float b) {
  const int32_t ia = truncToInt32(a);
  const int32_t ib = truncToInt32(b);
  if (ia == 0 || ib == 0) return 0.f;
  const int32_t g = Math_Gcd(ia, ib);
  const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(ib) * static_cast<uint32_t>(ia));
  if (g == -1) return static_cast<float>(Math_NegateWrapping(product));
  return static_cast<float>(product / g);
}

// One generator step r, u = r / 2^32 formed exactly in double precision, and
// lo (hi / lo)^u as lo exp(log(hi / lo) u). lo = 0 or operands of opposite
// signs give NaN.
inline double TausRandom_ExpRange(TausRandom* t, double lo, double hi) {
  const double u = TausRandom_NextFraction(t);
  return lo * std::exp(std::log(hi / lo) * u);
}

}  // namespace orvane
