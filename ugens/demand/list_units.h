// The demand list and choice units: the six list walkers ("Dseq", "Dser",
// "Drand", "Dxrand", "Dwrand", "Dshuf"), which share one pull loop, and the
// two switches ("Dswitch1", "Dswitch") (internal to ugens/demand/).
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::demand {

// State of every list walker.
struct ListState : Unit {
  double mRepeats;   // -1: not yet read in this run
  int32_t mCount;    // finished passes, or items used up (by kind)
  int32_t mIndex;    // input of the current item; Dshuf: position in mOrder
  int32_t mWeights;  // Dwrand: W, the number of weight inputs
  int32_t mItems;    // inputs that are items (0: the list yields NaN)
  int32_t* mOrder;   // Dshuf: the shuffled input numbers (mItems of them)
  bool mNeedReset;   // reset the current item when it is entered
};

struct SwitchState : Unit {
  int32_t mCurrent;  // Dswitch: input of the item being played
};

void Dseq_Ctor(Unit* unit);
void Dser_Ctor(Unit* unit);
void Drand_Ctor(Unit* unit);
void Dxrand_Ctor(Unit* unit);
void Dwrand_Ctor(Unit* unit);
void Dshuf_Ctor(Unit* unit);
void Dshuf_Dtor(Unit* unit);
void Dswitch1_Ctor(Unit* unit);
void Dswitch_Ctor(Unit* unit);

}  // namespace orvane::demand
