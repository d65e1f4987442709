/*
 * Moves samples and values between a synth's units and the World's buses, the synth's controls and
 * its private local buses. IoUnits_Load stores the plug-in table and registers the units; each
 * constructor then checks its inputs, takes the memory it needs and installs one calculation
 * function by rate, passes per block and block length. In every block a bus unit follows input 0
 * to its position and tests the range of each channel. Writers stamp channels with the World's
 * block counter and audio readers compare those stamps, so the order in which units run decides
 * what is read. Loading has to come before any construction.
 */
#include "ugens/io_units.h"

#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "platform/cpu.h"
#include "platform/float_to_int.h"
#include "server/graph.h"
#include "server/plugin_interface.h"
#include "server/world.h"
#include "ugens/static_tables.h"
#include "ugens/ugen_helpers.h"

namespace orvane {

namespace {

// Set by IoUnits_Load. Allocation, logging and silencing all go through it, so no constructor may
// run while it is null.
PluginInterface* ft = nullptr;

// Eight-float forms of the hottest writers, on processors that have them
// (decided when the family loads, unless a test has decided already).
bool gWideVectors = false;
// Kept apart from gWideVectors because a false there can mean either that nothing was decided or
// that the wide forms were turned off on purpose.
bool gWideVectorsChosen = false;

// ---------------------------------------------------------------------------
// Records

// Common part of the bus units.
struct BusUnitState : Unit {
  int32_t* mTouched;  // stamp of the first bus channel
  float* mBus;        // the first bus channel (audio: its block; control: its value)
  // Also holds a number that was refused. The range tests of the channels use it, and an unchanged
  // refused number is not examined again in each block.
  float mLastBus;     // bus number last read from input 0
  int32_t mChannel;   // index of the channel mBus points at
};

struct InState : BusUnitState {
  // A stamp can change between passes, for instance when the synth itself writes the bus in its
  // first pass. The copies let every pass of a block decide alike.
  int32_t* mStamps;  // sub-block variant: the stamps as they were in sub-block 0
};

// The flags of up to 8 outputs live in the record itself and mUsed then points at mUsedInline;
// above that they are allocated. The record must therefore not be moved in memory after
// construction.
struct InFeedbackState : BusUnitState {
  int32_t* mStamps;
  uint8_t* mUsed;
  uint8_t mUsedInline[8];
};

// Reads control buses without looking at stamps, so it keeps its own position fields and is not a
// BusUnitState.
struct LagInState : Unit {
  float* mBus;
  float mLastBus;
  int32_t mChannel;
  float mCoef;
  // One running value for each of the first 16 outputs. Outputs from 16 on have no state and give
  // 0.
  float mValues[16];
};

struct SharedBusState : Unit {
  // Stays where it was when a bus number is refused, and is null in a World without shared
  // controls.
  float* mPosition;
  float mLastBus;
};

struct XOutState : BusUnitState {
  // The level reached at the end of the last block, from which the next ramp starts.
  float mPrevLevel;
};

struct OffsetOutState : BusUnitState {
  // Null while the offset is 0, since no part of a block then falls into the next.
  float* mSaved;    // channels x mOffset floats: the part of a block that falls into the next
  int32_t mOffset;  // the synth's sample offset, within the block
  // True until the first block is complete; until then mSaved holds nothing that may be delivered.
  bool mFirst;
};

// Both arrays share one allocation that begins at mValues, with mCoefs as its second half, so only
// mValues is freed.
struct LagControlState : Unit {
  float* mCoefs;
  float* mValues;
};

// The three arrays share one allocation that begins at mPrevious, the pointer the destructor
// frees.
struct AudioControlState : Unit {
  float* mPrevious;  // per output: running value at the end of the last block
  // Compared but never read through, so it does no harm if the mapping it recalls is gone.
  float* mMapSeen;   // read pointer of the first control as last seen
  uint8_t* mUsed;
  int32_t* mStamps;  // sub-block variant only
};

// mData and mStamps point into mRaw, at rounded-up addresses.
struct LocalInState : Unit {
  float* mData;      // channels x block length, 32-byte aligned
  int64_t* mStamps;  // write serial number per channel
  void* mRaw;        // the allocation
};

// Needs its own test in the freshness checks: at serial 0 the distance to -1 is 1, which would
// otherwise pass as a write in the block before.
constexpr int64_t kNeverWritten = -1;

// ---------------------------------------------------------------------------
// Shared pieces

bool InSubBlocks(const Unit* unit) { return (unit->mParent->mRateFlags & (kGraphOwnBlockSize | kGraphUpsampled)) != 0; }

bool IsAudio(const Unit* unit) { return unit->mCalcRate == kCalcRate_Audio; }

// The Unit is silent from now on; used when its inputs cannot be worked with.
void Unit_Silence(Unit* unit) {
  // Installed for later blocks and also run once now, so that units constructed after this one do
  // not read an unset output.
  unit->mCalcFunc = ft->zeroUnitOutputs;
  ft->zeroUnitOutputs(unit, 1);
}

void Unit_Refuse(Unit* unit, const char* ctorName, const char* why) {
  // A negative verbosity level suppresses the message only; the unit is silenced either way.
  if (unit->mWorld->mVerbosityLevel >= 0) ft->printLog("%s: %s\n", ctorName, why);
  Unit_Silence(unit);
}

void Unit_AllocFailed(Unit* unit, const char* ctorName) {
  ft->printLog("%s: alloc failed, increase server's RT memory (e.g. via the -m option)\n", ctorName);
  Unit_Silence(unit);
  // Only a failed allocation marks the unit as done. A refusal for bad inputs leaves the flag
  // alone.
  unit->mDone = 1;
}

// The loader refuses definitions that give a unit fewer inputs than it reads;
// this holds the line for units built any other way.
bool HasInputs(Unit* unit, uint32_t count, const char* ctorName) {
  if (unit->mNumInputs >= count) return true;
  Unit_Refuse(unit, ctorName, "too few inputs");
  return false;
}

// Inputs from `first` on must carry blocks of samples: an audio-rate unit
// that reads a block from a control-rate wire would read past its one value.
bool AudioInputsFrom(const Unit* unit, uint32_t first) {
  // With no inputs from `first` on the loop does not run and the answer is true, so a writer
  // without signals is accepted.
  for (uint32_t i = first; i < unit->mNumInputs; ++i)
    if (unit->mInput[i]->mCalcRate != kCalcRate_Audio) return false;
  return true;
}

// The control units read controls special index .. + outputs - 1; a
// definition that names controls the synth does not have is refused.
bool ControlsInRange(const Unit* unit, uint32_t count) {
  // The sign is tested first because -1 would turn into 4294967295 as an unsigned number, and the
  // sum is taken in 64 bits so that it cannot wrap. Special index 3 with 4 outputs needs at least
  // 7 controls.
  return unit->mSpecialIndex >= 0 && uint64_t(uint32_t(unit->mSpecialIndex)) + count <= unit->mParent->mNumControls;
}

// Blocks between a stamp and the counter. Signed subtraction could overflow once the counter
// wraps; unsigned, a counter of -2147483648 against a stamp of 2147483647 correctly gives 1.
inline uint32_t Elapsed(int32_t counter, int32_t stamp) {
  return static_cast<uint32_t>(counter) - static_cast<uint32_t>(stamp);
}

// Magnitudes not strictly between 1e-15 and 1e15 (and NaN) become 0.
inline float Flush(float y) {
  // The lags feed their result back into the next step, so without this a NaN or an infinity would
  // stay in the state for good and a decaying value would sink into denormal numbers.
  const double a = std::fabs(static_cast<double>(y));
  return (a > 1e-15 && a < 1e15) ? y : 0.f;
}

// One-pole lag coefficient for a lag time in seconds at the World's control rate.
float LagCoefficient(float lagTime, const World* world) {
  // Avoids a division by zero. A coefficient of 0 makes the lag step (y - x) * 0 + x, which is the
  // input itself.
  if (lagTime == 0.f) return 0.f;
  // A lag of 0.1 s at a control rate of 750 is 75 steps, so the coefficient is exp(kLog001 / 75)
  // and 75 steps multiply up to exp(kLog001).
  return static_cast<float>(std::exp(kLog001 / (static_cast<double>(lagTime) * world->mControlRate.mSampleRate)));
}

void ZeroBlock(float* out, int32_t n) { std::memset(out, 0, sizeof(float) * static_cast<size_t>(n)); }

void FillBlock(float* out, float value, int32_t n) {
  for (int32_t j = 0; j < n; ++j) out[j] = value;
}

// Block moves of the audio-rate forms: Form 0 any length, 1 a multiple of 16,
// 2 exactly 64 samples.
template <int Form>
inline void Form_Copy(float* out, const float* in, int32_t n) {
  // Form 2 ignores n, so it may be chosen only for units whose block length is 64.
  if constexpr (Form == 2)
    Vec_Copy64(out, in);
  else if constexpr (Form == 1)
    Vec_Copy(out, in, n);
  else
    std::memcpy(out, in, sizeof(float) * static_cast<size_t>(n));
}

// out[j] += in[j]; the same bits in every form.
template <int Form>
inline void Form_Accumulate(float* out, const float* in, int32_t n) {
  if constexpr (Form == 2) {
    // Three moves of four cover samples 0 to 11, and the helper takes the remaining 52.
    for (int32_t j = 0; j < 12; j += 4) Vec4_Store(out + j, _mm_add_ps(Vec4_Load(out + j), Vec4_Load(in + j)));
    Vec_Accumulate64Tail(out + 12, in + 12);
  } else if constexpr (Form == 1) {
    Vec_Accumulate(out, in, n);
  } else {
    Vec_AccumulateAny(n, out, in);
  }
}

// Where sample j of a sub-block lands in the World's block: offset + int(j * ratio).
struct SubBlockMap {
  double ratio;    // World sample rate / unit sample rate
  int32_t offset;  // int(n * k * ratio)
};

// The map for one pass. With a World at 48000, a unit at 96000 and n = 64, the ratio is 0.5 and
// pass 1 starts at offset 32. Its samples 2 and 3 then map to 32 + int(1.0) and 32 + int(1.5),
// both 33.
SubBlockMap SubBlock(const Unit* unit, int32_t n) {
  SubBlockMap m;
  m.ratio = unit->mWorld->mSampleRate / unit->mRate->mSampleRate;
  m.offset = truncToInt32(static_cast<double>(n) * unit->mParent->mSubBlockIndex * m.ratio);
  return m;
}

// World sample of sub-block sample j, held inside the World's block.
inline int32_t WorldIndex(const SubBlockMap& m, int32_t j, int32_t blockSize) {
  int32_t i = m.offset + truncToInt32(static_cast<double>(j) * m.ratio);
  // The held range keeps a pass that does not divide the block evenly from reading outside the
  // bus.
  if (i < 0) i = 0;
  if (i >= blockSize) i = blockSize - 1;
  return i;
}

// --- Bus positions -------------------------------------------------------

void Bus_Start(BusUnitState* unit, bool audio, float lastBus) {
  // Places the unit on channel 0, so a first bus number that is refused leaves it there. A
  // `lastBus` of NaN compares unequal to everything and makes the first tracking step look at
  // input 0 in any case.
  World* w = unit->mWorld;
  unit->mLastBus = lastBus;
  unit->mChannel = 0;
  unit->mBus = audio ? w->mAudioBuses : w->mControlBuses;
  unit->mTouched = audio ? w->mAudioBusStamps : w->mControlBusStamps;
}

// Follows input 0: a new bus number within the buses (for all channels)
// moves the unit; anything else keeps its position.
inline void Bus_Track(BusUnitState* unit, bool audio, uint32_t numChannels) {
  const float f = unit->mInBuf[0][0];
  // The common case, a bus number that does not move, costs one comparison per block.
  if (f == unit->mLastBus) return;
  // Stored before the range test, so a refused number is remembered as well.
  unit->mLastBus = f;
  const int32_t k = truncToInt32(f);
  World* w = unit->mWorld;
  const uint32_t numBuses = audio ? w->mNumAudioBuses : w->mNumControlBuses;
  // All channels must fit: with 128 buses and 2 channels, 126 is accepted and 127 refused. The
  // 64-bit sum cannot overflow for large numbers.
  if (k < 0 || int64_t{k} + numChannels > numBuses) return;
  unit->mChannel = k;
  if (audio) {
    // Audio channels lie one World block apart, whatever the unit's own block length is, while the
    // stamps have one entry per channel.
    unit->mBus = w->mAudioBuses + size_t(uint32_t(k)) * static_cast<size_t>(w->mBlockSize);
    unit->mTouched = w->mAudioBusStamps + k;
  } else {
    unit->mBus = w->mControlBuses + k;
    unit->mTouched = w->mControlBusStamps + k;
  }
}

// Channel i of an audio-rate unit is used when int(i + lastBus) names a bus;
// the unit's own position is checked as well, so that a bus number that was
// refused never lets a channel past the last bus.
inline bool AudioChannelInRange(const BusUnitState* unit, uint32_t i) {
  const uint32_t numBuses = unit->mWorld->mNumAudioBuses;
  // Take 128 buses and a two-channel unit on bus 10 whose input jumps to 127. The move is refused
  // and mChannel stays 10, but channel 0 passes with 127 while channel 1 fails with 128.
  return int64_t{truncToInt32(static_cast<float>(i) + unit->mLastBus)} < int64_t{numBuses} &&
         int64_t{unit->mChannel} + i < int64_t{numBuses};
}

// Takes the fields one by one so that LagInState can use it too. Here the bus number is truncated
// before i is added, whereas the audio test adds first and then truncates.
inline bool ControlChannelInRange(float lastBus, int32_t channel, uint32_t i, uint32_t numBuses) {
  return int64_t{truncToInt32(lastBus)} + i < int64_t{numBuses} && int64_t{channel} + i < int64_t{numBuses};
}

inline bool ControlChannelInRange(const BusUnitState* unit, uint32_t i) {
  return ControlChannelInRange(unit->mLastBus, unit->mChannel, i, unit->mWorld->mNumControlBuses);
}

inline float* AudioChannel(const BusUnitState* unit, uint32_t i) {
  // The pointer may be used only for a channel that AudioChannelInRange accepts.
  return unit->mBus + size_t{i} * static_cast<size_t>(unit->mWorld->mBlockSize);
}

// ===========================================================================
// Control units

void Control_next_1(Unit* unit, int32_t /*n*/) {
  *unit->mOutBuf[0] = *unit->mParent->mMapControls[unit->mSpecialIndex];
}

void Control_next(Unit* unit, int32_t /*n*/) {
  float* const* map = unit->mParent->mMapControls + unit->mSpecialIndex;
  float** out = unit->mOutBuf;
  const uint32_t count = unit->mNumOutputs;
  // The map pointers are followed anew in each block, so a control that is mapped elsewhere while
  // the synth runs is picked up at once.
  for (uint32_t i = 0; i < count; ++i) *out[i] = *map[i];
}

void Control_Ctor(Unit* unit) {
  // The calculation functions index the control map without any test, so the range has to be
  // settled before one of them is installed.
  if (!ControlsInRange(unit, unit->mNumOutputs)) {
    Unit_Refuse(unit, "Control_Ctor", "controls out of range");
    return;
  }
  if (unit->mNumOutputs == 1) {
    unit->mCalcFunc = Control_next_1;
    Control_next_1(unit, 1);
  } else {
    unit->mCalcFunc = Control_next;
    // Running once gives the outputs the current control values for the constructors that follow.
    Control_next(unit, 1);
  }
}

void TrigControl_next(Unit* unit, int32_t /*n*/) {
  Graph* g = unit->mParent;
  const int32_t first = unit->mSpecialIndex;
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    *unit->mOutBuf[i] = *g->mMapControls[first + int32_t(i)];
    // Cleared after the read, because the map may point at this very value. The synth's own
    // control is what gets cleared, not the place the map points at, so a set value lasts one
    // block and a mapped bus keeps its content.
    g->mControls[first + int32_t(i)] = 0.f;
  }
}

void TrigControl_next_1(Unit* unit, int32_t /*n*/) {
  Graph* g = unit->mParent;
  *unit->mOutBuf[0] = *g->mMapControls[unit->mSpecialIndex];
  g->mControls[unit->mSpecialIndex] = 0.f;
}

void TrigControl_Ctor(Unit* unit) {
  if (!ControlsInRange(unit, unit->mNumOutputs)) {
    Unit_Refuse(unit, "TrigControl_Ctor", "controls out of range");
    return;
  }
  unit->mCalcFunc = unit->mNumOutputs == 1 ? TrigControl_next_1 : TrigControl_next;
  // The outputs start at 0 without running the unit: a run here would read and clear a trigger
  // meant for the first block.
  ft->zeroUnitOutputs(unit, 1);
}

// --- LagControl ---

void LagControl_next(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<LagControlState*>(u);
  float* const* map = unit->mParent->mMapControls + unit->mSpecialIndex;
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    const float x = *map[i];
    // Moves from the old value towards the control. From 0 to a control of 1 with a coefficient of
    // 0.9 the steps give 0.1, then 0.19.
    const float y = Flush((unit->mValues[i] - x) * unit->mCoefs[i] + x);
    unit->mValues[i] = y;
    *unit->mOutBuf[i] = y;
  }
}

