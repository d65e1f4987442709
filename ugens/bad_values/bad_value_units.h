// Guards against values that are not ordinary numbers: "CheckBadValues"
// outputs the class of each input sample (0 zero or normal, 1 NaN,
// 2 infinite, 3 denormal) and can report bad samples to the log;
// "Sanitize" passes its input with every NaN, infinity and denormal replaced.
// Classes come from the bit pattern of the single-precision sample.
//
// CheckBadValues inputs: 0 signal, 1 id (printed in reports), 2 report mode
// (1 every bad sample, 2 every change of class, otherwise none).
// Sanitize inputs: 0 signal, 1 replacement.
//
// A signal wire below audio rate holds one value: a unit at audio rate
// reads it for every sample of the block.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {

struct PluginInterface;

// Keeps the interface table and registers "CheckBadValues" and "Sanitize".
void TestUnits_Load(PluginInterface* table);

namespace bad_values {

// The class of a single-precision value, as CheckBadValues outputs it.
enum FloatClass : int32_t { kNormal = 0, kNaN = 1, kInfinite = 2, kDenormal = 3 };

// Zero counts as normal.
FloatClass Float_Classify(float x);

struct CheckBadValuesState : Unit {
  int64_t runLength;  // samples of the current class seen in mode 2
  int32_t previousClass;
};

}  // namespace bad_values

}  // namespace orvane
