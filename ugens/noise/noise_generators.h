// Audio noises and chaotic signals: "WhiteNoise", "GrayNoise" (one random bit
// of a counter flipped per sample), "ClipNoise" (random signs), "PinkNoise"
// (sixteen octave-spaced rows), "BrownNoise" (a bounded random walk),
// "Dust" and "Dust2" (random impulses), "Crackle" and "Logistic" (chaotic
// maps), "Hasher" (a hash of the input's bits) and "MantissaMask" (the
// input's mantissa cut to a number of bits).
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::noise {

struct GrayNoiseState : Unit {
  int32_t mCounter;
};

inline constexpr int kPinkRows = 16;

struct PinkNoiseState : Unit {
  uint32_t mRows[kPinkRows];  // each below 2^19
  uint32_t mTotal;            // their sum (modulo 2^32)
};

struct BrownNoiseState : Unit {
  float mLevel;
};

struct DustState : Unit {
  float mDensity;  // the density the threshold was made from
  float mThreshold;
  float mScale;
};

struct CrackleState : Unit {
  double mY1;
  double mY2;
};

struct LogisticState : Unit {
  double mY;
  int32_t mCounter;  // samples left in the current hold
};

void WhiteNoise_Ctor(Unit* unit);
void GrayNoise_Ctor(Unit* unit);
void ClipNoise_Ctor(Unit* unit);
void PinkNoise_Ctor(Unit* unit);
void BrownNoise_Ctor(Unit* unit);
void Dust_Ctor(Unit* unit);
void Dust2_Ctor(Unit* unit);
void Crackle_Ctor(Unit* unit);
void Logistic_Ctor(Unit* unit);
void Hasher_Ctor(Unit* unit);
void MantissaMask_Ctor(Unit* unit);

}  // namespace orvane::noise
