/*
 * Convolves a signal with a long impulse response cut into partitions of half the FFT size. The
 * generator writes one zero-padded spectrum per partition into a buffer, and the unit multiplies
 * those spectra with the spectrum of each new stretch of input. Products collect in a ring of
 * spectra, sumBuf, whose current slot is inverted once per partition and overlap-added to the
 * output. The first partition is handled at once and the others are spread over the blocks in
 * between, so the load stays even. The buffer must be prepared with the same FFT size before the
 * unit is built.
 */
#include "ugens/fft/part_conv.h"

#include <bit>
#include <cstring>

#include "platform/float_to_int.h"
#include "server/command_library.h"
#include "server/perform_osc.h"
#include "server/plugin_interface.h"
#include "ugens/common/buffer_lookup.h"
#include "ugens/common/ugen_helpers.h"
#include "ugens/common/unit_admission.h"
#include "ugens/common/unit_interface.h"
#include "ugens/common/unit_table.h"
#include "ugens/fft/fft_shared.h"

namespace orvane::fft {

namespace {

// The lower bound rejects negative values before the cast to unsigned.
bool FftSizeValid(int64_t f) {
  return f >= kFftMinSize && f <= kFftMaxSize && std::has_single_bit(static_cast<uint64_t>(f));
}

// s += ir × x over one packed spectrum of F floats.
void Spectrum_MulAdd(float* s, const float* ir, const float* x, int32_t fftSize) {
  s[0] += ir[0] * x[0];
  s[1] += ir[1] * x[1];
  for (int32_t i = 2; i < fftSize; i += 2) {
    const float a = ir[i], b = ir[i + 1], c = x[i], d = x[i + 1];
    s[i] += a * c - b * d;
    s[i + 1] += a * d + b * c;
  }
}

// The constructor clears these pointers before it can refuse, so each is null or owned by the unit
// here. irSpectra is not released because it belongs to the spectral buffer.
void PartConv_Dtor(Unit* u) {
  auto* unit = static_cast<PartConv*>(u);
  World* world = u->mWorld;
  FftAllocator allocator = FftUnit_Allocator(world);
  for (float* block :
       {unit->inputBuf, unit->inverseInput, unit->inputSpectrum, unit->inverseOutput, unit->outputBuf, unit->sumBuf})
    UnitInterface_Get()->rtFree(world, block);
  if (unit->forwardPlan) UnitInterface_Get()->fftDestroy(unit->forwardPlan, &allocator);
  if (unit->inversePlan) UnitInterface_Get()->fftDestroy(unit->inversePlan, &allocator);
}

void PartConv_next(Unit* u, int32_t /*n*/) {
  auto* unit = static_cast<PartConv*>(u);
  const SoundBuffer* spec = unit->specBuf;
  // A buffer freed, resized or given another block has lost the spectra.
  if (spec->mData != unit->irSpectra || spec->mSamples != unit->fullSize) {
    UnitInterface_Get()->printLog("PartConv Error: Spectral data buffer not allocated \n");
    Unit_Silence(u);
    UnitInterface_Get()->zeroUnitOutputs(u, unit->synthBlockSize);
    u->mDone = 1;
    return;
  }
  const int32_t block = unit->synthBlockSize;
  const int32_t f = unit->fftSize;
  const int32_t p = unit->partitionSize;
  // Input fills just the first p floats. The second half keeps the zeros written by the
  // constructor, which leaves room for the convolution's tail instead of letting it wrap around.
  std::memcpy(unit->inputBuf + unit->inputPos, u->mInBuf[0], static_cast<size_t>(block) * sizeof(float));
  unit->inputPos += block;
  if (unit->inputPos == p) {
    UnitInterface_Get()->fftForward(unit->forwardPlan);
    float* slot = unit->sumBuf + unit->sumBufPos;
    // The slot already holds what earlier input contributed through the later partitions. Adding
    // partition 0 completes it, so it must come before the inverse transform.
    Spectrum_MulAdd(slot, unit->irSpectra, unit->inputSpectrum, f);
    std::memcpy(unit->inverseInput, slot, static_cast<size_t>(f) * sizeof(float));
    UnitInterface_Get()->fftInverse(unit->inversePlan);
    float* out = unit->outputBuf;
    // The second half of the last result is the tail that overlaps the new one: it moves to the
    // front, and the new f samples are added over it and the cleared half.
    std::memmove(out, out + p, static_cast<size_t>(p) * sizeof(float));
    std::memset(out + p, 0, static_cast<size_t>(p) * sizeof(float));
    Vec_AccumulateAny(f, out, unit->inverseOutput);
    // The slot is emptied before the ring moves on, because it comes round again as the target of
    // future products.
    std::memset(slot, 0, static_cast<size_t>(f) * sizeof(float));
    unit->amortCount = 0;
    unit->partitionsDone = 1;
    unit->sumBufPos = (unit->sumBufPos + f) % unit->fullSize;
    unit->outputPos = 0;
    unit->inputPos = 0;
  } else if (unit->amortCount >= 0) {
    // The last spare block takes the remainder. With p = 512, a block of 64 and 20 partitions,
    // there are 7 spare blocks: six do 2 partitions and the last does 7, which makes the 19 left
    // after partition 0.
    const int32_t m = unit->amortCount + 1 == unit->spareBlocks ? unit->lastBlockPartitions : unit->partitionsPerBlock;
    ++unit->amortCount;
    for (int32_t i = unit->partitionsDone; i < unit->partitionsDone + m && i < unit->numPartitions; ++i) {
      // sumBufPos already points at the next slot, so partition 1 lands there and partition i
      // lands i - 1 slots further, wrapping at the ring's end. The 64-bit sum avoids overflow with
      // large buffers.
      const int64_t at = (int64_t{unit->sumBufPos} + int64_t{f} * (i - 1)) % unit->fullSize;
      Spectrum_MulAdd(unit->sumBuf + at, unit->irSpectra + int64_t{i} * f, unit->inputSpectrum, f);
    }
    unit->partitionsDone += m;
  }
  // Before the first transform this plays the zeros set at construction. A result starts playing
  // in the call that completes its partition, so the delay is p minus one block, 448 samples for p
  // = 512 and a block of 64.
  std::memcpy(u->mOutBuf[0], unit->outputBuf + unit->outputPos, static_cast<size_t>(block) * sizeof(float));
  unit->outputPos += block;
}

// A construction error: the message, silence for the synth's life.
void PartConv_Refuse(Unit* u, const char* message, int32_t value = 0) {
  UnitInterface_Get()->printLog(message, value);
  Unit_Silence(u);
}

void PartConv_Ctor(Unit* u) {
  auto* unit = static_cast<PartConv*>(u);
  World* world = u->mWorld;
  unit->sumBuf = unit->irSpectra = unit->inputBuf = unit->inputSpectrum = nullptr;
  unit->inverseInput = unit->inverseOutput = unit->outputBuf = nullptr;
  unit->forwardPlan = unit->inversePlan = nullptr;
  unit->specBuf = nullptr;
  u->mOutBuf[0][0] = 0.f;
  if (!Unit_Admit(u, "PartConv_Ctor", UnitNeeds{3, 1, Unit_BlockIn(0), false})) return;
  if (u->mCalcRate != kCalcRate_Audio) return Unit_Refuse(u, "PartConv_Ctor", "runs at audio rate only");
  const int32_t f = truncToInt32(In0(u, 1));
  if (!FftSizeValid(f))
    return PartConv_Refuse(u, "PartConv Error: fftsize %d is not a power of two from 8 to 262144\n", f);
  const int32_t p = f / 2;
  unit->fftSize = f;
  unit->partitionSize = p;
  const auto bytes = static_cast<size_t>(f) * sizeof(float);
  FftAllocator allocator = FftUnit_Allocator(world);
  float** blocks[] = {&unit->inputBuf, &unit->inputSpectrum, &unit->inverseInput, &unit->inverseOutput,
                      &unit->outputBuf};
  bool ok = true;
  // The && stops at the first failure, leaving the remaining pointers null for the destructor.
  for (float** b : blocks) ok = ok && (*b = static_cast<float*>(UnitInterface_Get()->rtAlloc(world, bytes)));
  if (ok) {
    // No window on either plan: overlap-adding zero-padded stretches gives the exact convolution
    // only when samples are not weighted.
    unit->forwardPlan =
        UnitInterface_Get()->fftCreate(f, f, kFftWindowNone, unit->inputBuf, unit->inputSpectrum, 1, &allocator);
    unit->inversePlan =
        UnitInterface_Get()->fftCreate(f, f, kFftWindowNone, unit->inverseInput, unit->inverseOutput, 0, &allocator);
  }
  if (!unit->forwardPlan || !unit->inversePlan) return Unit_AllocFailed(u, "PartConv_Ctor");
  unit->outputPos = 0;
  std::memset(unit->outputBuf, 0, bytes);
  std::memset(unit->inputBuf, 0, bytes);
  unit->inputPos = 0;

  const int32_t b = truncToInt32(In0(u, 2));
  unit->specBufNum = b;
  SoundBuffer* spec = Unit_ResolveBuffer(u, In0(u, 2));
  if (!spec) return PartConv_Refuse(u, "PartConv Error: Invalid Spectral data bufnum %d \n", b);
  if (!spec->mData) return PartConv_Refuse(u, "PartConv Error: Spectral data buffer not allocated \n");
  unit->specBuf = spec;
  // PartConv_next compares against this pointer and size on each call, so a buffer refilled in
  // place is accepted but a replaced one ends the unit.
  unit->irSpectra = spec->mData;
  unit->fullSize = spec->mSamples;
  unit->numPartitions = unit->fullSize / f;
  if (unit->fullSize % f != 0 || unit->fullSize == 0)
    return PartConv_Refuse(u,
                           "PartConv Error: fftsize doesn't divide spectral data buffer size or spectral data "
                           "buffer size is zero\n");
  const int32_t block = Unit_SynthBlockSize(u);
  unit->synthBlockSize = block;
  if (p % block != 0) return PartConv_Refuse(u, "PartConv Error: block size doesn't divide partition size\n");
  // Each partition has p / block calls and one of them does the transforms. With p equal to the
  // block nothing is left over, and the check below also prevents a division by zero.
  unit->spareBlocks = p / block - 1;
  if (unit->spareBlocks < 1) return PartConv_Refuse(u, "PartConv Error: no spareblocks, amortisation not possible! \n");
  const int32_t k = unit->numPartitions;
  // Negative until the first partition is complete, which keeps PartConv_next from multiplying an
  // input spectrum that does not exist yet.
  unit->amortCount = -1;
  unit->partitionsDone = 1;
  unit->partitionsPerBlock = (k - 1) / unit->spareBlocks;
  unit->lastBlockPartitions = k - 1 - (unit->spareBlocks - 1) * unit->partitionsPerBlock;
  // One slot of f floats per partition, hence the same size as the spectral buffer. The zeros
  // matter because slots are added to before they are first cleared.
  unit->sumBuf =
      static_cast<float*>(UnitInterface_Get()->rtAlloc(world, static_cast<size_t>(unit->fullSize) * sizeof(float)));
  if (!unit->sumBuf) return Unit_AllocFailed(u, "PartConv_Ctor");
  std::memset(unit->sumBuf, 0, static_cast<size_t>(unit->fullSize) * sizeof(float));
  unit->sumBufPos = 0;
  u->mCalcFunc = PartConv_next;
}

// The response buffer r of "PreparePartConv"; none for a number that names
// no world buffer ("b_gen" refuses it before the generator runs).
SoundBuffer* PreparePartConv_Response(World* world, int32_t r) {
  if (!world->mBuffers || r < 0 || static_cast<uint32_t>(r) >= world->mNumBuffers) return nullptr;
  return world->mBuffers + r;
}

void BufGen_PreparePartConv(World* world, SoundBuffer* dest, OscArgReader* args) {
  const int32_t r = args->nextInt(0);
  const int32_t f = args->nextInt(0);
  if (!FftSizeValid(f)) {
    Command_Raise("PreparePartConv: fftsize %d is not a power of two from 8 to 262144.", f);
    return;
  }
  const SoundBuffer* response = PreparePartConv_Response(world, r);
  if (!response || !response->mData || response->mFrames < 1) {
    Command_Raise("PreparePartConv: impulse response buffer %d holds no data.", r);
    return;
  }
  const int64_t length = response->mFrames;
  const int64_t p = f / 2;
  // Rounds up so that a partial partition counts: 1000 frames with f = 512 give p = 256 and k = 4,
  // which needs 4 * 512 = 2048 floats in the destination.
  const int64_t k = (length + p - 1) / p;
  if (!dest->mData || int64_t{dest->mSamples} < k * f) {
    Command_Raise("PreparePartConv: destination buffer holds %d samples, %lld needed.",
                  dest->mData ? dest->mSamples : 0, static_cast<long long>(k * f));
    return;
  }
  const auto bytes = static_cast<size_t>(f) * sizeof(float);
  auto* time = static_cast<float*>(UnitInterface_Get()->rtAlloc(world, bytes));
  auto* spectrum = static_cast<float*>(UnitInterface_Get()->rtAlloc(world, bytes));
  FftAllocator allocator = FftUnit_Allocator(world);
  FftPlan* plan = (time && spectrum)
                      ? UnitInterface_Get()->fftCreate(f, f, kFftWindowNone, time, spectrum, 1, &allocator)
                      : nullptr;
  if (plan) {
    // Clears the upper half once; the loop writes just the lower p floats, so the padding lasts
    // for the whole run.
    std::memset(time, 0, bytes);
    for (int64_t i = 0; i < k; ++i) {
      const int64_t count = i + 1 < k ? p : length - (k - 1) * p;
      std::memcpy(time, response->mData + i * p, static_cast<size_t>(count) * sizeof(float));
      // A short last partition must not keep samples of the one before: with 1000 frames it copies
      // 232 and zeroes 24.
      std::memset(time + count, 0, static_cast<size_t>(p - count) * sizeof(float));
      UnitInterface_Get()->fftForward(plan);
      // Partition i starts at i * f, the layout PartConv_next reads from irSpectra.
      std::memcpy(dest->mData + i * f, spectrum, bytes);
    }
    UnitInterface_Get()->fftDestroy(plan, &allocator);
  } else {
    Command_Raise("PreparePartConv: memory allocation failed.");
  }
  // Both scratch blocks are given back whether or not the plan could be made.
  UnitInterface_Get()->rtFree(world, time);
  UnitInterface_Get()->rtFree(world, spectrum);
}

}  // namespace

constexpr UnitRow kPartConv[] = {
    {"PartConv", "PartConv_Ctor", sizeof(PartConv), PartConv_Ctor, {3, 1}, PartConv_Dtor, kUnitFlag_NoInputOutputAlias},
};

// Marking the buffer argument is skipped when registration fails or the table has no such
// function. PreparePartConv_Response checks the number itself, so the generator does not depend on
// the mark.
void PartConvUnits_Load(PluginInterface* table) {
  UnitTable_Register<kPartConv>(table);
  // "b_gen" refuses a response buffer that names no buffer.
  if (table->registerBufGen("PreparePartConv", BufGen_PreparePartConv) && table->setBufGenBufferArgument)
    table->setBufGenBufferArgument("PreparePartConv", 1);
}

}  // namespace orvane::fft
