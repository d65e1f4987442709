// What a unit needs of its inputs, outputs and rate, checked before its
// constructor runs (Unit_Admit, which every registration table of
// ugens/common/unit_table.h applies), and how a unit that cannot work gives up:
// silent from then on, with a log line naming its constructor.
//
// Runs in constructors on the audio thread: no allocation, no locks.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {

// A unit that cannot work with what it was given is silent from now on
// (zeroUnitOutputs installed and run once for one sample), through the
// interface table the families were loaded with (UnitInterface_Get).
void Unit_Silence(Unit* unit);
// Silence with a log line "<ctorName>: <why>" (at verbosity 0 and up).
void Unit_Refuse(Unit* unit, const char* ctorName, const char* why);
// The real-time pool could not supply the unit's memory: the log line every
// family prints, silence, and the done flag.
void Unit_AllocFailed(Unit* unit, const char* ctorName);

// What a unit's calculation functions read and write, checked before its
// constructor runs (Unit_Admit).
struct UnitNeeds {
  uint32_t minInputs = 0;
  uint32_t minOutputs = 1;
  // Bit i (Unit_BlockIn(i)): input i is read sample by sample at audio rate.
  uint32_t blockInputs = 0;
  // The unit computes one value per call below audio rate, whatever the
  // count it is called with, so it may run at demand rate.
  bool demandRate = false;
};
inline constexpr uint32_t Unit_BlockIn(uint32_t i) { return 1u << i; }

// The admission rule of the families whose units read inputs sample by
// sample: at least the inputs and outputs named; at audio rate every input
// named in blockInputs carries a block (a control-rate or constant wire holds
// a single value; reading a block from it reads past it); at demand rate only
// units that compute one value per call (a demand-rate unit is called with
// offsets into its reader's block, but its output holds one value). A unit
// that fails is refused (silent, with a log line naming `ctorName`) and false
// is returned.
bool Unit_Admit(Unit* unit, const char* ctorName, const UnitNeeds& needs);

}  // namespace orvane