void LagControl_next_1(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<LagControlState*>(u);
  const float x = *unit->mParent->mMapControls[unit->mSpecialIndex];
  // The same step as in LagControl_next for one output, without the loop.
  const float y = Flush((unit->mValues[0] - x) * unit->mCoefs[0] + x);
  unit->mValues[0] = y;
  *unit->mOutBuf[0] = y;
}

// In a synth that runs several passes per block the lag advances once per
// world block; later passes repeat the value.
void LagControl_next_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<LagControlState*>(u);
  if (unit->mParent->mSubBlockIndex == 0) {
    LagControl_next(unit, n);
    return;
  }
  // Without this split the lag would advance once per pass and run several times too fast.
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) *unit->mOutBuf[i] = unit->mValues[i];
}

void LagControl_next_1_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<LagControlState*>(u);
  if (unit->mParent->mSubBlockIndex == 0)
    LagControl_next_1(unit, n);
  else
    *unit->mOutBuf[0] = unit->mValues[0];
}

void LagControl_Ctor(Unit* u) {
  auto* unit = static_cast<LagControlState*>(u);
  // Cleared before the first return, since the destructor frees whatever mValues holds.
  unit->mCoefs = nullptr;
  unit->mValues = nullptr;
  const uint32_t count = unit->mNumOutputs;
  if (!ControlsInRange(unit, count)) {
    Unit_Refuse(unit, "LagControl_Ctor", "controls out of range");
    return;
  }
  // Without outputs there is nothing to allocate, and a failed allocation of size 0 cannot silence
  // the unit.
  if (count == 0) {
    unit->mCalcFunc = Unit_NoOp;
    return;
  }
  // One lag time per output; an output without one follows its control.
  auto* mem = static_cast<float*>(ft->rtAlloc(unit->mWorld, 2 * sizeof(float) * count));
  if (!mem) {
    Unit_AllocFailed(unit, "LagControl_Ctor");
    return;
  }
  unit->mValues = mem;
  // Only the start of the allocation is freed, so this pointer must not outlive mValues.
  unit->mCoefs = mem + count;
  float* const* map = unit->mParent->mMapControls + unit->mSpecialIndex;
  for (uint32_t i = 0; i < count; ++i) {
    // Starting from the control's present value avoids a glide up from 0 when the synth begins.
    unit->mValues[i] = *map[i];
    // Lag times are read here only; a lag input that changes later has no effect.
    unit->mCoefs[i] = i < unit->mNumInputs ? LagCoefficient(unit->mInBuf[i][0], unit->mWorld) : 0.f;
  }
  const bool sub = InSubBlocks(unit);
  if (count == 1) {
    unit->mCalcFunc = sub ? LagControl_next_1_sub : LagControl_next_1;
    // The plain form is run even in a synth with passes, because the value has to be computed and
    // not repeated. State and control are equal here, so the lag does not move.
    LagControl_next_1(unit, 1);
  } else {
    unit->mCalcFunc = sub ? LagControl_next_sub : LagControl_next;
    LagControl_next(unit, 1);
  }
}

void LagControl_Dtor(Unit* u) {
  auto* unit = static_cast<LagControlState*>(u);
  if (unit->mValues) ft->rtFree(unit->mWorld, unit->mValues);
}

// --- AudioControl ---

void AudioControl_CheckMapping(AudioControlState* unit) {
  float* first = unit->mParent->mMapControls[unit->mSpecialIndex];
  // A used flag belongs to the bus it was set for. Kept after a change of mapping, it would hold
  // back the previous block of the new bus. The pointer of the first control stands for all
  // outputs, and a change clears every flag. mMapSeen starts null.
  if (first != unit->mMapSeen) {
    std::memset(unit->mUsed, 0, unit->mNumOutputs);
    unit->mMapSeen = first;
  }
}

