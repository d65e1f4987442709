#include "ugens/trigger/node_units.h"

#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/trigger/trigger_shared.h"

namespace orvane::trigger {

namespace {

// What a unit does to a node: end it, or pause it.
enum class Action { kEnd, kPause };

template <Action A>
void Act(Node* node) {
  if (A == Action::kEnd)
    UnitInterface_Get()->endNode(node);
  else
    UnitInterface_Get()->setNodeRunning(node, 0);
}

// These units read one value per input and call; their output holds that
// call's one value in every sample.
void Done_next(Unit* u, int32_t n) {
  const Unit* source = static_cast<WatchState*>(u)->mSource;
  FillBlock(u->mOutBuf[0], source && source->mDone ? 1.f : 0.f, n);
}

template <Action A>
void Self_next(Unit* u, int32_t) {
  auto* unit = static_cast<NodeTrigState*>(u);
  const float x = In0(unit, 0);
  if (Rising(x, unit->mPrevTrig)) Act<A>(unit->mParent);
  unit->mPrevTrig = x;
}

void Free_next(Unit* u, int32_t n) {
  auto* unit = static_cast<NodeTrigState*>(u);
  const float x = In0(unit, 0);
  if (Rising(x, unit->mPrevTrig)) {
    if (Node* node = UnitInterface_Get()->findNode(unit->mWorld, truncToInt32(In0(unit, 1))))
      UnitInterface_Get()->endNode(node);
  }
  unit->mPrevTrig = x;
  FillBlock(unit->mOutBuf[0], x, n);
}

// A gate of exactly 0 pauses the node, any other value (NaN included) runs
// it; only a change of the gate acts.
void Pause_next(Unit* u, int32_t n) {
  auto* unit = static_cast<NodeTrigState*>(u);
  const float gate = In0(unit, 0);
  const int32_t state = gate == 0.f ? 0 : 1;
  if (state != unit->mState) {
    unit->mState = state;
    if (Node* node = UnitInterface_Get()->findNode(unit->mWorld, truncToInt32(In0(unit, 1))))
      UnitInterface_Get()->setNodeRunning(node, state);
  }
  FillBlock(unit->mOutBuf[0], gate, n);
}

template <Action A>
void WhenDone_next(Unit* u, int32_t n) {
  auto* unit = static_cast<WatchState*>(u);
  if (unit->mSource->mDone) {
    Act<A>(unit->mParent);
    unit->mCalcFunc = UnitInterface_Get()->zeroUnitOutputs;
  }
  FillBlock(unit->mOutBuf[0], In0(unit, 0), n);
}

// A positive trigger at construction acts at once; the previous trigger
// stays 0, as the first call then sees it.
template <Action A>
void Self_Ctor(Unit* u) {
  auto* unit = StartUnit<NodeTrigState>(u, Self_next<A>);
  if (In0(unit, 0) > 0.f) Act<A>(unit->mParent);
}

template <Action A>
void WhenDone_Ctor(Unit* u) {
  auto* unit = StartUnit<WatchState>(u, WhenDone_next<A>);
  unit->mSource = unit->mInput[0]->mFromUnit;
  if (!unit->mSource) return Unit_Silence(unit);
  if (unit->mSource->mDone) {
    Act<A>(unit->mParent);
    unit->mCalcFunc = UnitInterface_Get()->zeroUnitOutputs;
  }
  unit->mOutBuf[0][0] = In0(unit, 0);
}

}  // namespace

void Done_Ctor(Unit* u) {
  auto* unit = StartUnit<WatchState>(u, Done_next);
  unit->mSource = unit->mInput[0]->mFromUnit;
  Done_next(unit, 1);
}

void Pause_Ctor(Unit* u) {
  auto* unit = StartUnit<NodeTrigState>(u, Pause_next);
  unit->mState = 1;
  unit->mOutBuf[0][0] = In0(unit, 0);
}

void FreeSelf_Ctor(Unit* u) { Self_Ctor<Action::kEnd>(u); }
void PauseSelf_Ctor(Unit* u) { Self_Ctor<Action::kPause>(u); }

void Free_Ctor(Unit* u) {
  auto* unit = StartUnit<NodeTrigState>(u, Free_next);
  unit->mOutBuf[0][0] = In0(unit, 0);
}

void FreeSelfWhenDone_Ctor(Unit* u) { WhenDone_Ctor<Action::kEnd>(u); }
void PauseSelfWhenDone_Ctor(Unit* u) { WhenDone_Ctor<Action::kPause>(u); }

}  // namespace orvane::trigger
