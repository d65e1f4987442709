// What the groups of the oscillator family share (internal to ugens/osc/):
// input and output access, the phase
// arithmetic of the table readers, and the size check of tables held in
// sound buffers.
#pragma once

#include <cstdint>

#include "server/graph.h"
#include "server/world.h"
#include "ugens/common/unit_inputs.h"
#include "ugens/osc/osc_units.h"

namespace orvane {
struct PluginInterface;
}

namespace orvane::oscillators {

// Largest table (in samples) the buffer-reading oscillators accept.
inline constexpr int32_t kMaxTableSamples = 131072;
// Points of the server's sine tables.
inline constexpr uint32_t kSinePoints = 8192;
inline constexpr uint32_t kSineMask = kSinePoints - 1;
// One cycle of the sine tables in phase units, and three quarters of it.
inline constexpr int32_t kSineCycle = 536870912;  // 8192 x 65536
inline constexpr int32_t kSineThreeQuarters = 402653184;

// Constructors and calculation functions read their inputs and output 0
// without counting them. The guarantee is the definition loader's: the
// registration table (osc_units.cpp) gives each unit the least inputs and
// outputs it reads (setUnitMinIO), the loader refuses a synth definition that
// gives a unit fewer, and synths are built from loaded definitions only.
inline const float* In(const Unit* unit, uint32_t i) { return unit->mInBuf[i]; }
inline float* Out(const Unit* unit) { return unit->mOutBuf[0]; }

// A wire that is not audio rate holds one float: reading it "per sample"
// means its value held over the block. The step between the samples a reader
// takes from input i: 1 on an audio-rate wire, 0 otherwise.
inline uint32_t InStride(const Unit* unit, uint32_t i) { return IsAudioInput(unit, i) ? 1u : 0u; }

// A unit placed at demand rate is called with counts that are offsets into its
// reader's block, but it owns one output value: never write more than the
// unit's block holds. The samples to write of the n asked for.
inline int32_t SamplesToWrite(const Unit* unit, int32_t n) { return n > unit->mBlockLength ? unit->mBlockLength : n; }

inline uint32_t U(int32_t x) { return static_cast<uint32_t>(x); }
inline int32_t S(uint32_t x) { return static_cast<int32_t>(x); }

// Phase units per sample per hertz for a table of `points` points.
inline double FreqFactor(const Unit* unit, double points) { return points * unit->mRate->mSampleDur * 65536.0; }

// The size check of every block for a table of `size` samples. A wavetable
// needs two samples for its one point (minSize 2), a plain table one. False
// when the table cannot be read; the warning ("wave table too big" or "size
// of wavetable not a power of two", with the unit's name) goes out at
// verbosity -1 and up.
bool TableSizeUsable(Unit* unit, int32_t size, int32_t minSize, const char* name);

}  // namespace orvane::oscillators