// Handles each output by the current rate of its control, so outputs of one unit can be constant,
// ramped or audio, and can change kind between blocks.
void AudioControl_next(Unit* u, int32_t n) {
  auto* unit = static_cast<AudioControlState*>(u);
  Graph* g = unit->mParent;
  World* w = unit->mWorld;
  AudioControl_CheckMapping(unit);
  const int32_t first = unit->mSpecialIndex;
  const int32_t C = w->mBlockCount;
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    float* out = unit->mOutBuf[i];
    const int32_t c = first + int32_t(i);
    switch (g->mControlRates[c]) {
      case kControlOwnValue: FillBlock(out, *g->mMapControls[c], n); break;
      case kControlMappedToControlBus: {
        const float prev = unit->mPrevious[i];
        // A ramp from the last value to the control bus's value. With a slope factor of 1/64,
        // going from 0 to 1 adds 1/64 per sample: sample 0 is 0 and the value after sample 63 is
        // 1.
        const float inc = static_cast<float>(unit->mRate->mSlopeFactor) * (*g->mMapControls[c] - prev);
        float value = prev;
        for (int32_t j = 0; j < n; ++j) {
          out[j] = value;
          value += inc;
        }
        // Keeps the summed value and not the target, so the next ramp joins on without a step even
        // when the additions have rounded.
        unit->mPrevious[i] = value;
        break;
      }
      case kControlMappedToAudioBus: {
        const int32_t bus = g->mAudioBusOfControl[c];
        // Tested in each block, as the mapping can change while the synth runs. A bus outside the
        // World's range gives silence.
        if (bus < 0 || uint32_t(bus) >= w->mNumAudioBuses) {
          ZeroBlock(out, n);
          unit->mUsed[i] = 0;
          break;
        }
        const float* data = w->mAudioBuses + size_t(uint32_t(bus)) * static_cast<size_t>(w->mBlockSize);
        // If a synth before this one writes in block 10, age 0 is read and the output marked used.
        // When it stops, block 11 sees age 1 with the flag set and gives silence, so the data is
        // not heard twice. If the writer comes after this unit, each block sees age 1 with the
        // flag clear and reads the previous block.
        const uint32_t age = Elapsed(C, w->mAudioBusStamps[bus]);
        if (age == 0) {
          std::memcpy(out, data, sizeof(float) * static_cast<size_t>(n));
          unit->mUsed[i] = 1;
        } else if (age == 1 && !unit->mUsed[i]) {
          std::memcpy(out, data, sizeof(float) * static_cast<size_t>(n));
        } else {
          ZeroBlock(out, n);
          unit->mUsed[i] = 0;
        }
        break;
      }
      // Any other rate leaves the output buffer as it is.
      default: break;
    }
  }
}

void AudioControl_next_1(Unit* unit, int32_t n) { AudioControl_next(unit, n); }

void AudioControl_next_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<AudioControlState*>(u);
  Graph* g = unit->mParent;
  World* w = unit->mWorld;
  AudioControl_CheckMapping(unit);
  const int32_t first = unit->mSpecialIndex;
  const int32_t C = w->mBlockCount;
  const int32_t k = g->mSubBlockIndex;
  // State that belongs to the whole block is changed only in this pass.
  const bool lastPass = k == g->mSubBlockCount - 1;
  const SubBlockMap m = SubBlock(unit, n);
  const int32_t W = w->mBlockSize;
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    float* out = unit->mOutBuf[i];
    const int32_t c = first + int32_t(i);
    switch (g->mControlRates[c]) {
      case kControlOwnValue: FillBlock(out, *g->mMapControls[c], n); break;
      case kControlMappedToControlBus: {
        const float prev = unit->mPrevious[i];
        const float now = *g->mMapControls[c];
        // The change per World sample, not per synth sample, because every pass computes its part
        // of one ramp over the World's block.
        const float d = static_cast<float>(static_cast<double>(now - prev) * w->mAudioRate.mSlopeFactor);
        for (int32_t j = 0; j < n; ++j) {
          // The position in World samples since the block began. For n = 64, pass 1 and a ratio of
          // 0.5, sample 10 is at int(74 * 0.5) = 37, so the output is prev + 37 * d.
          const int32_t p = truncToInt32((static_cast<double>(n) * k + j) * m.ratio);
          out[j] = prev + static_cast<float>(p) * d;
        }
        // Updated after the last pass only: an earlier update would move the start of the ramp
        // under the passes still to come.
        if (lastPass) unit->mPrevious[i] = now;
        break;
      }
      case kControlMappedToAudioBus: {
        const int32_t bus = g->mAudioBusOfControl[c];
        if (bus < 0 || uint32_t(bus) >= w->mNumAudioBuses) {
          ZeroBlock(out, n);
          unit->mUsed[i] = 0;
          break;
        }
        // The stamp as it stood in the first pass holds for the whole block, so a write in between
        // does not change the decision halfway.
        if (k == 0) unit->mStamps[i] = w->mAudioBusStamps[bus];
        const float* data = w->mAudioBuses + size_t(uint32_t(bus)) * static_cast<size_t>(W);
        const uint32_t age = Elapsed(C, unit->mStamps[i]);
        if (age == 0 || (age == 1 && !unit->mUsed[i])) {
          // An upsampled synth repeats each World sample as often as the ratio asks.
          for (int32_t j = 0; j < n; ++j) out[j] = data[WorldIndex(m, j, W)];
          if (age == 0) unit->mUsed[i] = 1;
        } else {
          ZeroBlock(out, n);
          // With age 1 the flag has to survive until the last pass. Cleared in pass 0, it would
          // let pass 1 read the very block that pass 0 held back.
          if (age != 1 || lastPass) unit->mUsed[i] = 0;
        }
        break;
      }
      default: break;
    }
  }
}

void AudioControl_Ctor(Unit* u) {
  auto* unit = static_cast<AudioControlState*>(u);
  // AudioControl_Dtor frees mPrevious, so it must be null before any early return.
  unit->mPrevious = nullptr;
  unit->mMapSeen = nullptr;
  unit->mUsed = nullptr;
  unit->mStamps = nullptr;
  const uint32_t count = unit->mNumOutputs;
  if (!ControlsInRange(unit, count)) {
    Unit_Refuse(unit, "AudioControl_Ctor", "controls out of range");
    return;
  }
  if (count == 0) {
    unit->mCalcFunc = Unit_NoOp;
    return;
  }
  const bool sub = InSubBlocks(unit);
  // Per output 4 bytes of value and 1 of flag, and with passes 4 more for the stamp: 4 outputs
  // take 20 or 36 bytes. The 4-byte arrays come first and the flags last, which keeps everything
  // aligned.
  const size_t bytes = size_t{count} * (sub ? 9 : 5);
  auto* mem = static_cast<uint8_t*>(ft->rtAlloc(unit->mWorld, bytes));
  if (!mem) {
    Unit_AllocFailed(unit, "AudioControl_Ctor");
    return;
  }
  unit->mPrevious = reinterpret_cast<float*>(mem);
  uint8_t* next = mem + 4 * size_t{count};
  if (sub) {
    unit->mStamps = reinterpret_cast<int32_t*>(next);
    for (uint32_t i = 0; i < count; ++i) unit->mStamps[i] = -1;
    next += 4 * size_t{count};
  }
  unit->mUsed = next;
  std::memset(unit->mUsed, 0, count);
  float* const* map = unit->mParent->mMapControls + unit->mSpecialIndex;
  // The first ramp starts from the control's present value, not from 0.
  for (uint32_t i = 0; i < count; ++i) unit->mPrevious[i] = *map[i];
  if (sub)
    unit->mCalcFunc = AudioControl_next_sub;
  else
    unit->mCalcFunc = count == 1 ? AudioControl_next_1 : AudioControl_next;
  // These forms work for any n, so the installed one can itself produce the first sample.
  unit->mCalcFunc(unit, 1);
}

void AudioControl_Dtor(Unit* u) {
  auto* unit = static_cast<AudioControlState*>(u);
  if (unit->mPrevious) ft->rtFree(unit->mWorld, unit->mPrevious);
}

// ===========================================================================
// Bus input units

// --- In ---

template <int Form>  // 0 any length, 1 multiple of 16, 2 exactly 64
inline void In_Audio(InState* unit, int32_t n) {
  Bus_Track(unit, true, unit->mNumOutputs);
  const int32_t C = unit->mWorld->mBlockCount;
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    float* out = unit->mOutBuf[i];
    // Only a channel written earlier in this block is read; anything else gives silence, so old
    // data left on a bus is not heard. A writer that runs later in the order is not heard at all,
    // which is what "InFeedback" is for.
    if (AudioChannelInRange(unit, i) && unit->mTouched[i] == C) {
      Form_Copy<Form>(out, AudioChannel(unit, i), n);
    } else {
      if constexpr (Form == 2) {
        const Vec4 zero = _mm_setzero_ps();
        // The first 4 samples are stored here, and the helper fills the other 60.
        Vec4_Store(out, zero);
        Vec_Fill64Tail(out + 4, zero);
      } else if constexpr (Form == 1) {
        Vec_Fill(out, _mm_setzero_ps(), n);
      } else {
        ZeroBlock(out, n);
      }
    }
  }
}

void In_next_a(Unit* unit, int32_t n) { In_Audio<0>(static_cast<InState*>(unit), n); }
void In_next_a_simd(Unit* unit, int32_t n) { In_Audio<1>(static_cast<InState*>(unit), n); }
void In_next_a_simd64(Unit* unit, int32_t n) { In_Audio<2>(static_cast<InState*>(unit), n); }

void In_next_a_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<InState*>(u);
  Bus_Track(unit, true, unit->mNumOutputs);
  World* w = unit->mWorld;
  const int32_t C = w->mBlockCount;
  const bool firstPass = unit->mParent->mSubBlockIndex == 0;
  const SubBlockMap m = SubBlock(unit, n);
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    float* out = unit->mOutBuf[i];
    const bool inRange = AudioChannelInRange(unit, i);
    // Taken in the first pass only. Otherwise an output unit of the same synth that stamps the bus
    // in pass 0 would make pass 1 read what pass 0 found silent.
    if (firstPass && inRange) unit->mStamps[i] = unit->mTouched[i];
    if (inRange && unit->mStamps[i] == C) {
      const float* in = AudioChannel(unit, i);
      for (int32_t j = 0; j < n; ++j) out[j] = in[WorldIndex(m, j, w->mBlockSize)];
    } else {
      ZeroBlock(out, n);
    }
  }
}

void In_next_k(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<InState*>(u);
  Bus_Track(unit, false, unit->mNumOutputs);
  // No stamp is tested: a control bus keeps its value until someone writes it, and it is read
  // however old it is.
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
    *unit->mOutBuf[i] = ControlChannelInRange(unit, i) ? unit->mBus[i] : 0.f;
}

void In_Ctor(Unit* u) {
  auto* unit = static_cast<InState*>(u);
  // Set before any return because In_Dtor frees a non-null pointer.
  unit->mStamps = nullptr;
  const float nan = std::nanf("");
  if (!HasInputs(unit, 1, "In_Ctor")) return;
  if (!IsAudio(unit)) {
    Bus_Start(unit, false, nan);
    unit->mCalcFunc = In_next_k;
    In_next_k(unit, 1);
    return;
  }
  Bus_Start(unit, true, nan);
  if (InSubBlocks(unit)) {
    if (unit->mNumOutputs > 0) {
      // Only the form that runs in passes needs the copies; the others read the World's stamps
      // directly.
      unit->mStamps = static_cast<int32_t*>(ft->rtAlloc(unit->mWorld, sizeof(int32_t) * unit->mNumOutputs));
      if (!unit->mStamps) {
        Unit_AllocFailed(unit, "In_Ctor");
        return;
      }
      for (uint32_t i = 0; i < unit->mNumOutputs; ++i) unit->mStamps[i] = -1;
    }
    unit->mCalcFunc = In_next_a_sub;
  } else if (unit->mBlockLength == 64) {
    unit->mCalcFunc = In_next_a_simd64;
  } else if (unit->mBlockLength % 16 != 0) {
    unit->mCalcFunc = In_next_a;
  } else {
    unit->mCalcFunc = In_next_a_simd;
  }
  // Run with the plain form whichever was installed, because the vector forms need at least 16
  // samples. The plain form does not touch mStamps either.
  In_next_a(unit, 1);
}

