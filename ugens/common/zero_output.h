// Calculation functions that write zeros to output 0, for units whose inputs
// leave them nothing to compute: one per block form, chosen like the unit's
// other calculation functions. A unit that zeroes every output (a refused
// unit, a missing buffer) calls UnitInterface_Get()->zeroUnitOutputs
// instead, which knows each output's rate. And the held value of a unit that
// computes one value per call.
#pragma once

#include <cstdint>

namespace orvane {

struct Unit;

// 0.0 to output sample 0 only; samples 1 .. n-1 stay as they are.
void Unit_ZeroOutputOne(Unit* unit, int32_t n);

// 0.0 to output samples 0 .. n-1 (any n, 1 included).
void Unit_ZeroOutputBlock(Unit* unit, int32_t n);

// 0.0 to output samples 0 .. 63 (n is not read): four zeros, then the
// 60-sample fill.
void Unit_ZeroOutput64(Unit* unit, int32_t n);

// 0.0 to output samples 0 .. n-1, n a positive multiple of 16, in four-lane
// groups (the multiply-add and unary-operator units' zero case).
void Unit_ZeroOutputSimd(Unit* unit, int32_t n);

// `value` to samples 0 .. n-1 of output `output`. A unit that computes one
// value per call and is built at audio rate holds it over the block: left
// unwritten, samples 1 .. n-1 would keep the wire's earlier data, an input's
// when the colouring puts the output on that input's block.
void Unit_HoldOutput(Unit* unit, uint32_t output, float value, int32_t n);

}  // namespace orvane
