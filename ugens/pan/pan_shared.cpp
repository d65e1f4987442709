/*
 * Scales one input by two gain ramps into two outputs, one sample or four at a time.
 */
#include "ugens/pan/pan_shared.h"

namespace orvane::pan {

template <>
void ScalePair<false>(float* out0, float* out1, Signal in, GainRamp g0, GainRamp g1, int32_t n) {
  for (int32_t j = 0; j < n; ++j) {
    // Both outputs use this copy, so writing out0 can't alter the value out1 needs.
    const float x = in[j];
    out0[j] = x * g0.At(j);
    out1[j] = x * g1.At(j);
  }
}

// Four samples at a time, the gains as the multiply kernels' lane ramps.
template <>
void ScalePair<true>(float* out0, float* out1, Signal in, GainRamp g0, GainRamp g1, int32_t n) {
  LaneRamp r0 = LaneRamp_Make(Ramp{g0.start, g0.step});
  LaneRamp r1 = LaneRamp_Make(Ramp{g1.start, g1.step});
  // Works in whole vectors, so n must be a multiple of 4.
  for (int32_t j = 0; j < n; j += 4) {
    const Vec4 x = Vec4_Load(in.data + j);
    Vec4_Store(out0 + j, _mm_mul_ps(x, r0.value));
    Vec4_Store(out1 + j, _mm_mul_ps(x, r1.value));
    r0.value = _mm_add_ps(r0.value, r0.step);
    r1.value = _mm_add_ps(r1.value, r1.step);
  }
}

}  // namespace orvane::pan
