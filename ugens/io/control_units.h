// The control units of the input/output family: "Control", "TrigControl",
// "LagControl" and "AudioControl" bring a synth's controls into its unit
// graph. Output i of a control unit belongs to control special index + i.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::io {

struct LagControlState : Unit {
  float* mCoefs;   // one lag coefficient per control (second half of the allocation)
  float* mValues;  // the smoothed value per control; the allocation
};

struct AudioControlState : Unit {
  float* mPrevious;  // per output: running value at the end of the last block; the allocation
  float* mMapSeen;   // read pointer of the first control as last seen
  uint8_t* mUsed;    // per output: the last audio-bus read took data of that same block
  int32_t* mStamps;  // sub-block form only: the bus stamps as they were in the first pass
};

void Control_Ctor(Unit* unit);
void TrigControl_Ctor(Unit* unit);
void LagControl_Ctor(Unit* unit);
void LagControl_Dtor(Unit* unit);
void AudioControl_Ctor(Unit* unit);
void AudioControl_Dtor(Unit* unit);

}  // namespace orvane::io