void In_Dtor(Unit* u) {
  auto* unit = static_cast<InState*>(u);
  if (unit->mStamps) ft->rtFree(unit->mWorld, unit->mStamps);
}

// --- InFeedback ---

void InFeedback_TrackAndClear(InFeedbackState* unit) {
  // Has to come before Bus_Track, which overwrites mLastBus and so hides the change. The flags
  // speak of the old bus, and on the new one they would hold back a block that has not been read.
  if (unit->mInBuf[0][0] != unit->mLastBus) std::memset(unit->mUsed, 0, unit->mNumOutputs);
  Bus_Track(unit, true, unit->mNumOutputs);
}

void InFeedback_next(Unit* u, int32_t n) {
  auto* unit = static_cast<InFeedbackState*>(u);
  InFeedback_TrackAndClear(unit);
  const int32_t C = unit->mWorld->mBlockCount;
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    float* out = unit->mOutBuf[i];
    // Out of range, the flag is dropped as well, so the output starts afresh if the channel comes
    // back into range.
    if (!AudioChannelInRange(unit, i)) {
      ZeroBlock(out, n);
      unit->mUsed[i] = 0;
      continue;
    }
    // Unlike "In", this accepts data of the previous block. Age 0 sets the flag; age 1 is read
    // only while it is clear; any greater age gives silence. A writer after this unit is therefore
    // heard one block late.
    const uint32_t age = Elapsed(C, unit->mTouched[i]);
    if (age == 0) {
      std::memcpy(out, AudioChannel(unit, i), sizeof(float) * static_cast<size_t>(n));
      unit->mUsed[i] = 1;
    } else if (age == 1 && !unit->mUsed[i]) {
      std::memcpy(out, AudioChannel(unit, i), sizeof(float) * static_cast<size_t>(n));
    } else {
      ZeroBlock(out, n);
      unit->mUsed[i] = 0;
    }
  }
}

void InFeedback_next_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<InFeedbackState*>(u);
  InFeedback_TrackAndClear(unit);
  World* w = unit->mWorld;
  const int32_t C = w->mBlockCount;
  const Graph* g = unit->mParent;
  const bool firstPass = g->mSubBlockIndex == 0;
  const bool lastPass = g->mSubBlockIndex == g->mSubBlockCount - 1;
  const SubBlockMap m = SubBlock(unit, n);
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    float* out = unit->mOutBuf[i];
    if (!AudioChannelInRange(unit, i)) {
      ZeroBlock(out, n);
      unit->mUsed[i] = 0;
      continue;
    }
    if (firstPass) unit->mStamps[i] = unit->mTouched[i];
    const uint32_t age = Elapsed(C, unit->mStamps[i]);
    // Both cases read the same block, but only age 0 marks the output used; marking age 1 would
    // silence the later passes.
    if (age == 0 || (age == 1 && !unit->mUsed[i])) {
      const float* in = AudioChannel(unit, i);
      for (int32_t j = 0; j < n; ++j) out[j] = in[WorldIndex(m, j, w->mBlockSize)];
      if (age == 0) unit->mUsed[i] = 1;
    } else {
      ZeroBlock(out, n);
      // For age 1 the flag stays set until the last pass, so all passes of the block give the same
      // silence.
      if (age != 1 || lastPass) unit->mUsed[i] = 0;
    }
  }
}

void InFeedback_Ctor(Unit* u) {
  auto* unit = static_cast<InFeedbackState*>(u);
  Bus_Start(unit, true, -1.f);
  unit->mStamps = nullptr;
  // The destructor compares mUsed with this address, so it is set before the first return.
  unit->mUsed = unit->mUsedInline;
  if (!HasInputs(unit, 1, "InFeedback_Ctor")) return;
  const uint32_t count = unit->mNumOutputs;
  if (count <= sizeof unit->mUsedInline) {
    unit->mUsed = unit->mUsedInline;
  } else {
    // One byte per output, needed only above 8 outputs; the record's own 8 bytes serve smaller
    // units without an allocation.
    unit->mUsed = static_cast<uint8_t*>(ft->rtAlloc(unit->mWorld, count));
    if (!unit->mUsed) {
      unit->mUsed = unit->mUsedInline;
      Unit_AllocFailed(unit, "InFeedback_Ctor");
      return;
    }
  }
  std::memset(unit->mUsed, 0, count);
  if (InSubBlocks(unit)) {
    if (count > 0) {
      unit->mStamps = static_cast<int32_t*>(ft->rtAlloc(unit->mWorld, sizeof(int32_t) * count));
      if (!unit->mStamps) {
        // mUsed may already be allocated here. It stays in the record and the destructor gives it
        // back.
        Unit_AllocFailed(unit, "InFeedback_Ctor");
        return;
      }
      for (uint32_t i = 0; i < count; ++i) unit->mStamps[i] = -1;
    }
    unit->mCalcFunc = InFeedback_next_sub;
  } else {
    unit->mCalcFunc = InFeedback_next;
  }
  unit->mCalcFunc(unit, 1);
}

void InFeedback_Dtor(Unit* u) {
  auto* unit = static_cast<InFeedbackState*>(u);
  // The flags inside the record were not allocated and must not be handed to rtFree.
  if (unit->mUsed && unit->mUsed != unit->mUsedInline) ft->rtFree(unit->mWorld, unit->mUsed);
  if (unit->mStamps) ft->rtFree(unit->mWorld, unit->mStamps);
}

// --- InTrig ---

void InTrig_next(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Track(unit, false, unit->mNumOutputs);
  const int32_t C = unit->mWorld->mBlockCount;
  // The stamp test makes a value last one block: a bus written in block 10 and then left alone
  // gives its value in block 10 and 0 in block 11, where "In" would go on reading it.
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i)
    *unit->mOutBuf[i] = (ControlChannelInRange(unit, i) && unit->mTouched[i] == C) ? unit->mBus[i] : 0.f;
}

void InTrig_next_sub(Unit* unit, int32_t n) {
  if (unit->mParent->mSubBlockIndex == 0) {
    InTrig_next(unit, n);
    return;
  }
  // The trigger shows in the first pass only; repeated, it would fire once per pass.
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) *unit->mOutBuf[i] = 0.f;
}

void InTrig_Ctor(Unit* u) {
  auto* unit = static_cast<BusUnitState*>(u);
  if (!HasInputs(unit, 1, "InTrig_Ctor")) return;
  if (IsAudio(unit)) {
    // Triggers live on control buses: at audio rate the unit is silent.
    Bus_Start(unit, true, -1.f);
    Unit_Silence(unit);
    return;
  }
  Bus_Start(unit, false, -1.f);
  unit->mCalcFunc = InSubBlocks(unit) ? InTrig_next_sub : InTrig_next;
  // Run once so that the outputs hold a defined first value.
  InTrig_next(unit, 1);
}

// --- LagIn ---

void LagIn_Track(LagInState* unit) {
  const float f = unit->mInBuf[0][0];
  // The tracking rule of Bus_Track for a record without stamps: a number that does not fit all
  // outputs leaves the position as it was.
  if (f == unit->mLastBus) return;
  unit->mLastBus = f;
  const int32_t k = truncToInt32(f);
  World* w = unit->mWorld;
  if (k < 0 || int64_t{k} + unit->mNumOutputs > w->mNumControlBuses) return;
  unit->mChannel = k;
  unit->mBus = w->mControlBuses + k;
}

inline float LagIn_Read(const LagInState* unit, uint32_t i) {
  // A channel outside the buses reads as 0, so a lagged output glides towards 0 and does not jump.
  return ControlChannelInRange(unit->mLastBus, unit->mChannel, i, unit->mWorld->mNumControlBuses) ? unit->mBus[i] : 0.f;
}

// Takes the bus values as they are. The constructor runs it to give the lag its starting point.
void LagIn_first(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<LagInState*>(u);
  LagIn_Track(unit);
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    if (i < 16) {
      unit->mValues[i] = LagIn_Read(unit, i);
      *unit->mOutBuf[i] = unit->mValues[i];
    } else {
      *unit->mOutBuf[i] = 0.f;
    }
  }
}

void LagIn_next(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<LagInState*>(u);
  LagIn_Track(unit);
  const float b = unit->mCoef;
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) {
    if (i < 16) {
      const float x = LagIn_Read(unit, i);
      // With an old value of 1, a bus at 0 and a coefficient of 0.5, the outputs are 0.5, 0.25 and
      // so on.
      const float y = Flush((unit->mValues[i] - x) * b + x);
      unit->mValues[i] = y;
      *unit->mOutBuf[i] = y;
    } else {
      *unit->mOutBuf[i] = 0.f;
    }
  }
}

void LagIn_next_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<LagInState*>(u);
  if (unit->mParent->mSubBlockIndex == 0) {
    LagIn_next(unit, n);
    return;
  }
  // Later passes repeat the lagged value, so the lag time does not depend on the number of passes.
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) *unit->mOutBuf[i] = i < 16 ? unit->mValues[i] : 0.f;
}

void LagIn_Ctor(Unit* u) {
  auto* unit = static_cast<LagInState*>(u);
  World* w = unit->mWorld;
  unit->mLastBus = -1.f;
  unit->mChannel = 0;
  unit->mBus = w->mControlBuses;
  if (!HasInputs(unit, 2, "LagIn_Ctor")) return;
  // Read once at construction; a lag time that changes afterwards is not followed.
  unit->mCoef = LagCoefficient(unit->mInBuf[1][0], w);
  std::memset(unit->mValues, 0, sizeof unit->mValues);
  unit->mCalcFunc = InSubBlocks(unit) ? LagIn_next_sub : LagIn_next;
  // LagIn_next here would start from the zeros just set and glide up to the bus value.
  LagIn_first(unit, 1);
}

// --- SharedIn ---

void Shared_Track(SharedBusState* unit, uint32_t numChannels) {
  const float f = unit->mInBuf[0][0];
  // The tracking of Bus_Track for the shared controls, which have neither stamps nor blocks.
  // Without shared memory the position stays as it was.
  if (f == unit->mLastBus) return;
  unit->mLastBus = f;
  const int32_t k = truncToInt32(f);
  World* w = unit->mWorld;
  if (k < 0 || int64_t{k} + numChannels > w->mNumSharedControlValues || !w->mSharedControlValues) return;
  unit->mPosition = w->mSharedControlValues + k;
}

