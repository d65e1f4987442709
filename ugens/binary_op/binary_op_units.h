// The binary-operator unit "BinaryOpUGen": two inputs (a, b), one output, the
// operator chosen by the special index (codes of ugens/binary_op/
// binary_operators.h; 28, 29, anything above 48 and anything negative add).
//
// The constructor picks one calculation function for the unit's life from
// the operator, the rates of the two input wires and the block length, and
// computes the first output sample:
//   block length 1      the one-sample function (the demand function for a
//                       demand-rate unit, which writes 0.0 at construction)
//   not a multiple of 16  the plain function of the input pair
//   a multiple of 16    the plain function runs for the first sample, then
//                       the vectorised function is installed (the 64-sample
//                       table for exactly 64) where one exists
// Input pairs: aa, ak, ai, ka, ia have functions; audio with demand (or any
// other rate) and demand first write 0.0 to sample 0 only; control or scalar
// with anything but audio write zeros.
#pragma once

#include "server/graph.h"

namespace orvane {

struct PluginInterface;

// Registers "BinaryOpUGen" (reads two inputs, writes one output).
void BinaryOpUnits_Load(PluginInterface* table);

void BinaryOpUGen_Ctor(Unit* unit);

// The calculation function for the unit's operator (and input pair); they
// change nothing. Operators without an own function choose add's plain one,
// from every chooser.
UnitCalcFunc BinaryOpUGen_ChooseOne(Unit* unit);
UnitCalcFunc BinaryOpUGen_ChooseDemand(Unit* unit);
UnitCalcFunc BinaryOpUGen_ChooseNormal(Unit* unit);
UnitCalcFunc BinaryOpUGen_ChooseSimd(Unit* unit);

}  // namespace orvane
