// Units that act on nodes of the node tree: "Done" (whether a unit has
// finished), "Pause" and "Free" (another node, by id), "FreeSelf" and
// "PauseSelf" (the own synth, on a trigger), "FreeSelfWhenDone" and
// "PauseSelfWhenDone" (the own synth, when a unit has finished). Node
// actions go through the interface's endNode, setNodeRunning and findNode.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::trigger {

// Done, FreeSelfWhenDone, PauseSelfWhenDone: the unit whose output feeds
// input 0 (none for a constant).
struct WatchState : Unit {
  Unit* mSource;
};

// FreeSelf, PauseSelf, Free: the previous trigger. Pause: the run state
// last applied (0 or 1) in mState.
struct NodeTrigState : Unit {
  float mPrevTrig;
  int32_t mState;
};

void Done_Ctor(Unit* unit);
void Pause_Ctor(Unit* unit);
void FreeSelf_Ctor(Unit* unit);
void PauseSelf_Ctor(Unit* unit);
void Free_Ctor(Unit* unit);
void FreeSelfWhenDone_Ctor(Unit* unit);
void PauseSelfWhenDone_Ctor(Unit* unit);

}  // namespace orvane::trigger
