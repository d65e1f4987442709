// "DelTapWr" and "DelTapRd": a delay line in a mono buffer that the client
// provides. The writer stores its input into the buffer circularly and
// outputs, for every sample, the index it wrote at; any number of readers
// take that index signal and read the buffer a given time behind it, without
// or with (linear, cubic) interpolation.
//
// The index signal carries the 32 bits of an int32 in each float sample, not
// a float value: it is moved by bit copies only.
//
// Both look their buffer up in every block (no cache); a buffer without data
// or with other than one channel gives silence and the done flag for that
// block. Reads stay inside the buffer whatever the index and delay.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {
struct SoundBuffer;
}

namespace orvane::delay {

struct DelTapState : Unit {
  SoundBuffer* buffer;  // found in the current block
  uint32_t writeIndex;  // DelTapWr: the next sample written
  float delaySamples;   // DelTapRd: the delay reached, in samples
};

// DelTapWr inputs: 0 buffer number, 1 signal. Output: the index signal.
void DelTapWr_Ctor(Unit* unit);
// DelTapRd inputs: 0 buffer number, 1 index signal, 2 delay (s),
// 3 interpolation (2 linear, 4 cubic, else none).
void DelTapRd_Ctor(Unit* unit);

}  // namespace orvane::delay
