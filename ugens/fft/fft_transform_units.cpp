// Each frame "FFT" and "IFFT" read the buffer's data pointer and size again:
// a buffer replaced by another block of the same size is followed (the plan
// is pointed at the new block), a buffer freed or resized is never touched.
#include "ugens/fft/fft_transform_units.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/float_to_int.h"
#include "server/graph_def.h"
#include "server/plugin_interface.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/common/zero_output.h"
#include "ugens/fft/fft_shared.h"

namespace orvane::fft {

namespace {

// State shared by the transform units. fullBufSize is the spectrum's size and audioSize the
// windowed part of it. In FFTUnit pos counts the samples gathered towards the next hop; in
// IFFTUnit it is the next overlap sample to play. fftSndBuf is borrowed from the World, while the
// plan is owned by the unit.
struct FFTBase : Unit {
  SoundBuffer* fftSndBuf;
  int32_t pos;
  int32_t fullBufSize;
  int32_t audioSize;
  uint32_t fftBufNum;
  FftPlan* plan;
};

// inputBuf holds audioSize samples: shuntSize old ones kept from earlier hops, then room for
// hopSize new ones. The two sizes add up to audioSize.
struct FFTUnit : FFTBase {
  int32_t hopSize;
  int32_t shuntSize;
  int32_t windowType;
  int32_t numSamples;
  float* inputBuf;
};

// overlapBuf holds audioSize samples of summed frames; those before pos have been played.
struct IFFTUnit : FFTBase {
  int32_t windowType;
  float* overlapBuf;
  int32_t numSamples;
};

struct FFTTriggerUnit : FFTBase {
  int32_t numPeriods;
  int32_t periodsRemaining;
};

// Truncates first and clamps after, so 0.9 and -0.5 both select type 0 and 7 selects type 1.
int16_t WindowTypeInput(const Unit* unit, uint32_t i) {
  return static_cast<int16_t>(std::clamp(truncToInt32(In0(unit, i)), -1, 1));
}

bool IsPowerOfTwo(int32_t x) { return x > 0 && std::has_single_bit(static_cast<uint32_t>(x)); }

// The checks every transform unit makes of its buffer and frame size.
bool FFTBase_Ctor(FFTBase* unit, uint32_t frameSizeInput) {
  World* world = unit->mWorld;
  const float number = In0(unit, 0);
  SoundBuffer* buffer = Fft_FindBuffer(unit, number, false);
  const int32_t b = truncToInt32(number);
  if (!buffer) {
    if (world->mVerbosityLevel > -1)
      UnitInterface_Get()->printLog("FFTBase_Ctor error: invalid buffer number: %i.\n", b);
    return false;
  }
  if (!buffer->mData) {
    if (world->mVerbosityLevel > -1)
      UnitInterface_Get()->printLog("FFTBase_Ctor error: Buffer %i not initialised.\n", b);
    return false;
  }
  unit->fftSndBuf = buffer;
  unit->fftBufNum = static_cast<uint32_t>(b);
  unit->fullBufSize = buffer->mSamples;
  const int32_t frame = truncToInt32(In0(unit, frameSizeInput));
  // A frame size of 0, or one larger than the buffer, means the whole buffer.
  unit->audioSize = (frame >= 1 && frame <= buffer->mSamples) ? frame : buffer->mSamples;
  if (!IsPowerOfTwo(unit->fullBufSize)) {
    UnitInterface_Get()->printLog("FFTBase_Ctor error: buffer size (%i) not a power of two.\n", unit->fullBufSize);
    return false;
  }
  if (!IsPowerOfTwo(unit->audioSize)) {
    UnitInterface_Get()->printLog("FFTBase_Ctor error: audio frame size (%i) not a power of two.\n", unit->audioSize);
    return false;
  }
  const int32_t block = Unit_SynthBlockSize(unit);
  // Frames are filled and played in whole blocks, so a frame must end on a block edge: with a
  // block of 64, a frame of 32 is refused and 128 is accepted.
  if (unit->audioSize < 8 || unit->audioSize % block != 0) {
    UnitInterface_Get()->printLog("FFTBase_Ctor error: audio frame size (%i) not a multiple of the block size (%i).\n",
                                  unit->audioSize, block);
    return false;
  }
  unit->pos = 0;
  unit->mOutBuf[0][0] = number;
  return true;
}

// The buffer still holds a block of the size the plan was made for; the plan
// follows the block the buffer holds now. False: leave the buffer alone.
bool FFTBase_Follow(FFTBase* unit, bool planReads, bool planWrites) {
  const SoundBuffer* buffer = unit->fftSndBuf;
  if (!buffer->mData || buffer->mSamples != unit->fullBufSize) return false;
  if (planReads) unit->plan->input = buffer->mData;
  if (planWrites) unit->plan->output = buffer->mData;
  return true;
}

// The chain value: the buffer number when a frame was transformed, else -1.
float FFT_Step(FFTUnit* unit) {
  std::memcpy(unit->inputBuf + unit->shuntSize + unit->pos, unit->mInBuf[1],
              static_cast<size_t>(unit->numSamples) * sizeof(float));
  unit->pos += unit->numSamples;
  if (unit->pos < unit->hopSize) return -1.f;
  unit->pos = 0;
  if (!FFTBase_Follow(unit, false, true)) return -1.f;
  float chain = -1.f;
  // With this input at 0 or below the frame is skipped, but the history still slides on, so the
  // next active frame covers the latest samples.
  if (In0(unit, 4) > 0.f) {
    UnitInterface_Get()->fftForward(unit->plan);
    // The transform writes real and imaginary pairs, so a polar tag left by an earlier frame has
    // to be replaced.
    unit->fftSndBuf->mCoord = kSpectrumComplex;
    chain = static_cast<float>(unit->fftBufNum);
  }
  // The regions overlap when the hop is under half the frame: with a hop of 256 in 1024, 768
  // floats move down by 256. Hence memmove rather than memcpy.
  std::memmove(unit->inputBuf, unit->inputBuf + unit->hopSize, static_cast<size_t>(unit->shuntSize) * sizeof(float));
  return chain;
}

// Built at audio rate, the chain value is held over the block.
void FFT_next(Unit* u, int32_t n) { Unit_HoldOutput(u, 0, FFT_Step(static_cast<FFTUnit*>(u)), n); }

void FFT_Ctor(Unit* u) {
  auto* unit = static_cast<FFTUnit*>(u);
  unit->windowType = WindowTypeInput(u, 3);
  // Both pointers are cleared before the first check that can fail, because FFTBase_Dtor frees
  // whatever is not null.
  unit->plan = nullptr;
  unit->inputBuf = nullptr;
  if (!FFTBase_Ctor(unit, 5)) {
    u->mCalcFunc = FftUnit_NoFrame;
    FftUnit_NoFrame(u, 1);
    return;
  }
  const int32_t block = Unit_SynthBlockSize(u);
  int32_t hop = truncToInt32(std::clamp(In0(u, 2), 0.f, 1.f) * static_cast<float>(unit->audioSize));
  if (hop < block) {
    UnitInterface_Get()->printLog("FFT_Ctor: hopsize smaller than HX's block size (%i) - automatically corrected.\n",
                                  block);
    hop = block;
  } else if (hop % block != 0) {
    UnitInterface_Get()->printLog(
        "FFT_Ctor: hopsize (%i) not an exact multiple of HX's block size (%i) - automatically corrected.\n", hop,
        block);
    // Rounds down to whole blocks: 0.3 of 1024 is 307, which becomes 256 with a block of 64. Since
    // the frame is a multiple of the block, the hop stays between one block and the frame, and
    // shuntSize is not negative.
    hop = hop / block * block;
  }
  unit->hopSize = hop;
  unit->shuntSize = unit->audioSize - hop;
  FftAllocator allocator = FftUnit_Allocator(u->mWorld);
  unit->inputBuf = static_cast<float*>(
      UnitInterface_Get()->rtAlloc(u->mWorld, static_cast<size_t>(unit->audioSize) * sizeof(float)));
  if (unit->inputBuf)
    unit->plan = UnitInterface_Get()->fftCreate(
        static_cast<size_t>(unit->fullBufSize), static_cast<size_t>(unit->audioSize),
        static_cast<int16_t>(unit->windowType), unit->inputBuf, unit->fftSndBuf->mData, 1, &allocator);
  // Covers both failures, since the plan is not attempted when inputBuf could not be had. The
  // memory already obtained is left for the destructor.
  if (!unit->plan) {
    UnitInterface_Get()->printLog("%s: alloc failed, increase server's RT memory (e.g. via the -m option)\n",
                                  "FFT_Ctor");
    u->mDone = 1;
    u->mCalcFunc = FftUnit_NoFrame;
    FftUnit_NoFrame(u, 1);
    return;
  }
  // The first frame reaches back into the history area, which must read as silence rather than old
  // pool contents.
  std::memset(unit->inputBuf, 0, static_cast<size_t>(unit->audioSize) * sizeof(float));
  // An input below audio rate delivers one value per call, so the hop is then counted in calls: a
  // hop of 512 takes 512 blocks to fill.
  unit->numSamples = u->mInput[1]->mCalcRate == kCalcRate_Audio ? block : 1;
  u->mCalcFunc = FFT_next;
}

// Frees the plan and the unit's own buffer, whichever exist.
template <class T, float* T::*Own>
void FFTBase_Dtor(Unit* u) {
  auto* unit = static_cast<T*>(u);
  FftAllocator allocator = FftUnit_Allocator(u->mWorld);
  if (unit->plan) UnitInterface_Get()->fftDestroy(unit->plan, &allocator);
  if (unit->*Own) UnitInterface_Get()->rtFree(u->mWorld, unit->*Own);
}

// Overlap-add: a new frame is summed onto the unplayed rest of the earlier ones, then one call's
// worth of samples is played from pos. A negative chain value means no new frame, and playing
// continues from what is left.
void IFFT_next(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<IFFTUnit*>(u);
  const int32_t size = unit->audioSize;
  if (In0(u, 0) >= 0.f && FFTBase_Follow(unit, true, true)) {
    // Units between FFT and IFFT may have left the buffer in polar form, which the inverse
    // transform cannot read.
    Spectrum_ToComplexApx(unit->fftSndBuf);
    UnitInterface_Get()->fftInverse(unit->plan);
    const float* frame = unit->fftSndBuf->mData;
    float* overlap = unit->overlapBuf;
    // pos moves by a divisor of size and stops at size, so r is not negative. With size 1024 and
    // pos 512, the 512 unplayed samples move to the front, the frame's first half is added to them
    // and its second half is copied in behind, where no older sound remains.
    const int32_t r = size - unit->pos;
    std::memmove(overlap, overlap + unit->pos, static_cast<size_t>(r) * sizeof(float));
    Vec_AccumulateAny(r, overlap, frame);
    std::memcpy(overlap + r, frame + r, static_cast<size_t>(size - r) * sizeof(float));
    unit->pos = 0;
  }
  // The last frame has been played out with no successor, so the output is silent until one
  // arrives.
  if (unit->pos >= size) {
    UnitInterface_Get()->zeroUnitOutputs(u, unit->numSamples);
    return;
  }
  std::memcpy(u->mOutBuf[0], unit->overlapBuf + unit->pos, static_cast<size_t>(unit->numSamples) * sizeof(float));
  unit->pos += unit->numSamples;
}

void IFFT_Ctor(Unit* u) {
  auto* unit = static_cast<IFFTUnit*>(u);
  unit->windowType = WindowTypeInput(u, 1);
  unit->plan = nullptr;
  unit->overlapBuf = nullptr;
  if (!FFTBase_Ctor(unit, 2)) {
    Unit_Silence(u);
    return;
  }
  FftAllocator allocator = FftUnit_Allocator(u->mWorld);
  const auto bytes = static_cast<size_t>(unit->audioSize) * sizeof(float);
  unit->overlapBuf = static_cast<float*>(UnitInterface_Get()->rtAlloc(u->mWorld, bytes));
  float* data = unit->fftSndBuf->mData;
  if (unit->overlapBuf)
    unit->plan =
        UnitInterface_Get()->fftCreate(static_cast<size_t>(unit->fullBufSize), static_cast<size_t>(unit->audioSize),
                                       static_cast<int16_t>(unit->windowType), data, data, 0, &allocator);
  if (!unit->plan) {
    Unit_AllocFailed(u, "IFFT_Ctor");
    return;
  }
  std::memset(unit->overlapBuf, 0, bytes);
  unit->numSamples = u->mCalcRate == kCalcRate_Audio ? Unit_SynthBlockSize(u) : 1;
  u->mCalcFunc = IFFT_next;
  // Runs one step during construction, which replaces the buffer number FFTBase_Ctor left in the
  // output.
  IFFT_next(u, 1);
}

// Built at audio rate, the chain value is held over the block.
void FFTTrigger_next(Unit* u, int32_t n) {
  auto* unit = static_cast<FFTTriggerUnit*>(u);
  if (unit->periodsRemaining > 0) {
    Unit_HoldOutput(u, 0, -1.f, n);
    --unit->periodsRemaining;
    return;
  }
  Unit_HoldOutput(u, 0, static_cast<float>(unit->fftBufNum), n);
  unit->periodsRemaining = unit->numPeriods;
}

void FFTTrigger_Ctor(Unit* u) {
  auto* unit = static_cast<FFTTriggerUnit*>(u);
  unit->plan = nullptr;
  unit->pos = 0;
  const float number = In0(u, 0);
  SoundBuffer* buffer = Unit_ResolveBuffer(u, number);
  // Number 0 matches the fallback below, which takes world buffer 0 when the given number resolves
  // to nothing.
  unit->fftBufNum = buffer ? static_cast<uint32_t>(truncToInt32(number)) : 0u;
  if (!buffer) buffer = Fft_FindBuffer(u, 0.f, true);
  unit->fftSndBuf = buffer;
  unit->fullBufSize = buffer ? buffer->mSamples : 0;
  const int32_t block = Unit_SynthBlockSize(u);
  // A hop of 0 (or one that rounds to no period) announces every block.
  const int32_t periods = truncToInt32(static_cast<float>(unit->fullBufSize) * In0(u, 1) / static_cast<float>(block));
  // The announcing block is itself one of the periods: 1024 samples at a hop of 0.5 with a block
  // of 64 make 8 periods, so 7 blocks of -1 precede each announcement. Without a buffer the size
  // is 0 and each block announces.
  unit->numPeriods = periods > 0 ? periods - 1 : 0;
  unit->periodsRemaining = unit->numPeriods;
  // Only the tag is set; the data is not converted, so the input must state the form the buffer
  // already has.
  if (buffer) buffer->mCoord = In0(u, 2) == 1.f ? kSpectrumPolar : kSpectrumComplex;
  u->mOutBuf[0][0] = number;
  u->mCalcFunc = FFTTrigger_next;
}

// A refused unit's log line names the unit.
constexpr UnitRow kRows[] = {
    {"FFT", "FFT", sizeof(FFTUnit), FFT_Ctor, {6, 1}, FFTBase_Dtor<FFTUnit, &FFTUnit::inputBuf>},
    {"IFFT", "IFFT", sizeof(IFFTUnit), IFFT_Ctor, {3, 1}, FFTBase_Dtor<IFFTUnit, &IFFTUnit::overlapBuf>},
    {"FFTTrigger", "FFTTrigger", sizeof(FFTTriggerUnit), FFTTrigger_Ctor, {3, 1}},
};

}  // namespace

void FftTransformUnits_Load(PluginInterface* table) { UnitTable_Register<kRows>(table); }

}  // namespace orvane::fft
