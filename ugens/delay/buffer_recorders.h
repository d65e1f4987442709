// Units that write sound buffers. "RecordBuf" records its signals at a
// position that runs by itself (forwards or backwards, once or looping,
// mixed with what the buffer held); "BufWr" writes its signals at a position
// given as a signal; "SetBuf" and "ClearBuf" set values or clear a buffer
// once, when the synth starts. All four reach world and local buffers.
//
// No write leaves the buffer: positions outside it (a negative offset, a
// phase that is not a number or infinite, a buffer reallocated smaller) skip
// the frames that would fall outside.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "ugens/delay/delay_shared.h"

namespace orvane {
struct SoundBuffer;
}

namespace orvane::delay {

// Inputs: 0 buffer number, 1 offset (frames), 2 record level, 3 pre level,
// 4 run, 5 loop, 6 trigger, 7 done action, then one signal per channel.
// `inputs` comes first after the Unit header: RecordBuf_Dtor releases it
// there, for ScopeOut's state too.
struct RecordBufState : Unit {
  Signal* inputs;  // one per channel, from the real-time pool on the first block that records
  float bufferNumber;
  SoundBuffer* buffer;
  int64_t writePosition;  // a sample index (frame x channels)
  float recordLevel;      // the levels reached at the end of the last block
  float preLevel;
  float previousTrigger;
};

void RecordBuf_Ctor(Unit* unit);
// Releases the input table of RecordBuf and of ScopeOut.
void RecordBuf_Dtor(Unit* unit);

// Inputs: 0 buffer number, 1 phase (frames), 2 loop, then one signal per
// channel written. State: BufRdState.
void BufWr_Ctor(Unit* unit);

// Inputs: 0 buffer number, 1 offset (samples), 2 number of values, then the
// values.
void SetBuf_Ctor(Unit* unit);
// Input: 0 buffer number.
void ClearBuf_Ctor(Unit* unit);

}  // namespace orvane::delay
