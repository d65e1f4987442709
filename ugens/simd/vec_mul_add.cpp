// Multiply-add and sum kernels: the lane functions and every operand shape
// the multiply-add and sum units use.
#include "ugens/simd/vec_driver_body.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {

// The product and the sum are rounded separately, so a fused multiply-add here could change the
// last bits of a result.
Vec4 Vec_MulAddLanes(Vec4 in, Vec4 m, Vec4 a) { return _mm_add_ps(_mm_mul_ps(in, m), a); }
Vec4 Vec_Sum3Lanes(Vec4 a, Vec4 b, Vec4 c) { return _mm_add_ps(_mm_add_ps(a, b), c); }
// Adding in pairs can round differently from adding left to right: 1e8, 1, -1e8, 1 in one lane
// gives 0 here but 1 in sequence.
Vec4 Vec_Sum4Lanes(Vec4 a, Vec4 b, Vec4 c, Vec4 d) { return _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d)); }

// Explicitly instantiates the driver for one shape of m and a. The block form takes a uint32_t at
// run time, while the pass form has 16 fixed as a template argument. Template arguments and
// parameter list must change together, or the instantiation matches no template.
#define ORVANE_MUL_ADD_FORMS(Name, M, A)                                                                  \
  template void Vec_Blocks<&Vec_MulAddLanes, const float*, ORVANE_VEC_GENERAL(M), ORVANE_VEC_GENERAL(A)>( \
      float*, const float*, ORVANE_VEC_GENERAL(M), ORVANE_VEC_GENERAL(A), uint32_t);                      \
  template void Vec_Pass<&Vec_MulAddLanes, 16, const float*, ORVANE_VEC_STAGE(M), ORVANE_VEC_STAGE(A)>(   \
      float*, const float*, ORVANE_VEC_STAGE(M), ORVANE_VEC_STAGE(A));
#define ORVANE_SUM3_FORM(Name, B, C)                                                                    \
  template void Vec_Blocks<&Vec_Sum3Lanes, const float*, ORVANE_VEC_GENERAL(B), ORVANE_VEC_GENERAL(C)>( \
      float*, const float*, ORVANE_VEC_GENERAL(B), ORVANE_VEC_GENERAL(C), uint32_t);
#define ORVANE_SUM4_FORM(Name, B, C, D)                                                                          \
  template void                                                                                                  \
  Vec_Blocks<&Vec_Sum4Lanes, const float*, ORVANE_VEC_GENERAL(B), ORVANE_VEC_GENERAL(C), ORVANE_VEC_GENERAL(D)>( \
      float*, const float*, ORVANE_VEC_GENERAL(B), ORVANE_VEC_GENERAL(C), ORVANE_VEC_GENERAL(D), uint32_t);

// The expansions name the drivers and lane functions unqualified, so they must stay inside the
// namespace.
ORVANE_VEC_MUL_ADD_KERNELS(ORVANE_MUL_ADD_FORMS)
ORVANE_VEC_SUM3_KERNELS(ORVANE_SUM3_FORM)
ORVANE_VEC_SUM4_KERNELS(ORVANE_SUM4_FORM)

}  // namespace orvane
