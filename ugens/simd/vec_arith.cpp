// Arithmetic kernels: add, subtract, multiply, divide, and the copies, fills,
// sums and mixes every family shares.
#include "ugens/simd/vec_driver_body.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {

// A lane function sees one group of four samples and touches no memory; the driver loads, stores
// and counts, so the same function serves every operand shape.
Vec4 Vec_AddLanes(Vec4 a, Vec4 b) { return _mm_add_ps(a, b); }
Vec4 Vec_SubLanes(Vec4 a, Vec4 b) { return _mm_sub_ps(a, b); }
Vec4 Vec_MulLanes(Vec4 a, Vec4 b) { return _mm_mul_ps(a, b); }
Vec4 Vec_DivLanes(Vec4 a, Vec4 b) { return _mm_div_ps(a, b); }
Vec4 Vec_CopyLanes(Vec4 a) { return a; }
Vec4 Vec_MixLanes(Vec4 a, Vec4 ka, Vec4 b, Vec4 kb) { return _mm_add_ps(_mm_mul_ps(a, ka), _mm_mul_ps(b, kb)); }

// Each use emits 15 kernels, five operand shapes in three forms. vec_driver.h only declares the
// templates, so a kernel named in vec_kernels.h and used without its instantiation fails to link.
ORVANE_VEC_BINARY_GRID(&Vec_AddLanes)
ORVANE_VEC_BINARY_GRID(&Vec_SubLanes)
ORVANE_VEC_BINARY_GRID(&Vec_MulLanes)
ORVANE_VEC_BINARY_GRID(&Vec_DivLanes)

template void Vec_Pass<&Vec_AddLanes, 13, const float*, const float*>(float*, const float*, const float*);

template void Vec_Blocks<&Vec_CopyLanes, const float*>(float*, const float*, uint32_t);
template void Vec_Pass<&Vec_CopyLanes, 4, const float*>(float*, const float*);
template void Vec_Pass<&Vec_CopyLanes, 12, const float*>(float*, const float*);
template void Vec_Pass<&Vec_CopyLanes, 16, const float*>(float*, const float*);
template void Vec_Blocks<&Vec_CopyLanes, Vec4>(float*, Vec4, uint32_t);
template void Vec_Pass<&Vec_CopyLanes, 15, Vec4>(float*, Vec4);
template void Vec_Blocks<&Vec_CopyLanes, LaneRamp&>(float*, LaneRamp&, uint32_t);
template void Vec_Blocks<&Vec_CopyLanes, LaneGeometric&>(float*, LaneGeometric&, uint32_t);

template void Vec_Blocks<&Vec_MixLanes, const float*, float, const float*, float>(float*, const float*, float,
                                                                                  const float*, float, uint32_t);
template void Vec_Pass<&Vec_MixLanes, 4, const float*, float, const float*, float>(float*, const float*, float,
                                                                                   const float*, float);
template void Vec_Pass<&Vec_MixLanes, 4, const float*, LaneRamp&, const float*, LaneRamp&>(float*, const float*,
                                                                                           LaneRamp&, const float*,
                                                                                           LaneRamp&);

void Vec_FillRamp(float* out, float start, float slope, uint32_t n) {
  LaneRamp r = LaneRamp_Fill({start, slope});
  // The operand types are spelled out because a pack that stands before n cannot be deduced.
  // LaneRamp& makes the driver start from the state built here; a Ramp would go through
  // LaneRamp_Accumulate instead.
  Vec_Blocks<&Vec_CopyLanes, LaneRamp&>(out, r, n);
}

void Vec_FillGeometric(float* out, float start, float ratio, uint32_t n) {
  LaneGeometric g = LaneGeometric_Make(start, ratio);
  Vec_Blocks<&Vec_CopyLanes, LaneGeometric&>(out, g, n);
}

void Vec_MulRamp(float* out, const float* in, Ramp ramp, uint32_t n) {
  LaneRamp r = LaneRamp_Make(ramp);
  // Runs the stages itself to keep the lanes of LaneRamp_Make, which the general Ramp form does
  // not use. The stage advances r by reference, but the pointers go by value and must move here:
  // with n = 32 the second stage starts at sample 16 and at the ramp's fifth group.
  for (uint32_t k = n >> 4; k != 0; --k, out += 16, in += 16) Vec_MulRampStep(out, in, r);
}

void Vec_MixRamped(float* out, const float* in0, Ramp ramp0, const float* in1, Ramp ramp1, uint32_t n) {
  LaneRamp r0 = LaneRamp_Make(ramp0), r1 = LaneRamp_Make(ramp1);
  // Each ramp has its own state, and both advance four groups per stage. Both inputs of a group
  // are read before its store, so out may be in0 or in1.
  for (uint32_t k = n >> 4; k != 0; --k, out += 16, in0 += 16, in1 += 16) Vec_MixRamped64Step(out, in0, r0, in1, r1);
}

}  // namespace orvane
