// Dynamic stochastic oscillators: "Gendy1", "Gendy2" and "Gendy3" draw a
// waveform through a cyclic list of breakpoints whose amplitudes and
// durations take bounded random walks, one step at each breakpoint
// ("Gendy3": all of them once per period, whose length its frequency input
// fixes). "Gendy2" walks the steps too and drives its amplitude steps by a
// chaotic map of the previous amplitude.
//
// Each unit's arrays come from the real-time pool at construction, their
// sizes from an input (computed in 64 bits). When the pool cannot give them
// the unit prints the family's alloc-failed line, stays silent and sets its
// done flag; its destructor frees whatever was obtained.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {

struct PluginInterface;

struct Gendy1State : Unit {
  double mPhase;
  float mFreqMul;  // sample duration
  float mAmp;
  float mNextAmp;
  float mSpeed;  // phase increment per sample
  float mDur;
  int32_t mMemorySize;
  int32_t mIndex;
  float* mMemoryAmp;
  float* mMemoryDur;
};

struct Gendy2State : Gendy1State {
  float* mMemoryAmpStep;
  float* mMemoryDurStep;
};

struct Gendy3State : Unit {
  double mPhase;
  double mNextPhase;
  double mLastPhase;
  float mSpeed;
  float mFreqMul;
  float mAmp;
  float mNextAmp;
  float mInterpMult;
  int32_t mMemorySize;
  int32_t mIndex;
  int32_t mListLast;  // the breakpoint list's last entry (amplitude 0)
  float* mMemoryAmp;
  float* mMemoryDur;
  double* mPhaseList;  // memory size + 1
  float* mAmpList;     // memory size + 1
};

// One of the seven step distributions (1 Cauchy, 2 logistic, 3 hyperbolic
// cosine, 4 arcsine, 5 exponential, 6 the parameter itself, any other
// linear) at the uniform value f in [0, 1), its parameter a clamped to
// [0.0001, 1].
float Gendy_Distribution(int32_t which, float a, float f);
// x folded into [lower, upper] as often as needed.
float Gendy_Mirror(float lower, float upper, float x);

void Gendy1_next(Unit* unit, int32_t n);
void Gendy2_next(Unit* unit, int32_t n);
void Gendy3_next(Unit* unit, int32_t n);
void Gendy1_Ctor(Unit* unit);
void Gendy2_Ctor(Unit* unit);
void Gendy3_Ctor(Unit* unit);
void Gendy1_Dtor(Unit* unit);
void Gendy2_Dtor(Unit* unit);
void Gendy3_Dtor(Unit* unit);

void GendyUnits_Load(PluginInterface* table);

}  // namespace orvane
