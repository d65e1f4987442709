// First-order sections whose coefficients come straight from their inputs or
// from a time constant: "OnePole", "OneZero", the general first- and
// second-order sections "FOS" and "SOS", the leaky integrator "Integrator",
// the DC blocker "LeakDC", and the exponential decays "Decay" and "Decay2"
// (a decay minus an attack).
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::filter {

// OnePole and Integrator: the memory is the last output; OneZero: the last
// input.
struct OnePoleState : Unit {
  double mB;
  double mMem;
};

struct FOSState : Unit {
  double mY1;
  double mCoef[3];  // a0, a1, b1
};

struct SOSState : Unit {
  double mY[2];     // y1, y2
  double mCoef[5];  // a0, a1, a2, b1, b2
};

struct LeakDCState : Unit {
  double mB;
  double mX1;
  double mY1;
};

struct DecayState : Unit {
  float mDecayTime;  // the time mB was made from
  double mY1;
  double mB;
};

struct Decay2State : Unit {
  float mAttackTime;
  double mYd;  // decay path
  double mBd;
  float mDecayTime;
  double mYa;  // attack path
  double mBa;
};

void OnePole_Ctor(Unit* unit);
void OneZero_Ctor(Unit* unit);
void FOS_Ctor(Unit* unit);
void SOS_Ctor(Unit* unit);
void Integrator_Ctor(Unit* unit);
void LeakDC_Ctor(Unit* unit);
void Decay_Ctor(Unit* unit);
void Decay2_Ctor(Unit* unit);

// The forms of LeakDC with a constant coefficient, one sample at a time and
// four at a time (block lengths that are multiples of 4); the same samples.
void LeakDC_next_i(Unit* unit, int32_t n);
void LeakDC_next_i_4(Unit* unit, int32_t n);

}  // namespace orvane::filter
