// The trigger family's registration table.
#include "ugens/trigger/trigger_units.h"

#include <iterator>

#include "server/plugin_interface.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/trigger/counter_units.h"
#include "ugens/trigger/node_units.h"
#include "ugens/trigger/peak_units.h"
#include "ugens/trigger/pulse_units.h"
#include "ugens/trigger/reply_units.h"
#include "ugens/trigger/trigger_shared.h"

namespace orvane {

namespace trigger {}  // namespace trigger

namespace {

using namespace trigger;

// Each row ties a unit's name to its constructor, the size of its state, the least inputs and
// outputs it needs and, for some, a destructor. The size must be that of the type the constructor
// works on: StartUnit clears sizeof(State) - sizeof(Unit) bytes behind the Unit, so a smaller size
// would let it write past the unit's memory. Some state types serve several units, as
// FlipFlopState does for five, so a field added for one enlarges them all. SendReply, Poll and
// SendPeakRMS have destructors because their states point to real-time blocks of their own.
constexpr UnitRow kRows[] = {
    {"Trig1", "Trig1_Ctor", sizeof(TrigState), Trig1_Ctor, {2, 1}},
    {"Trig", "Trig_Ctor", sizeof(TrigState), Trig_Ctor, {2, 1}},
    {"SendTrig", "SendTrig_Ctor", sizeof(SendTrigState), SendTrig_Ctor, {3, 0}},
    {"SendReply", "SendReply_Ctor", sizeof(SendReplyState), SendReply_Ctor, {3, 0}, SendReply_Dtor},
    {"Poll", "Poll_Ctor", sizeof(PollState), Poll_Ctor, {4, 0}, Poll_Dtor},
    {"ToggleFF", "ToggleFF_Ctor", sizeof(FlipFlopState), ToggleFF_Ctor, {1, 1}},
    {"SetResetFF", "SetResetFF_Ctor", sizeof(FlipFlopState), SetResetFF_Ctor, {2, 1}},
    {"Latch", "Latch_Ctor", sizeof(FlipFlopState), Latch_Ctor, {2, 1}},
    {"Gate", "Gate_Ctor", sizeof(FlipFlopState), Gate_Ctor, {2, 1}},
    {"Schmidt", "Schmidt_Ctor", sizeof(FlipFlopState), Schmidt_Ctor, {3, 1}},
    {"PulseDivider", "PulseDivider_Ctor", sizeof(CountState), PulseDivider_Ctor, {3, 1}},
    {"PulseCount", "PulseCount_Ctor", sizeof(StepState), PulseCount_Ctor, {2, 1}},
    {"Stepper", "Stepper_Ctor", sizeof(StepState), Stepper_Ctor, {6, 1}},
    {"TDelay", "TDelay_Ctor", sizeof(CountState), TDelay_Ctor, {2, 1}},
    {"ZeroCrossing", "ZeroCrossing_Ctor", sizeof(TimerState), ZeroCrossing_Ctor, {1, 1}},
    {"Timer", "Timer_Ctor", sizeof(TimerState), Timer_Ctor, {1, 1}},
    {"Sweep", "Sweep_Ctor", sizeof(RampState), Sweep_Ctor, {2, 1}},
    {"Phasor", "Phasor_Ctor", sizeof(RampState), Phasor_Ctor, {5, 1}},
    {"Peak", "Peak_Ctor", sizeof(ExtremeState), Peak_Ctor, {2, 1}},
    {"RunningMin", "RunningMin_Ctor", sizeof(ExtremeState), RunningMin_Ctor, {2, 1}},
    {"RunningMax", "RunningMax_Ctor", sizeof(ExtremeState), RunningMax_Ctor, {2, 1}},
    {"PeakFollower", "PeakFollower_Ctor", sizeof(ExtremeState), PeakFollower_Ctor, {2, 1}},
    {"MostChange", "MostChange_Ctor", sizeof(ChangeState), MostChange_Ctor, {2, 1}},
    {"LeastChange", "LeastChange_Ctor", sizeof(ChangeState), LeastChange_Ctor, {2, 1}},
    {"LastValue", "LastValue_Ctor", sizeof(LastValueState), LastValue_Ctor, {2, 1}},
    {"Done", "Done_Ctor", sizeof(WatchState), Done_Ctor, {1, 1}},
    {"Pause", "Pause_Ctor", sizeof(NodeTrigState), Pause_Ctor, {2, 1}},
    {"FreeSelf", "FreeSelf_Ctor", sizeof(NodeTrigState), FreeSelf_Ctor, {1, 0}},
    {"PauseSelf", "PauseSelf_Ctor", sizeof(NodeTrigState), PauseSelf_Ctor, {1, 0}},
    {"Free", "Free_Ctor", sizeof(NodeTrigState), Free_Ctor, {2, 1}},
    {"FreeSelfWhenDone", "FreeSelfWhenDone_Ctor", sizeof(WatchState), FreeSelfWhenDone_Ctor, {1, 1}},
    {"PauseSelfWhenDone", "PauseSelfWhenDone_Ctor", sizeof(WatchState), PauseSelfWhenDone_Ctor, {1, 1}},
    {"SendPeakRMS", "SendPeakRMS", sizeof(SendPeakRMSState), SendPeakRMS_Ctor, {5, 0}, SendPeakRMS_Dtor},
};
// A row lost or added by accident stops the build here; a deliberate change must update this count
// and the 33 named in trigger_units.h.
static_assert(std::size(kRows) == 33);

}  // namespace

void TriggerUnits_Load(PluginInterface* table) {
  // The interface is set before the rows are registered, so it is already in place by the time a
  // row can lead to a constructor call.
  UnitInterface_Set(table);
  // The rows are passed as a template argument, so kRows must stay a constexpr table with static
  // storage; rows made at run time could not be given this way.
  UnitTable_Register<kRows>(table);
}

}  // namespace orvane