void SharedIn_next(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<SharedBusState*>(u);
  Shared_Track(unit, unit->mNumOutputs);
  // A position taken from an accepted number fits all outputs already. The count test covers the
  // starting position, which no range test has seen, when the unit has more outputs than there are
  // shared values.
  if (!unit->mWorld->mSharedControlValues || !unit->mPosition ||
      unit->mNumOutputs > unit->mWorld->mNumSharedControlValues) {
    ft->zeroUnitOutputs(unit, 1);
    return;
  }
  // Shared values carry no stamp, so whatever is there is read in every block.
  for (uint32_t i = 0; i < unit->mNumOutputs; ++i) *unit->mOutBuf[i] = unit->mPosition[i];
}

void SharedIn_Ctor(Unit* u) {
  auto* unit = static_cast<SharedBusState*>(u);
  if (!HasInputs(unit, 1, "SharedIn_Ctor")) return;
  unit->mLastBus = -1.f;
  // Starts at the first shared value, which is kept if the first bus number is refused.
  unit->mPosition = unit->mWorld->mSharedControlValues;
  unit->mCalcFunc = SharedIn_next;
  SharedIn_next(unit, 1);
}

// ===========================================================================
// Bus output units

// --- Out ---

template <int Form>
inline void Out_Audio(BusUnitState* unit, int32_t n) {
  // Input 0 is the bus number. The count is unsigned and would wrap without inputs, so this form
  // relies on Output_Choose having refused such a unit.
  const uint32_t channels = unit->mNumInputs - 1;
  Bus_Track(unit, true, channels);
  const int32_t C = unit->mWorld->mBlockCount;
  float** in = unit->mInBuf + 1;
  for (uint32_t i = 0; i < channels; ++i) {
    if (!AudioChannelInRange(unit, i)) continue;
    float* bus = AudioChannel(unit, i);
    const float* x = in[i];
    // The first writer of a block copies over what is left from earlier blocks, so the buses need
    // no clearing between blocks. Later writers add: 0.2 and then 0.3 leave 0.5.
    if (unit->mTouched[i] == C) {
      Form_Accumulate<Form>(bus, x, n);
    } else {
      Form_Copy<Form>(bus, x, n);
      unit->mTouched[i] = C;
    }
  }
}

void Out_next_a(Unit* unit, int32_t n) { Out_Audio<0>(static_cast<BusUnitState*>(unit), n); }
void Out_next_a_simd(Unit* unit, int32_t n) { Out_Audio<1>(static_cast<BusUnitState*>(unit), n); }
void Out_next_a_simd64(Unit* unit, int32_t n) { Out_Audio<2>(static_cast<BusUnitState*>(unit), n); }

// The 64-sample form with eight-float moves, on processors that have them.
// Adds and copies give the same bits at any width.
__attribute__((target("avx2"))) void Out_next_a_simd64_avx2(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<BusUnitState*>(u);
  const uint32_t channels = unit->mNumInputs - 1;
  Bus_Track(unit, true, channels);
  const int32_t C = unit->mWorld->mBlockCount;
  float** in = unit->mInBuf + 1;
  for (uint32_t i = 0; i < channels; ++i) {
    if (!AudioChannelInRange(unit, i)) continue;
    float* bus = AudioChannel(unit, i);
    const float* x = in[i];
    if (unit->mTouched[i] == C) {
      for (int32_t j = 0; j < 64; j += 8)
        _mm256_storeu_ps(bus + j, _mm256_add_ps(_mm256_loadu_ps(bus + j), _mm256_loadu_ps(x + j)));
    } else {
      for (int32_t j = 0; j < 64; j += 8) _mm256_storeu_ps(bus + j, _mm256_loadu_ps(x + j));
      unit->mTouched[i] = C;
    }
  }
}

// The synth's passes against the World's block: f synth samples per world
// sample, m world samples per pass.
struct OutSubBlock {
  double f;
  int32_t m;
  int32_t k;
};

// With a World at 48000, a unit at 96000 and n = 64, f is 2 and m is 32: pass 1 fills World
// samples 32 to 63 from synth samples 0, 2, 4 and so on. At equal rates with a block of 16, f is
// 1, m is 16 and pass 3 fills 48 to 63.
OutSubBlock OutSub(const Unit* unit, int32_t n) {
  OutSubBlock s;
  s.f = unit->mRate->mSampleRate / unit->mWorld->mSampleRate;
  s.m = truncToInt32(static_cast<double>(n) / s.f);
  s.k = unit->mParent->mSubBlockIndex;
  return s;
}

// Samples j < m of a pass land at world sample k * m + j (held inside the
// block) and read synth sample int(j * f) (held inside the pass).
inline int32_t OutWorldIndex(const OutSubBlock& s, int32_t j, int32_t blockSize) {
  // A place past the block gives -1. The callers stop there, since the following places only lie
  // further on.
  const int64_t i = int64_t{s.k} * s.m + j;
  return i < blockSize ? static_cast<int32_t>(i) : -1;
}

inline int32_t OutSynthIndex(const OutSubBlock& s, int32_t j, int32_t n) {
  const int32_t i = truncToInt32(static_cast<double>(j) * s.f);
  // An index that rounds past the pass takes the last sample.
  return (i >= 0 && i < n) ? i : n - 1;
}

void Out_next_a_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<BusUnitState*>(u);
  const uint32_t channels = unit->mNumInputs - 1;
  Bus_Track(unit, true, channels);
  World* w = unit->mWorld;
  const int32_t C = w->mBlockCount;
  const int32_t W = w->mBlockSize;
  const OutSubBlock s = OutSub(unit, n);
  for (uint32_t i = 0; i < channels; ++i) {
    if (!AudioChannelInRange(unit, i)) continue;
    float* bus = AudioChannel(unit, i);
    // Each pass fills only a part of the block, so the first one clears the whole bus and stamps
    // it, and every pass can then simply add. If another unit has written the bus in this block,
    // its content stays and is mixed with.
    if (s.k == 0 && unit->mTouched[i] != C) {
      unit->mTouched[i] = C;
      ZeroBlock(bus, W);
    }
    const float* x = unit->mInBuf[i + 1];
    for (int32_t j = 0; j < s.m; ++j) {
      const int32_t at = OutWorldIndex(s, j, W);
      // Samples of a pass beyond the World's block are dropped.
      if (at < 0) break;
      bus[at] += x[OutSynthIndex(s, j, n)];
    }
  }
}

void Out_next_k(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<BusUnitState*>(u);
  const uint32_t channels = unit->mNumInputs - 1;
  Bus_Track(unit, false, channels);
  const int32_t C = unit->mWorld->mBlockCount;
  for (uint32_t i = 0; i < channels; ++i) {
    if (!ControlChannelInRange(unit, i)) continue;
    const float x = unit->mInBuf[i + 1][0];
    // The audio rule for single values: the first writer of the block replaces and stamps, later
    // ones add.
    if (unit->mTouched[i] == C) {
      unit->mBus[i] += x;
    } else {
      unit->mBus[i] = x;
      unit->mTouched[i] = C;
    }
  }
}

void Out_next_k_sub(Unit* unit, int32_t n) {
  // Limited to the first pass because the value would otherwise be added again each time: 1 in 4
  // passes would leave 4 on the bus.
  if (unit->mParent->mSubBlockIndex == 0) Out_next_k(unit, n);
}

// Picks the calculation function of an output unit by rate, passes and block
// length; false when an audio-rate unit's signal inputs are not audio.
struct OutForms {
  // a64 may be null; a block of 64 samples then runs the form for multiples of 16.
  UnitCalcFunc a, a16, a64, aSub, k, kSub;
};

bool Output_Choose(Unit* unit, const OutForms& forms, uint32_t firstSignal, const char* ctorName) {
  if (!HasInputs(unit, firstSignal, ctorName)) return false;
  const bool sub = InSubBlocks(unit);
  // At control rate the signals are read as single values, so their rates need no test.
  if (!IsAudio(unit)) {
    unit->mCalcFunc = sub ? forms.kSub : forms.k;
    return true;
  }
  if (!AudioInputsFrom(unit, firstSignal)) {
    Unit_Refuse(unit, ctorName, "signal inputs are not audio rate");
    return false;
  }
  // Passes are asked about before the length, because a synth that runs in passes can have
  // 64-sample blocks too and still needs the mapping onto the World's block.
  if (sub)
    unit->mCalcFunc = forms.aSub;
  else if (unit->mBlockLength == 64 && forms.a64)
    unit->mCalcFunc = forms.a64;
  else if (unit->mBlockLength % 16 != 0)
    unit->mCalcFunc = forms.a;
  else
    unit->mCalcFunc = forms.a16;
  return true;
}

void Out_Ctor(Unit* u) {
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Start(unit, IsAudio(unit), -1.f);
  // Only chooses and does not run: a run here would write to the bus and stamp it before the
  // synth's first block. The wide form is chosen per unit at this point, so a later switch does
  // not touch units already running.
  Output_Choose(unit,
                {Out_next_a, Out_next_a_simd, gWideVectors ? Out_next_a_simd64_avx2 : Out_next_a_simd64, Out_next_a_sub,
                 Out_next_k, Out_next_k_sub},
                1, "Out_Ctor");
}

// --- ReplaceOut ---

template <int Form>
inline void ReplaceOut_Audio(BusUnitState* unit, int32_t n) {
  const uint32_t channels = unit->mNumInputs - 1;
  Bus_Track(unit, true, channels);
  const int32_t C = unit->mWorld->mBlockCount;
  for (uint32_t i = 0; i < channels; ++i) {
    if (!AudioChannelInRange(unit, i)) continue;
    // Copies whether or not the bus was written in this block, so earlier writers are lost. The
    // stamp makes later writers mix with this content and readers accept it.
    Form_Copy<Form>(AudioChannel(unit, i), unit->mInBuf[i + 1], n);
    unit->mTouched[i] = C;
  }
}

void ReplaceOut_next_a(Unit* unit, int32_t n) { ReplaceOut_Audio<0>(static_cast<BusUnitState*>(unit), n); }
void ReplaceOut_next_a_simd(Unit* unit, int32_t n) { ReplaceOut_Audio<1>(static_cast<BusUnitState*>(unit), n); }
void ReplaceOut_next_a_simd64(Unit* unit, int32_t n) { ReplaceOut_Audio<2>(static_cast<BusUnitState*>(unit), n); }

void ReplaceOut_next_a_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<BusUnitState*>(u);
  const uint32_t channels = unit->mNumInputs - 1;
  Bus_Track(unit, true, channels);
  World* w = unit->mWorld;
  const int32_t C = w->mBlockCount;
  const int32_t W = w->mBlockSize;
  const OutSubBlock s = OutSub(unit, n);
  for (uint32_t i = 0; i < channels; ++i) {
    if (!AudioChannelInRange(unit, i)) continue;
    float* bus = AudioChannel(unit, i);
    const float* x = unit->mInBuf[i + 1];
    for (int32_t j = 0; j < s.m; ++j) {
      const int32_t at = OutWorldIndex(s, j, W);
      if (at < 0) break;
      // Each pass overwrites just its own World samples, so nothing is cleared first, as adding
      // would need.
      bus[at] = x[OutSynthIndex(s, j, n)];
    }
    // Set in every pass; repeating it within a block changes nothing.
    unit->mTouched[i] = C;
  }
}

