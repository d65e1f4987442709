// The three-operand clamp of the range units and the unary operators'
// clipToUnit.
#include <emmintrin.h>

#include "ugens/simd/vec_driver_body.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {

// _mm_min_ps(b, a) gives b only where a > b, _mm_max_ps(b, a) b only where b
// > a: a NaN signal and ties keep the signal's lane.
Vec4 Vec_ClipLanes(Vec4 x, Vec4 lower, Vec4 upper) { return _mm_max_ps(lower, _mm_min_ps(upper, x)); }

// Signal block with bounds that are blocks, held values or ramps, in every
// pairing (the vector forms of "Clip"), and the 16-sample stage with held
// bounds.
#define ORVANE_CLIP_GENERAL(Lo, Hi) \
  template void Vec_Blocks<&Vec_ClipLanes, const float*, Lo, Hi>(float*, const float*, Lo, Hi, uint32_t);
#define ORVANE_CLIP_GENERAL_ROW(Lo) \
  ORVANE_CLIP_GENERAL(Lo, const float*) ORVANE_CLIP_GENERAL(Lo, float) ORVANE_CLIP_GENERAL(Lo, Ramp)
ORVANE_CLIP_GENERAL_ROW(const float*)
ORVANE_CLIP_GENERAL_ROW(float)
ORVANE_CLIP_GENERAL_ROW(Ramp)
template void Vec_Pass<&Vec_ClipLanes, 4, const float*, float, float>(float*, const float*, float, float);

}  // namespace orvane
