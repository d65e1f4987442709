// Control arguments of the node commands: a control named by its parameter
// name or by its index, offsets from it, values and bus mappings, applied to a
// synth or to every synth below a group.
#pragma once

#include <cstdint>

#include "server/graph_def.h"

namespace orvane {

struct Node;
struct OscArgReader;

struct ControlRef {
  bool byName = false;
  bool validName = false;  // a name too long for any parameter names none
  int32_t name[kParamNameWords] = {};
  uint32_t hash = 0;
  int32_t index = 0;
};

// A string argument is a parameter name; anything else is read as an index
// ("i", "f" truncated, another type stepped over as 0).
ControlRef ControlRef_Read(OscArgReader& args);

// Setting a value ends a mapping. Offsets or indices that name no control
// change nothing.
void ControlRef_Set(Node* node, const ControlRef& control, int64_t offset, float value);
// A negative bus removes the mapping; a bus past the last bus of its kind
// changes nothing.
void ControlRef_Map(Node* node, const ControlRef& control, int64_t offset, int64_t bus, bool audio);

// The bus number of a mapping string ("c" or "a" and decimal digits): the
// digits up to the first non-digit, 0 when the letter is followed by a
// non-digit, -1 for the letter alone. Saturates at INT32_MAX.
int64_t ControlRef_BusNumber(const char* text);
// Maps the control when text begins with "c" (control bus) or "a" (audio
// bus); true when it did so (false for a missing text or another letter).
bool ControlRef_ApplyMapping(Node* node, const ControlRef& control, int64_t offset, const char* text);

// The offsets [first, end) out of 0 .. count - 1 that can name a control of
// some synth at or below node; loops over counts visit only these.
void ControlRef_OffsetRange(const Node* node, const ControlRef& control, int64_t count, int64_t* first, int64_t* end);

}  // namespace orvane