void ReplaceOut_next_k(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<BusUnitState*>(u);
  const uint32_t channels = unit->mNumInputs - 1;
  Bus_Track(unit, false, channels);
  const int32_t C = unit->mWorld->mBlockCount;
  for (uint32_t i = 0; i < channels; ++i) {
    if (!ControlChannelInRange(unit, i)) continue;
    // The last "ReplaceOut" to run in a block wins, and an "Out" after it adds to its value.
    unit->mBus[i] = unit->mInBuf[i + 1][0];
    unit->mTouched[i] = C;
  }
}

void ReplaceOut_next_k_sub(Unit* unit, int32_t n) {
  // A control value is written in the first pass, so a write that another unit makes afterwards is
  // not overwritten by later passes.
  if (unit->mParent->mSubBlockIndex == 0) ReplaceOut_next_k(unit, n);
}

void ReplaceOut_Ctor(Unit* u) {
  auto* unit = static_cast<BusUnitState*>(u);
  Bus_Start(unit, IsAudio(unit), -1.f);
  Output_Choose(unit,
                {ReplaceOut_next_a, ReplaceOut_next_a_simd, ReplaceOut_next_a_simd64, ReplaceOut_next_a_sub,
                 ReplaceOut_next_k, ReplaceOut_next_k_sub},
                1, "ReplaceOut_Ctor");
}

// --- XOut ---

void XOut_next_a(Unit* u, int32_t n) {
  auto* unit = static_cast<XOutState*>(u);
  // Inputs 0 and 1 are the bus number and the level, and the signals follow. Output_Choose
  // guarantees both.
  const uint32_t channels = unit->mNumInputs - 2;
  Bus_Track(unit, true, channels);
  const int32_t C = unit->mWorld->mBlockCount;
  const float l = unit->mInBuf[1][0];
  const float p = unit->mPrevLevel;
  // A changed level ramps over the block. A steady level of 1 replaces the bus, other steady
  // levels mix, and a steady 0 does nothing at all: the bus keeps its content and is not stamped.
  if (l != p) {
    const float d = static_cast<float>(unit->mRate->mSlopeFactor) * (l - p);
    for (uint32_t i = 0; i < channels; ++i) {
      if (!AudioChannelInRange(unit, i)) continue;
      float* bus = AudioChannel(unit, i);
      const float* x = unit->mInBuf[i + 2];
      // Every channel starts the ramp again from the old level, so all channels fade alike.
      float level = p;
      if (unit->mTouched[i] == C) {
        for (int32_t j = 0; j < n; ++j) {
          // Crossfades from what the bus holds to the signal: with 0.4 on the bus, a signal of 1
          // and a level of 0.25, the result is 0.55.
          bus[j] = (x[j] - bus[j]) * level + bus[j];
          level += d;
        }
      } else {
        for (int32_t j = 0; j < n; ++j) {
          // Nothing was written in this block, so the bus counts as 0 and the crossfade comes down
          // to level * x. What the buffer still holds is overwritten.
          bus[j] = level * x[j];
          level += d;
        }
        unit->mTouched[i] = C;
      }
    }
  } else if (l == 1.f) {
    for (uint32_t i = 0; i < channels; ++i) {
      if (!AudioChannelInRange(unit, i)) continue;
      std::memcpy(AudioChannel(unit, i), unit->mInBuf[i + 2], sizeof(float) * static_cast<size_t>(n));
      unit->mTouched[i] = C;
    }
  } else if (l != 0.f) {
    for (uint32_t i = 0; i < channels; ++i) {
      if (!AudioChannelInRange(unit, i)) continue;
      float* bus = AudioChannel(unit, i);
      const float* x = unit->mInBuf[i + 2];
      if (unit->mTouched[i] == C) {
        for (int32_t j = 0; j < n; ++j) bus[j] = (x[j] - bus[j]) * l + bus[j];
      } else {
        for (int32_t j = 0; j < n; ++j) bus[j] = l * x[j];
        unit->mTouched[i] = C;
      }
    }
  }
  // Stored even when no channel was in range, so the level does not ramp from an old value later.
  unit->mPrevLevel = l;
}

void XOut_next_a_simd(Unit* u, int32_t n) {
  auto* unit = static_cast<XOutState*>(u);
  const uint32_t channels = unit->mNumInputs - 2;
  Bus_Track(unit, true, channels);
  const int32_t C = unit->mWorld->mBlockCount;
  const float l = unit->mInBuf[1][0];
  const float p = unit->mPrevLevel;
  if (l != p) {
    const float d = static_cast<float>(unit->mRate->mSlopeFactor) * (l - p);
    for (uint32_t i = 0; i < channels; ++i) {
      if (!AudioChannelInRange(unit, i)) continue;
      float* bus = AudioChannel(unit, i);
      const float* x = unit->mInBuf[i + 2];
      if (unit->mTouched[i] == C) {
        // The same crossfade written as two weights that add up to 1. From an old level of 0.25
        // the bus starts at 0.75 and falls by d per sample, while the signal starts at 0.25 and
        // rises by d.
        Vec_MixRamped(bus, bus, Ramp{1.f - p, -d}, x, Ramp{p, d}, n);
      } else {
        Vec_MulRamp(bus, x, Ramp{p, d}, n);
        unit->mTouched[i] = C;
      }
    }
  } else if (l == 1.f) {
    for (uint32_t i = 0; i < channels; ++i) {
      if (!AudioChannelInRange(unit, i)) continue;
      Vec_Copy(AudioChannel(unit, i), unit->mInBuf[i + 2], n);
      unit->mTouched[i] = C;
    }
  } else if (l != 0.f) {
    for (uint32_t i = 0; i < channels; ++i) {
      if (!AudioChannelInRange(unit, i)) continue;
      float* bus = AudioChannel(unit, i);
      const float* x = unit->mInBuf[i + 2];
      if (unit->mTouched[i] == C) {
        // At a steady level of 0.25 the bus keeps 0.75 of its content and takes 0.25 of the
        // signal.
        Vec_MixScaled(bus, bus, 1.f - l, x, l, n);
      } else {
        Vec_MulScalar(bus, x, l, n);
        unit->mTouched[i] = C;
      }
    }
  }
  unit->mPrevLevel = l;
}

void XOut_next_a_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<XOutState*>(u);
  const uint32_t channels = unit->mNumInputs - 2;
  Bus_Track(unit, true, channels);
  World* w = unit->mWorld;
  const int32_t C = w->mBlockCount;
  const int32_t W = w->mBlockSize;
  const OutSubBlock s = OutSub(unit, n);
  const float l = unit->mInBuf[1][0];
  const float p = unit->mPrevLevel;
  // At a steady level of 1 the passes overwrite their parts of the block, so no clearing is
  // needed.
  if (l == p && l == 1.f) {
    for (uint32_t i = 0; i < channels; ++i) {
      if (!AudioChannelInRange(unit, i)) continue;
      float* bus = AudioChannel(unit, i);
      const float* x = unit->mInBuf[i + 2];
      for (int32_t j = 0; j < s.m; ++j) {
        const int32_t at = OutWorldIndex(s, j, W);
        if (at < 0) break;
        bus[at] = x[OutSynthIndex(s, j, n)];
      }
      unit->mTouched[i] = C;
    }
  } else if (!(l == p && l == 0.f)) {
    const bool ramp = l != p;
    // The level moves once per World sample, which is f synth samples, so the step is f times as
    // large. With a slope factor of 1/64 and f = 2 it is (l - p) / 32, and the 32 World samples of
    // a 64-sample pass complete the ramp.
    const float step = ramp ? static_cast<float>(unit->mRate->mSlopeFactor * (l - p) * s.f) : 0.f;
    for (uint32_t i = 0; i < channels; ++i) {
      if (!AudioChannelInRange(unit, i)) continue;
      float* bus = AudioChannel(unit, i);
      // On a cleared bus the crossfade below gives level * x, so one formula serves first and
      // later writers.
      if (s.k == 0 && unit->mTouched[i] != C) {
        unit->mTouched[i] = C;
        ZeroBlock(bus, W);
      }
      const float* x = unit->mInBuf[i + 2];
      float level = ramp ? p : l;
      for (int32_t j = 0; j < s.m; ++j) {
        const int32_t at = OutWorldIndex(s, j, W);
        if (at < 0) break;
        bus[at] = (x[OutSynthIndex(s, j, n)] - bus[at]) * level + bus[at];
        if (ramp) level += step;
      }
    }
  }
  // The ramp is done within one pass; the next pass takes the steady case unless the level has
  // moved again.
  unit->mPrevLevel = l;
}

void XOut_next_k(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<XOutState*>(u);
  const uint32_t channels = unit->mNumInputs - 2;
  Bus_Track(unit, false, channels);
  const int32_t C = unit->mWorld->mBlockCount;
  const float l = unit->mInBuf[1][0];
  for (uint32_t i = 0; i < channels; ++i) {
    if (!ControlChannelInRange(unit, i)) continue;
    const float x = unit->mInBuf[i + 2][0];
    if (unit->mTouched[i] == C) {
      // Control rate applies the new level at once, without a ramp, and has no special case for 0:
      // a first writer with level 0 puts 0 on the bus and stamps it.
      unit->mBus[i] = (x - unit->mBus[i]) * l + unit->mBus[i];
    } else {
      unit->mBus[i] = l * x;
      unit->mTouched[i] = C;
    }
  }
}

void XOut_next_k_sub(Unit* unit, int32_t n) {
  // Each further pass would mix once more. At a level of 0.5, two passes would bring a bus from 0
  // to 0.75 of the signal where 0.5 is meant.
  if (unit->mParent->mSubBlockIndex == 0) XOut_next_k(unit, n);
}

void XOut_Ctor(Unit* u) {
  auto* unit = static_cast<XOutState*>(u);
  Bus_Start(unit, IsAudio(unit), -1.f);
  // Starting at the present level means no fade in from 0. The count is tested here because this
  // runs before Output_Choose has checked it.
  unit->mPrevLevel = unit->mNumInputs > 1 ? unit->mInBuf[1][0] : 0.f;
  // There is no unrolled form, so 64-sample blocks run the vector form.
  Output_Choose(unit, {XOut_next_a, XOut_next_a_simd, nullptr, XOut_next_a_sub, XOut_next_k, XOut_next_k_sub}, 2,
                "XOut_Ctor");
}

// --- OffsetOut ---

