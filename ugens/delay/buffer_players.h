// "PlayBuf" and "BufRd": sound-buffer players. PlayBuf's read position runs
// by itself at a rate (frames per output sample), restarts at a start
// position on a trigger and, when it does not loop, stops at either end with
// the done flag set and its done action run in every block from then on.
// BufRd reads at a position given as a signal, without, with linear or with
// cubic interpolation.
//
// Both have one output per channel played. A buffer whose channel count
// differs from the outputs is played as far as it goes (one warning); the
// outputs beyond its channels are 0. A buffer without data gives silence
// (one warning per buffer number).
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {
struct SoundBuffer;
}

namespace orvane::delay {

// Inputs: 0 buffer number, 1 rate, 2 trigger, 3 start position (frames),
// 4 loop, 5 done action.
struct PlayBufState : Unit {
  double phase;           // read position in frames
  float previousTrigger;  // of the previous sample (audio-rate trigger) or block
  float bufferNumber;     // of the last lookup
  float failedNumber;     // of the last warning
  SoundBuffer* buffer;
};

// Inputs: 0 buffer number, 1 phase (frames), 2 loop, 3 interpolation (1 none,
// 2 linear, else cubic). BufWr keeps the same record.
struct BufRdState : Unit {
  float bufferNumber;
  float failedNumber;
  SoundBuffer* buffer;
};

void PlayBuf_Ctor(Unit* unit);
void BufRd_Ctor(Unit* unit);

}  // namespace orvane::delay
