// The cookbook biquads: "BLowPass", "BHiPass", "BBandPass", "BBandStop",
// "BPeakEQ", "BAllPass", "BLowShelf", "BHiShelf". One biquad core; the units
// differ in their coefficient recipe and number of parameters. Parameters at
// audio rate are followed per three-sample group; otherwise changed
// coefficients are reached by the per-group ramp.
#pragma once

#include "server/graph.h"

namespace orvane::filter {

// Already divided by the leading denominator; b1 and b2 are added:
// y0 = x + b1 y1 + b2 y2, out = a0 y0 + a1 y1 + a2 y2.
struct BiquadCoefs {
  double a0, a1, a2, b1, b2;
};

struct BiquadCore : Unit {
  double mY1;
  double mY2;
  BiquadCoefs mCoef;
};

// Frequency, width (rq, octaves or shelf slope) and, for three, gain in dB.
template <int Params>
struct BiquadState : BiquadCore {
  float mParam[Params];
};

void BLowPass_Ctor(Unit* unit);
void BHiPass_Ctor(Unit* unit);
void BBandPass_Ctor(Unit* unit);
void BBandStop_Ctor(Unit* unit);
void BPeakEQ_Ctor(Unit* unit);
void BAllPass_Ctor(Unit* unit);
void BLowShelf_Ctor(Unit* unit);
void BHiShelf_Ctor(Unit* unit);

}  // namespace orvane::filter
