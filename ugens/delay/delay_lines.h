// Delay lines: "DelayN", "DelayL", "DelayC" (plain delay), "CombN", "CombL",
// "CombC" (the delayed output fed back into the memory with a coefficient
// taken from a 60 dB decay time) and "AllpassN", "AllpassL", "AllpassC" (the
// same loop in all-pass form), each in a private memory from the real-time
// pool; and the same nine on a sound buffer of the server ("BufDelayN" ...
// "BufAllpassC"), where the buffer's size sets the longest delay. The last
// letter names the interpolation of the delayed value: none, linear, cubic.
//
// Memory is not cleared when taken: each unit starts in a warm-up function
// that reads every position it has not written yet as 0, and replaces itself
// with the steady function (the same arithmetic without the checks) once it
// has produced as many samples as the memory holds.
//
// Write positions are unsigned and wrap (a signed count would overflow after
// about 12 hours at 48 kHz); every access masks them with the memory's
// power-of-two length.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {
struct SoundBuffer;
}

namespace orvane::delay {

// DelayN, DelayL, DelayC. `memory` comes first after the Unit header: the
// destructor shared with Pluck and PitchShift releases it there.
struct DelayLineState : Unit {
  float* memory;           // memoryLength floats from the real-time pool; none until allocated
  float delaySamples;      // current delay in samples
  float memoryLengthF;     // memoryLength as a float
  float delayTime;         // seconds, as last taken from input 2
  float maxDelayTime;      // seconds, input 1
  uint32_t writePhase;     // the memory position written is writePhase & mask
  uint32_t memoryLength;   // a power of two
  uint32_t mask;           // memoryLength - 1
  uint32_t samplesOutput;  // counted while warming up
};

// CombN/L/C, AllpassN/L/C.
struct FeedbackDelayState : DelayLineState {
  float feedback;   // current coefficient
  float decayTime;  // seconds, as last taken from input 3
};

// BufDelayN/L/C.
struct BufDelayState : Unit {
  float bufferNumber;  // of the last lookup; -1e9 before the first
  SoundBuffer* buffer;
  float delaySamples;
  float delayTime;
  uint32_t writePhase;
  uint32_t samplesOutput;
};

// BufCombN/L/C, BufAllpassN/L/C.
struct BufFeedbackDelayState : BufDelayState {
  float feedback;
  float decayTime;
};

// Sizes and takes the memory for the state's maxDelayTime at the unit's rate
// (a power of two at least one block above the longest delay), returning a
// memory it already holds first. False, with `memory` none and the other
// fields as they were, when the maximum delay is not a finite number, needs
// more than 2^30 samples, or the pool has no room. Shared with Pluck.
[[nodiscard]] bool DelayLine_Alloc(Unit* unit);

// Releases the memory of a state that begins with it (none is ignored).
void DelayLine_Dtor(Unit* unit);

// DelayN/L/C with a constant delay time of exactly 0: the unit passes its
// input through for its whole life. True when it did so.
bool DelayLine_InitZeroDelay(Unit* unit);

// Calculation function: n samples of input 0 to output 0, any n.
void Unit_PassThroughAny(Unit* unit, int32_t n);

void DelayN_Ctor(Unit* unit);
void DelayL_Ctor(Unit* unit);
void DelayC_Ctor(Unit* unit);
void CombN_Ctor(Unit* unit);
void CombL_Ctor(Unit* unit);
void CombC_Ctor(Unit* unit);
void AllpassN_Ctor(Unit* unit);
void AllpassL_Ctor(Unit* unit);
void AllpassC_Ctor(Unit* unit);

void BufDelayN_Ctor(Unit* unit);
void BufDelayL_Ctor(Unit* unit);
void BufDelayC_Ctor(Unit* unit);
void BufCombN_Ctor(Unit* unit);
void BufCombL_Ctor(Unit* unit);
void BufCombC_Ctor(Unit* unit);
void BufAllpassN_Ctor(Unit* unit);
void BufAllpassL_Ctor(Unit* unit);
void BufAllpassC_Ctor(Unit* unit);

}  // namespace orvane::delay
