// "MdaPiano": a one-voice sampled piano. Each note plays a looped 16-bit
// region of the process-wide piano sample table (ugens/mda_piano/mda_piano_table.h)
// chosen among 15 keygroups by note and hardness, with a 16.16 fixed-point
// step, a decay envelope and a damper at gate-off, a one-pole muffling
// filter, stereo placement by key and a short comb that widens the image.
// Without a table it is silent.
//
// The note is kept within 0..127 and the step within what one loop
// subtraction brings back inside the keygroup, so no frequency can make the
// voice read past the group (the highest index read is 586344).
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::piano {

struct MdaPianoKeygroup {
  int32_t root;     // MIDI note the region was recorded at
  int32_t highest;  // top of the group's range before the hardness offset
  int32_t start;
  int32_t end;
  int32_t loop;  // loop length
};

inline constexpr int32_t kMdaPianoKeygroups = 15;
extern const MdaPianoKeygroup kMdaPianoKeygroupTable[kMdaPianoKeygroups];

inline constexpr int32_t kMdaPianoCombSize = 256;

struct MdaPianoState : Unit {
  float mPrevGate;
  int32_t mNote;
  int32_t mCombIndex;
  int32_t mStep;      // 16.16 fixed point
  int32_t mFraction;  // 16 bits used
  int32_t mPosition, mEnd, mLoop;
  float mEnvelope, mDecay;
  float mFilter, mPrevSample;
  float mFilterCoef;
  float mLeftGain, mRightGain;
  float* mComb;
  float mWidth, mPanDepth, mTrim;
  int32_t mCombMask;
  int32_t mHardnessOffset;
  float mTune, mRandom, mStretch;
  float mMuffleScale;
  float mVelocityMuffle, mVelocityHardness;
  float mCurvePower;
  float mVolume;
};

// Inputs: frequency, gate, velocity, decay, release, hardness, velocity
// hardness, muffle, velocity muffle, velocity curve, stereo width, tune,
// random detune, stretch tuning, sustain. Outputs: left, right.
void MdaPiano_Ctor(Unit* unit);
void MdaPiano_Dtor(Unit* unit);

// The note of a frequency: round(12 log2(f / 440) + 69) within 0..127; 0 for
// a frequency that is not above 0 (NaN included).
int32_t MdaPiano_Note(float frequency);
// The keygroup of a note for a hardness offset: the first whose highest
// note plus the offset reaches the note; the last catches everything above.
int32_t MdaPiano_Keygroup(int32_t note, int64_t offset);
// The 16.16 step of a note in a keygroup with a detune (semitones), within
// 0 .. (loop length - 1) × 65536; NaN gives 0.
int32_t MdaPiano_Step(int32_t note, int32_t group, float detune, double sampleRate);

}  // namespace orvane::piano
