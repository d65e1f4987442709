/*
 * Writes zeros to output 0, or a held value to a chosen output, through scalar or four-lane
 * stores; samples beyond the written count keep their contents.
 */
#include "ugens/common/zero_output.h"

#include "server/graph.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {

void Unit_ZeroOutputOne(Unit* unit, int32_t /*n*/) { unit->mOutBuf[0][0] = 0.f; }

void Unit_ZeroOutputBlock(Unit* unit, int32_t n) {
  float* out = unit->mOutBuf[0];
  for (int32_t i = 0; i < n; ++i) out[i] = 0.f;
}

void Unit_ZeroOutput64(Unit* unit, int32_t /*n*/) {
  float* out = unit->mOutBuf[0];
  const Vec4 zero = _mm_setzero_ps();
  Vec4_Store(out, zero);
  Vec_Fill64Tail(out + 4, zero);
}

void Unit_ZeroOutputSimd(Unit* unit, int32_t n) {
  // The cast would turn a negative n into a huge count, so n has to be positive.
  Vec_Fill(unit->mOutBuf[0], _mm_setzero_ps(), static_cast<uint32_t>(n));
}

void Unit_HoldOutput(Unit* unit, uint32_t output, float value, int32_t n) {
  float* out = unit->mOutBuf[output];
  for (int32_t i = 0; i < n; ++i) out[i] = value;
}

}  // namespace orvane
