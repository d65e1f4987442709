// The one driver behind every four-lane kernel.
//
// A kernel applies a lane function to a block, one lane group after another:
// the function receives one group of each operand and returns the four
// results, which the driver stores at the group's place. Each operand is a
// source that yields its groups in order; what a caller passes decides the
// kind:
//   const float*  vector: the block's samples, four per group
//   float         scalar: the value in all four lanes
//   Vec4          pattern: the same four lanes in every group
//   LaneRamp&     ramp (stage and 64-sample forms): each group takes the
//                 state's value and adds the step to it, so a ramp carries
//                 from one call to the next
//   Ramp          ramp (general form): start and slope, from which the form
//                 builds the lane state with LaneRamp_Accumulate
//   LaneGeometric&  geometric sequence: like LaneRamp&, but each group is
//                 multiplied by the ratio
// Lane functions take two to four operands.
//
// The forms, with one signature for all (operands in the order of the lane
// function):
//   Vec_Pass<Lanes, 4, P...>(out, p...)     a stage: 16 samples
//   Vec_Pass<Lanes, 16, P...>(out, p...)    a 64-sample block in one pass
//                                           without loop counter
//   Vec_Pass<Lanes, G, P...>(out, p...)     any other piece of G groups
//   Vec_Blocks<Lanes, P...>(out, p..., n)   n samples, n a positive multiple
//                                           of 16: n / 16 stages in a row
// A stage leaves the caller's vector pointers where they were: a caller that
// runs stages itself advances its output and vector pointers by 16; a ramp's
// lane state advances in place. Pieces change no result: a 64-sample pass
// gives what four stages give.
//
// Every group's operands are read before its results are written, so the
// output may be the same block as a vector operand (not a block that overlaps
// it at an offset). No alignment is needed. Nothing is checked: the caller
// gives a positive multiple of 16 and blocks valid for the whole length.
//
// The templates are only declared here; each family's kernels are
// instantiated in the one source file that defines its lane functions (with
// vec_driver_body.h), and ugens/simd/vec_kernels.h names them.
#pragma once

#include <cstdint>

#include "ugens/simd/vec_types.h"

namespace orvane {

template <auto Lanes, int Groups, class... P>
void Vec_Pass(float* out, P... operands);

template <auto Lanes, class... P>
void Vec_Blocks(float* out, P... operands, uint32_t n);

}  // namespace orvane
