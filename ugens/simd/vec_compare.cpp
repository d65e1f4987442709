// Comparison, minimum and maximum kernels.
#include "ugens/simd/vec_driver_body.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {

namespace {

// A compare mask (all ones or all zeros per lane) to exactly 1.0 or +0.0.
inline Vec4 MaskToOne(Vec4 mask) { return _mm_and_ps(mask, _mm_set1_ps(1.f)); }

}  // namespace

Vec4 Vec_EqualLanes(Vec4 a, Vec4 b) { return MaskToOne(_mm_cmpeq_ps(a, b)); }
Vec4 Vec_NotEqualLanes(Vec4 a, Vec4 b) { return MaskToOne(_mm_cmpneq_ps(a, b)); }
Vec4 Vec_GreaterLanes(Vec4 a, Vec4 b) { return MaskToOne(_mm_cmpgt_ps(a, b)); }
Vec4 Vec_GreaterOrEqualLanes(Vec4 a, Vec4 b) { return MaskToOne(_mm_cmpge_ps(a, b)); }
Vec4 Vec_LessLanes(Vec4 a, Vec4 b) { return MaskToOne(_mm_cmpgt_ps(b, a)); }
Vec4 Vec_LessOrEqualLanes(Vec4 a, Vec4 b) { return MaskToOne(_mm_cmpge_ps(b, a)); }
// minps(x, y) is "x < y ? x : y" and maxps(x, y) "x > y ? x : y", the second
// operand winning an unordered pair or a tie: with b first, a is kept.
Vec4 Vec_MinLanes(Vec4 a, Vec4 b) { return _mm_min_ps(b, a); }
Vec4 Vec_MaxLanes(Vec4 a, Vec4 b) { return _mm_max_ps(b, a); }

ORVANE_VEC_BINARY_GRID(&Vec_EqualLanes)
ORVANE_VEC_BINARY_GRID(&Vec_NotEqualLanes)
ORVANE_VEC_BINARY_GRID(&Vec_GreaterLanes)
ORVANE_VEC_BINARY_GRID(&Vec_GreaterOrEqualLanes)
ORVANE_VEC_BINARY_GRID(&Vec_LessLanes)
ORVANE_VEC_BINARY_GRID(&Vec_LessOrEqualLanes)
ORVANE_VEC_BINARY_GRID(&Vec_MinLanes)
ORVANE_VEC_BINARY_GRID(&Vec_MaxLanes)

}  // namespace orvane
