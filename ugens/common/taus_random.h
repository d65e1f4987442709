// The random generator every random unit draws from (the synth's taus88
// state, server/world.h's RGen) and the draw forms that turn one step's
// word into a value. Inline: it runs per sample inside calculation
// functions; no allocation, no locks, no system calls.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/float_to_int.h"
#include "server/world.h"

namespace orvane {

// The three-component Tausworthe generator taus88, on an RGen's words.
using TausRandom = RGen;

// One step; returns s1 ^ s2 ^ s3 of the new state.
inline uint32_t TausRandom_Step(TausRandom* t) {
  t->s1 = (((t->s1 << 13) ^ t->s1) >> 19) ^ ((t->s1 & 0xFFFFFFFEu) << 12);
  t->s2 = (((t->s2 << 2) ^ t->s2) >> 25) ^ ((t->s2 & 0xFFFFFFF8u) << 4);
  t->s3 = (((t->s3 << 3) ^ t->s3) >> 11) ^ ((t->s3 & 0xFFFFFFF0u) << 17);
  return t->s1 ^ t->s2 ^ t->s3;
}

// The draw forms: what every random unit makes of one step's word r. The
// float forms put bits of r into a mantissa (no division, no conversion).

// [0, 1) in steps of 2^-23.
inline float TausRandom_Uniform(uint32_t r) { return std::bit_cast<float>((r >> 9) | 0x3F800000u) - 1.f; }
// [-1, 1) in steps of 2^-22.
inline float TausRandom_Bipolar(uint32_t r) { return std::bit_cast<float>((r >> 9) | 0x40000000u) - 3.f; }
// +1, or -1 when bit 31 of r is set.
inline float TausRandom_Sign(uint32_t r) { return std::bit_cast<float>((r & 0xBF800000u) | 0x3F800000u); }
// r / 2^32 exactly, in [0, 1).
inline double TausRandom_Fraction(uint32_t r) {
  return std::bit_cast<double>((uint64_t{0x41300000u} << 32) | r) - 1048576.0;
}
// floor(fraction × n): 0 .. n - 1 for n > 0, n .. 0 for n <= 0.
inline int32_t TausRandom_Index(uint32_t r, int32_t n) {
  return floorToInt32(TausRandom_Fraction(r) * static_cast<double>(n));
}

// One step, then the draw.
inline float TausRandom_NextUnit(TausRandom* t) { return TausRandom_Uniform(TausRandom_Step(t)); }
inline float TausRandom_NextBipolar(TausRandom* t) { return TausRandom_Bipolar(TausRandom_Step(t)); }
inline float TausRandom_NextSign(TausRandom* t) { return TausRandom_Sign(TausRandom_Step(t)); }
inline double TausRandom_NextFraction(TausRandom* t) { return TausRandom_Fraction(TausRandom_Step(t)); }
inline int32_t TausRandom_NextIndex(TausRandom* t, int32_t n) { return TausRandom_Index(TausRandom_Step(t), n); }

}  // namespace orvane
