// "MaxLocalBufs" and "LocalBuf": sample buffers private to a synth, living
// and dying with it. MaxLocalBufs declares how many a synth may have and
// takes their records (cleared); each LocalBuf takes the next record,
// allocates its samples and outputs its number, mNumBuffers + slot, which
// the buffer units reach through their ordinary buffer-number input.
//
// A LocalBuf that finds no record left outputs -1 (the buffer units then
// play world buffer 0). One whose size is not sound (channels or frames below
// 1, or more than 2^31 - 1 samples) or whose samples the pool cannot give
// outputs -1 too, and keeps its record taken and empty (no data).
//
// Each LocalBuf releases its own samples; the record array is the synth's
// and goes with it (Graph_Dtor), however many LocalBufs took a record.
//
// Both work in their constructors only (they run at scalar rate).
#pragma once

#include "server/graph.h"

namespace orvane {
struct SoundBuffer;
}

namespace orvane::delay {

// Input 0: the maximum number of local buffers (rounded to the nearest
// integer; below 1 or not a number declares none). No output.
void MaxLocalBufs_Ctor(Unit* unit);

// Inputs: 0 channels, 1 frames. Output 0: the buffer number, or -1.
struct LocalBufState : Unit {
  SoundBuffer* slot;  // the synth's record this unit took, or none
  void* memory;       // the raw sample memory from the real-time pool, or none
};

void LocalBuf_Ctor(Unit* unit);
void LocalBuf_Dtor(Unit* unit);

}  // namespace orvane::delay