void OffsetOut_next(Unit* u, int32_t n) {
  auto* unit = static_cast<OffsetOutState*>(u);
  const uint32_t channels = unit->mNumInputs - 1;
  Bus_Track(unit, true, channels);
  const int32_t C = unit->mWorld->mBlockCount;
  const int32_t o = unit->mOffset;
  // With n = 64 and an offset of 10, samples 0 to 53 go to bus places 10 to 63. Samples 54 to 63
  // are saved and appear at places 0 to 9 of the next block.
  const size_t rest = static_cast<size_t>(n - o);
  for (uint32_t i = 0; i < channels; ++i) {
    const float* x = unit->mInBuf[i + 1];
    // Each channel has its own stretch of mOffset floats; the pointer is null when no memory was
    // needed.
    float* saved = unit->mSaved ? unit->mSaved + size_t{i} * size_t(o) : nullptr;
    if (AudioChannelInRange(unit, i)) {
      float* bus = AudioChannel(unit, i);
      if (unit->mTouched[i] == C) {
        // In the first block nothing has been saved, and the places before the offset belong to
        // the time before the synth began.
        if (!unit->mFirst && saved)
          for (int32_t j = 0; j < o; ++j) bus[j] += saved[j];
        for (size_t j = 0; j < rest; ++j) bus[size_t(o) + j] += x[j];
      } else {
        if (o > 0) {
          // As first writer of the block the unit must fill the head too, with the saved tail or
          // with zeros, or old bus data would be heard there.
          if (unit->mFirst || !saved)
            ZeroBlock(bus, o);
          else
            std::memcpy(bus, saved, sizeof(float) * size_t(o));
        }
        std::memcpy(bus + o, x, sizeof(float) * rest);
        unit->mTouched[i] = C;
      }
    }
    // Comes after the old tail has been delivered, as it overwrites it. It is done for channels
    // out of range as well, so the tail is current if the channel is in range for the next block.
    if (saved) std::memcpy(saved, x + rest, sizeof(float) * size_t(o));
  }
  unit->mFirst = false;
}

void OffsetOut_next_sub(Unit* u, int32_t n) {
  auto* unit = static_cast<OffsetOutState*>(u);
  const uint32_t channels = unit->mNumInputs - 1;
  Bus_Track(unit, true, channels);
  World* w = unit->mWorld;
  const int32_t C = w->mBlockCount;
  const int32_t N = w->mBlockSize;
  const int32_t o = unit->mOffset;
  const OutSubBlock s = OutSub(unit, n);
  for (uint32_t i = 0; i < channels; ++i) {
    const float* x = unit->mInBuf[i + 1];
    float* saved = unit->mSaved ? unit->mSaved + size_t{i} * size_t(o) : nullptr;
    const bool inRange = AudioChannelInRange(unit, i);
    float* bus = inRange ? AudioChannel(unit, i) : nullptr;
    if (inRange && s.k == 0) {
      if (unit->mTouched[i] != C) {
        // The first pass prepares the whole block for adding: the tail of the last block up to the
        // offset, then zeros.
        for (int32_t j = 0; j < o; ++j) bus[j] = (unit->mFirst || !saved) ? 0.f : saved[j];
        ZeroBlock(bus + o, N - o);
        unit->mTouched[i] = C;
      } else if (!unit->mFirst && saved) {
        // Another unit has written this block, so the tail is mixed in and the rest left alone.
        for (int32_t j = 0; j < o; ++j) bus[j] += saved[j];
      }
    }
    for (int32_t j = 0; j < s.m; ++j) {
      // The place in the World's block, moved on by the offset. With a block of 64, an offset of
      // 10 and 32 World samples per pass, sample 30 of pass 1 is at 10 + 32 + 30 = 72 and goes to
      // saved[8].
      const int64_t at = int64_t{o} + int64_t{s.k} * s.m + j;
      const float v = x[OutSynthIndex(s, j, n)];
      if (at < N) {
        if (bus) bus[at] += v;
      } else if (saved && at - N < o) {
        // The tail of the last block was used up in pass 0 before this loop, so its place can be
        // filled again within the same block.
        saved[at - N] = v;
      }
    }
  }
  // Cleared only once all passes have run, so the flag is off when a full tail is there to
  // deliver.
  if (s.k == unit->mParent->mSubBlockCount - 1) unit->mFirst = false;
}

void OffsetOut_Ctor(Unit* u) {
  auto* unit = static_cast<OffsetOutState*>(u);
  World* w = unit->mWorld;
  Bus_Start(unit, true, -1.f);
  // The destructor returns early on null, so this is set before any check can end the constructor.
  unit->mSaved = nullptr;
  unit->mFirst = true;
  // The offset lies within the block; a stray value is held to it.
  int32_t o = unit->mParent->mSampleOffset;
  if (o < 0) o = 0;
  // Keeping the offset below the block size leaves at least one sample of each block that is
  // written without delay.
  if (o > w->mBlockSize - 1) o = w->mBlockSize - 1;
  unit->mOffset = o;
  const bool sub = InSubBlocks(unit);
  if (!HasInputs(unit, 1, "OffsetOut_Ctor")) return;
  if (!IsAudio(unit)) {
    // The offset is a position within an audio block.
    Unit_Refuse(unit, "OffsetOut_Ctor", "audio rate only");
    return;
  }
  // The block functions read n samples from each signal, so this is tested before one of them is
  // installed.
  if (!AudioInputsFrom(unit, 1)) {
    Unit_Refuse(unit, "OffsetOut_Ctor", "signal inputs are not audio rate");
    return;
  }
  unit->mCalcFunc = sub ? OffsetOut_next_sub : OffsetOut_next;
  const uint32_t channels = unit->mNumInputs - 1;
  // With an offset of 0 the unit writes like "Out" and needs no memory.
  if (o >= 1 && channels > 0) {
    const size_t count = size_t{channels} * size_t(o);
    unit->mSaved = static_cast<float*>(ft->rtAlloc(w, sizeof(float) * count));
    if (!unit->mSaved) {
      // Also replaces the calculation function installed above.
      Unit_AllocFailed(unit, "OffsetOut_Ctor");
      return;
    }
    std::memset(unit->mSaved, 0, sizeof(float) * count);
  }
}

// A synth freed in the middle of a run still delivers the tail of its last block.
void OffsetOut_Dtor(Unit* u) {
  auto* unit = static_cast<OffsetOutState*>(u);
  if (!unit->mSaved) return;
  World* w = unit->mWorld;
  const int32_t C = w->mBlockCount;
  const int32_t o = unit->mOffset;
  const uint32_t channels = unit->mNumInputs - 1;
  // Without a completed block there is no tail to deliver, only memory to give back.
  if (!unit->mFirst) {
    for (uint32_t i = 0; i < channels; ++i) {
      if (!AudioChannelInRange(unit, i)) continue;
      float* bus = AudioChannel(unit, i);
      const float* saved = unit->mSaved + size_t{i} * size_t(o);
      // The usual writer rule applies here too: mix with what this block already holds, or become
      // its first writer.
      if (unit->mTouched[i] == C) {
        for (int32_t j = 0; j < o; ++j) bus[j] += saved[j];
      } else {
        std::memcpy(bus, saved, sizeof(float) * size_t(o));
        // As first writer the unit stamps the bus, and readers then take the whole block, so the
        // part after the tail must not keep old data.
        ZeroBlock(bus + o, w->mBlockSize - o);
        unit->mTouched[i] = C;
      }
    }
  }
  ft->rtFree(w, unit->mSaved);
  unit->mSaved = nullptr;
}

// --- SharedOut ---

void SharedOut_next(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<SharedBusState*>(u);
  const uint32_t channels = unit->mNumInputs - 1;
  Shared_Track(unit, channels);
  World* w = unit->mWorld;
  // The count test covers the starting position, as in SharedIn_next; a unit that does not fit
  // writes nothing at all.
  if (!w->mSharedControlValues || !unit->mPosition || channels > w->mNumSharedControlValues) return;
  // Shared values have no stamps and are not mixed: the last unit to write decides.
  for (uint32_t i = 0; i < channels; ++i) unit->mPosition[i] = unit->mInBuf[i + 1][0];
}

void SharedOut_Ctor(Unit* u) {
  auto* unit = static_cast<SharedBusState*>(u);
  if (!HasInputs(unit, 1, "SharedOut_Ctor")) return;
  unit->mLastBus = -1.f;
  unit->mPosition = unit->mWorld->mSharedControlValues;
  unit->mCalcFunc = SharedOut_next;
  // Unlike the bus writers this one runs at construction, so the shared values are set before the
  // first block.
  SharedOut_next(unit, 1);
}

// ===========================================================================
// Local buses

// The write serial number: the block counter, or in a synth that runs
// several passes per block counter x passes + pass, so that the local bus
// works per pass.
inline int64_t LocalSerial(const Unit* unit) { return int64_t{static_cast<uint32_t>(unit->mWorld->mBlockCount)}; }

inline int64_t LocalSerialSub(const Unit* unit) {
  const Graph* g = unit->mParent;
  // With 4 passes, pass 3 of block 10 is 43 and pass 0 of block 11 is 44, so the pass before is
  // always one less, across block borders as well.
  return int64_t{static_cast<uint32_t>(unit->mWorld->mBlockCount)} * g->mSubBlockCount + g->mSubBlockIndex;
}

// Written in this block or the one before (low 32 bits of the counter).
inline bool LocalFresh(int64_t stamp, int64_t serial) {
  // The unsigned difference survives the wrap of the counter: serial 0 against stamp 4294967295
  // gives 1 and counts as the block before.
  return stamp != kNeverWritten && static_cast<uint32_t>(serial) - static_cast<uint32_t>(stamp) <= 1u;
}

inline bool LocalFreshSub(int64_t stamp, int64_t serial) {
  // These serials exceed 32 bits, so they are compared in full width.
  return stamp != kNeverWritten && (stamp == serial || serial - stamp == 1);
}

// A "LocalIn" with more outputs than inputs gives 0 on the outputs that have no input.
inline float LocalDefault(const Unit* unit, uint32_t c) { return c < unit->mNumInputs ? unit->mInBuf[c][0] : 0.f; }

template <int Form, bool Sub>
inline void LocalIn_Audio(LocalInState* unit, int32_t n) {
  const int64_t T = Sub ? LocalSerialSub(unit) : LocalSerial(unit);
  const int32_t L = unit->mBlockLength;
  for (uint32_t c = 0; c < unit->mNumOutputs; ++c) {
    float* out = unit->mOutBuf[c];
    const int64_t S = unit->mStamps[c];
    // A stamp equal to the serial means a "LocalOut" ran earlier in this block or pass; one behind
    // means it ran after the "LocalIn" last time, which is the usual feedback.
    if (Sub ? LocalFreshSub(S, T) : LocalFresh(S, T)) {
      Form_Copy<Form>(out, unit->mData + size_t{c} * static_cast<size_t>(L), n);
    } else {
      const float v = LocalDefault(unit, c);
      if constexpr (Form == 2) {
        const Vec4 pattern = Vec4_Splat(v);
        Vec4_Store(out, pattern);
        Vec_Fill64Tail(out + 4, pattern);
      } else if constexpr (Form == 1) {
        Vec_Fill(out, Vec4_Splat(v), n);
      } else {
        FillBlock(out, v, n);
      }
    }
  }
}

