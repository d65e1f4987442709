// The oscillator family: single-cycle sine and wavetable oscillators, the
// recursive sine generators, band-limited oscillators, oscillator banks,
// crossfading wavetable oscillators, table-lookup and selection units, and
// the buffer generators that build the tables they read.
//
// OscUnits_Load registers the family's units and its buffer generators
// ("cheby", "sine1", "sine2", "sine3", "normalize", "wnormalize", "copy",
// "cantorFill") through the plug-in interface. The units run on the audio
// thread; the buffer generators run there too, between blocks, when "b_gen"
// calls them.
//
// The family's folder: osc_units.cpp holds the registration table,
// sine_units, blit_units, bank_units, vosc_units and lookup_units one group
// of units each, wavetable_gens the buffer generators, and osc_shared.h what
// the groups share.
//
// Phase. A table-reading oscillator keeps a 32-bit phase accumulator that
// wraps on overflow: the low 16 bits are the fraction, the bits above pick a
// table point (masked to the point count), so a table of P points has a cycle
// of P x 65536 phase units.
//
// Wavetable format. A wavetable of P points fills 2P floats: point j is the
// pair (2a - b, b - a) for the waveform's values a at j and b at j + 1, so that
// T[2j] + (1 + f) T[2j+1] = a + f (b - a) interpolates with one multiply-add.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/float_to_int.h"

namespace orvane {

struct PluginInterface;
struct Unit;
struct World;
struct SoundBuffer;
struct OscArgReader;

// Registers the family's units and buffer generators; keeps the table for the
// family's own calls (sine tables, log, zeroing, ending nodes).
void OscUnits_Load(PluginInterface* table);

// Phase units per radian for a table of one point: 65536 / 2 pi.
inline constexpr double kPhaseUnitsPerRadian = 10430.378350470453;

// Flags word of "sine1", "sine2", "sine3" and "cheby".
inline constexpr int32_t kBufGenNormalize = 1;
inline constexpr int32_t kBufGenWavetable = 2;
inline constexpr int32_t kBufGenClear = 4;

// A frequency or phase turned into phase units: the product truncated toward
// zero. Products beyond the 32-bit range keep their value modulo 2^32 (one
// whole number of table cycles for every table the oscillators accept), so a
// large phase-modulation index or a frequency far above the sample rate still
// lands where it should instead of at a fixed point.
inline int32_t Osc_PhaseUnits(double x) noexcept {
  int32_t i = truncToInt32(x);
  if (i == INT32_MIN) i = static_cast<int32_t>(static_cast<uint32_t>(truncToInt64(x)));
  return i;
}

// The factor 1 + f of phase p: its 16 fraction bits at the top of the mantissa
// of 1.0, exactly.
inline float Osc_OnePlusFraction(uint32_t phase) noexcept {
  const uint32_t bits = 0x3F800000u | ((phase & 0xFFFFu) << 7);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Interpolated read of a wavetable of mask + 1 points at phase p.
inline float Wavetable_Lookup(const float* table, uint32_t phase, uint32_t mask) noexcept {
  const uint32_t j = (phase >> 16) & mask;
  return table[2 * j] + Osc_OnePlusFraction(phase) * table[2 * j + 1];
}

// Shared routines of the buffer generators (tables of n samples, in place).
void Table_AddSinePartial(int32_t n, float* table, double freq, float amp, double phase);
void Wavetable_AddSinePartial(int32_t n, float* table, double freq, float amp, double phase);
void Table_Normalize(int32_t n, float* table, float peak);
void Wavetable_Normalize(int32_t n, float* table, float peak);

// The buffer generators ("b_gen"); each reads its own arguments after its name.
void BufGen_sine1(World* world, SoundBuffer* buf, OscArgReader* args);
void BufGen_sine2(World* world, SoundBuffer* buf, OscArgReader* args);
void BufGen_sine3(World* world, SoundBuffer* buf, OscArgReader* args);
void BufGen_cheby(World* world, SoundBuffer* buf, OscArgReader* args);
void BufGen_normalize(World* world, SoundBuffer* buf, OscArgReader* args);
void BufGen_wnormalize(World* world, SoundBuffer* buf, OscArgReader* args);
void BufGen_copy(World* world, SoundBuffer* buf, OscArgReader* args);
void BufGen_cantorFill(World* world, SoundBuffer* buf, OscArgReader* args);

}  // namespace orvane
