// The table-lookup and selection units of the oscillator family. Eight read a
// sound buffer as one array of values (all channels interleaved): "Index",
// "IndexL", "FoldIndex", "WrapIndex" read it at an index, "DegreeToKey" maps
// scale degrees to keys, "DetectIndex" and "IndexInBetween" find where a value
// lies, "Shaper" sends its input through a wavetable transfer function. Two
// choose without a buffer: "Select" one of its inputs, "TWindex" a weighted
// random index.
//
// The buffer units resolve input 0 by the oscillators' rule whenever it
// changes and have three forms: one sample (block length 1), a value per
// sample (input 1 at audio rate), and one value for the block.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "server/world.h"

namespace orvane::oscillators {

// Index, IndexL, FoldIndex, WrapIndex, IndexInBetween.
struct BufferLookup : Unit {
  SoundBuffer* mBuf;
  float mBufNum;  // NaN until the first calculation resolves it
};

struct DegreeToKey : BufferLookup {
  int32_t mPrevIndex;  // the degree last mapped
  float mPrevKey;
  int32_t mOctave;  // steps per octave
};

struct DetectIndex : BufferLookup {
  float mPrevOut;
  float mPrevIn;
};

struct Shaper : BufferLookup {
  float mPrevIn;
};

struct TWindex : Unit {
  int32_t mIndex;
  float mTrig;  // the trigger's previous value
  float mSum;   // weight sum of this block; negative until computed
};

void Index_Ctor(Unit* unit);
void IndexL_Ctor(Unit* unit);
void FoldIndex_Ctor(Unit* unit);
void WrapIndex_Ctor(Unit* unit);
void DegreeToKey_Ctor(Unit* unit);
void DetectIndex_Ctor(Unit* unit);
void IndexInBetween_Ctor(Unit* unit);
void Shaper_Ctor(Unit* unit);
void Select_Ctor(Unit* unit);
void TWindex_Ctor(Unit* unit);

}  // namespace orvane::oscillators
