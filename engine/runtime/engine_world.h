// The World the engine runtime drives and the timing derived from it at
// bring-up: the block size, the block duration in NTP units and the samples
// per NTP unit.
//
// Written only by bring-up, teardown and shutdown (while no block runs); read
// by the audio thread and by the accessors of other threads, hence atomics.
#pragma once

#include <cstdint>

namespace orvane {

struct World;

struct EngineTiming {
  int32_t blockSize = 0;
  int64_t blockDurationNtp = 0;    // block / rate x 2^32, truncated
  double samplesPerNtpUnit = 0.0;  // rate x 2^-32
  double sampleRate = 0.0;
};

// The World, none before bring-up, after a failed one and after teardown.
World* engine_world();
const EngineTiming& engine_timing();

// Bring-up publishes the World with its timing; teardown passes none.
void engine_set_world(World* world, const EngineTiming& timing);

// The World's buses for the audio callbacks; none, 0 or the stated value
// without a World.
float* engine_audio_buses();  // output buses first, block-size floats each
float* engine_input_buses();  // the first input bus
uint32_t engine_audio_bus_count();
uint32_t engine_num_inputs();
uint32_t engine_num_outputs();
uint32_t engine_first_private_bus();  // outputs + inputs; 0x7FFFFFFF without a World

// Marks an audio bus as written in the coming block (its stamp becomes the
// World's block count + 1; the count advances when the block begins).
// Nothing without a World or for an index past the bus count.
void touch_audio_bus(uint32_t index);

}  // namespace orvane
