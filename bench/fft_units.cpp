// The spectral family's speed at 48 kHz, block 64.
//
//   BM_RealForward/N, BM_RealInverse/N   one transform of N points in place
//                                        (ns per transform), N = 256 .. 262144
//   BM_PvChain         FFT -> PV_MagAbove -> IFFT at frame 2048, hop 0.5:
//                      ns per block, the frames' cost spread over the blocks
//   BM_PartConv        PartConv with a 10 s response at fftSize 2048
//                      (469 partitions): ns per block
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "bench_world.h"
#include "server/graph.h"
#include "server/world.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/fft/fft_service.h"
#include "ugens/fft/part_conv.h"
#include "ugens/fft/real_fft.h"

namespace {

using namespace orvane;
using test::Rate;
using test::SynthDefBuilder;

// The direction is a template argument, so the branch inside the timed loop is settled at compile
// time. The fixed seed gives every run the same starting data, and since the transform works in
// place, each iteration takes the previous one's output as its input.
template <bool Inverse>
void BM_Real(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  // Adding 0.5 before the truncating cast rounds to the nearest integer: 2048 gives 11.5 and then
  // 11, and a logarithm that came out just under 11 would still give 11.
  const auto log2n = static_cast<uint32_t>(std::log2(static_cast<double>(n)) + 0.5);
  const float* table = Fft_CosineTable(log2n);
  std::vector<float> data(n);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  for (float& x : data) x = d(rng);
  for (auto _ : state) {
    if (Inverse)
      Fft_RealInverse(data.data(), static_cast<int32_t>(log2n), 1, table);
    else
      Fft_RealForward(data.data(), static_cast<int32_t>(log2n), 1, table);
    benchmark::DoNotOptimize(data[0]);
    benchmark::ClobberMemory();
  }
}

// Both directions share this list. Each size must be a power of two, because BM_Real passes only
// the rounded logarithm to the transform while it sizes the data by n itself.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {256, 1024, 2048, 4096, 16384, 65536, 262144}) b->Arg(n);
}

BENCHMARK(BM_Real<false>)->Name("BM_RealForward")->Apply(Sizes);
BENCHMARK(BM_Real<true>)->Name("BM_RealInverse")->Apply(Sizes);

void Alloc(World* world, int32_t buffer, int32_t frames) {
  if (SoundBuffer_AllocData(&world->mBuffers[buffer], 1, frames, bench::kSampleRate) != 0)
    throw std::runtime_error("buffer allocation failed");
  // The buffer commands work on the non-real-time side's copy.
  world->mBufferMirror[buffer] = world->mBuffers[buffer];
}

// Blocks of the World with one synth, after a second of warm-up: ns per block.
void MeasureBlocks(benchmark::State& state, bench::BenchWorld& w) {
  for (int32_t b = 0; b < bench::kBlocksPerSecond; ++b) w.RunBlock();
  for (auto _ : state) {
    w.RunBlock();
    benchmark::DoNotOptimize(w.world()->mAudioBuses[0]);
  }
}

// Buffer 0 holds one 2048-sample frame. At hop 0.5 a new frame is due every 1024 samples, or 16
// blocks, so single blocks differ widely in cost and only the mean over many is meaningful.
void BM_PvChain(benchmark::State& state) {
  bench::BenchWorld w(16);
  Alloc(w.world(), 0, 2048);
  SynthDefBuilder d("bench_pv");
  const int sig = d.addUnit("SinOsc", Rate::Audio, {d.constant(440.f), d.constant(0.f)}, 1);
  const int fft = d.addUnit(
      "FFT", Rate::Control,
      {d.constant(0.f), d.output(sig), d.constant(0.5f), d.constant(1.f), d.constant(1.f), d.constant(0.f)}, 1);
  const int pv = d.addUnit("PV_MagAbove", Rate::Control, {d.output(fft), d.constant(10.f)}, 1);
  const int ifft = d.addUnit("IFFT", Rate::Audio, {d.output(pv), d.constant(1.f), d.constant(0.f)}, 1);
  d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(ifft)}, 0);
  w.Install(d);
  w.NewSynth("bench_pv", 1000);
  MeasureBlocks(state, w);
}
BENCHMARK(BM_PvChain);

void BM_PartConv(benchmark::State& state) {
  constexpr int32_t kFft = 2048;
  constexpr int32_t kResponse = 480000;  // 10 s
  // Division rounded up, so that a last partial partition counts: (480000 + 1023) / 1024 = 469,
  // where plain division would give 468.
  constexpr int32_t kPartitions = (kResponse + kFft / 2 - 1) / (kFft / 2);
  bench::BenchWorld w(16);
  Alloc(w.world(), 0, kResponse);
  SoundBuffer& ir = w.world()->mBuffers[0];
  // The envelope falls by a factor of e per 48000 samples, down to about e^-10 at the end.
  for (int32_t i = 0; i < kResponse; ++i)
    ir.mData[i] = std::exp(-static_cast<float>(i) / 48000.f) * std::sin(0.37f * i);
  Alloc(w.world(), 1, kPartitions * kFft);
  char buffer[256];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  // Fills buffer 1 from the response in buffer 0, so it has to follow both allocations and the
  // loop that writes the response.
  p << osc::BeginMessage("/b_gen") << 1 << "PreparePartConv" << 0 << kFft << osc::EndMessage;
  w.Perform(p);
  SynthDefBuilder d("bench_conv");
  const int sig = d.addUnit("SinOsc", Rate::Audio, {d.constant(440.f), d.constant(0.f)}, 1);
  const int conv =
      d.addUnit("PartConv", Rate::Audio, {d.output(sig), d.constant(static_cast<float>(kFft)), d.constant(1.f)}, 1);
  d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(conv)}, 0);
  w.Install(d);
  w.NewSynth("bench_conv", 1000);
  w.RunBlock();
  Graph* g = World_FindGraph(w.world(), 1000);
  // Index 1 is the convolver, added right after the SinOsc. Without this check, a unit that failed
  // to set itself up would be timed as if it were convolving.
  const auto* unit = g ? static_cast<const fft::PartConv*>(g->mUnits[1]) : nullptr;
  if (!unit || !unit->sumBuf || unit->numPartitions != kPartitions) {
    state.SkipWithError("PartConv did not start");
    return;
  }
  MeasureBlocks(state, w);
}
BENCHMARK(BM_PartConv);

}  // namespace

BENCHMARK_MAIN();
