#include <cmath>

#include "platform/float_to_int.h"
#include "platform/printable_text.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/demand/demand_shared.h"
#include "ugens/demand/stream_units.h"

namespace orvane::demand {

namespace {

void ResetInputs(Unit* unit, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) Demand_ResetInput(unit, k);
}

// ---------------------------------------------------------------------------
// Dstutter / Ddup: each source value `repetitions` times (at least once).

void Stutter_Restart(StutterState* unit) {
  unit->mCount = 0.0;
  unit->mRepetitions = -1.0;
  ResetInputs(unit, 2);
}

void Dstutter_next(Unit* u, int32_t n) {
  auto* unit = static_cast<StutterState*>(u);
  if (n == 0) return Stutter_Restart(unit);
  float* out = unit->mOutBuf[0];
  if (unit->mCount >= unit->mRepetitions) {
    const float x = Demand_Read(unit, 1, n);
    const float r = Demand_Read(unit, 0, n);
    if (std::isnan(x) || std::isnan(r)) {
      out[0] = kEnd;
      return;
    }
    unit->mValue = x;
    unit->mRepetitions = std::floor(static_cast<double>(r) + 0.5);
    unit->mCount = 0.0;
  }
  out[0] = unit->mValue;
  unit->mCount += 1.0;
}

// ---------------------------------------------------------------------------
// Dconst: the source until the next value would pass the total (or come
// within the tolerance of it); that value is the remainder, then the end.

void Const_Restart(ConstState* unit) {
  unit->mTotal = -1.f;
  unit->mSum = 0.f;
  ResetInputs(unit, 3);
}

void Dconst_next(Unit* u, int32_t n) {
  auto* unit = static_cast<ConstState*>(u);
  if (n == 0) return Const_Restart(unit);
  float* out = unit->mOutBuf[0];
  if (std::isnan(unit->mSum)) {
    out[0] = kEnd;
    return;
  }
  if (unit->mTotal < 0.f) {
    const float total = Demand_Read(unit, 0, n);
    const float tolerance = Demand_Read(unit, 2, n);
    if (std::isnan(total) || std::isnan(tolerance)) {
      out[0] = kEnd;
      return;
    }
    unit->mTotal = total;
    unit->mTolerance = tolerance;
  }
  const float x = Demand_Read(unit, 1, n);
  if (std::isnan(x)) {
    out[0] = kEnd;
    return;
  }
  const float s = unit->mSum + x;
  if (unit->mTotal < s || unit->mTolerance >= std::fabs(unit->mTotal - s)) {
    out[0] = unit->mTotal - unit->mSum;
    unit->mSum = kEnd;
  } else {
    unit->mSum = s;
    out[0] = x;
  }
}

// ---------------------------------------------------------------------------
// Dreset: the source, restarted after a rising value of the reset stream.

void Dreset_next(Unit* u, int32_t n) {
  auto* unit = static_cast<ResetState*>(u);
  if (n == 0) return Demand_ResetInput(unit, 0);
  float* out = unit->mOutBuf[0];
  const float x = Demand_Read(unit, 0, n);
  const float r = Demand_Read(unit, 1, n);
  if (std::isnan(x)) {
    out[0] = kEnd;
    return;
  }
  // After x was taken: the restart shows from the next pull.
  if (r > 0.f && unit->mPreviousReset <= 0.f) Demand_ResetInput(unit, 0);
  unit->mPreviousReset = r;
  out[0] = x;
}

// ---------------------------------------------------------------------------
// Dpoll: inputs 0 source, 1 trigger id, 2 run, 3 label length L, then L
// label characters.

constexpr uint32_t kPollLabelStart = 4;

void Dpoll_next(Unit* u, int32_t n) {
  auto* unit = static_cast<PollState*>(u);
  if (n == 0) return Demand_ResetInput(unit, 0);
  const float x = Demand_Read(unit, 0, n);
  const float run = Demand_Read(unit, 2, n);
  if (unit->mMayPrint && run > 0.f)
    UnitInterface_Get()->printLog("%s: %g block offset: %d\n", platform::ClientText(unit->mLabel).c_str(), x, n - 1);
  const float id = unit->mInBuf[1][0];
  if (id >= 0.f) UnitInterface_Get()->postTrigger(unit->mParent, truncToInt32(id), x);
  unit->mOutBuf[0][0] = x;
}

}  // namespace

void Dstutter_Ctor(Unit* u) {
  auto* unit = static_cast<StutterState*>(u);
  unit->mValue = 0.f;
  Stutter_Restart(unit);
  unit->mCalcFunc = Dstutter_next;
  unit->mOutBuf[0][0] = 0.f;
}

void Dconst_Ctor(Unit* u) {
  auto* unit = static_cast<ConstState*>(u);
  unit->mTolerance = 0.f;
  Const_Restart(unit);
  unit->mCalcFunc = Dconst_next;
  unit->mOutBuf[0][0] = 0.f;
}

void Dreset_Ctor(Unit* u) {
  auto* unit = static_cast<ResetState*>(u);
  unit->mPreviousReset = 0.f;
  Demand_ResetInput(unit, 0);
  unit->mCalcFunc = Dreset_next;
}

void Dpoll_Ctor(Unit* u) {
  auto* unit = static_cast<PollState*>(u);
  unit->mOutBuf[0][0] = 0.f;
  // A label length that is negative, unreadable or runs past the inputs
  // gives an empty label: nothing past the inputs is read.
  int32_t length = truncToInt32(unit->mInBuf[3][0]);
  if (length < 0 || int64_t{length} > int64_t{unit->mNumInputs} - kPollLabelStart) length = 0;
  unit->mLabel = static_cast<char*>(UnitInterface_Get()->rtAlloc(unit->mWorld, static_cast<size_t>(length) + 1));
  if (!unit->mLabel) {
    Unit_AllocFailed(unit, "Dpoll_Ctor");
    return;
  }
  for (int32_t i = 0; i < length; ++i)
    unit->mLabel[i] = static_cast<char>(truncToInt32(unit->mInBuf[kPollLabelStart + static_cast<uint32_t>(i)][0]));
  unit->mLabel[length] = '\0';
  unit->mMayPrint = unit->mWorld->mVerbosityLevel >= -1;
  unit->mCalcFunc = Dpoll_next;
}

void Dpoll_Dtor(Unit* unit) { UnitInterface_Get()->rtFree(unit->mWorld, static_cast<PollState*>(unit)->mLabel); }

}  // namespace orvane::demand
