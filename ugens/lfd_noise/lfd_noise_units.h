// Dynamic low-frequency noise: "LFDNoise0" (held values), "LFDNoise1" (a
// line from value to value), "LFDNoise3" (a cubic through its last four
// values) and "LFDClipNoise" (held -1 or +1), each taking a new value at the
// number per second its frequency input gives. The phase moves by each
// sample's own frequency, so a change takes effect at once, also within a
// segment; a negative frequency never ends one (the lines and curves then
// run on beyond their ends).
//
// Two forms per unit, one template body: the frequency read per sample
// (audio-rate input) or once per call.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane {

struct PluginInterface;

// "LFDNoise0", "LFDClipNoise".
struct LFDNoise0State : Unit {
  float mLevel;
  float mPhase;  // what is left of the segment, from 1 down to 0
};

struct LFDNoise1State : Unit {
  float mPhase;
  float mPrevLevel;
  float mNextLevel;
};

struct LFDNoise3State : Unit {
  float mPhase;
  float mLevels[4];  // y0 .. y3, oldest first
};

enum class LfdKind : uint8_t { kStep, kClip, kLinear, kCubic };

template <LfdKind K, bool PerSample>
void LfdNoise_Next(Unit* unit, int32_t n);

inline constexpr auto& LFDNoise0_next = LfdNoise_Next<LfdKind::kStep, true>;
inline constexpr auto& LFDNoise0_next_k = LfdNoise_Next<LfdKind::kStep, false>;
inline constexpr auto& LFDClipNoise_next = LfdNoise_Next<LfdKind::kClip, true>;
inline constexpr auto& LFDClipNoise_next_k = LfdNoise_Next<LfdKind::kClip, false>;
inline constexpr auto& LFDNoise1_next = LfdNoise_Next<LfdKind::kLinear, true>;
inline constexpr auto& LFDNoise1_next_k = LfdNoise_Next<LfdKind::kLinear, false>;
inline constexpr auto& LFDNoise3_next = LfdNoise_Next<LfdKind::kCubic, true>;
inline constexpr auto& LFDNoise3_next_k = LfdNoise_Next<LfdKind::kCubic, false>;

void LFDNoise0_Ctor(Unit* unit);
void LFDNoise1_Ctor(Unit* unit);
void LFDNoise3_Ctor(Unit* unit);
void LFDClipNoise_Ctor(Unit* unit);

void LfdNoiseUnits_Load(PluginInterface* table);

}  // namespace orvane
