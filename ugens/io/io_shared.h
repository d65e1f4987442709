// What the groups of the input/output family share (internal to ugens/io/):
// how a unit gives up on inputs it cannot work
// with, the bus rules of every bus unit (position tracking, per-channel range,
// stamps), the lag step of "LagControl" and "LagIn", and the block forms: one
// body per unit, instantiated for each form its constructor can choose.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/float_to_int.h"
#include "server/graph.h"
#include "server/world.h"
#include "ugens/common/ugen_helpers.h"

namespace orvane {
struct PluginInterface;
}

namespace orvane::io {

// Whether "Out" constructed from now on takes its eight-float 64-sample form
// (IoUnits_UseWideVectors).
extern bool gWideVectors;

// ---------------------------------------------------------------------------
// Units that cannot work with their inputs

// (Unit_Silence, Unit_Refuse and Unit_AllocFailed: ugens/common/unit_admission.h.)

// The loader refuses definitions that give a unit fewer inputs than its
// registration names; this holds the line for units built any other way.
// False (and the unit refused) when the unit has fewer than `count` inputs.
bool HasInputs(Unit* unit, uint32_t count, const char* ctorName);
// Whether every input from `first` on carries a block of samples: an
// audio-rate unit that read a block from a control-rate wire would read past
// its one value.
bool AudioInputsFrom(const Unit* unit, uint32_t first);

inline bool InSubBlocks(const Unit* unit) {
  return (unit->mParent->mRateFlags & (kGraphOwnBlockSize | kGraphUpsampled)) != 0;
}

inline bool IsAudio(const Unit* unit) { return unit->mCalcRate == kCalcRate_Audio; }

// ---------------------------------------------------------------------------
// Lag

// Magnitudes not strictly between 1e-15 and 1e15 (and NaN) become 0.
inline float Flush(float y) {
  const double a = std::fabs(static_cast<double>(y));
  return (a > 1e-15 && a < 1e15) ? y : 0.f;
}

// One-pole lag coefficient for a lag time in seconds at the World's control
// rate: 0 for no lag, else the factor that takes 60 dB off per lag time.
float LagCoefficient(float lagTime, const World* world);

// ---------------------------------------------------------------------------
// Bus positions and stamps

// Common part of the bus units.
struct BusUnitState : Unit {
  int32_t* mTouched;  // stamp of the first bus channel
  float* mBus;        // the first bus channel (audio: its block; control: its value)
  float mLastBus;     // bus number last read from input 0
  int32_t mChannel;   // index of the channel mBus points at
};

// "SharedIn" and "SharedOut": a position among the World's shared controls.
struct SharedBusState : Unit {
  float* mPosition;
  float mLastBus;
};

// Channel 0 of the audio or control buses, with `lastBus` as the number last
// seen (NaN makes the first block look at input 0 whatever it holds).
void Bus_Start(BusUnitState* unit, bool audio, float lastBus);

// Follows input 0: a new bus number within the buses (for all channels)
// moves the unit; anything else keeps its position.
inline void Bus_Track(BusUnitState* unit, bool audio, uint32_t numChannels) {
  const float f = unit->mInBuf[0][0];
  if (f == unit->mLastBus) return;
  unit->mLastBus = f;
  const int32_t k = truncToInt32(f);
  World* w = unit->mWorld;
  const uint32_t numBuses = audio ? w->mNumAudioBuses : w->mNumControlBuses;
  if (k < 0 || int64_t{k} + numChannels > numBuses) return;
  unit->mChannel = k;
  if (audio) {
    unit->mBus = w->mAudioBuses + size_t(uint32_t(k)) * static_cast<size_t>(w->mBlockSize);
    unit->mTouched = w->mAudioBusStamps + k;
  } else {
    unit->mBus = w->mControlBuses + k;
    unit->mTouched = w->mControlBusStamps + k;
  }
}

// The same for the shared controls; a World without them keeps the position.
inline void Shared_Track(SharedBusState* unit, uint32_t numChannels) {
  const float f = unit->mInBuf[0][0];
  if (f == unit->mLastBus) return;
  unit->mLastBus = f;
  const int32_t k = truncToInt32(f);
  World* w = unit->mWorld;
  if (k < 0 || int64_t{k} + numChannels > w->mNumSharedControlValues || !w->mSharedControlValues) return;
  unit->mPosition = w->mSharedControlValues + k;
}

// Channel i of an audio-rate unit is used when int(i + lastBus) names a bus;
// the unit's own position is checked as well, so that a bus number that was
// refused never lets a channel past the last bus.
inline bool AudioChannelInRange(const BusUnitState* unit, uint32_t i) {
  const uint32_t numBuses = unit->mWorld->mNumAudioBuses;
  return int64_t{truncToInt32(static_cast<float>(i) + unit->mLastBus)} < int64_t{numBuses} &&
         int64_t{unit->mChannel} + i < int64_t{numBuses};
}

inline bool ControlChannelInRange(float lastBus, int32_t channel, uint32_t i, uint32_t numBuses) {
  return int64_t{truncToInt32(lastBus)} + i < int64_t{numBuses} && int64_t{channel} + i < int64_t{numBuses};
}

inline bool ControlChannelInRange(const BusUnitState* unit, uint32_t i) {
  return ControlChannelInRange(unit->mLastBus, unit->mChannel, i, unit->mWorld->mNumControlBuses);
}

inline float* AudioChannel(const BusUnitState* unit, uint32_t i) {
  return unit->mBus + size_t{i} * static_cast<size_t>(unit->mWorld->mBlockSize);
}

// Blocks since a stamp, on the wrapping block counter.
inline uint32_t Elapsed(int32_t counter, int32_t stamp) {
  return static_cast<uint32_t>(counter) - static_cast<uint32_t>(stamp);
}

// The feedback rule of "InFeedback" and of "AudioControl" on an audio bus:
// data written in this block (age 0) is read and marks the output used; data
// of the previous block (age 1) is read only while the output is not used, so
// each block written by a later synth is read exactly once. True when the bus
// is to be read. `lastPass` is false in the earlier passes of a synth that
// runs several per block: the used flag of an age-1 channel is cleared only
// in the last one.
inline bool Feedback_Take(uint32_t age, uint8_t* used, bool lastPass) {
  if (age == 0) {
    *used = 1;
    return true;
  }
  if (age == 1 && !*used) return true;
  if (age != 1 || lastPass) *used = 0;
  return false;
}

// ---------------------------------------------------------------------------
// Block forms

// The forms a constructor chooses among for an audio-rate unit.
enum BlockForm : int {
  kFormAny,     // any length: plain loops
  kFormVector,  // a multiple of 16: the four-float kernels
  kForm64,      // exactly 64: the unrolled kernels
  kFormWide64,  // exactly 64 with eight-float moves (processors with AVX2)
  kFormSub,     // a synth that runs in sub-blocks or upsampled
};

// The calculation functions of one unit's forms; Form_Pick chooses by the
// synth's passes and the unit's block length. A unit without an unrolled
// form takes its vector form at 64.
struct AudioForms {
  UnitCalcFunc any, vector, unrolled64, sub;
};

inline UnitCalcFunc Form_Pick(const Unit* unit, const AudioForms& forms) {
  if (InSubBlocks(unit)) return forms.sub;
  if (unit->mBlockLength == 64 && forms.unrolled64) return forms.unrolled64;
  if (unit->mBlockLength % 16 != 0) return forms.any;
  return forms.vector;
}

// The forms of a unit that writes a bus (or a local bus): its audio forms
// and its control form, whole blocks and in a synth that runs in passes.
struct WriterForms {
  AudioForms audio;
  UnitCalcFunc k, kSub;
};

// Installs the writer's form by rate, passes and block length. False (the
// unit refused) when it has fewer than `firstSignal` inputs, or when at audio
// rate its signal inputs, from `firstSignal` on, are not audio rate.
bool Output_Choose(Unit* unit, const WriterForms& forms, uint32_t firstSignal, const char* ctorName);

// Copies and adds give the same bits at any width.
__attribute__((target("avx2"))) inline void Wide_Copy64(float* out, const float* in) {
  for (int32_t j = 0; j < 64; j += 8) _mm256_storeu_ps(out + j, _mm256_loadu_ps(in + j));
}

__attribute__((target("avx2"))) inline void Wide_Accumulate64(float* out, const float* in) {
  for (int32_t j = 0; j < 64; j += 8)
    _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_loadu_ps(out + j), _mm256_loadu_ps(in + j)));
}

