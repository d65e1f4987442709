// "PartConv" and "PreparePartConv": the amortisation schedule, the
// construction messages, convolution against a direct sum in double, the
// prepared spectra against a DFT, refused generator calls, and a prepared
// buffer freed or replaced under the unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/test_values.h"
#include "ugens/buffer_unit_support.h"
#include "ugens/fft/fft_test_support.h"
#include "ugens/fft/part_conv.h"

namespace orvane {
namespace {

using test::BufAlloc;
using test::CapturedReply;
using test::CountLines;
using test::FillBuffer;
using test::Osc;
using test::Rate;
using test::RenderHarness;
using test::SeqTables;
using test::SynthDefBuilder;

using ::orvane::test::kId;

// Sends the generator command with its arguments in the order destination, name, response,
// fftSize. A refused call also goes through here: the tests for those ignore the returned value
// and judge by the log, the replies and the destination's contents.
int32_t Prepare(RenderHarness& h, int32_t dest, int32_t response, int32_t fftSize) {
  return h.Perform(Osc("/b_gen", [&](auto& p) { p << dest << "PreparePartConv" << response << fftSize; }));
}

// "TestSeq" table 1 into "PartConv" of fftSize F over buffer `spectra`.
SynthDefBuilder ConvDef(float fftSize, float spectra) {
  SynthDefBuilder d("conv");
  const int sig = d.addUnit("TestSeq", Rate::Audio, {d.constant(1.f)}, 1);
  // PartConv has to be added last, because ConvUnit takes the synth's last unit to be this one.
  d.addUnit("PartConv", Rate::Audio, {SynthDefBuilder::output(sig), d.constant(fftSize), d.constant(spectra)}, 1);
  return d;
}

// The cast is unchecked, so this is valid only for a synth built by ConvDef and still present
// under kId.
fft::PartConv* ConvUnit(RenderHarness& h) { return static_cast<fft::PartConv*>(test::LastUnit(h, kId)); }

TEST(PartConv, AmortisationSpreadsTheLaterPartitionsOverTheSpareBlocks) {
  struct Case {
    int32_t partitions;
    int32_t perBlock, last;
  };
  // A partition is 2048 / 2 = 1024 samples, or 16 blocks of 64, which leaves 15 spare blocks. The
  // first partition is not part of the spread: 10 partitions leave 9, and 9 / 15 gives 0 per block
  // with all 9 in the last one; 31 leave 30, giving 2 in each of the 15.
  for (const Case& c : {Case{10, 0, 9}, Case{31, 2, 2}}) {
    RenderHarness h(64);
    test::RegisterTestSeq();
    // Each partition's spectrum takes fftSize floats, so the buffer size alone fixes the partition
    // count the unit reports.
    ASSERT_EQ(BufAlloc(h, 2, c.partitions * 2048), 0);
    ASSERT_TRUE(test::Start(h, ConvDef(2048.f, 2.f), kId));
    h.RenderBlock();
    fft::PartConv* u = ConvUnit(h);
    EXPECT_EQ(u->numPartitions, c.partitions);
    EXPECT_EQ(u->spareBlocks, 15);
    EXPECT_EQ(u->partitionsPerBlock, c.perBlock);
    EXPECT_EQ(u->lastBlockPartitions, c.last);
  }
}

TEST(PartConv, ConstructionMessagesLeaveTheUnitSilent) {
  struct Case {
    int32_t block;
    float fftSize;
    float buffer;
    std::string line;
  };
  // Each row breaks one condition. With fftSize 128 a partition is 64 samples, exactly one block,
  // so none is spare. Buffer 1 holds 3000 samples, not a multiple of 2048. A block of 48 does not
  // divide 1024. 524288 is a power of two but lies above the upper limit, while 1000 is within the
  // limits but no power of two.
  const Case cases[] = {
      {64, 128.f, 0.f, "PartConv Error: no spareblocks, amortisation not possible! \n"},
      {64, 2048.f, 1.f,
       "PartConv Error: fftsize doesn't divide spectral data buffer size or spectral data buffer size is zero\n"},
      {64, 2048.f, 99.f, "PartConv Error: Invalid Spectral data bufnum 99 \n"},
      // Past the world's buffers, within no local buffer of the synth.
      {64, 2048.f, 17.f, "PartConv Error: Invalid Spectral data bufnum 17 \n"},
      {64, 2048.f, -1.f, "PartConv Error: Invalid Spectral data bufnum -1 \n"},
      {64, 2048.f, 3.f, "PartConv Error: Spectral data buffer not allocated \n"},
      {48, 2048.f, 0.f, "PartConv Error: block size doesn't divide partition size\n"},
      {64, 1000.f, 0.f, "PartConv Error: fftsize 1000 is not a power of two from 8 to 262144\n"},
      {64, 524288.f, 0.f, "PartConv Error: fftsize 524288 is not a power of two from 8 to 262144\n"},
  };
  for (const Case& c : cases) {
    RenderHarness h(c.block);
    test::RegisterTestSeq();
    SeqTables()[1] = std::vector<float>(64, 1.f);
    ASSERT_EQ(BufAlloc(h, 0, 4096), 0);
    ASSERT_EQ(BufAlloc(h, 1, 3000), 0);
    ASSERT_TRUE(test::Start(h, ConvDef(c.fftSize, c.buffer), kId));
    EXPECT_TRUE(test::Silent(test::RenderLast(h, kId, 64 * 40))) << c.line;
    // The render spans many blocks, so a count of one also shows that the message is not repeated
    // for each block.
    EXPECT_EQ(CountLines(h.TakeLog(), c.line), 1) << c.line;
  }
}

TEST(PartConv, NoRealTimeMemoryEndsTheUnit) {
  RenderHarness h(64);
  test::RegisterTestSeq();
  ASSERT_EQ(BufAlloc(h, 0, 4096), 0);
  const SynthDefBuilder d = ConvDef(2048.f, 0.f);
  // The definition is added before memory is withheld, so that only the synth's construction and
  // first block meet the failure.
  ASSERT_TRUE(h.AddDef(d));
  {
    test::NoRealTimeMemory none;
    // The synth itself is still created; the failure shows in the unit, through the log line and
    // mDone, and the node stays until it is freed below.
    ASSERT_EQ(h.NewSynth("conv", kId), 0);
    h.RenderBlock();
  }
  EXPECT_EQ(CountLines(h.TakeLog(), test::AllocFailedLine("PartConv_Ctor")), 1);
  EXPECT_EQ(test::LastUnit(h, kId)->mDone, 1);
  EXPECT_EQ(h.Free(kId), 0);
  h.RenderBlock();
}

// y[t] = sum over m of x[m] h[t - m], in double.
std::vector<double> DirectConvolution(const std::vector<float>& x, const std::vector<float>& ir, size_t length) {
  std::vector<double> y(length, 0.0);
  for (size_t m = 0; m < x.size(); ++m) {
    // A zero input sample adds nothing to any sum, so its inner loop can be skipped.
    if (x[m] == 0.f) continue;
    // Terms past `length` are dropped. For x {1, 2}, ir {3, 4} and length 2 the result is {3, 10};
    // the 8 that belongs at t = 2 is left out.
    for (size_t j = 0; j < ir.size() && m + j < length; ++j)
      y[m + j] += static_cast<double>(x[m]) * static_cast<double>(ir[j]);
  }
  return y;
}

// The output of PartConv (F 2048) over a response of `irLength` random
// samples, for a burst of random input, against the direct convolution
// delayed by P - B.
void CheckConvolution(int32_t block, int32_t irLength, int32_t fftSize, uint32_t seed) {
  RenderHarness h(block);
  test::RegisterTestSeq();
  const std::vector<float> ir = test::RandomBlock(static_cast<size_t>(irLength), seed, 0.02f);
  const std::vector<float> burst = test::RandomBlock(3000, seed + 1);
  const int32_t p = fftSize / 2;
  // Rounds up, so that a partly filled last partition counts: 1500 samples give (1500 + 1023) /
  // 1024 = 2, and 10240 give exactly 10.
  const int32_t k = (irLength + p - 1) / p;
  // For fftSize 2048 this is 960 samples at block 64 and 1008 at block 16.
  const int32_t delay = p - block;
  // Covers the delay and the whole tail of the convolution, then a further fftSize samples where
  // the expected output is zero, so that a late or repeated partition would show.
  const size_t length = static_cast<size_t>(delay + irLength + 3000 + fftSize);
  std::vector<float> signal(length, 0.f);
  std::copy(burst.begin(), burst.end(), signal.begin());
  SeqTables()[1] = signal;
  FillBuffer(h, 0, irLength, ir);
  ASSERT_EQ(BufAlloc(h, 1, k * fftSize), 0);
  ASSERT_EQ(Prepare(h, 1, 0, fftSize), 0);
  ASSERT_TRUE(test::Start(h, ConvDef(static_cast<float>(fftSize), 1.f), kId));
  const std::vector<float> out = test::RenderLast(h, kId, static_cast<int64_t>(length));
  // Must stop the test on a mismatch, since the loop below indexes `out` up to `length`.
  ASSERT_EQ(out.size(), length);
  const std::vector<double> y = DirectConvolution(burst, ir, length);
  double worst = 0;
  for (size_t t = 0; t < length; ++t) {
    // The comparison comes before the subtraction because t is unsigned and would wrap for t <
    // delay.
    const double expected = t >= static_cast<size_t>(delay) ? y[t - static_cast<size_t>(delay)] : 0.0;
    worst = std::max(worst, std::abs(out[t] - expected));
  }
  EXPECT_LT(worst, 1e-4) << "block " << block << ", response " << irLength;
  EXPECT_TRUE(h.TakeLog().empty());
}

TEST(PartConv, MatchesDirectConvolution) {
  // The responses make 2, 10 and 31 partitions. Only 31 at block 64 puts work in every spare
  // block; in the other cases there are fewer later partitions than spare blocks, so all of them
  // fall in the last. The seed depends on the length alone, so both block sizes get the same
  // signals.
  for (int32_t block : {64, 16})
    for (int32_t irLength : {1500, 10240, 31744})
      CheckConvolution(block, irLength, 2048, static_cast<uint32_t>(irLength));
}

TEST(PartConv, UnitImpulseDelaysByPartitionLessBlock) {
  RenderHarness h(64);
  test::RegisterTestSeq();
  const std::vector<float> x = test::RandomBlock(1024, 9);
  SeqTables()[1] = x;
  FillBuffer(h, 0, 1, {1.f});
  // One partition of 128 samples needs one spectrum of 256 floats. The delay is 128 - 64 = 64
  // samples, with a single spare block.
  ASSERT_EQ(BufAlloc(h, 1, 256), 0);
  ASSERT_EQ(Prepare(h, 1, 0, 256), 0);
  ASSERT_TRUE(test::Start(h, ConvDef(256.f, 1.f), kId));
  const std::vector<float> out = test::RenderLast(h, kId, 1024);
  for (size_t t = 0; t < 1024; ++t) EXPECT_NEAR(out[t], t >= 64 ? x[t - 64] : 0.f, 1e-6) << t;
}

TEST(PreparePartConv, WritesEachPartitionsSpectrum) {
  RenderHarness h(64);
  const std::vector<float> ir = test::RandomBlock(1500, 4);
  FillBuffer(h, 0, 1500, ir);
  ASSERT_EQ(BufAlloc(h, 1, 2 * 2048), 0);
  ASSERT_EQ(Prepare(h, 1, 0, 2048), 0);
  const std::vector<float> got = test::BufferData(h, 1);
  for (int32_t i = 0; i < 2; ++i) {
    std::vector<double> part(2048, 0.0);
    // Partition 0 takes 1024 samples and partition 1 the remaining 476. The rest of `part` stays
    // zero, including its whole second half, which keeps the unit's circular convolution from
    // wrapping into the output.
    for (int32_t j = 0; j < 1024 && i * 1024 + j < 1500; ++j)
      part[static_cast<size_t>(j)] = ir[static_cast<size_t>(i * 1024 + j)];
    const std::vector<float> slice(got.begin() + i * 2048, got.begin() + (i + 1) * 2048);
    EXPECT_LT(test::MaxAbsDiff(slice, test::PackedDft(part)), 1e-3) << "partition " << i;
  }
  EXPECT_TRUE(h.TakeLog().empty());
}

TEST(PreparePartConv, RefusesWhatItCannotFill) {
  struct Case {
    int32_t response;
    int32_t fftSize;
    int32_t destSamples;
    std::string line;
  };
  // The 1500-sample response needs two partitions of 2048 floats, hence 4096; 4000 falls short.
  // Buffer 3 is never filled.
  const Case cases[] = {
      {0, 2048, 4000, "PreparePartConv: destination buffer holds 4000 samples, 4096 needed.\n"},
      {3, 2048, 4096, "PreparePartConv: impulse response buffer 3 holds no data.\n"},
      {0, 1000, 4096, "PreparePartConv: fftsize 1000 is not a power of two from 8 to 262144.\n"},
      {0, 0, 4096, "PreparePartConv: fftsize 0 is not a power of two from 8 to 262144.\n"},
      {0, -2048, 4096, "PreparePartConv: fftsize -2048 is not a power of two from 8 to 262144.\n"},
  };
  for (const Case& c : cases) {
    RenderHarness h(64);
    FillBuffer(h, 0, 1500, test::RandomBlock(1500, 1));
    const std::vector<float> marker(static_cast<size_t>(c.destSamples), 7.f);
    FillBuffer(h, 1, c.destSamples, marker);
    // Discards replies left by the setup, so that the count below covers the generator call alone.
    h.harness().TakeReplies();
    Prepare(h, 1, c.response, c.fftSize);
    EXPECT_EQ(CountLines(h.TakeLog(), c.line), 1) << c.line;
    EXPECT_EQ(test::BufferData(h, 1), marker) << c.line;
    // The client hears the reason in place of "/done".
    const std::string reason = c.line.substr(0, c.line.size() - 1);
    const std::vector<CapturedReply> replies = h.harness().TakeReplies();
    ASSERT_EQ(replies.size(), 1u) << c.line;
    // The trailing 1 is the destination buffer's number.
    EXPECT_EQ(replies[0].bytes, Osc("/fail", [&](auto& p) { p << "/b_gen" << reason.c_str() << 1; })) << c.line;
  }
  // A destination without data is refused too.
  RenderHarness h(64);
  FillBuffer(h, 0, 1500, test::RandomBlock(1500, 1));
  Prepare(h, 5, 0, 2048);
  EXPECT_EQ(CountLines(h.TakeLog(), "PreparePartConv: destination buffer holds 0 samples, 4096 needed.\n"), 1);
}

// A response number that names no buffer is refused with the number, as a
// buffer command refuses its own, and the destination is left as it was (it
// once read buffer 0 in its place).
TEST(PreparePartConv, RefusesAResponseNumberThatNamesNoBuffer) {
  // One number below zero, one past the buffers and the largest int32_t.
  for (const int32_t response : {-5, 900, 2147483647}) {
    RenderHarness h(64);
    FillBuffer(h, 0, 1500, test::RandomBlock(1500, 1));
    const std::vector<float> marker(4096, 7.f);
    // Buffer 0 holds a usable response and this destination is large enough, so reading buffer 0
    // instead would succeed and overwrite the marker.
    FillBuffer(h, 1, 4096, marker);
    h.harness().TakeReplies();
    Prepare(h, 1, response, 2048);
    EXPECT_EQ(test::BufferData(h, 1), marker) << response;
    const std::vector<CapturedReply> replies = h.harness().TakeReplies();
    ASSERT_EQ(replies.size(), 1u) << response;
    // Here the trailing number is the refused response, not the destination.
    EXPECT_EQ(replies[0].bytes, Osc("/fail",
                                    [&](auto& p) {
                                      p << "/b_gen"
                                        << "index out of range" << response;
                                    }))
        << response;
  }
}

TEST(PartConv, APreparedBufferFreedOrReplacedIsLostData) {
  for (bool replace : {false, true}) {
    RenderHarness h(64);
    test::RegisterTestSeq();
    // 4096 samples outlast the 2560 + 64 + 256 rendered below, so the silence at the end is not
    // for want of input.
    SeqTables()[1] = test::RandomBlock(4096, 2);
    FillBuffer(h, 0, 1500, test::RandomBlock(1500, 3, 0.02f));
    ASSERT_EQ(BufAlloc(h, 1, 4096), 0);
    ASSERT_EQ(Prepare(h, 1, 0, 2048), 0);
    ASSERT_TRUE(test::Start(h, ConvDef(2048.f, 1.f), kId));
    EXPECT_FALSE(test::Silent(test::RenderLast(h, kId, 64 * 40)));
    // The replacement has the same size as the old buffer, so a check of the size alone could not
    // tell them apart.
    ASSERT_EQ(replace ? BufAlloc(h, 1, 4096) : test::BufFree(h, 1), 0);
    h.RenderBlock();
    EXPECT_EQ(CountLines(h.TakeLog(), "PartConv Error: Spectral data buffer not allocated \n"), 1) << replace;
    Unit* u = test::LastUnit(h, kId);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->mDone, 1);
    EXPECT_TRUE(test::Silent(test::RenderLast(h, kId, 64 * 4)));
  }
}

}  // namespace
}  // namespace orvane
