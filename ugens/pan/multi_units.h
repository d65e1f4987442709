// Panners onto more than two channels: "Pan4" (a point in a square of four
// loudspeakers) and "PanAz" (a position on a ring of N loudspeakers, N the
// number of outputs). Registered by PanUnits_Load.
#pragma once

#include "server/graph.h"

namespace orvane::pan {

// Pan4: the raw x, y and level of the last change and the four gains (left
// front, right front, left back, right back).
struct Pan4State : Unit {
  float mX;
  float mY;
  float mLevel;
  float mGains[4];
};

// PanAz: N gains in real-time memory (control-rate position only).
struct PanAzState : Unit {
  float* mGains;
};

void Pan4_Ctor(Unit* unit);
void PanAz_Ctor(Unit* unit);
void PanAz_Dtor(Unit* unit);

}  // namespace orvane::pan
