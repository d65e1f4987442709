// The one float-to-integer conversion of the system.
//
// Every conversion of a computed float or double to an integer goes through
// these functions so that the result is the same on every machine and never
// undefined: the value is truncated towards zero, and NaN or a value outside
// the target range gives the "integer indefinite" value (INT32_MIN or
// INT64_MIN), as the x86 truncating conversion instructions do.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvane {

inline int32_t truncToInt32(float x) noexcept {
#if defined(__SSE2__)
  return _mm_cvttss_si32(_mm_set_ss(x));
#else
  if (x >= -2147483648.0f && x < 2147483648.0f) return static_cast<int32_t>(x);
  return INT32_MIN;
#endif
}

inline int32_t truncToInt32(double x) noexcept {
#if defined(__SSE2__)
  return _mm_cvttsd_si32(_mm_set_sd(x));
#else
  if (x > -2147483649.0 && x < 2147483648.0) return static_cast<int32_t>(x);
  return INT32_MIN;
#endif
}

inline int64_t truncToInt64(double x) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
  return _mm_cvttsd_si64(_mm_set_sd(x));
#else
  if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) return static_cast<int64_t>(x);
  return INT64_MIN;
#endif
}

inline int64_t truncToInt64(float x) noexcept { return truncToInt64(static_cast<double>(x)); }

// floor() followed by the conversion above, for indices computed from phases.
inline int32_t floorToInt32(double x) noexcept {
  int32_t i = truncToInt32(x);
  if (i != INT32_MIN && static_cast<double>(i) > x) --i;
  return i;
}

}  // namespace orvane
