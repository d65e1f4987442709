/*
 * Gives unit generators their common support: block copies and sums, refusal of units that cannot
 * run, demand-rate reads, range wrapping, a running median and buffer lookup. A failed Unit_Admit
 * ends in Unit_Silence, which replaces the calculation function, so a constructor that gets false
 * must return without installing its own. Unit_DemandInput may run another unit's calculation
 * function, so reading an input can change that unit's state. The median window belongs to the
 * caller and carries the history between calls.
 */
#include "ugens/ugen_helpers.h"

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

void Unit_Silence(Unit* unit) {
  PluginInterface* ft = unit->mWorld->mInterface;
  unit->mCalcFunc = ft->zeroUnitOutputs;
  ft->zeroUnitOutputs(unit, 1);
}

void Unit_Refuse(Unit* unit, const char* ctorName, const char* why) {
  if (unit->mWorld->mVerbosityLevel >= 0) unit->mWorld->mInterface->printLog("%s: %s\n", ctorName, why);
  Unit_Silence(unit);
}

void Unit_AllocFailed(Unit* unit, const char* ctorName) {
  unit->mWorld->mInterface->printLog("%s: alloc failed, increase server's RT memory (e.g. via the -m option)\n",
                                     ctorName);
  Unit_Silence(unit);
  unit->mDone = 1;
}

bool Unit_Admit(Unit* unit, const char* ctorName, const UnitNeeds& needs) {
  // The loader refuses definitions with fewer inputs or outputs than the
  // registration names; this holds the line for units built any other way.
  if (unit->mNumInputs < needs.minInputs || unit->mNumOutputs < needs.minOutputs) {
    Unit_Refuse(unit, ctorName, "too few inputs or outputs");
    return false;
  }
  if (unit->mCalcRate == kCalcRate_Demand && !needs.demandRate) {
    Unit_Refuse(unit, ctorName, "cannot run at demand rate");
    return false;
  }
  if (unit->mCalcRate != kCalcRate_Audio) return true;
  // The mask has 32 bits, so inputs from 32 on cannot be named in it, and a shift by 32 or more
  // would be undefined.
  for (uint32_t i = 0; i < unit->mNumInputs && i < 32; ++i) {
    if ((needs.blockInputs >> i & 1u) && unit->mInput[i]->mCalcRate != kCalcRate_Audio) {
      Unit_Refuse(unit, ctorName, "signal input is not audio rate");
      return false;
    }
  }
  return true;
}

void Unit_PassThrough(Unit* unit, int32_t n) { Vec_Copy(unit->mOutBuf[0], unit->mInBuf[0], n); }

void Unit_NoOp(Unit* /*unit*/, int32_t /*n*/) {}

float Unit_DemandInput(Unit* unit, int32_t i, int32_t offset) {
  Unit* from = unit->mInput[i]->mFromUnit;
  const float* in = unit->mInBuf[i];
  if (!from) return in[0];
  switch (from->mCalcRate) {
    // The source must run first, since it writes the value that in[0] then yields.
    case kCalcRate_Demand: from->mCalcFunc(from, offset); return in[0];
    case kCalcRate_Audio: {
      // An audio input holds one block of the World's wire space.
      int32_t k = offset - 1;
      if (k < 0) k = 0;
      const int32_t last = unit->mWorld->mBlockSize - 1;
      // On a 64-sample block, offsets 64 and 65 both read sample 63, while offset 0 reads sample
      // 0.
      if (k > last) k = last;
      return in[k];
    }
    default: return in[0];
  }
}

float Math_Wrap(float x, float lo, float hi) {
  const float range = hi - lo;
  float y;
  if (x >= hi) {
    y = x - range;
    if (y < hi) return y;
  } else if (x >= lo || std::isnan(x)) {
    return x;
  } else {
    y = x + range;
    if (y >= lo) return y;
  }
  if (hi == lo) return lo;
  // Reached when one step was not enough: 25 in [0, 10) leaves y at 15, and floor(1.5) = 1 takes
  // off one more range, giving 5.
  return y - std::floor((y - lo) / range) * range;
}

