/*
 * Registers units that each output a single number about the server, the enclosing synth or a
 * sound buffer. DelayUnits_Load keeps the host's function table, initialises the static tables and
 * then registers every entry of one list. Most server and synth units pass their number through
 * Info_Set at construction and never compute it again, while the running-synth count can be
 * followed block by block. Buffer units cache which buffer they refer to but read its properties
 * afresh in each block. All of them write through WriteValue, which decides between one sample and
 * a full block.
 */
#include "ugens/delay_units.h"

#include "server/graph.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/static_tables.h"
#include "ugens/ugen_helpers.h"

namespace orvane {

namespace {

PluginInterface* ft = nullptr;

// ===========================================================================
// Information units

// The server and synth units compute their value once. At control rate the
// value stays in the output's own slot; at audio rate the output is a block
// of the World's shared wire space, which other synths overwrite, so there
// the value is written again in every block.
struct InfoState : Unit {
  float mValue;
};

// Buffer units: the buffer looked up for the buffer number last seen.
struct BufInfoState : Unit {
  // The key of the cached lookup, already raised to 0 where the input was negative.
  float mBufferNumber;
  // Null when the lookup found no buffer; the unit then outputs 0.
  SoundBuffer* mBuffer;
};

bool IsAudio(const Unit* unit) { return unit->mCalcRate == kCalcRate_Audio; }

inline void WriteValue(Unit* unit, float value, int32_t n) {
  float* out = unit->mOutBuf[0];
  // Outside audio rate only the first sample is written, whatever count is passed. A length of 64
  // thus gives 64 copies at audio rate and one otherwise.
  if (!IsAudio(unit)) n = 1;
  for (int32_t j = 0; j < n; ++j) out[j] = value;
}

void Info_next_a(Unit* u, int32_t n) { WriteValue(u, static_cast<InfoState*>(u)->mValue, n); }

void Info_Set(Unit* u, float value) {
  auto* unit = static_cast<InfoState*>(u);
  unit->mValue = value;
  // Unit_NoOp writes nothing later, so below audio rate the write that follows is the only one the
  // output gets.
  unit->mCalcFunc = IsAudio(unit) ? Info_next_a : Unit_NoOp;
  WriteValue(unit, value, unit->mBlockLength);
}

// A float holds whole numbers exactly up to 16,777,216; larger counts are rounded to a
// neighbouring value.
float FromCount(uint32_t n) { return static_cast<float>(n); }

// This and ControlDur take the unit's own rate. The sample and block-size units below go through
// the parent's audio rate instead, so their result does not depend on the rate they run at.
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

// Reads the World's count again on each call, so synths started or ended since the last block show
// up. The constructor also calls it directly to produce the first value.
void NumRunningSynths_next(Unit* unit, int32_t n) { WriteValue(unit, FromCount(unit->mWorld->mNumGraphs), n); }

void NumRunningSynths_Ctor(Unit* unit) {
  // Followed block by block unless its input is a constant (or absent, at
  // the initialisation rate).
  const bool follow =
      unit->mNumInputs > 0 ? unit->mInput[0]->mCalcRate != kCalcRate_Scalar : unit->mCalcRate != kCalcRate_Scalar;
  if (follow) {
    unit->mCalcFunc = NumRunningSynths_next;
    NumRunningSynths_next(unit, unit->mBlockLength);
  } else {
    Info_Set(unit, FromCount(unit->mWorld->mNumGraphs));
  }
}

// --- Buffer units ---

// The buffer number raised to 0 (NaN stays NaN).
inline float BufferNumber(const Unit* unit) {
  const float f = unit->mInBuf[0][0];
  return f < 0.f ? 0.f : f;
}

inline const SoundBuffer* BufInfo_Buffer(BufInfoState* unit) {
  const float f = BufferNumber(unit);
  // Negative numbers have already become 0, so a change from -2 to 0 causes no new lookup. NaN
  // compares unequal even to itself and is looked up in every block.
  if (!(f == unit->mBufferNumber)) {
    unit->mBuffer = Unit_FindBuffer(unit, f);
    unit->mBufferNumber = f;
  }
  return unit->mBuffer;
}

// Value is a template argument, so each property gets its own calculation function and needs no
// selector in the unit's state. It is called only with a buffer that was found, so the property
// functions need no null check.
template <float (*Value)(const Unit*, const SoundBuffer*)>
void BufInfo_next(Unit* u, int32_t n) {
  auto* unit = static_cast<BufInfoState*>(u);
  const SoundBuffer* buf = BufInfo_Buffer(unit);
  WriteValue(unit, buf ? Value(unit, buf) : 0.f, n);
}

template <float (*Value)(const Unit*, const SoundBuffer*)>
void BufInfo_Ctor(Unit* u) {
  auto* unit = static_cast<BufInfoState*>(u);
  unit->mCalcFunc = BufInfo_next<Value>;
  // Looks the buffer up without comparing, because mBufferNumber holds nothing meaningful yet.
  // Storing the number here is what makes the comparison in BufInfo_Buffer valid from the first
  // block on.
  const float f = BufferNumber(unit);
  unit->mBuffer = Unit_FindBuffer(unit, f);
  unit->mBufferNumber = f;
  WriteValue(unit, unit->mBuffer ? Value(unit, unit->mBuffer) : 0.f, unit->mBlockLength);
}

float BufSampleRateOf(const Unit*, const SoundBuffer* b) { return static_cast<float>(b->mSampleRate); }
// The buffer's sample rate relative to the server's, with the product formed before narrowing to
// float. A 44,100 Hz buffer on a 48,000 Hz server gives 0.91875.
float BufRateScaleOf(const Unit* u, const SoundBuffer* b) {
  return static_cast<float>(b->mSampleRate * u->mParent->mAudioRate->mSampleDur);
}
float BufSamplesOf(const Unit*, const SoundBuffer* b) { return static_cast<float>(b->mSamples); }
float BufFramesOf(const Unit*, const SoundBuffer* b) { return static_cast<float>(b->mFrames); }
float BufChannelsOf(const Unit*, const SoundBuffer* b) { return static_cast<float>(b->mChannels); }
// Length in seconds: 96,000 frames of 1/48,000 s each give 2.
float BufDurOf(const Unit*, const SoundBuffer* b) { return static_cast<float>(b->mFrames * b->mSampleDur); }

// ===========================================================================
// Registration

struct Entry {
  const char* name;
  size_t size;
  UnitCtorFunc ctor;
  UnitDtorFunc dtor;
  int32_t minInputs;
  int32_t minOutputs;
};

}  // namespace

void DelayUnits_Load(PluginInterface* table) {
  ft = table;
  StaticTables_Init();
  static const Entry kUnits[] = {
      {"ControlRate", sizeof(InfoState), ControlRate_Ctor, nullptr, 0, 1},
      {"SampleRate", sizeof(InfoState), SampleRate_Ctor, nullptr, 0, 1},
      {"SampleDur", sizeof(InfoState), SampleDur_Ctor, nullptr, 0, 1},
      {"ControlDur", sizeof(InfoState), ControlDur_Ctor, nullptr, 0, 1},
      {"SubsampleOffset", sizeof(InfoState), SubsampleOffset_Ctor, nullptr, 0, 1},
      {"RadiansPerSample", sizeof(InfoState), RadiansPerSample_Ctor, nullptr, 0, 1},
      {"BlockSize", sizeof(InfoState), BlockSize_Ctor, nullptr, 0, 1},
      {"NumInputBuses", sizeof(InfoState), NumInputBuses_Ctor, nullptr, 0, 1},
      {"NumOutputBuses", sizeof(InfoState), NumOutputBuses_Ctor, nullptr, 0, 1},
      {"NumAudioBuses", sizeof(InfoState), NumAudioBuses_Ctor, nullptr, 0, 1},
      {"NumControlBuses", sizeof(InfoState), NumControlBuses_Ctor, nullptr, 0, 1},
      {"NumBuffers", sizeof(InfoState), NumBuffers_Ctor, nullptr, 0, 1},
      {"NumRunningSynths", sizeof(InfoState), NumRunningSynths_Ctor, nullptr, 0, 1},
      {"NodeID", sizeof(InfoState), NodeID_Ctor, nullptr, 0, 1},
      {"BufSampleRate", sizeof(BufInfoState), BufInfo_Ctor<BufSampleRateOf>, nullptr, 1, 1},
      {"BufRateScale", sizeof(BufInfoState), BufInfo_Ctor<BufRateScaleOf>, nullptr, 1, 1},
      {"BufSamples", sizeof(BufInfoState), BufInfo_Ctor<BufSamplesOf>, nullptr, 1, 1},
      {"BufFrames", sizeof(BufInfoState), BufInfo_Ctor<BufFramesOf>, nullptr, 1, 1},
      {"BufChannels", sizeof(BufInfoState), BufInfo_Ctor<BufChannelsOf>, nullptr, 1, 1},
      {"BufDur", sizeof(BufInfoState), BufInfo_Ctor<BufDurOf>, nullptr, 1, 1},
  };
  for (const Entry& e : kUnits) {
    ft->registerUnit(e.name, e.size, e.ctor, e.dtor, 0);
    // setUnitMinIO is optional in the host's table; where it is null, the units are registered
    // without minimum counts.
    if (ft->setUnitMinIO) ft->setUnitMinIO(e.name, e.minInputs, e.minOutputs);
  }
}

}  // namespace orvane
