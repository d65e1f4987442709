// The bus output units of the input/output family: "Out" mixes into a bus,
// "ReplaceOut" overwrites it, "XOut" crossfades between the bus and its input,
// "OffsetOut" mixes like "Out" delayed by the synth's sample offset, and
// "SharedOut" writes the World's shared controls. Input 0 is the bus number;
// the channels follow ("XOut" has its level first).
#pragma once

#include <cstdint>

#include "ugens/io/io_shared.h"

namespace orvane::io {

struct XOutState : BusUnitState {
  float mPrevLevel;  // the level at the end of the last block
};

struct OffsetOutState : BusUnitState {
  float* mSaved;    // channels x mOffset floats: the part of a block that falls into the next
  int32_t mOffset;  // the synth's sample offset, within the block
  bool mFirst;      // until the first block has been written
};

void Out_Ctor(Unit* unit);
void ReplaceOut_Ctor(Unit* unit);
void XOut_Ctor(Unit* unit);
void OffsetOut_Ctor(Unit* unit);
void OffsetOut_Dtor(Unit* unit);
void SharedOut_Ctor(Unit* unit);

}  // namespace orvane::io
