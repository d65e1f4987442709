// Control settings: the one reader of the control settings that "s_new",
// "s_newargs", "n_set", "n_setn" and their relatives carry, and of the
// control keys that "s_get", "s_getn", "n_fill" and the map commands name.
//
// A control is named by a string (a parameter name of the synth's
// definition; offsets count from its first control and stay within the
// controls it covers) or by any other argument read as an index ("i", "f"
// truncated, another type stepped over as 0). A value is a number, or a
// mapping string: "c" or "a" followed by a bus number in decimal maps the
// control to a control or audio bus.
//
// What the settings change is the caller's: a synth being created, or every
// synth at or below a node. The readers only read: each turn of their loops
// reads or skips at least one argument, and every read either steps over an
// argument or ends them (OscArgReader), so no message can keep them going.
// Audio thread; no allocation.
#pragma once

#include <cstdint>

#include "server/graph_def.h"  // kParamNameWords

namespace orvane {

struct OscArgReader;

struct ControlRef {
  bool byName = false;
  bool validName = false;  // a name too long for any parameter, or missing, names none
  const char* text = "";   // the name as sent (for replies), "" for an index
  int32_t name[kParamNameWords] = {};
  uint32_t hash = 0;
  int32_t index = 0;
};

// Where control settings go. Offsets that name no control, and buses past
// the last one of their kind, change nothing there.
class ControlTarget {
 public:
  // Sets the control at control + offset to the value; ends its mapping.
  virtual void set(const ControlRef& control, int64_t offset, float value) = 0;
  // Maps the control at control + offset to a control bus or (audio) an
  // audio bus; a negative bus removes the mapping.
  void map(const ControlRef& control, int64_t offset, int64_t bus, bool audio) {
    if (bus > INT32_MAX) return;  // past every bus
    mapBus(control, offset, bus < 0 ? -1 : static_cast<int32_t>(bus), audio);
  }

 protected:
  ~ControlTarget() = default;
  // bus: -1 removes the mapping; any other is a bus number, which may lie
  // past the last bus of its kind.
  virtual void mapBus(const ControlRef& control, int64_t offset, int32_t bus, bool audio) = 0;
};

// Reads a control key: a string as a name, anything else as an index.
ControlRef ControlRef_Read(OscArgReader& args);

// The bus number of a mapping string ("c" or "a" and decimal digits): the
// digits up to the first non-digit, 0 when the letter is followed by a
// non-digit, -1 for the letter alone or no text. Saturates at INT32_MAX.
int64_t ControlRef_BusNumber(const char* text);

// Maps the control when text begins with "c" (control bus) or "a" (audio
// bus); true when it did so (false for a missing text or another letter).
bool ControlSettings_ApplyMapping(ControlTarget& target, const ControlRef& control, int64_t offset, const char* text);

// (control, value) pairs while at least 8 bytes of arguments remain ("s_new",
// "n_set"); a last control without a value is ignored. A value is a number, a
// mapping string, or an OSC array "[" ... "]" whose elements go to the
// control and those after it, one each; a "[" inside an array starts again at
// the control itself; an array left open ends with the arguments. A number or
// a mapping takes its control; any other string or argument takes none and
// sets nothing.
void ControlSettings_ReadPairs(OscArgReader& args, ControlTarget& target);

// (control, count, values) groups while arguments remain ("s_newargs",
// "n_setn"): up to count values for the control and the count - 1 after it,
// as many as the arguments hold. A string takes its control and maps it when
// it is a mapping; anything else is read as a number (0 when it is none).
void ControlSettings_ReadGroups(OscArgReader& args, ControlTarget& target);

}  // namespace orvane
