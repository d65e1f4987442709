// The synth-local buses of the input/output family: "LocalIn" owns a bus
// private to its synth and outputs its content, "LocalOut" mixes into it. A
// "LocalOut" that runs after the "LocalIn" feeds the next block (or pass);
// one that runs before it feeds the same one. One local bus per rate and
// synth.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::io {

struct LocalInState : Unit {
  float* mData;      // channels x block length, 32-byte aligned
  int64_t* mStamps;  // write serial number per channel
  void* mRaw;        // the allocation
};

void LocalIn_Ctor(Unit* unit);
void LocalIn_Dtor(Unit* unit);
void LocalOut_Ctor(Unit* unit);

}  // namespace orvane::io
