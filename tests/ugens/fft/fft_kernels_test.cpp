// The real FFT kernels against a double-precision DFT, the FFT service's
// plans and windows, and the polar conversion of a spectral buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <vector>

#include "server/plugin_interface.h"
#include "ugens/fft/fft_service.h"
#include "ugens/fft/fft_shared.h"
#include "ugens/fft/fft_test_support.h"
#include "ugens/fft/real_fft.h"

namespace orvane {
namespace {

using test::MaxAbsDiff;
using test::PackedDft;
using test::RandomBlock;
using test::Widen;

// Serves as gHeap's allocation callback. The first argument is ignored by all three callbacks, as
// malloc and free need no state.
void* HeapAlloc(void*, size_t bytes) { return std::malloc(bytes); }
void HeapFree(void*, void* block) { std::free(block); }
// Refuses every request, so a plan of valid size can be seen to fail for want of memory alone.
void* NoAlloc(void*, size_t) { return nullptr; }
FftAllocator gHeap{HeapAlloc, HeapFree, nullptr};

// The added 0.5 turns truncation into rounding, so a logarithm that lands just below a whole
// number still gives the right exponent.
int32_t Log2(size_t n) { return static_cast<int32_t>(std::log2(static_cast<double>(n)) + 0.5); }

// Takes its block by value because the transform works in place; the caller's samples stay intact
// for comparison. The result has PackedDft's layout: slot 0 is DC, slot 1 is Nyquist, then pairs
// of real and imaginary parts.
std::vector<float> Forward(std::vector<float> x) {
  Fft_RealForward(x.data(), Log2(x.size()), 1, Fft_CosineTable(static_cast<uint32_t>(Log2(x.size()))));
  return x;
}

TEST(RealFft, ForwardMatchesTheDftForEverySizeTo4096) {
  for (size_t n = 8; n <= 4096; n *= 2) {
    const std::vector<float> x = RandomBlock(n, static_cast<uint32_t>(n));
    const std::vector<float> got = Forward(x);
    // Rounding grows with the number of stages and the sum's size.
    const double bound = 2e-7 * Log2(n) * std::sqrt(static_cast<double>(n));
    // The bound runs from about 1.7e-6 at N = 8 (2e-7 × 3 × 2.83) to about 1.5e-4 at N = 4096
    // (2e-7 × 12 × 64).
    EXPECT_LT(MaxAbsDiff(got, PackedDft(Widen(x))), bound) << "N = " << n;
  }
}

TEST(RealFft, ImpulseAtSampleOneGivesTheKnownSpectra) {
  struct Case {
    size_t n;
    std::vector<float> expected;
  };
  // An impulse at sample 1 gives X[k] = e^(-2 pi i k / N). For N = 8, bin 1 is cos 45° and -sin
  // 45°, or 0.7071 and -0.7071, and slot 1 holds the real Nyquist value cos 180° = -1.
  const Case cases[] = {
      {8, {1, -1, 0.70710677f, -0.70710677f, 0, -1, -0.70710677f, -0.70710677f}},
      {16,
       {1, -1, 0.9238795f, -0.3826834f, 0.70710677f, -0.70710677f, 0.3826834f, -0.9238795f, 0, -1, -0.3826834f,
        -0.9238795f, -0.70710677f, -0.70710677f, -0.9238795f, -0.3826834f}},
  };
  for (const Case& c : cases) {
    std::vector<float> x(c.n, 0.f);
    x[1] = 1.f;
    const std::vector<float> got = Forward(x);
    for (size_t i = 0; i < c.n; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6) << "N " << c.n << " index " << i;
  }
  // An impulse at 0: 1 in every real slot, 0 in every imaginary one; ones:
  // N at DC only.
  std::vector<float> impulse(32, 0.f);
  impulse[0] = 1.f;
  const std::vector<float> flat = Forward(impulse);
  const std::vector<float> ones = Forward(std::vector<float>(32, 1.f));
  for (size_t i = 0; i < 32; ++i) {
    // Slots 0 and 1 are both real (DC and Nyquist); only from slot 2 on do odd slots hold
    // imaginary parts.
    EXPECT_NEAR(flat[i], (i < 2 || i % 2 == 0) ? 1.f : 0.f, 1e-6) << i;
    EXPECT_NEAR(ones[i], i == 0 ? 32.f : 0.f, 1e-5) << i;
  }
}

TEST(RealFft, ForwardThenInverseReturnsTheInputForEverySize) {
  // Exponents 3 to 18 are sizes 8 to 262144, the same limits that Fft_Create is tested for below.
  for (int32_t log2n = 3; log2n <= 18; ++log2n) {
    const size_t n = size_t{1} << log2n;
    const std::vector<float> x = RandomBlock(n, static_cast<uint32_t>(log2n));
    std::vector<float> y = x;
    const float* table = Fft_CosineTable(static_cast<uint32_t>(log2n));
    ASSERT_NE(table, nullptr);
    Fft_RealForward(y.data(), log2n, 1, table);
    Fft_RealInverse(y.data(), log2n, 1, table);
    // The result is compared without rescaling, so the inverse must itself undo the forward
    // transform's gain of N.
    EXPECT_LT(MaxAbsDiff(y, Widen(x)), 2e-7 * log2n) << "N = " << n;
  }
}

TEST(RealFft, RowsAreIndependentBlocksAndNoRowsChangesNothing) {
  const std::vector<float> a = RandomBlock(32, 1), b = RandomBlock(32, 2);
  std::vector<float> both(a);
  both.insert(both.end(), b.begin(), b.end());
  std::vector<float> untouched = both;
  // Two rows of 2^5 samples lie back to back. Each must equal its own single-row transform
  // exactly, not just closely.
  Fft_RealForward(both.data(), 5, 2, Fft_CosineTable(5));
  const std::vector<float> fa = Forward(a), fb = Forward(b);
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(both[i], fa[i]);
    EXPECT_EQ(both[32 + i], fb[i]);
  }
  Fft_RealForward(untouched.data(), 5, 0, Fft_CosineTable(5));
  Fft_RealInverse(untouched.data(), 5, -1, Fft_CosineTable(5));
  EXPECT_EQ(untouched[0], a[0]);
  EXPECT_EQ(untouched[63], b[31]);
}

TEST(FftService, CreateAcceptsPowersOfTwoFrom8To262144) {
  struct Case {
    size_t fullSize;
    FftAllocator allocator;
    bool made;
  };
  // 7 is too small, 1000 lies in range but is no power of two, and 262145 is one past the largest
  // size. The 1024 row has a valid size and fails only through NoAlloc.
  const Case cases[] = {
      {7, gHeap, false},     {8, gHeap, true},       {1000, gHeap, false},
      {262144, gHeap, true}, {262145, gHeap, false}, {1024, {NoAlloc, HeapFree, nullptr}, false},
  };
  for (Case c : cases) {
    std::vector<float> in(c.fullSize), out(c.fullSize);
    FftPlan* plan = Fft_Create(c.fullSize, c.fullSize, kFftWindowHann, in.data(), out.data(), 1, &c.allocator);
    EXPECT_EQ(plan != nullptr, c.made) << c.fullSize;
    if (!plan) continue;
    EXPECT_EQ(plan->fullSize, c.fullSize);
    // malloc does not promise 128-byte alignment, so the plan has to align its work area within
    // the block it gets.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(plan->work) % 128, 0u);
    Fft_Destroy(plan, &c.allocator);
  }
  // The interface's slots are the service's.
  EXPECT_EQ(PluginInterface_Get()->fftCreate, &Fft_Create);
}

TEST(FftService, HannWindowOf1000In1024IsPaddedWithZeros) {
  std::vector<float> in(1000, 1.f), out(1024, 0.f);
  FftPlan* plan = Fft_Create(1024, 1000, kFftWindowHann, in.data(), out.data(), 1, &gHeap);
  ASSERT_NE(plan, nullptr);
  // The exponent is rounded up: 1000 samples need the 1024-point window table.
  EXPECT_EQ(plan->log2WindowSize, 10u);
  Fft_Forward(plan);
  std::vector<double> windowed(1024, 0.0);
  // The period is 1024, not 1000, so the window is cut off before it closes: sample 999 still has
  // a weight of about 0.006. The step is computed in float and then widened.
  const double step = static_cast<double>(2.f * std::numbers::pi_v<float> / 1024.f);
  for (size_t i = 0; i < 1000; ++i) windowed[i] = 0.5 - 0.5 * std::cos(static_cast<double>(i) * step);
  EXPECT_LT(MaxAbsDiff(out, PackedDft(windowed)), 1e-3);
  Fft_Destroy(plan, &gHeap);

  // Windowing alone: window type none passes the samples, the padding stays.
  std::vector<float> data(48, 2.f);
  Fft_ApplyWindow(data.data(), 40, 48, 6, kFftWindowNone, 1.f);
  for (size_t i = 0; i < 48; ++i) EXPECT_EQ(data[i], i < 40 ? 2.f : 0.f) << i;
  // A window of 40 (not a multiple of 16) is weighted over all its samples.
  std::vector<float> sine(40, 1.f);
  Fft_ApplyWindow(sine.data(), 40, 40, 6, kFftWindowSine, 1.f);
  // With ones as input and a scale of 1, the result is the table entry itself. 40 is two groups of
  // 16 and 8 over, and index 39 is the last of those 8.
  EXPECT_EQ(sine[39], Fft_WindowTable(kFftWindowSine, 6)[39]);
}

TEST(FftService, InverseWritesZerosAfterTheWindow) {
  const std::vector<float> x = RandomBlock(128, 7);
  // The fill of 99 shows that the zeros after sample 99 are written by the inverse and not left
  // from the start.
  std::vector<float> spectrum(128), back(128, 99.f);
  FftPlan* fwd = Fft_Create(128, 128, kFftWindowNone, const_cast<float*>(x.data()), spectrum.data(), 1, &gHeap);
  // The window size of 100 limits only the output; the spectrum read is still the full 128 points.
  FftPlan* inv = Fft_Create(128, 100, kFftWindowNone, spectrum.data(), back.data(), 0, &gHeap);
  ASSERT_TRUE(fwd && inv);
  Fft_Forward(fwd);
  Fft_Inverse(inv);
  for (size_t i = 0; i < 128; ++i) {
    if (i < 100)
      EXPECT_NEAR(back[i], x[i], 1e-6) << i;
    else
      EXPECT_EQ(back[i], 0.f) << i;
  }
  Fft_Destroy(fwd, &gHeap);
  Fft_Destroy(inv, &gHeap);
}

// A spectral buffer of pairs (dc and nyquist first), complex form.
struct SpectrumBuffer {
  std::vector<float> data;
  SoundBuffer buffer{};
  // The buffer points into this object's own vector, so resizing data or copying the object would
  // leave mData pointing at the wrong storage. mSamples counts floats, not pairs.
  explicit SpectrumBuffer(std::vector<float> pairs) : data(std::move(pairs)) {
    buffer.mData = data.data();
    buffer.mSamples = static_cast<int32_t>(data.size());
    buffer.mCoord = fft::kSpectrumComplex;
  }
};

TEST(SpectrumConversion, PolarOfTheAxesAndOfZero) {
  constexpr double kPi = std::numbers::pi;
  SpectrumBuffer s({5.f, 6.f, -1.f, 0.f, 0.f, -2.f, 0.f, 0.f});
  fft::Spectrum_ToPolarApx(&s.buffer);
  EXPECT_EQ(s.buffer.mCoord, fft::kSpectrumPolar);
  // DC and Nyquist pass unchanged. (-1, 0) becomes magnitude 1 at pi, (0, -2) becomes 2 at 1.5 pi
  // rather than -0.5 pi, and (0, 0) gives phase 0.
  const std::vector<float> expected = {5.f, 6.f, 1.f, static_cast<float>(kPi), 2.f, static_cast<float>(1.5 * kPi),
                                       0.f, 0.f};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(s.data[i], expected[i], 1e-6) << i;
  // And back, through the sine table.
  fft::Spectrum_ToComplexApx(&s.buffer);
  // The tolerance is wider than for the polar step because the sine table is approximate.
  EXPECT_NEAR(s.data[2], -1.f, 1e-3);
  EXPECT_NEAR(s.data[5], -2.f, 1e-3);
}

TEST(SpectrumConversion, NonFiniteBinsStayInsideTheTables) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // After DC and Nyquist come seven bins that mix NaN and infinities in either part. Only the
  // first and last have their values checked; the others just have to convert without leaving the
  // tables.
  SpectrumBuffer s({0.f, 0.f, nan, 1.f, 1.f, nan, inf, inf, -inf, 1.f, 1.f, -inf, nan, nan, 3.f, inf});
  fft::Spectrum_ToPolarApx(&s.buffer);
  // (NaN, 1): the index of a NaN ratio is clamped to the table's first
  // entry, atan(-1), so magnitude 1 / cos(-pi/4) and phase pi/2 + pi/4.
  EXPECT_NEAR(s.data[2], std::numbers::sqrt2_v<float>, 1e-6);
  EXPECT_NEAR(s.data[3], 0.75 * std::numbers::pi, 1e-6);
  // (3, inf): magnitude inf, phase pi/2.
  EXPECT_EQ(s.data[14], inf);
  EXPECT_NEAR(s.data[15], 0.5 * std::numbers::pi, 1e-6);
  // The phases of bins 1 to 3 become infinite or NaN, so the way back also has to form table
  // indices from them. Only the form mark is checked afterwards.
  s.data[3] = inf;
  s.data[5] = -inf;
  s.data[7] = nan;
  fft::Spectrum_ToComplexApx(&s.buffer);
  EXPECT_EQ(s.buffer.mCoord, fft::kSpectrumComplex);
}

}  // namespace
}  // namespace orvane
