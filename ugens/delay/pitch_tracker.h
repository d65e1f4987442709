// "Pitch": the fundamental frequency of the input by autocorrelation. The
// (optionally down-sampled) input fills an analysis buffer; each time it is
// full the first strong correlation peak after the correlation has dipped
// below a threshold is found, refined, turned into a frequency, passed
// through an optional running median, and the buffer slides on by one
// execution period.
//
// Inputs (all but the signal read once, at construction): 0 signal,
// 1 initial frequency, 2 minimum frequency, 3 maximum frequency,
// 4 execution frequency, 5 maximum bins per octave, 6 median length,
// 7 amplitude threshold, 8 peak threshold, 9 down-sampling, 10 clarity.
// Outputs: 0 frequency, 1 has-frequency (0 or 1, or the clarity). Only their
// first samples are written.
//
// Frequencies that are 0, negative or not numbers, or an analysis buffer too
// large to size, fail as an allocation failure: silent and done.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::delay {

inline constexpr int32_t kPitchMaxMedian = 32;

struct PitchState : Unit {
  float medianValues[kPitchMaxMedian];
  int32_t medianAges[kPitchMaxMedian];
  float* buffer;  // `size` floats from the real-time pool
  float frequency;
  float minFrequency;
  float maxFrequency;
  float hasFrequency;
  float analysisRate;  // samples per second of the analysis buffer
  float amplitudeThreshold;
  float peakThreshold;
  int32_t minPeriod;  // in analysis samples
  int32_t maxPeriod;
  int32_t executionPeriod;
  int32_t writeIndex;
  int32_t readOffset;
  int32_t size;
  int32_t downSample;
  int32_t octaveBits;
  int32_t medianLength;
  bool clarity;
};

void Pitch_Ctor(Unit* unit);
void Pitch_Dtor(Unit* unit);

}  // namespace orvane::delay
