// "FreeVerb" (mono) and "FreeVerb2" (stereo): eight parallel low-pass
// feedback combs into four series allpasses per channel. Every delay line
// lives inside the unit record, so the units allocate nothing and cannot
// fail; the stereo form feeds the sum of its two inputs to both channels,
// whose lines are 23 samples longer on the right.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::reverb {

inline constexpr int32_t kFreeVerbCombs = 8;
inline constexpr int32_t kFreeVerbAllpasses = 4;
inline constexpr int32_t kFreeVerbLines = kFreeVerbCombs + kFreeVerbAllpasses;
// Left (or mono) line lengths in samples: the combs, then the allpasses in
// processing order. The right channel adds kFreeVerbStereoSpread to each.
inline constexpr int32_t kFreeVerbLengths[kFreeVerbLines] = {1617, 1557, 1491, 1422, 1277, 1116,
                                                             1188, 1356, 556,  441,  341,  225};
inline constexpr int32_t kFreeVerbStereoSpread = 23;

constexpr int32_t FreeVerb_TotalLength(int32_t spread) {
  int32_t total = 0;
  for (int32_t length : kFreeVerbLengths) total += length + spread;
  return total;
}

// One channel's lines, stores and previous reads (everything starts at 0).
template <int32_t Spread>
struct FreeVerbChannel {
  float mData[FreeVerb_TotalLength(Spread)];  // the lines, one after another
  int32_t mIndex[kFreeVerbLines];
  float mStore[kFreeVerbCombs];  // the combs' low-pass memories
  float mPrev[kFreeVerbLines];   // each line's read of the previous sample
};

struct FreeVerbState : Unit {
  FreeVerbChannel<0> mLeft;
};

struct FreeVerb2State : Unit {
  FreeVerbChannel<0> mLeft;
  FreeVerbChannel<kFreeVerbStereoSpread> mRight;
};

// Inputs: signal, mix, room, damp. One output.
void FreeVerb_Ctor(Unit* unit);
// Inputs: left, right, mix, room, damp. Two outputs.
void FreeVerb2_Ctor(Unit* unit);

}  // namespace orvane::reverb
