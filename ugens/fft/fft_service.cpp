/*
 * Wraps the real transform in reusable plans and keeps the window, cosine and arctangent tables
 * behind it. Creating a plan looks up its tables first, so the transforms later find them
 * published and need not build them. A transform copies its input into the plan's work buffer,
 * runs there and copies the result out, which lets input and output be the same memory. Tables are
 * shared by the whole process through atomic slots, while a plan belongs to its caller.
 */
#include "ugens/fft/fft_service.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "server/fft_service_hook.h"
#include "ugens/fft/real_fft.h"
#include "ugens/simd/vec_kernels.h"

namespace orvane {

float StaticAtanTable[kStaticAtanSize];
float StaticSecantTable[kStaticAtanSize];

namespace {

constexpr uint32_t kStartupFirst = 3;
constexpr uint32_t kStartupLast = 15;
// Must stay a power of two, because Fft_Create rounds the work address with a bit mask made from
// it.
constexpr size_t kWorkAlign = 128;
constexpr size_t kTableAlign = 64;

// Rows 0 (sine) and 1 (Hann); then the cosine row.
std::atomic<float*> gWindows[2][kFftTableSlots];
std::atomic<float*> gCosines[kFftTableSlots];
std::atomic<bool> gTablesBuilt{false};

float* NewTable(size_t count) {
  // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is rounded
  // up: 3 floats are 12 bytes and become 64.
  const size_t bytes = (count * sizeof(float) + kTableAlign - 1) / kTableAlign * kTableAlign;
  return static_cast<float*>(std::aligned_alloc(kTableAlign, bytes));
}

// The angle step is taken in single precision (pi or 2 pi over N as floats),
// the rest in double, each entry stored as a float.
float* Fft_MakeWindow(int16_t windowType, uint32_t log2Size) {
  const size_t n = size_t{1} << log2Size;
  float* w = NewTable(n);
  if (!w) return nullptr;
  const float nf = static_cast<float>(n);
  if (windowType == kFftWindowSine) {
    // With n = 8 entry 4 is sin(pi / 2) = 1. Entry 0 is 0 but entry 7 is not, since the half wave
    // ends one step past the table.
    const double step = static_cast<double>(std::numbers::pi_v<float> / nf);
    for (size_t i = 0; i < n; ++i) w[i] = static_cast<float>(std::sin(static_cast<double>(i) * step));
  } else {
    const double step = static_cast<double>(2.f * std::numbers::pi_v<float> / nf);
    for (size_t i = 0; i < n; ++i) w[i] = static_cast<float>(0.5 - 0.5 * std::cos(static_cast<double>(i) * step));
  }
  return w;
}

float* Fft_MakeCosineTable(uint32_t log2Size) {
  const size_t n = size_t{1} << log2Size;
  // A quarter turn with both ends included: n = 8 gives 3 entries, the cosines of 0, pi / 4 and pi
  // / 2.
  const size_t count = n / 4 + 1;
  float* c = NewTable(count);
  if (!c) return nullptr;
  const double step = static_cast<double>(2.f * std::numbers::pi_v<float> / static_cast<float>(n));
  for (size_t i = 0; i < count; ++i) c[i] = static_cast<float>(std::cos(static_cast<double>(i) * step));
  return c;
}

// The slot's table, built and published whole when missing. Two builders
// racing keep the first table published.
template <class Make>
const float* Slot_Get(std::atomic<float*>& slot, Make make) {
  if (float* t = slot.load(std::memory_order_acquire)) return t;
  float* fresh = make();
  // The slot stays null after a failed build, so a later request tries again.
  if (!fresh) return nullptr;
  float* expected = nullptr;
  if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  // The failed exchange has loaded the winner's pointer into expected. The table built here was
  // not published, so no other thread can be reading it.
  std::free(fresh);
  return expected;
}

// Taking x - 1 lets exact powers map to their own exponent: 8 gives bit_width(7) = 3 and 9 gives
// bit_width(8) = 4. The test on x keeps 0 from wrapping.
uint32_t CeilLog2(uint32_t x) { return x <= 1 ? 0u : static_cast<uint32_t>(std::bit_width(x - 1)); }

void StaticAtan_Build() {
  for (int32_t j = 0; j < kStaticAtanSize; ++j) {
    // The ratio runs from -1 at j = 0 through 0 at j = 1024 to 1 at j = 2048, so the angle spans
    // -pi / 4 to pi / 4 and the secant reaches about 1.414 at both ends.
    const double a = std::atan(static_cast<double>(j - 1024) / 1024.0);
    StaticAtanTable[j] = static_cast<float>(a);
    StaticSecantTable[j] = static_cast<float>(1.0 / std::cos(a));
  }
}

}  // namespace

const float* Fft_CosineTable(uint32_t log2Size) {
  if (log2Size < 2 || log2Size >= kFftTableSlots) return nullptr;
  return Slot_Get(gCosines[log2Size], [&] { return Fft_MakeCosineTable(log2Size); });
}

const float* Fft_WindowTable(int16_t windowType, uint32_t log2Size) {
  // The type indexes gWindows directly, so none (-1) has to be turned away before the lookup.
  if (windowType < kFftWindowSine || windowType > kFftWindowHann || log2Size >= kFftTableSlots) return nullptr;
  return Slot_Get(gWindows[windowType][log2Size], [&] { return Fft_MakeWindow(windowType, log2Size); });
}

void Fft_InitTables() {
  bool expected = false;
  // The flag is claimed before the work starts, so a second call returns at once even while the
  // first is still building. Window and cosine lookups build whatever slot they find empty.
  if (!gTablesBuilt.compare_exchange_strong(expected, true)) return;
  for (uint32_t n = kStartupFirst; n <= kStartupLast; ++n) {
    Fft_WindowTable(kFftWindowSine, n);
    Fft_WindowTable(kFftWindowHann, n);
    Fft_CosineTable(n);
  }
  StaticAtan_Build();
}

void Fft_ApplyWindow(float* data, uint32_t count, uint32_t totalCount, uint32_t log2WindowSize, int16_t windowType,
                     float scale) {
  if (windowType != kFftWindowNone) {
    // Fft_Create made sure the table exists; one that still cannot be built
    // leaves the samples unweighted rather than read a missing table.
    if (const float* w = Fft_WindowTable(windowType, log2WindowSize)) {
      // The table has 2^log2WindowSize entries, at least count of them: 48 samples read the first
      // 48 entries of the 64-entry table. A count that is not a multiple of 16 takes the scalar
      // loop throughout.
      uint32_t i = 0;
      if (count % 16 == 0)
        for (; i < count; i += 16) Vec_MulStep(data + i, data + i, w + i);
      for (; i < count; ++i) data[i] *= w[i];
    }
  }
  if (!(scale == 1.f)) {
    uint32_t i = 0;
    // Whole groups of 16 go to the vector kernel and the rest to the loop: 40 samples split into
    // 32 and 8.
    const uint32_t n16 = count / 16 * 16;
    if (n16) Vec_MulScalar(data, data, scale, n16);
    for (i = n16; i < count; ++i) data[i] *= scale;
  }
  // The comparison also keeps the unsigned difference from wrapping when totalCount is below
  // count.
  if (totalCount > count) std::memset(data + count, 0, (totalCount - count) * sizeof(float));
}

FftPlan* Fft_Create(size_t fullSize, size_t windowSize, int16_t windowType, float* input, float* output,
                    int32_t /*direction*/, FftAllocator* allocator) {
  // The range is checked on the size_t values, before the casts to 32 bits could cut off high
  // bits.
  if (fullSize < kFftMinSize || fullSize > kFftMaxSize || !std::has_single_bit(fullSize)) return nullptr;
  if (windowSize < 1 || windowSize > fullSize) return nullptr;
  if (windowType < kFftWindowNone || windowType > kFftWindowHann) return nullptr;
  const auto n = static_cast<uint32_t>(fullSize);
  const auto w = static_cast<uint32_t>(windowSize);
  const uint32_t log2Full = CeilLog2(n);
  const uint32_t log2Window = CeilLog2(w);
  // The tables first: a plan whose table cannot be built is never made.
  if (!Fft_CosineTable(log2Full)) return nullptr;
  if (windowType != kFftWindowNone && !Fft_WindowTable(windowType, log2Window)) return nullptr;

  // Rounding the work address up skips at most 127 bytes, which the extra kWorkAlign covers.
  const size_t bytes = sizeof(FftPlan) + kWorkAlign + size_t{n} * sizeof(float);
  void* block = allocator->alloc(allocator->context, bytes);
  if (!block) return nullptr;
  auto* plan = static_cast<FftPlan*>(block);
  // An address of 300 becomes (300 + 127) with the low 7 bits cleared, which is 384.
  const auto workAddress = (reinterpret_cast<uintptr_t>(plan + 1) + kWorkAlign - 1) & ~uintptr_t{kWorkAlign - 1};
  // The block is raw memory and no constructor runs, so a field added to FftPlan must be set here
  // too.
  plan->fullSize = n;
  plan->windowSize = w;
  plan->log2FullSize = log2Full;
  plan->log2WindowSize = log2Window;
  plan->windowType = windowType;
  plan->input = input;
  plan->output = output;
  plan->work = reinterpret_cast<float*>(workAddress);
  plan->scale = 1.f;
  std::memset(plan->work, 0, size_t{n} * sizeof(float));
  return plan;
}

void Fft_Forward(FftPlan* p) {
  // Only windowSize floats are refreshed; the rest of work still holds the last transform until
  // Fft_ApplyWindow zeroes it.
  std::memcpy(p->work, p->input, size_t{p->windowSize} * sizeof(float));
  Fft_ApplyWindow(p->work, p->windowSize, p->fullSize, p->log2WindowSize, p->windowType, p->scale);
  Fft_RealForward(p->work, static_cast<int32_t>(p->log2FullSize), 1, Fft_CosineTable(p->log2FullSize));
  std::memcpy(p->output, p->work, size_t{p->fullSize} * sizeof(float));
}

void Fft_Inverse(FftPlan* p) {
  std::memcpy(p->work, p->input, size_t{p->fullSize} * sizeof(float));
  Fft_RealInverse(p->work, static_cast<int32_t>(p->log2FullSize), 1, Fft_CosineTable(p->log2FullSize));
  std::memcpy(p->output, p->work, size_t{p->windowSize} * sizeof(float));
  // The window is applied in output after the copy, and the zero padding reaches fullSize, so
  // output needs room for fullSize floats even with a short window.
  Fft_ApplyWindow(p->output, p->windowSize, p->fullSize, p->log2WindowSize, p->windowType, p->scale);
}

// The work buffer lies inside the plan's block, so one free releases both. The allocator must draw
// on the pool that made the plan.
void Fft_Destroy(FftPlan* plan, FftAllocator* allocator) { allocator->free(allocator->context, plan); }

void Fft_ProvideService() {
  Fft_InitTables();
  FftService_Provide({Fft_Create, Fft_Forward, Fft_Inverse, Fft_Destroy, Fft_InitTables});
}

namespace {

// Its initialiser runs the registration during static initialisation. The atomics it relies on are
// constant-initialised, so they are ready by then.
[[maybe_unused]] const bool gFftServiceReady = (Fft_ProvideService(), true);

}  // namespace

}  // namespace orvane
