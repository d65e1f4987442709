// "FFT", "IFFT" and "FFTTrigger" in a rendered World: frame timing and the
// hop corrections, resynthesis at a fixed latency for any block size, the
// constructor's refusals, and buffers freed, resized or replaced under the
// running units.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/fft/fft_shared.h"
#include "ugens/fft/fft_test_support.h"

namespace orvane {
namespace {

using test::AllocFailedLine;
using test::BufAlloc;
using test::BufFree;
using test::CountLines;
using test::FillBuffer;
using test::LastUnit;
using test::Rate;
using test::RenderHarness;
using test::SeqTables;
using test::SynthDefBuilder;

using ::orvane::test::kId;

struct FftSpec {
  float buffer = 0.f;
  float hop = 0.5f;
  float window = 0.f;
  float frame = 0.f;
  bool resynthesise = false;
  float active = 1.f;
};

// "TestSeq" table 1 into "FFT" (control rate), then "IFFT" (audio rate)
// when asked: the last unit is the one whose output the tests read.
SynthDefBuilder FftDef(const FftSpec& s) {
  SynthDefBuilder d("fft");
  const int sig = d.addUnit("TestSeq", Rate::Audio, {d.constant(1.f)}, 1);
  const int fft = d.addUnit("FFT", Rate::Control,
                            {d.constant(s.buffer), SynthDefBuilder::output(sig), d.constant(s.hop),
                             d.constant(s.window), d.constant(s.active), d.constant(s.frame)},
                            1);
  if (s.resynthesise)
    d.addUnit("IFFT", Rate::Audio, {SynthDefBuilder::output(fft), d.constant(s.window), d.constant(s.frame)}, 1);
  return d;
}

// The chain value of each of `blocks` blocks.
std::vector<float> ChainValues(RenderHarness& h, int blocks) {
  std::vector<float> out;
  for (int b = 0; b < blocks; ++b) {
    Unit* unit = LastUnit(h, kId);
    if (!unit) break;
    h.RenderBlock();
    out.push_back(unit->mOutBuf[0][0]);
  }
  return out;
}

// True when the chain carries `number` exactly in every `period`-th block
// (the last of each period) and -1 in the others.
::testing::AssertionResult FramesEvery(const std::vector<float>& chain, int period, float number) {
  for (size_t b = 0; b < chain.size(); ++b) {
    const float expected = (static_cast<int>(b) + 1) % period == 0 ? number : -1.f;
    if (chain[b] != expected) return ::testing::AssertionFailure() << "block " << b << ": " << chain[b];
  }
  return ::testing::AssertionSuccess();
}

TEST(FftUnit, HopDecidesTheFramePeriodAndIsCorrectedToBlocks) {
  struct Case {
    float hop;
    int period;  // blocks
    std::string line;
  };
  const Case cases[] = {
      {0.5f, 8, ""},
      {0.01f, 1, "FFT_Ctor: hopsize smaller than HX's block size (64) - automatically corrected.\n"},
      {0.3f, 4, "FFT_Ctor: hopsize (307) not an exact multiple of HX's block size (64) - automatically corrected.\n"},
  };
  for (const Case& c : cases) {
    RenderHarness h(64);
    test::RegisterTestSeq();
    SeqTables()[1] = test::RandomBlock(4096, 3);
    FillBuffer(h, 0, 1024);
    ASSERT_TRUE(test::Start(h, FftDef({0.f, c.hop, 1.f, 1024.f}), kId));
    EXPECT_TRUE(FramesEvery(ChainValues(h, 32), c.period, 0.f)) << c.hop;
    const std::vector<std::string> log = h.TakeLog();
    if (!c.line.empty()) {
      EXPECT_EQ(CountLines(log, c.line), 1) << c.hop;
    }
    EXPECT_EQ(h.world()->mBuffers[0].mCoord, fft::kSpectrumComplex);
  }
}

TEST(FftUnit, InactiveGathersButAnnouncesNoFrame) {
  RenderHarness h(64);
  test::RegisterTestSeq();
  SeqTables()[1] = std::vector<float>(64, 1.f);
  FillBuffer(h, 0, 1024);
  FftSpec s;
  s.active = 0.f;
  ASSERT_TRUE(test::Start(h, FftDef(s), kId));
  const std::vector<float> chain = ChainValues(h, 24);
  for (float v : chain) EXPECT_EQ(v, -1.f);
  // The buffer was not written.
  for (float v : test::BufferData(h, 0)) ASSERT_EQ(v, 0.f);
}

// FFT then IFFT with sine windows at hop 0.5: the analysis and synthesis
// windows' squares overlap to 1, so the output is the input delayed by
// frame - block samples.
std::vector<float> Resynthesised(int32_t block, const std::vector<float>& signal, int samples) {
  RenderHarness h(block);
  test::RegisterTestSeq();
  SeqTables()[1] = signal;
  FillBuffer(h, 0, 1024);
  FftSpec s;
  s.window = 0.f;
  s.resynthesise = true;
  if (!test::Start(h, FftDef(s), kId)) return {};
  return test::RenderLast(h, kId, samples);
}

TEST(FftUnit, FftThenIfftReconstructsAtAFixedLatencyForEveryBlockSize) {
  constexpr int kFrame = 1024;
  constexpr int kSamples = 8192;
  const std::vector<float> x = test::RandomBlock(kSamples, 11, 0.5f);
  std::vector<float> reference;  // block 64, aligned
  for (int32_t block : {64, 16, 1}) {
    const std::vector<float> y = Resynthesised(block, x, kSamples);
    ASSERT_EQ(y.size(), static_cast<size_t>(kSamples)) << block;
    const int delay = kFrame - block;
    std::vector<float> aligned;
    double worst = 0;
    // From the second frame on both overlapping frames are the signal's.
    for (int t = kFrame; t + delay < kSamples; ++t) {
      aligned.push_back(y[static_cast<size_t>(t + delay)]);
      worst = std::max(worst, std::abs(static_cast<double>(aligned.back()) - x[static_cast<size_t>(t)]));
    }
    EXPECT_LT(worst, 1e-4) << "block " << block;
    if (reference.empty()) {
      reference = aligned;
    } else {
      const size_t n = std::min(reference.size(), aligned.size());
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(aligned[i], reference[i]) << "block " << block << " sample " << i;
    }
  }
}

TEST(FftUnit, ConstructorRefusalsLeaveTheChainSilent) {
  struct Case {
    int32_t block;
    float buffer;
    float frame;
    std::string line;
  };
  const Case cases[] = {
      {64, 99.f, 0.f, "FFTBase_Ctor error: invalid buffer number: 99.\n"},
      // A local-buffer number the synth has not allocated.
      {64, 16.f, 0.f, "FFTBase_Ctor error: invalid buffer number: 16.\n"},
      {64, -2.f, 0.f, "FFTBase_Ctor error: invalid buffer number: -2.\n"},
      {64, 3.f, 0.f, "FFTBase_Ctor error: Buffer 3 not initialised.\n"},
      {64, 4.f, 0.f, "FFTBase_Ctor error: buffer size (1000) not a power of two.\n"},
      {64, 0.f, 1000.f, "FFTBase_Ctor error: audio frame size (1000) not a power of two.\n"},
      {64, 0.f, 32.f, "FFTBase_Ctor error: audio frame size (32) not a multiple of the block size (64).\n"},
      {1, 0.f, 4.f, "FFTBase_Ctor error: audio frame size (4) not a multiple of the block size (1).\n"},
      {48, 0.f, 0.f, "FFTBase_Ctor error: audio frame size (1024) not a multiple of the block size (48).\n"},
  };
  for (const Case& c : cases) {
    RenderHarness h(c.block);
    test::RegisterTestSeq();
    SeqTables()[1] = std::vector<float>(64, 1.f);
    FillBuffer(h, 0, 1024);
    FillBuffer(h, 4, 1000);
    FftSpec s;
    s.buffer = c.buffer;
    s.frame = c.frame;
    s.resynthesise = true;
    ASSERT_TRUE(test::Start(h, FftDef(s), kId));
    const std::vector<float> out = test::RenderLast(h, kId, 64 * 20);
    EXPECT_TRUE(test::Silent(out)) << c.line;
    Graph* g = h.Synth(kId);
    EXPECT_EQ(g->mUnits[1]->mOutBuf[0][0], -1.f) << c.line;  // FFT's chain
    // FFT's line; IFFT then sees FFT's chain of -1.
    const std::vector<std::string> log = h.TakeLog();
    EXPECT_EQ(CountLines(log, c.line), 1) << c.line;
    EXPECT_EQ(CountLines(log, "FFTBase_Ctor error: invalid buffer number: -1.\n"), 1) << c.line;
  }
}

// IFFT's constructor runs its calculation once. Fed by FFTTrigger, whose
// constructor announces the buffer and whose first block does not, IFFT
// resynthesises the buffer's frame at construction and plays its second
// block-length of samples in the first block: the frame the transform left
// in the buffer. A constructor that only wrote 0 left the first block silent.
TEST(FftUnit, IfftsConstructorRunsItsCalculationOnce) {
  RenderHarness h(64);
  std::vector<float> spectrum(128, 0.f);
  spectrum[0] = 1.f;   // DC
  spectrum[4] = 0.5f;  // a real part
  FillBuffer(h, 0, 128, spectrum, fft::kSpectrumComplex);
  SynthDefBuilder d("ifft");
  const int trigger = d.addUnit("FFTTrigger", Rate::Control, {d.constant(0.f), d.constant(1.f), d.constant(0.f)}, 1);
  d.addUnit("IFFT", Rate::Audio, {SynthDefBuilder::output(trigger), d.constant(-1.f), d.constant(0.f)}, 1);
  ASSERT_TRUE(test::Start(h, d, kId));
  const test::Outputs out = test::RenderOutputs(h, kId, 64);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 64u);
  const std::vector<float> frame = test::BufferData(h, 0);
  EXPECT_EQ(out[0], std::vector<float>(frame.begin() + 64, frame.end()));
  EXPECT_FALSE(test::Silent(out[0]));
}

TEST(FftUnit, NoRealTimeMemoryFailsEitherUnit) {
  for (bool inverse : {false, true}) {
    RenderHarness h(64);
    test::RegisterTestSeq();
    SeqTables()[1] = std::vector<float>(64, 1.f);
    FillBuffer(h, 0, 1024);
    // IFFT alone reads buffer 0 as a constant chain.
    const SynthDefBuilder d =
        inverse ? test::OneUnit("IFFT", Rate::Audio, {test::Const(0.f), test::Const(0.f), test::Const(0.f)}, 1)
                : FftDef({});
    ASSERT_TRUE(h.AddDef(d));
    {
      test::NoRealTimeMemory none;
      ASSERT_EQ(h.NewSynth(d.name(), kId), 0);
      h.RenderBlock();
    }
    EXPECT_EQ(CountLines(h.TakeLog(), AllocFailedLine(inverse ? "IFFT_Ctor" : "FFT_Ctor")), 1);
    Unit* unit = LastUnit(h, kId);
    if (inverse) {
      // Its only unit done, the synth has ended itself.
      EXPECT_EQ(unit, nullptr);
      continue;
    }
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->mDone, 1);
    EXPECT_EQ(ChainValues(h, 2), (std::vector<float>{-1.f, -1.f}));
    EXPECT_EQ(h.Free(kId), 0);
    h.RenderBlock();
  }
}

