/*
 * Two calculation functions that write zeros to a unit's first output only: one sample, or n.
 */
#include "ugens/zero_output.h"

#include "server/graph.h"

namespace orvane {

void Unit_ZeroOutputOne(Unit* unit, int32_t /*n*/) { unit->mOutBuf[0][0] = 0.f; }

void Unit_ZeroOutputBlock(Unit* unit, int32_t n) {
  float* out = unit->mOutBuf[0];
  for (int32_t i = 0; i < n; ++i) out[i] = 0.f;
}

}  // namespace orvane