// out[j] = in[j]. A sub-block's own samples move as any-length blocks.
template <BlockForm Form>
inline void Form_Copy(float* out, const float* in, int32_t n) {
  if constexpr (Form == kFormWide64)
    Wide_Copy64(out, in);
  else if constexpr (Form == kForm64)
    Vec_Copy64(out, in);
  else if constexpr (Form == kFormVector)
    Vec_Copy(out, in, n);
  else
    std::memcpy(out, in, sizeof(float) * static_cast<size_t>(n));
}

// out[j] += in[j]; the same bits in every form.
template <BlockForm Form>
inline void Form_Accumulate(float* out, const float* in, int32_t n) {
  if constexpr (Form == kFormWide64) {
    Wide_Accumulate64(out, in);
  } else if constexpr (Form == kForm64) {
    for (int32_t j = 0; j < 12; j += 4) Vec4_Store(out + j, _mm_add_ps(Vec4_Load(out + j), Vec4_Load(in + j)));
    Vec_Accumulate64Tail(out + 12, in + 12);
  } else if constexpr (Form == kFormVector) {
    Vec_Accumulate(out, in, n);
  } else {
    Vec_AccumulateAny(n, out, in);
  }
}

// out[j] = value.
template <BlockForm Form>
inline void Form_Fill(float* out, float value, int32_t n) {
  if constexpr (Form == kForm64) {
    const Vec4 pattern = Vec4_Splat(value);
    Vec4_Store(out, pattern);
    Vec_Fill64Tail(out + 4, pattern);
  } else if constexpr (Form == kFormVector) {
    Vec_Fill(out, Vec4_Splat(value), n);
  } else {
    for (int32_t j = 0; j < n; ++j) out[j] = value;
  }
}