// The analysis buffer freed, resized or replaced while FFT and IFFT run:
// the first two stop the frames (no access to the old block: sanitizers),
// the last is followed.
TEST(FftUnit, FollowsAReplacedBufferAndLeavesAFreedOrResizedOneAlone) {
  enum Change { kFree, kResize, kReplace };
  for (Change change : {kFree, kResize, kReplace}) {
    RenderHarness h(64);
    test::RegisterTestSeq();
    SeqTables()[1] = test::RandomBlock(4096, 5);
    FillBuffer(h, 0, 1024);
    FftSpec s;
    s.resynthesise = true;
    ASSERT_TRUE(test::Start(h, FftDef(s), kId));
    test::RenderLast(h, kId, 64 * 16);
    const int32_t code = change == kFree ? BufFree(h, 0) : BufAlloc(h, 0, change == kResize ? 2048 : 1024);
    ASSERT_EQ(code, 0);
    Graph* g = h.Synth(kId);
    std::vector<float> chain;
    for (int b = 0; b < 32; ++b) {
      h.RenderBlock();
      chain.push_back(g->mUnits[1]->mOutBuf[0][0]);
    }
    if (change == kReplace) {
      EXPECT_TRUE(FramesEvery(chain, 8, 0.f));
      // IFFT turned the new block's frame into samples: not all zero.
      EXPECT_FALSE(test::Silent(test::BufferData(h, 0)));
      EXPECT_FALSE(test::Silent(test::RenderLast(h, kId, 64 * 8)));
    } else {
      for (float v : chain) EXPECT_EQ(v, -1.f) << change;
      // The overlap runs out: silence.
      EXPECT_TRUE(test::Silent(test::RenderLast(h, kId, 64 * 8))) << change;
    }
  }
}

