// Bipolar clip and power kernels.
#include <cmath>

#include "ugens/simd/vec_driver_body.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {

Vec4 Vec_BipolarClipLanes(Vec4 a, Vec4 b) {
  const Vec4 t = _mm_min_ps(b, a);                 // b if a > b, else a
  const Vec4 m = _mm_sub_ps(_mm_setzero_ps(), b);  // +0 for either zero
  return _mm_max_ps(t, m);                         // t if t > m, else m
}

// powf has no four-lane form: lane by lane, in lane order.
Vec4 Vec_SignedPowerLanes(Vec4 a, Vec4 b) {
  alignas(16) float x[4], y[4], r[4];
  _mm_store_ps(x, a);
  _mm_store_ps(y, b);
  for (int k = 0; k < 4; ++k) r[k] = x[k] > 0.f ? ::powf(x[k], y[k]) : -::powf(-x[k], y[k]);
  return _mm_load_ps(r);
}

Vec4 Vec_PowerLanes(Vec4 a, Vec4 b) {
  alignas(16) float x[4], y[4], r[4];
  _mm_store_ps(x, a);
  _mm_store_ps(y, b);
  for (int k = 0; k < 4; ++k) r[k] = ::powf(x[k], y[k]);
  return _mm_load_ps(r);
}

ORVANE_VEC_BINARY_GRID(&Vec_BipolarClipLanes)
ORVANE_VEC_BINARY_GRID(&Vec_SignedPowerLanes)
template void Vec_Blocks<&Vec_PowerLanes, float, const float*>(float*, float, const float*, uint32_t);

}  // namespace orvane