inline void ZeroBlock(float* out, int32_t n) { std::memset(out, 0, sizeof(float) * static_cast<size_t>(n)); }

// Where sample j of a pass reads the World's block: offset + int(j * ratio).
struct SubBlockMap {
  double ratio;    // World sample rate / unit sample rate
  int32_t offset;  // int(n * k * ratio)
};

inline SubBlockMap SubBlock(const Unit* unit, int32_t n) {
  SubBlockMap m;
  m.ratio = unit->mWorld->mSampleRate / unit->mRate->mSampleRate;
  m.offset = truncToInt32(static_cast<double>(n) * unit->mParent->mSubBlockIndex * m.ratio);
  return m;
}

// World sample of pass sample j, held inside the World's block.
inline int32_t WorldIndex(const SubBlockMap& m, int32_t j, int32_t blockSize) {
  int32_t i = m.offset + truncToInt32(static_cast<double>(j) * m.ratio);
  if (i < 0) i = 0;
  if (i >= blockSize) i = blockSize - 1;
  return i;
}

// A pass's n samples read from a World bus block (an upsampled synth repeats
// each world sample).
inline void ReadPass(float* out, const float* bus, int32_t n, const SubBlockMap& m, int32_t blockSize) {
  for (int32_t j = 0; j < n; ++j) out[j] = bus[WorldIndex(m, j, blockSize)];
}

// An output's block (or pass) read from a World bus block: a plain copy in
// every form but the sub-block one, which reads its part of the block.
template <BlockForm Form>
inline void Form_ReadBus(float* out, const float* bus, int32_t n, const SubBlockMap& m, int32_t blockSize) {
  if constexpr (Form == kFormSub)
    ReadPass(out, bus, n, m, blockSize);
  else
    Form_Copy<Form>(out, bus, n);
}

// The pass's map: computed in the sub-block form only.
template <BlockForm Form>
inline SubBlockMap Form_SubBlock(const Unit* unit, int32_t n) {
  if constexpr (Form == kFormSub) return SubBlock(unit, n);
  return SubBlockMap{0.0, 0};
}

// Control-rate units in a synth that runs several passes per block act in
// the first pass; `Later` runs in the others.
inline void Pass_Nothing(Unit* /*unit*/, int32_t /*n*/) {}

template <UnitCalcFunc First, UnitCalcFunc Later = Pass_Nothing>
void FirstPassOnly(Unit* unit, int32_t n) {
  if (unit->mParent->mSubBlockIndex == 0)
    First(unit, n);
  else
    Later(unit, n);
}

}  // namespace orvane::io
