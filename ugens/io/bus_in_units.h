// The bus input units of the input/output family: "In" (audio or control
// rate), "InFeedback" (audio buses, including what a later synth wrote in the
// previous block), "InTrig" (control buses, only values written in this
// block), "LagIn" (control buses through a one-pole lag) and "SharedIn" (the
// World's shared controls).
#pragma once

#include <cstdint>

#include "ugens/io/io_shared.h"

namespace orvane::io {

struct InState : BusUnitState {
  int32_t* mStamps;  // sub-block form: the stamps as they were in the first pass
};

struct InFeedbackState : BusUnitState {
  int32_t* mStamps;  // as for "In"
  uint8_t* mUsed;    // per channel: the last read took data of that same block
  uint8_t mUsedInline[8];
};

// At most this many channels of "LagIn" are smoothed; the rest output 0.
inline constexpr uint32_t kLagInChannels = 16;

// "LagIn" ignores the stamps, so it keeps no touched pointer.
struct LagInState : Unit {
  float* mBus;
  float mLastBus;
  int32_t mChannel;
  float mCoef;
  float mValues[kLagInChannels];
};

void In_Ctor(Unit* unit);
void In_Dtor(Unit* unit);
void InFeedback_Ctor(Unit* unit);
void InFeedback_Dtor(Unit* unit);
void InTrig_Ctor(Unit* unit);
void LagIn_Ctor(Unit* unit);
void SharedIn_Ctor(Unit* unit);

}  // namespace orvane::io