void LocalIn_next_a(Unit* unit, int32_t n) { LocalIn_Audio<0, false>(static_cast<LocalInState*>(unit), n); }
void LocalIn_next_a_simd(Unit* unit, int32_t n) { LocalIn_Audio<1, false>(static_cast<LocalInState*>(unit), n); }
void LocalIn_next_a_simd64(Unit* unit, int32_t n) { LocalIn_Audio<2, false>(static_cast<LocalInState*>(unit), n); }
void LocalIn_next_a_sub(Unit* unit, int32_t n) { LocalIn_Audio<0, true>(static_cast<LocalInState*>(unit), n); }

template <bool Sub>
inline void LocalIn_Control(LocalInState* unit) {
  // At control rate each channel is a single value, so mData is indexed by channel directly.
  const int64_t T = Sub ? LocalSerialSub(unit) : LocalSerial(unit);
  for (uint32_t c = 0; c < unit->mNumOutputs; ++c) {
    const int64_t S = unit->mStamps[c];
    *unit->mOutBuf[c] = (Sub ? LocalFreshSub(S, T) : LocalFresh(S, T)) ? unit->mData[c] : LocalDefault(unit, c);
  }
}

void LocalIn_next_k(Unit* unit, int32_t /*n*/) { LocalIn_Control<false>(static_cast<LocalInState*>(unit)); }
void LocalIn_next_k_sub(Unit* unit, int32_t /*n*/) { LocalIn_Control<true>(static_cast<LocalInState*>(unit)); }

void LocalIn_Ctor(Unit* u) {
  auto* unit = static_cast<LocalInState*>(u);
  // Cleared before the allocation can fail: the destructor tests mRaw, and LocalOut_Target tests
  // mData.
  unit->mData = nullptr;
  unit->mStamps = nullptr;
  unit->mRaw = nullptr;
  const bool audio = IsAudio(unit);
  const uint32_t channels = unit->mNumOutputs;
  const size_t L = audio ? static_cast<size_t>(unit->mBlockLength) : 1;
  // Samples take one 4-byte word and each 8-byte stamp takes two: 2 channels of 64 samples make
  // 128 + 4 = 132 words, or 528 bytes. The 128 bytes added below cover the rounding, at most 31
  // for the samples and 7 for the stamps.
  const size_t words = size_t{channels} * L + 2 * size_t{channels};
  void* raw = ft->rtAlloc(unit->mWorld, words * 4 + 128);
  if (!raw) {
    Unit_AllocFailed(unit, "LocalIn_Ctor");
    return;
  }
  unit->mRaw = raw;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to a multiple of 32: an address ending in 0x08 moves on to one ending in 0x20.
  unit->mData = reinterpret_cast<float*>((base + 31) & ~uintptr_t{31});
  const uintptr_t stamps = reinterpret_cast<uintptr_t>(unit->mData + size_t{channels} * L);
  unit->mStamps = reinterpret_cast<int64_t*>((stamps + 7) & ~uintptr_t{7});
  for (uint32_t c = 0; c < channels; ++c) unit->mStamps[c] = kNeverWritten;
  std::memset(unit->mData, 0, sizeof(float) * size_t{channels} * L);

  Graph* g = unit->mParent;
  Unit** slot = audio ? &g->mLocalAudioBusUnit : &g->mLocalControlBusUnit;
  // The second unit keeps its own memory until its destructor runs, but the slot stays with the
  // first, so a "LocalOut" does not find the second.
  if (*slot) {
    // One local bus per rate and synth: a second "LocalIn" is silent.
    Unit_Silence(unit);
    return;
  }
  *slot = unit;
  const bool sub = InSubBlocks(unit);
  if (audio) {
    if (sub)
      unit->mCalcFunc = LocalIn_next_a_sub;
    else if (unit->mBlockLength == 64)
      unit->mCalcFunc = LocalIn_next_a_simd64;
    else if (unit->mBlockLength % 16 != 0)
      unit->mCalcFunc = LocalIn_next_a;
    else
      unit->mCalcFunc = LocalIn_next_a_simd;
    // The plain form takes a single sample, which the vector forms cannot. Nothing has been
    // written yet, so the outputs get their defaults.
    LocalIn_next_a(unit, 1);
  } else {
    unit->mCalcFunc = sub ? LocalIn_next_k_sub : LocalIn_next_k;
    LocalIn_next_k(unit, 1);
  }
}

void LocalIn_Dtor(Unit* u) {
  auto* unit = static_cast<LocalInState*>(u);
  // Frees the address the allocator gave; mData may have been rounded up from it.
  if (unit->mRaw) ft->rtFree(unit->mWorld, unit->mRaw);
}

// The synth's "LocalIn" of this unit's rate when it matches this unit's channels.
inline LocalInState* LocalOut_Target(Unit* unit, bool audio) {
  Graph* g = unit->mParent;
  auto* in = static_cast<LocalInState*>(audio ? g->mLocalAudioBusUnit : g->mLocalControlBusUnit);
  // Without a "LocalIn" of this rate, or with another channel count, the write is dropped.
  // Matching counts keep channel c within the bus.
  if (!in || !in->mData || in->mNumOutputs != unit->mNumInputs) return nullptr;
  return in;
}

template <int Form, bool Sub>
inline void LocalOut_Audio(Unit* unit, int32_t n) {
  LocalInState* in = LocalOut_Target(unit, true);
  if (!in) return;
  const int64_t T = Sub ? LocalSerialSub(unit) : LocalSerial(unit);
  // The stride of the "LocalIn" is used, because the memory was laid out with its block length.
  const int32_t L = in->mBlockLength;
  // A longer block would run into the next channel's samples, or past the last channel into the
  // stamps.
  if (n > L) n = L;
  for (uint32_t c = 0; c < unit->mNumInputs; ++c) {
    float* data = in->mData + size_t{c} * static_cast<size_t>(L);
    const float* x = unit->mInBuf[c];
    // Several "LocalOut" units in one block or pass are summed; the first replaces what the
    // "LocalIn" has had its chance to read.
    if (in->mStamps[c] == T) {
      Form_Accumulate<Form>(data, x, n);
    } else {
      Form_Copy<Form>(data, x, n);
      in->mStamps[c] = T;
    }
  }
}

void LocalOut_next_a(Unit* unit, int32_t n) { LocalOut_Audio<0, false>(unit, n); }
void LocalOut_next_a_simd(Unit* unit, int32_t n) { LocalOut_Audio<1, false>(unit, n); }
void LocalOut_next_a_simd64(Unit* unit, int32_t n) { LocalOut_Audio<2, false>(unit, n); }
void LocalOut_next_a_sub(Unit* unit, int32_t n) { LocalOut_Audio<0, true>(unit, n); }

template <bool Sub>
inline void LocalOut_Control(Unit* unit) {
  LocalInState* in = LocalOut_Target(unit, false);
  if (!in) return;
  const int64_t T = Sub ? LocalSerialSub(unit) : LocalSerial(unit);
  for (uint32_t c = 0; c < unit->mNumInputs; ++c) {
    const float x = unit->mInBuf[c][0];
    // Compared with the full serial, so in a synth with passes each pass starts a new value and
    // does not add to the one before.
    if (in->mStamps[c] == T) {
      in->mData[c] += x;
    } else {
      in->mData[c] = x;
      in->mStamps[c] = T;
    }
  }
}

void LocalOut_next_k(Unit* unit, int32_t /*n*/) { LocalOut_Control<false>(unit); }
void LocalOut_next_k_sub(Unit* unit, int32_t /*n*/) { LocalOut_Control<true>(unit); }

void LocalOut_Ctor(Unit* unit) {
  // There is no bus number, so the signals start at input 0 and any number of them is accepted
  // here; the match with the "LocalIn" is tested on every run.
  Output_Choose(unit,
                {LocalOut_next_a, LocalOut_next_a_simd, LocalOut_next_a_simd64, LocalOut_next_a_sub, LocalOut_next_k,
                 LocalOut_next_k_sub},
                0, "LocalOut_Ctor");
}

// ===========================================================================
// Registration

struct Entry {
  const char* name;
  size_t size;
  UnitCtorFunc ctor;
  UnitDtorFunc dtor;
  // Handed to the loader at registration. It agrees with the count each constructor tests through
  // HasInputs, and the two have to be changed together.
  int32_t minInputs;  // inputs the unit reads whatever its channel count
};

}  // namespace

bool IoUnits_UseWideVectors(bool on) {
  // A request cannot turn the wide forms on where the processor lacks AVX2.
  gWideVectors = on && platform::cpu_has_avx2();
  // Recorded for either answer, so loading the family afterwards does not replace it with the
  // default.
  gWideVectorsChosen = true;
  return gWideVectors;
}

void IoUnits_Load(PluginInterface* table) {
  // Stored first, since registration below goes through it and a registered unit can be
  // constructed.
  ft = table;
  StaticTables_Init();
  // Decided before registration, as Out_Ctor looks at it when it picks a form.
  if (!gWideVectorsChosen) gWideVectors = platform::cpu_has_avx2();
  static const Entry kUnits[] = {
      {"OffsetOut", sizeof(OffsetOutState), OffsetOut_Ctor, OffsetOut_Dtor, 1},
      {"LocalIn", sizeof(LocalInState), LocalIn_Ctor, LocalIn_Dtor, 0},
      {"XOut", sizeof(XOutState), XOut_Ctor, nullptr, 2},
      {"LagControl", sizeof(LagControlState), LagControl_Ctor, LagControl_Dtor, 0},
      {"AudioControl", sizeof(AudioControlState), AudioControl_Ctor, AudioControl_Dtor, 0},
      {"Control", sizeof(Unit), Control_Ctor, nullptr, 0},
      {"TrigControl", sizeof(Unit), TrigControl_Ctor, nullptr, 0},
      {"ReplaceOut", sizeof(BusUnitState), ReplaceOut_Ctor, nullptr, 1},
      {"Out", sizeof(BusUnitState), Out_Ctor, nullptr, 1},
      {"LocalOut", sizeof(Unit), LocalOut_Ctor, nullptr, 0},
      {"In", sizeof(InState), In_Ctor, In_Dtor, 1},
      {"LagIn", sizeof(LagInState), LagIn_Ctor, nullptr, 2},
      {"InFeedback", sizeof(InFeedbackState), InFeedback_Ctor, InFeedback_Dtor, 1},
      {"InTrig", sizeof(BusUnitState), InTrig_Ctor, nullptr, 1},
      {"SharedOut", sizeof(SharedBusState), SharedOut_Ctor, nullptr, 1},
      {"SharedIn", sizeof(SharedBusState), SharedIn_Ctor, nullptr, 1},
  };
  for (const Entry& e : kUnits) {
    ft->registerUnit(e.name, e.size, e.ctor, e.dtor, 0);
    // The entry in the interface table is optional and tested for null. Units without a minimum
    // are not announced.
    if (e.minInputs > 0 && ft->setUnitMinIO) ft->setUnitMinIO(e.name, e.minInputs, 0);
  }
}

}  // namespace orvane
