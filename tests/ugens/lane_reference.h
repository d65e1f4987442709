// Scalar references shared by the kernel and binary-operator tests: bit
// comparison of results and the ramp values that the kernels accumulate.
#pragma once

#include <xmmintrin.h>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ugens/simd/vec_types.h"

namespace orvane::test {

// Equal bits, or both NaN (a NaN's payload may come from either operand).
inline bool Same(float x, float y) {
  return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y) || (x != x && y != y);
}

// Denormals kept, as the references compute them, for one scope: a World
// made earlier in the same test program flushed them on this thread for good
// (as it does on the audio thread), and with that mode minps gives +0 for a
// denormal operand where the plain comparison keeps the operand's bits.
class PlainFloatMode {
 public:
  PlainFloatMode() : mSaved(_mm_getcsr()) { _mm_setcsr(mSaved & ~0x8040u); }
  ~PlainFloatMode() { _mm_setcsr(mSaved); }
  PlainFloatMode(const PlainFloatMode&) = delete;
  PlainFloatMode& operator=(const PlainFloatMode&) = delete;

 private:
  unsigned mSaved;
};

inline std::string Show(float x) {
  char s[64];
  std::snprintf(s, sizeof s, "%a", static_cast<double>(x));
  return s;
}

// The ramp value of sample i: lanes and step by repeated addition, the step
// added once per group of four (multiplyLanes: start + k slope and 4 slope,
// the lanes of the multiply and mix ramps).
inline float RampValue(Ramp r, uint32_t i, bool multiplyLanes) {
  const float s = r.start, d = r.slope;
  float lanes[4], step;
  if (multiplyLanes) {
    lanes[0] = s;
    lanes[1] = s + d;
    lanes[2] = s + 2.f * d;
    lanes[3] = s + 3.f * d;
    step = 4.f * d;
  } else {
    const float o1 = d + 0.f;
    const float o2 = d + o1;
    const float o3 = o2 + d;
    lanes[0] = s + 0.f;
    lanes[1] = s + o1;
    lanes[2] = s + o2;
    lanes[3] = s + o3;
    step = d + o3;
  }
  float v = lanes[i % 4];
  for (uint32_t g = 0; g < i / 4; ++g) v = v + step;
  return v;
}

}  // namespace orvane::test