TEST(FftTrigger, AnnouncesTheBufferEveryHopAndMarksItsForm) {
  struct Case {
    float hop;
    float polar;
    int period;
    int32_t coord;
  };
  const Case cases[] = {{0.5f, 1.f, 16, fft::kSpectrumPolar},
                        {0.25f, 0.f, 8, fft::kSpectrumComplex},
                        // A hop of 0 announces every block.
                        {0.f, 0.f, 1, fft::kSpectrumComplex}};
  for (const Case& c : cases) {
    RenderHarness h(64);
    FillBuffer(h, 2, 2048);
    const SynthDefBuilder d =
        test::OneUnit("FFTTrigger", Rate::Control, {test::Const(2.f), test::Const(c.hop), test::Const(c.polar)}, 1);
    ASSERT_TRUE(test::Start(h, d, kId));
    EXPECT_EQ(h.world()->mBuffers[2].mCoord, c.coord);
    // The constructor's value is the buffer number; then 15 blocks of -1
    // (at hop 0.5) before each announcement.
    const std::vector<float> chain = ChainValues(h, 48);
    for (size_t b = 0; b < chain.size(); ++b)
      EXPECT_EQ(chain[b], (static_cast<int>(b) + 1) % c.period == 0 ? 2.f : -1.f) << c.hop << " block " << b;
  }
}

