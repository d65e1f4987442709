/*
 * Connects units to a shared Link session: reading or setting its tempo, reading its phase and
 * moving its beat. Constructors go through LinkUnit_Ctor, which stores the Link found by
 * CurrentLink and runs the first calculation. A calculation starts with LinkUnit_Active, then
 * captures the session state, reads or changes it, and commits if it made a change. The
 * "linkclock" command looks up the Link itself, apart from what units have stored.
 */
#include "ugens/link/link_units.h"

#include <atomic>
#include <cmath>

#include "clock/super_clock.h"
#include "engine/services/published_super_clock.h"
#include "server/perform_osc.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/common/zero_output.h"

namespace orvane {

namespace {

AudioThreadLink* PublishedClockLink() {
  SuperClock* clock = gPublishedSuperClock.load(std::memory_order_acquire);
  return clock ? &clock->audioThreadLink() : nullptr;
}

// Holds a callable function at all times, since LinkUnits_SetLinkSource swaps null for
// PublishedClockLink; CurrentLink can therefore call it unchecked.
std::atomic<LinkSource> gLinkSource{PublishedClockLink};

AudioThreadLink* CurrentLink() { return gLinkSource.load(std::memory_order_acquire)(); }

}  // namespace

void LinkUnits_SetLinkSource(LinkSource source) {
  gLinkSource.store(source ? source : PublishedClockLink, std::memory_order_release);
}

namespace link_units {

namespace {

constexpr double kMinQuantum = 1e-6;

// The common head of every calculation: without an enabled Link the unit
// writes -1 and prints its message once per loss. Built at audio rate, a
// unit holds its one value over the block.
bool LinkUnit_Active(LinkUnit* unit, const char* message, int32_t n) {
  // mLink is not looked up again, so a unit built without one keeps writing -1. The enabled state
  // is read at each calculation, so a unit that has a Link comes to life when the session is
  // switched on.
  if (!unit->mLink || !unit->mLink->isEnabled()) {
    if (!unit->mErrorReported) {
      UnitInterface_Get()->printLog("%s", message);
      unit->mErrorReported = true;
    }
    Unit_HoldOutput(unit, 0, -1.f, n);
    return false;
  }
  // Arms the message again, so the next loss is reported too.
  unit->mErrorReported = false;
  return true;
}

// max(x, 1e-6); NaN gives 1e-6.
double Quantum(float x) { return static_cast<double>(x) > kMinQuantum ? static_cast<double>(x) : kMinQuantum; }

void LinkTempo_next(Unit* u, int32_t n) {
  auto* unit = static_cast<LinkUnit*>(u);
  if (!LinkUnit_Active(unit, "Error: Link not active, can not access tempo\n", n)) return;
  AudioThreadLink* link = unit->mLink;
  // The capture takes a snapshot that the calls below work on; a changed tempo reaches the session
  // at the commit.
  link->captureAudioSessionState();
  const float wanted = In0(unit, 1) * 60.f;
  // A NaN tempo sets nothing; the session's tempo is reported instead.
  if (!(In0(unit, 0) > 0.f) || std::isnan(wanted)) {
    Unit_HoldOutput(unit, 0, static_cast<float>(link->tempo() / 60.0), n);
    return;
  }
  // The input is in beats per second: 2 becomes 120 bpm. The limits apply before the output is
  // formed, so 0.25 asks for 15, sets 20 and reports 20 / 60 = 0.333.
  const double bpm = wanted < 20.f ? 20.0 : (wanted > 999.f ? 999.0 : static_cast<double>(wanted));
  link->setTempo(bpm, link->clockMicros());
  link->commitAudioSessionState();
  Unit_HoldOutput(unit, 0, static_cast<float>(bpm / 60.0), n);
}

void LinkPhase_next(Unit* u, int32_t n) {
  auto* unit = static_cast<LinkUnit*>(u);
  if (!LinkUnit_Active(unit, "Error: Link not active, can not access phase\n", n)) return;
  AudioThreadLink* link = unit->mLink;
  const double quantum = Quantum(In0(unit, 0));
  link->captureAudioSessionState();
  Unit_HoldOutput(unit, 0, static_cast<float>(link->phaseAtTime(link->clockMicros(), quantum)), n);
}

void LinkJump_next(Unit* u, int32_t n) {
  auto* unit = static_cast<LinkUnit*>(u);
  if (!LinkUnit_Active(unit, "Error: Link not active, can not jump\n", n)) return;
  AudioThreadLink* link = unit->mLink;
  // This tests a level, not a rising edge: an input held above 0 moves the beat again at each
  // calculation.
  if (In0(unit, 0) > 0.f) {
    const double quantum = Quantum(In0(unit, 2));
    const double beat = In0(unit, 1);
    link->captureAudioSessionState();
    // With peers in the session, a request waits for the matching phase in the quantum, while
    // forcing moves the shared timeline at once for everybody.
    if (In0(unit, 3) > 0.f)
      link->forceBeatAtTime(beat, link->clockMicros(), quantum);
    else
      link->requestBeatAtTime(beat, link->clockMicros(), quantum);
    link->commitAudioSessionState();
  }
  Unit_HoldOutput(unit, 0, 0.f, n);
}

void LinkUnit_Ctor(Unit* u, UnitCalcFunc next) {
  auto* unit = static_cast<LinkUnit*>(u);
  unit->mLink = CurrentLink();
  unit->mErrorReported = false;
  unit->mCalcFunc = next;
  // The fields above must be set first, because this call reads them. It is a full calculation: a
  // tempo can be set or a beat moved during construction.
  next(unit, 1);
}

}  // namespace

void LinkTempo_Ctor(Unit* unit) { LinkUnit_Ctor(unit, LinkTempo_next); }
void LinkPhase_Ctor(Unit* unit) { LinkUnit_Ctor(unit, LinkPhase_next); }
void LinkJump_Ctor(Unit* unit) { LinkUnit_Ctor(unit, LinkJump_next); }

}  // namespace link_units

namespace {

// "linkclock" 0 or 1: the wish is handed to the clock's worker without a
// lock; nothing is sent back.
void PlugInCmd_linkclock(World* /*world*/, void* /*userData*/, OscArgReader* args, const ReplyRoute* /*route*/) {
  // The fallback -1 fails the check below, so a missing argument is refused rather than read as
  // "off".
  const int32_t on = args->nextInt(-1);
  if (on != 0 && on != 1) {
    UnitInterface_Get()->printLog("ERROR: linkclock requires 0 or 1\n");
    return;
  }
  // With no Link the command does nothing and prints nothing.
  if (AudioThreadLink* link = CurrentLink()) link->requestEnable(on == 1);
}

// Each unit computes one value per calculation, held over output 0's block.
constexpr UnitRow kLinkRows[] = {
    {"LinkTempo", "LinkTempo_Ctor", sizeof(link_units::LinkUnit), link_units::LinkTempo_Ctor, {2, 1, 0, false}},
    {"LinkPhase", "LinkPhase_Ctor", sizeof(link_units::LinkUnit), link_units::LinkPhase_Ctor, {1, 1, 0, false}},
    {"LinkJump", "LinkJump_Ctor", sizeof(link_units::LinkUnit), link_units::LinkJump_Ctor, {4, 1, 0, false}},
};

}  // namespace

void LinkUnits_Load(PluginInterface* table) {
  UnitInterface_Set(table);
  UnitTable_Register<kLinkRows>(table);
  table->registerPlugInCmd("linkclock", PlugInCmd_linkclock, nullptr);
}

}  // namespace orvane
