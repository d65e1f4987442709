// Random values rather than noise: "Rand", "IRand", "NRand", "LinRand" and
// "ExpRand" pick one value when their synth starts and hold it; "TRand",
// "TExpRand" and "TIRand" pick a new one whenever their trigger rises;
// "CoinGate" passes a trigger with a given probability; "RandSeed" reseeds
// the synth's generator on a trigger and "RandID" points the synth at another
// of the World's generators.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::noise {

// The value-at-start units: the value, written into every sample of an
// audio-rate output.
struct RandState : Unit {
  float mValue;
};

struct TRandState : Unit {
  float mPrevTrigger;
  float mValue;  // held between triggers
};

// CoinGate, RandSeed.
struct TriggerState : Unit {
  float mPrevTrigger;
};

struct RandIDState : Unit {
  float mPrevIndex;  // the input value last acted on
};

// NRand adds at most this many draws (the mean of more is the mean of
// these): a count from a definition must not hold the audio thread for
// seconds.
inline constexpr int32_t kNRandMaxDraws = 65536;

void Rand_Ctor(Unit* unit);
void IRand_Ctor(Unit* unit);
void NRand_Ctor(Unit* unit);
void LinRand_Ctor(Unit* unit);
void ExpRand_Ctor(Unit* unit);
void TRand_Ctor(Unit* unit);
void TExpRand_Ctor(Unit* unit);
void TIRand_Ctor(Unit* unit);
void CoinGate_Ctor(Unit* unit);
void RandSeed_Ctor(Unit* unit);
void RandID_Ctor(Unit* unit);

}  // namespace orvane::noise
