// The oscillator banks of the oscillator family: "Klang", fixed-frequency
// sine oscillators, and "Klank", fixed-frequency resonators excited by an
// input signal. Both read their partials (frequency, amplitude, and phase or
// ring time) from their inputs once, at construction, into a block of
// real-time memory, and run each partial as a two-pole recurrence, four at a
// time. Klang_Dtor returns the block for both.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::oscillators {

// What both records begin with: the coefficient block.
struct Bank : Unit {
  float* mCoefs;
};

// Coefficients: y1, y2, b1 per partial, in partial order.
struct Klang : Bank {
  int32_t mNumPartials;
};

// Coefficients: groups of four partials, 20 floats each (four y1, four y2,
// four b1, four b2, four a0); partial i at position i mod 4 of group i / 4.
// Then the work buffer of one block.
struct Klank : Bank {
  float* mBuf;
  float mX1;  // the summed resonator signal's last value of the previous block
  float mX2;  // and the one before
  int32_t mNumPartials;
};

void Klang_Ctor(Unit* unit);
void Klank_Ctor(Unit* unit);
void Klang_Dtor(Unit* unit);

}  // namespace orvane::oscillators
