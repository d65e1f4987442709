/*
 * Outputs facts about the server, the synth or a sound buffer as signals. Server and synth units
 * go through Info_Set, which stores the value in the unit and picks a calc function that either
 * repeats it or does nothing. Buffer units share one constructor and one calc function, both
 * templates over a small reader function that turns a buffer record into a float. They keep the
 * record last looked up and search again when the buffer number changes, but read the property
 * anew in every block. Each constructor also writes a first output, so units built later can read
 * a valid value.
 */
#include "ugens/delay/info_units.h"

#include "server/graph.h"
#include "server/world.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/delay/delay_shared.h"

namespace orvane::delay {

namespace {

bool IsAudio(const Unit* unit) { return unit->mCalcRate == kCalcRate_Audio; }

// At audio rate all n samples are filled; at any other rate the output is a single slot, so n is
// cut to 1 and callers may pass the block length regardless.
inline void WriteValue(Unit* unit, float value, int32_t n) {
  float* out = unit->mOutBuf[0];
  if (!IsAudio(unit)) n = 1;
  for (int32_t j = 0; j < n; ++j) out[j] = value;
}

void Info_next_a(Unit* u, int32_t n) { WriteValue(u, static_cast<InfoState*>(u)->mValue, n); }

// Serves values that stay fixed for the life of the synth. Below audio rate the one write here is
// enough and the unit then runs Unit_NoOp; at audio rate Info_next_a repeats mValue.
void Info_Set(Unit* u, float value) {
  auto* unit = static_cast<InfoState*>(u);
  unit->mValue = value;
  unit->mCalcFunc = IsAudio(unit) ? Info_next_a : Unit_NoOp;
  WriteValue(unit, value, unit->mBlockLength);
}

// A float holds whole numbers exactly up to 2^24, so a count of 16777217 would come out as
// 16777216.
float FromCount(uint32_t n) { return static_cast<float>(n); }

void NumRunningSynths_next(Unit* unit, int32_t n) { WriteValue(unit, FromCount(unit->mWorld->mNumGraphs), n); }

inline const SoundBuffer* BufInfo_Buffer(BufInfoState* unit) {
  const float f = BufferNumber(unit);
  // A number that is NaN equals nothing, itself included, so it is looked up again in every block.
  if (!(f == unit->mBufferNumber)) {
    unit->mBuffer = Unit_FindBuffer(unit, f);
    unit->mBufferNumber = f;
  }
  return unit->mBuffer;
}

// The property is read through the kept record in each block, so a change to the record shows even
// while the buffer number stays the same. With no record the output is 0.
template <float (*Value)(const Unit*, const SoundBuffer*)>
void BufInfo_next(Unit* u, int32_t n) {
  auto* unit = static_cast<BufInfoState*>(u);
  const SoundBuffer* buf = BufInfo_Buffer(unit);
  WriteValue(unit, buf ? Value(unit, buf) : 0.f, n);
}

// Looks the buffer up directly instead of through BufInfo_Buffer, because mBufferNumber holds
// nothing meaningful yet to compare with.
template <float (*Value)(const Unit*, const SoundBuffer*)>
void BufInfo_Ctor(Unit* u) {
  auto* unit = static_cast<BufInfoState*>(u);
  unit->mCalcFunc = BufInfo_next<Value>;
  const float f = BufferNumber(unit);
  unit->mBuffer = Unit_FindBuffer(unit, f);
  unit->mBufferNumber = f;
  WriteValue(unit, unit->mBuffer ? Value(unit, unit->mBuffer) : 0.f, unit->mBlockLength);
}

float BufSampleRateOf(const Unit*, const SoundBuffer* b) { return static_cast<float>(b->mSampleRate); }
float BufRateScaleOf(const Unit* u, const SoundBuffer* b) {
  // Buffer rate over server rate: 44100 Hz material on a 48000 Hz server gives 0.91875, the step
  // per output sample that plays it at its original speed.
  return static_cast<float>(b->mSampleRate * u->mParent->mAudioRate->mSampleDur);
}
float BufSamplesOf(const Unit*, const SoundBuffer* b) { return static_cast<float>(b->mSamples); }
float BufFramesOf(const Unit*, const SoundBuffer* b) { return static_cast<float>(b->mFrames); }
float BufChannelsOf(const Unit*, const SoundBuffer* b) { return static_cast<float>(b->mChannels); }
float BufDurOf(const Unit*, const SoundBuffer* b) { return static_cast<float>(b->mFrames * b->mSampleDur); }

}  // namespace

void ControlRate_Ctor(Unit* unit) { Info_Set(unit, static_cast<float>(unit->mRate->mBlockRate)); }
void ControlDur_Ctor(Unit* unit) { Info_Set(unit, static_cast<float>(unit->mRate->mBlockDur)); }
void SampleRate_Ctor(Unit* unit) { Info_Set(unit, static_cast<float>(unit->mParent->mAudioRate->mSampleRate)); }
void SampleDur_Ctor(Unit* unit) { Info_Set(unit, static_cast<float>(unit->mParent->mAudioRate->mSampleDur)); }
void RadiansPerSample_Ctor(Unit* unit) {
  Info_Set(unit, static_cast<float>(unit->mParent->mAudioRate->mRadiansPerSample));
}
void BlockSize_Ctor(Unit* unit) { Info_Set(unit, static_cast<float>(unit->mParent->mAudioRate->mBlockLength)); }
void SubsampleOffset_Ctor(Unit* unit) { Info_Set(unit, unit->mParent->mSubsampleOffset); }
void NumInputBuses_Ctor(Unit* unit) { Info_Set(unit, FromCount(unit->mWorld->mNumInputs)); }
void NumOutputBuses_Ctor(Unit* unit) { Info_Set(unit, FromCount(unit->mWorld->mNumOutputs)); }
void NumAudioBuses_Ctor(Unit* unit) { Info_Set(unit, FromCount(unit->mWorld->mNumAudioBuses)); }
void NumControlBuses_Ctor(Unit* unit) { Info_Set(unit, FromCount(unit->mWorld->mNumControlBuses)); }
void NumBuffers_Ctor(Unit* unit) { Info_Set(unit, FromCount(unit->mWorld->mNumBuffers)); }
void NodeID_Ctor(Unit* unit) { Info_Set(unit, static_cast<float>(unit->mParent->mID)); }

void NumRunningSynths_Ctor(Unit* unit) {
  // Followed block by block unless its input is a constant (or absent, at
  // the initialisation rate).
  const bool follow =
      unit->mNumInputs > 0 ? unit->mInput[0]->mCalcRate != kCalcRate_Scalar : unit->mCalcRate != kCalcRate_Scalar;
  // A constant input freezes the count at its value during construction, even for an audio-rate
  // unit, which then keeps repeating that old count.
  if (follow) {
    unit->mCalcFunc = NumRunningSynths_next;
    NumRunningSynths_next(unit, unit->mBlockLength);
  } else {
    Info_Set(unit, FromCount(unit->mWorld->mNumGraphs));
  }
}

void BufSampleRate_Ctor(Unit* unit) { BufInfo_Ctor<BufSampleRateOf>(unit); }
void BufRateScale_Ctor(Unit* unit) { BufInfo_Ctor<BufRateScaleOf>(unit); }
void BufSamples_Ctor(Unit* unit) { BufInfo_Ctor<BufSamplesOf>(unit); }
void BufFrames_Ctor(Unit* unit) { BufInfo_Ctor<BufFramesOf>(unit); }
void BufChannels_Ctor(Unit* unit) { BufInfo_Ctor<BufChannelsOf>(unit); }
void BufDur_Ctor(Unit* unit) { BufInfo_Ctor<BufDurOf>(unit); }

}  // namespace orvane::delay