TEST(FftTrigger, AnInvalidNumberFallsBackToBufferZero) {
  RenderHarness h(64);
  FillBuffer(h, 0, 1024);
  const SynthDefBuilder d =
      test::OneUnit("FFTTrigger", Rate::Control, {test::Const(40.f), test::Const(0.f), test::Const(1.f)}, 1);
  ASSERT_TRUE(test::Start(h, d, kId));
  EXPECT_EQ(h.world()->mBuffers[0].mCoord, fft::kSpectrumPolar);
  EXPECT_EQ(ChainValues(h, 2), (std::vector<float>{0.f, 0.f}));
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A signal that is not finite through FFT, a polar unit and IFFT: the
// conversions' table indices stay inside their tables (sanitizers).
TEST(FftUnit, NonFiniteSignalsPassWithoutLeavingTheTables) {
  RenderHarness h(64);
  test::RegisterTestSeq();
  const float inf = std::numeric_limits<float>::infinity();
  SeqTables()[1] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e38f, 0.f, -1e38f};
  FillBuffer(h, 0, 1024);
  SynthDefBuilder d("hostile");
  const int sig = d.addUnit("TestSeq", Rate::Audio, {d.constant(1.f)}, 1);
  const int fft = d.addUnit("FFT", Rate::Control,
                            {d.constant(0.f), SynthDefBuilder::output(sig), d.constant(0.25f), d.constant(1.f),
                             d.constant(1.f), d.constant(0.f)},
                            1);
  const int pv = d.addUnit("PV_MagSmear", Rate::Control, {SynthDefBuilder::output(fft), d.constant(2.f)}, 1);
  d.addUnit("IFFT", Rate::Audio, {SynthDefBuilder::output(pv), d.constant(1.f), d.constant(0.f)}, 1);
  ASSERT_TRUE(test::Start(h, d, kId));
  EXPECT_EQ(test::RenderLast(h, kId, 64 * 64).size(), 64u * 64u);
  EXPECT_EQ(h.world()->mBuffers[0].mCoord, fft::kSpectrumComplex);
}

}  // namespace
}  // namespace orvane
