// The Link units: "LinkTempo" reads and sets the session tempo, "LinkPhase"
// reads the phase within a quantum, "LinkJump" requests or forces a beat at
// the current time; and the plug-in command "linkclock", which switches the
// clock's Link session on (1) or off (0).
//
// They reach Link through AudioThreadLink (clock/audio_thread_link.h): the
// published SuperClock's session in the product, whatever a test installs
// with LinkUnits_SetLinkSource. A unit takes its Link when it is built and
// keeps it; the World, and with it every unit, goes before the SuperClock.
#pragma once

#include "clock/audio_thread_link.h"
#include "server/graph.h"

namespace orvane {

struct PluginInterface;

// Registers the family's units and the "linkclock" command.
void LinkUnits_Load(PluginInterface* table);

// Where the units and "linkclock" find Link: a function called when a unit is
// built and each time "linkclock" runs (on the audio thread), returning none
// when there is no Link. Null restores the product's source, the published
// SuperClock's session. For tests; set it while no Link unit exists.
using LinkSource = AudioThreadLink* (*)();
void LinkUnits_SetLinkSource(LinkSource source);

namespace link_units {

struct LinkUnit : Unit {
  AudioThreadLink* mLink;  // fixed at construction; none without a clock then
  bool mErrorReported;     // the not-active message printed since Link was last seen
};

void LinkTempo_Ctor(Unit* unit);
void LinkPhase_Ctor(Unit* unit);
void LinkJump_Ctor(Unit* unit);

}  // namespace link_units

}  // namespace orvane
