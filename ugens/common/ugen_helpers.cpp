/*
 * Copies and sums blocks of any length, fetches an input at demand rate and computes a decay
 * coefficient. The block loops take four floats at a time and finish the remainder singly.
 */
#include "ugens/common/ugen_helpers.h"

#include <cmath>

#include "platform/float_to_int.h"
#include "server/plugin_interface.h"

namespace orvane {

void Vec_CopyAny(int32_t count, float* out, const float* in) {
  if (out == in || count <= 0) return;
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) Vec4_Store(out + i, Vec4_Load(in + i));
  for (; i < count; ++i) out[i] = in[i];
}

void Vec_AccumulateAny(int32_t count, float* out, const float* in) {
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) Vec4_Store(out + i, _mm_add_ps(Vec4_Load(out + i), Vec4_Load(in + i)));
  for (; i < count; ++i) out[i] += in[i];
}

void Unit_PassThrough(Unit* unit, int32_t n) { Vec_Copy(unit->mOutBuf[0], unit->mInBuf[0], n); }

void Unit_NoOp(Unit* /*unit*/, int32_t /*n*/) {}

float Unit_DemandInput(Unit* unit, int32_t i, int32_t offset) {
  Unit* from = unit->mInput[i]->mFromUnit;
  const float* in = unit->mInBuf[i];
  if (!from) return in[0];
  switch (from->mCalcRate) {
    // The source has to run before in[0] is read, because the call is what refreshes that value.
    case kCalcRate_Demand: from->mCalcFunc(from, offset); return in[0];
    case kCalcRate_Audio: {
      // An audio input holds one block of the World's wire space.
      int32_t k = offset - 1;
      // With a block of 64, offsets 0 and 1 both give sample 0, and offset 100 gives sample 63.
      if (k < 0) k = 0;
      const int32_t last = unit->mWorld->mBlockSize - 1;
      if (k > last) k = last;
      return in[k];
    }
    default: return in[0];
  }
}

float Math_DecayFeedback(float delayTime, float decayTime) {
  if (delayTime == 0.f || decayTime == 0.f) return 0.f;
  const double d = static_cast<double>(decayTime);
  // The signal makes |decayTime| / delayTime passes while falling to 0.001, so one pass scales by
  // that root: 0.1 and 1 give exp(-0.691), about 0.501.
  const float k = static_cast<float>(std::exp(kLog001 * static_cast<double>(delayTime) / std::fabs(d)));
  return decayTime < 0.f ? -k : k;
}

}  // namespace orvane
