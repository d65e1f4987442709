// Composite product and square kernels: each lane a fixed sequence of
// single-precision operations, each rounded on its own.
#include "ugens/simd/vec_driver_body.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {

Vec4 Vec_ProductPlusFirstLanes(Vec4 a, Vec4 b) { return _mm_add_ps(_mm_mul_ps(a, b), a); }
Vec4 Vec_ProductPlusBothLanes(Vec4 a, Vec4 b) { return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a, b), a), b); }
Vec4 Vec_SquareTimesSecondLanes(Vec4 a, Vec4 b) { return _mm_mul_ps(_mm_mul_ps(a, a), b); }
// For a = 3 and b = 2 this is 18 - 12 = 6; the factored form a b (a - b) could round differently.
Vec4 Vec_SquareProductDifferenceLanes(Vec4 a, Vec4 b) {
  return _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(a, a), b), _mm_mul_ps(_mm_mul_ps(a, b), b));
}
// Where both squares overflow to infinity, the difference is NaN.
Vec4 Vec_DifferenceOfSquaresLanes(Vec4 a, Vec4 b) { return _mm_sub_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)); }
Vec4 Vec_SumOfSquaresLanes(Vec4 a, Vec4 b) { return _mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)); }
// The sum is rounded once and that value squared; expanding the square could change the bits.
Vec4 Vec_SquareOfSumLanes(Vec4 a, Vec4 b) {
  const Vec4 s = _mm_add_ps(a, b);
  return _mm_mul_ps(s, s);
}
// The sign drops out: 2 - 5 and 5 - 2 both give 9.
Vec4 Vec_SquareOfDifferenceLanes(Vec4 a, Vec4 b) {
  const Vec4 d = _mm_sub_ps(a, b);
  return _mm_mul_ps(d, d);
}

// Scalars and ramps are instantiated on either side, since several of these formulas change when a
// and b are swapped.
ORVANE_VEC_BINARY_GRID(&Vec_ProductPlusFirstLanes)
ORVANE_VEC_BINARY_GRID(&Vec_ProductPlusBothLanes)
ORVANE_VEC_BINARY_GRID(&Vec_SquareTimesSecondLanes)
ORVANE_VEC_BINARY_GRID(&Vec_SquareProductDifferenceLanes)
ORVANE_VEC_BINARY_GRID(&Vec_DifferenceOfSquaresLanes)
ORVANE_VEC_BINARY_GRID(&Vec_SumOfSquaresLanes)
ORVANE_VEC_BINARY_GRID(&Vec_SquareOfSumLanes)
ORVANE_VEC_BINARY_GRID(&Vec_SquareOfDifferenceLanes)

}  // namespace orvane