double Math_WrapDouble(double x, double hi) {
  // Without a positive range the last step would give NaN, which callers turn
  // into an index.
  if (!(hi > 0.0)) return 0.0;
  double y;
  if (x >= hi) {
    y = x - hi;
    if (y < hi) return y;
  } else if (x >= 0.0 || std::isnan(x)) {
    return x;
  } else {
    y = x + hi;
    if (y >= 0.0) return y;
  }
  // For x = -25 and hi = 10, y is -15 and floor(-1.5) is -2, so two ranges are added back, giving
  // 5.
  return y - std::floor(y / hi) * hi;
}

double Math_WrapDoubleRange(double x, double lo, double hi) {
  const double range = hi - lo;
  if (x >= hi) {
    x -= range;
    if (x < hi) return x;
  } else if (x < lo) {
    x += range;
    if (x >= lo) return x;
  } else {
    return x;
  }
  if (hi == lo) return lo;
  return x - std::floor((x - lo) / range) * range;
}

double Math_WrapOrDone(Unit* unit, double x, double hi, int32_t loop) {
  if (loop) return Math_WrapDouble(x, hi);
  if (x >= hi) {
    unit->mDone = 1;
    // The clamped result is hi itself, so a caller that makes an index of it must allow for that
    // end.
    return hi;
  }
  if (x < 0.0) {
    unit->mDone = 1;
    return 0.0;
  }
  return x;
}

float Math_MedianInsert(float* values, int32_t* ages, int32_t count, float x) {
  if (count < 1) return x;
  int32_t p = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (ages[i] == count - 1)
      p = i;
    else
      ++ages[i];
  }
  // Moves neighbours into the oldest value's slot until x fits. Values {1, 3, 5} with ages {2, 0,
  // 1} and x = 4 free slot 0, move 3 down and end as {3, 4, 5} with ages {1, 0, 2}.
  while (p > 0 && values[p - 1] > x) {
    values[p] = values[p - 1];
    ages[p] = ages[p - 1];
    --p;
  }
  while (p < count - 1 && x > values[p + 1]) {
    values[p] = values[p + 1];
    ages[p] = ages[p + 1];
    ++p;
  }
  values[p] = x;
  ages[p] = 0;
  // With an even count this is the upper of the two middle values, not their mean.
  return values[count / 2];
}

float Math_DecayFeedback(float delayTime, float decayTime) {
  if (delayTime == 0.f || decayTime == 0.f) return 0.f;
  const double d = static_cast<double>(decayTime);
  // A delay of 0.1 s and a decay of 1 s give exp(-0.69), about 0.501, and ten passes multiply to
  // about 0.001. The decay's sign is left out of the exponent, where it would turn decay into
  // growth, and put on the result instead.
  const float k = static_cast<float>(std::exp(kLog001 * static_cast<double>(delayTime) / std::fabs(d)));
  return decayTime < 0.f ? -k : k;
}

SoundBuffer* Unit_ResolveBuffer(Unit* unit, float bufferNumber) {
  World* world = unit->mWorld;
  const int32_t n = truncToInt32(bufferNumber);
  if (n < 0) return nullptr;
  if (static_cast<uint32_t>(n) < world->mNumBuffers) return world->mBuffers ? world->mBuffers + n : nullptr;
  // Numbers past the world's buffers count into the synth's own: with 1024 world buffers, 1026
  // means local buffer 2.
  const int64_t k = int64_t{n} - int64_t{world->mNumBuffers};
  const Graph* graph = unit->mParent;
  if (graph && graph->mLocalBuffers && k < graph->mLocalBufferCount && k < graph->mLocalBufferMax)
    return graph->mLocalBuffers + k;
  return nullptr;
}

SoundBuffer* Unit_FindBuffer(Unit* unit, float bufferNumber) {
  World* world = unit->mWorld;
  if (world->mNumBuffers == 0 || !world->mBuffers) return nullptr;
  SoundBuffer* b = Unit_ResolveBuffer(unit, bufferNumber);
  return b ? b : world->mBuffers;
}

}  // namespace orvane
