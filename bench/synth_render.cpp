// Rendering speed: one second of 48 kHz audio, block size 64, with N synths of
// Control -> SinOsc -> Out (two channels), N = 100 and N = 1000.
//
// Each synth reads its "freq" and "out" controls, runs a sine oscillator at
// its own frequency and mixes it into output buses 0 and 1. The World runs on
// the benchmark thread exactly as the engine drives it per block:
// World_BeginBlock, World_RunBlock, World_DrainFifos; nothing else.
//
// Reported per run:
//   ns_per_synth_block  wall time of one block divided by N
//   realtime_factor     seconds of audio rendered per second of wall time
//   block_us            wall time of one block
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench_world.h"

namespace {

using namespace orvane;
using bench::BenchWorld;
using bench::kBlocksPerSecond;

void InstallSine(BenchWorld& w) {
  test::SynthDefBuilder d("bench_sine");
  d.addControl("freq", 440.f);
  d.addControl("out", 0.f);
  d.controlUnit();
  const int osc = d.addUnit("SinOsc", test::Rate::Audio, {d.control(0), d.constant(0.f)}, 1);
  d.addUnit("Out", test::Rate::Audio, {d.control(1), d.output(osc), d.output(osc)}, 0);
  w.Install(d);
}

void BM_SineSynths(benchmark::State& state) {
  const int32_t numSynths = static_cast<int32_t>(state.range(0));
  BenchWorld w(4096);
  InstallSine(w);
  static char buffer[1024];
  for (int32_t i = 0; i < numSynths; ++i) {
    osc::OutboundPacketStream p(buffer, sizeof buffer);
    p << osc::BeginMessage("/s_new") << "bench_sine" << (1000 + i) << 1 << 0 << "freq"
      << static_cast<float>(110.0 + 3.7 * i) << osc::EndMessage;
    w.Perform(p);
  }
  World* world = w.world();
  if (world->mNumGraphs != static_cast<uint32_t>(numSynths)) {
    state.SkipWithError("synths were not created");
    return;
  }
  // Warm the caches and the oscillators.
  for (int32_t b = 0; b < 16; ++b) w.RunBlock();

  double seconds = 0.0;
  int64_t rendered = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int32_t b = 0; b < kBlocksPerSecond; ++b) w.RunBlock();
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(world->mAudioBuses[0]);
    seconds += std::chrono::duration<double>(end - start).count();
    ++rendered;
  }
  const double blocks = static_cast<double>(rendered) * kBlocksPerSecond;
  state.counters["ns_per_synth_block"] = seconds * 1e9 / (blocks * numSynths);
  state.counters["block_us"] = seconds * 1e6 / blocks;
  state.counters["realtime_factor"] = static_cast<double>(rendered) / seconds;
}

BENCHMARK(BM_SineSynths)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
