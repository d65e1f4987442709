// "EnvGen", the breakpoint envelope generator through which most synths end.
//
// Inputs: 0 gate, 1 level scale, 2 level bias, 3 time scale, 4 done action,
// 5 initial level, 6 number of stages, 7 release node, 8 loop node, then per
// stage k: 9 + 4k level, 10 + 4k duration (seconds), 11 + 4k shape (0 to 8,
// env_shapes.h), 12 + 4k curvature. One output, the level.
//
// A gate above 0 opens the envelope (stage 0 starts from the current level,
// at the sample the gate opened); at or below 0 it releases to the release
// node if there is one; at or below -1 it cuts off: the last stage's shape
// and level over -gate - 1 seconds, then the end. At the release node the
// envelope sustains, or loops back to the loop node while the gate stays
// open. When the last stage ends the unit is done and applies its done
// action.
//
// Segment lengths are counted in samples at the unit's rate, the fraction
// carried from segment to segment (three stages of 1.5 samples take 1, 2
// and 1); a segment shorter than 2 samples is one linear sample. A stage
// whose four inputs are missing logs "envelope went past end of inputs.",
// zeroes the first output sample and ends the synth. A shape outside 0 to 8
// holds its level.
//
// Calculation functions: EnvGen_next_k (control or scalar rate: one sample
// per call), EnvGen_next_aa (audio gate, checked at every sample),
// EnvGen_next_ak_simd (control gate, block a multiple of 16: whole blocks of
// step, hold, sustain, linear and exponential segments in single precision,
// within float rounding of EnvGen_next_ak), EnvGen_next_ak (other lengths).
// When the envelope ends, the control-gate forms move the level to the last
// stage's end level after one more sample; EnvGen_next_aa keeps the level
// the last segment reached.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/lf/env_shapes.h"

namespace orvane::lf {

struct EnvGenState : Unit {
  EnvSegment mSegment;
  double mLevel;
  double mEndLevel;  // the current segment's target
  double mFraction;  // sample count carried to the next segment
  int32_t mCounter;  // samples left in the segment
  int32_t mStage;    // -1 right after the gate opened; kEnvNotStarted before
  int32_t mShape;    // of the current segment, or kEnvShapeSustain
  int32_t mReleaseNode;
  float mPrevGate;
  bool mReleased;  // released or cut off since the gate last opened
  // The inputs' first samples as this call found them: stages start in the
  // middle of a block, after the output may have overwritten a shared input.
  FirstSamples mFirsts;
};

inline constexpr int32_t kEnvNotStarted = 1000000000;

void EnvGen_Ctor(Unit* unit);

template <int Form>
void EnvGen_Next(Unit* unit, int32_t n);

inline constexpr int kEnvGenControl = 0;    // one sample per call
inline constexpr int kEnvGenAudioGate = 1;  // gate read per sample
inline constexpr int kEnvGenBlock = 2;      // control gate, any length
inline constexpr int kEnvGenBlockSimd = 3;  // control gate, whole-block fills

inline constexpr auto& EnvGen_next_k = EnvGen_Next<kEnvGenControl>;
inline constexpr auto& EnvGen_next_aa = EnvGen_Next<kEnvGenAudioGate>;
inline constexpr auto& EnvGen_next_ak = EnvGen_Next<kEnvGenBlock>;
inline constexpr auto& EnvGen_next_ak_simd = EnvGen_Next<kEnvGenBlockSimd>;

}  // namespace orvane::lf
