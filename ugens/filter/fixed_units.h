// Units without parameters to follow: the two- and three-point averages and
// differences "LPZ1", "HPZ1", "LPZ2", "HPZ2", "BPZ2", "BRZ2"; the one- and
// two-sample delays "Delay1" and "Delay2"; "Flip" (every other sample of the
// stream negated); "Slope" (the first difference per second) and "Slew" (the
// rise and fall per second limited). Their memories of past inputs are
// stored as they are.
#pragma once

#include "server/graph.h"

namespace orvane::filter {

// LPZ1, HPZ1, Slope.
struct Zero1State : Unit {
  double mX1;
};

// LPZ2, HPZ2, BPZ2, BRZ2.
struct Zero2State : Unit {
  double mX1;  // the more recent
  double mX2;
};

// The delays copy floats bit for bit.
struct Delay1State : Unit {
  float mX1;
};

struct Delay2State : Unit {
  float mX1;
  float mX2;
};

struct SlewState : Unit {
  double mLevel;
};

void LPZ1_Ctor(Unit* unit);
void HPZ1_Ctor(Unit* unit);
void LPZ2_Ctor(Unit* unit);
void HPZ2_Ctor(Unit* unit);
void BPZ2_Ctor(Unit* unit);
void BRZ2_Ctor(Unit* unit);
void Delay1_Ctor(Unit* unit);
void Delay2_Ctor(Unit* unit);
void Flip_Ctor(Unit* unit);
void Slope_Ctor(Unit* unit);
void Slew_Ctor(Unit* unit);

}  // namespace orvane::filter
