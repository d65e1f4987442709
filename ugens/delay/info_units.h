// Information units: constants of the server, the synth and sound buffers as
// outputs (rates and durations, block size, bus and buffer counts, running
// synths, the node ID, the sub-sample start offset, a buffer's properties).
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {
struct SoundBuffer;
}

namespace orvane::delay {

// The server and synth units compute their value once. At control rate the
// value stays in the output's own slot; at audio rate the output is a block
// of the World's shared wire space, which other synths overwrite, so there
// the value is written again in every block.
struct InfoState : Unit {
  float mValue;
};

// Buffer units: the buffer looked up for the buffer number last seen.
struct BufInfoState : Unit {
  float mBufferNumber;
  SoundBuffer* mBuffer;
};

void ControlRate_Ctor(Unit* unit);
void SampleRate_Ctor(Unit* unit);
void SampleDur_Ctor(Unit* unit);
void ControlDur_Ctor(Unit* unit);
void SubsampleOffset_Ctor(Unit* unit);
void RadiansPerSample_Ctor(Unit* unit);
void BlockSize_Ctor(Unit* unit);
void NumInputBuses_Ctor(Unit* unit);
void NumOutputBuses_Ctor(Unit* unit);
void NumAudioBuses_Ctor(Unit* unit);
void NumControlBuses_Ctor(Unit* unit);
void NumBuffers_Ctor(Unit* unit);
void NumRunningSynths_Ctor(Unit* unit);
void NodeID_Ctor(Unit* unit);

void BufSampleRate_Ctor(Unit* unit);
void BufRateScale_Ctor(Unit* unit);
void BufSamples_Ctor(Unit* unit);
void BufFrames_Ctor(Unit* unit);
void BufChannels_Ctor(Unit* unit);
void BufDur_Ctor(Unit* unit);

}  // namespace orvane::delay
