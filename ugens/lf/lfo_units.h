// Naive low-frequency oscillators: "LFPulse", "LFSaw", "LFPar", "LFCub",
// "LFTri", "VarSaw" (phase accumulators with an audio-rate or per-block
// frequency), "LFGauss" (a Gaussian window, once or looped), "Impulse" (one
// 1 per period, with a moving phase offset), "SyncSaw" (a hard-synced saw)
// and "Vibrato" (a frequency signal modulated by a randomised parabola).
//
// Phases are doubles, samples floats. Every form of a unit is one template
// body over the kinds of its deciding inputs; the names below are its
// instantiations. A per-sample input (an audio-rate form's frequency,
// Vibrato's signal) that is not at audio rate, and a demand-rate input of
// "Impulse", leave the unit silent with a log line.
#pragma once

#include <cstdint>

#include "server/graph.h"

namespace orvane::lf {

// "LFSaw", "LFPar", "LFCub", "LFTri" (duty unused), "LFPulse".
struct LfoState : Unit {
  double mPhase;
  float mFreqMul;
  float mDuty;
};

struct VarSawState : Unit {
  double mPhase;
  float mFreqMul;
  float mDuty;
  float mRise;  // 2 / duty
  float mFall;  // 2 / (1 - duty)
};

struct SyncSawState : Unit {
  double mMaster;
  double mSlave;
  float mFreqMul;
};

struct ImpulseState : Unit {
  double mPhase;
  double mPrevOffset;
  double mIncrement;
  double mFreqMul;
};

struct LFGaussState : Unit {
  double mPhase;
};

struct VibratoState : Unit {
  double mPhase;
  double mOnsetStep;
  double mOnsetScale;
  float mFreqMul;
  float mDepthA;  // first half-cycle
  float mDepthB;  // second half-cycle
  float mIncrement;
  int32_t mDelay;
  int32_t mOnset;
  float mPrevTrigger;
};

// How an input is read: a block (audio), one value per call (control, or a
// scalar whose value may be ramped toward), or the value stored at
// construction (scalar).
enum class In : uint8_t { kAudio, kControl, kScalar };

enum class Wave : uint8_t { kSaw, kPar, kCub, kTri, kPulse };

template <Wave W, bool AudioFreq>
void Lfo_Next(Unit* unit, int32_t n);
template <bool AudioFreq>
void VarSaw_Next(Unit* unit, int32_t n);
template <bool AudioMaster, bool AudioSlave>
void SyncSaw_Next(Unit* unit, int32_t n);
template <In Freq, In Offset>
void Impulse_Next(Unit* unit, int32_t n);
template <bool AudioDuration, bool AudioWidth>
void LFGauss_Next(Unit* unit, int32_t n);
void Vibrato_next(Unit* unit, int32_t n);

inline constexpr auto& LFSaw_next_a = Lfo_Next<Wave::kSaw, true>;
inline constexpr auto& LFSaw_next_k = Lfo_Next<Wave::kSaw, false>;
inline constexpr auto& LFPar_next_a = Lfo_Next<Wave::kPar, true>;
inline constexpr auto& LFPar_next_k = Lfo_Next<Wave::kPar, false>;
inline constexpr auto& LFCub_next_a = Lfo_Next<Wave::kCub, true>;
inline constexpr auto& LFCub_next_k = Lfo_Next<Wave::kCub, false>;
inline constexpr auto& LFTri_next_a = Lfo_Next<Wave::kTri, true>;
inline constexpr auto& LFTri_next_k = Lfo_Next<Wave::kTri, false>;
inline constexpr auto& LFPulse_next_a = Lfo_Next<Wave::kPulse, true>;
inline constexpr auto& LFPulse_next_k = Lfo_Next<Wave::kPulse, false>;
inline constexpr auto& VarSaw_next_a = VarSaw_Next<true>;
inline constexpr auto& VarSaw_next_k = VarSaw_Next<false>;
inline constexpr auto& SyncSaw_next_aa = SyncSaw_Next<true, true>;
inline constexpr auto& SyncSaw_next_ak = SyncSaw_Next<true, false>;
inline constexpr auto& SyncSaw_next_ka = SyncSaw_Next<false, true>;
inline constexpr auto& SyncSaw_next_kk = SyncSaw_Next<false, false>;
inline constexpr auto& Impulse_next_ii = Impulse_Next<In::kScalar, In::kScalar>;
inline constexpr auto& Impulse_next_ik = Impulse_Next<In::kScalar, In::kControl>;
inline constexpr auto& Impulse_next_ki = Impulse_Next<In::kControl, In::kScalar>;
inline constexpr auto& Impulse_next_kk = Impulse_Next<In::kControl, In::kControl>;
inline constexpr auto& Impulse_next_ai = Impulse_Next<In::kAudio, In::kScalar>;
inline constexpr auto& Impulse_next_ak = Impulse_Next<In::kAudio, In::kControl>;
inline constexpr auto& Impulse_next_aa = Impulse_Next<In::kAudio, In::kAudio>;
inline constexpr auto& LFGauss_next_aa = LFGauss_Next<true, true>;
inline constexpr auto& LFGauss_next_ak = LFGauss_Next<true, false>;
inline constexpr auto& LFGauss_next_k = LFGauss_Next<false, false>;

void LFPulse_Ctor(Unit* unit);
void LFSaw_Ctor(Unit* unit);
void LFPar_Ctor(Unit* unit);
void LFCub_Ctor(Unit* unit);
void LFTri_Ctor(Unit* unit);
void LFGauss_Ctor(Unit* unit);
void Impulse_Ctor(Unit* unit);
void VarSaw_Ctor(Unit* unit);
void SyncSaw_Ctor(Unit* unit);
void Vibrato_Ctor(Unit* unit);

}  // namespace orvane::lf
