// The one float-to-integer conversion of the system.
//
// Every conversion of a computed float or double to an integer goes through
// these functions so that the result is the same on every machine and never
// undefined: the value is truncated towards zero, and NaN or a value outside
// the target range gives the "integer indefinite" value (INT32_MIN or
// INT64_MIN), as the x86 truncating conversion instructions do.
#pragma once

#include <cstdint>

namespace orvane {

// The range is checked in the source rather than left to the conversion
// instruction: compilers fold the instruction's intrinsic for a constant NaN
// to 0, so a value known at compile time would convert differently from the
// same value at run time.
inline int32_t truncToInt32(float x) noexcept {
  if (x >= -2147483648.0f && x < 2147483648.0f) return static_cast<int32_t>(x);
  return INT32_MIN;
}

inline int32_t truncToInt32(double x) noexcept {
  if (x > -2147483649.0 && x < 2147483648.0) return static_cast<int32_t>(x);
  return INT32_MIN;
}

inline int64_t truncToInt64(double x) noexcept {
  if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) return static_cast<int64_t>(x);
  return INT64_MIN;
}

inline int64_t truncToInt64(float x) noexcept { return truncToInt64(static_cast<double>(x)); }

// Truncation towards zero that saturates instead: values beyond the range
// give its nearest end, NaN gives 0. For numbers a client sends where the
// nearest integer is the sensible reading of an out-of-range value.
inline int32_t saturatingTruncToInt32(double x) noexcept {
  if (x != x) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return truncToInt32(x);
}

// The low 32 bits of the truncated value, for counters that wrap (tick and
// beat words): NaN or a value outside the 64-bit range gives 0.
inline uint32_t truncToWord32(double x) noexcept { return static_cast<uint32_t>(truncToInt64(x)); }

// floor() followed by the conversion above, for indices computed from phases.
inline int32_t floorToInt32(double x) noexcept {
  int32_t i = truncToInt32(x);
  if (i != INT32_MIN && static_cast<double>(i) > x) --i;
  return i;
}

}  // namespace orvane
