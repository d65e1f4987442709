// Rendering speed: one second of 48 kHz audio, block size 64, with N synths of
// Control -> SinOsc -> Out (two channels), N = 100 and N = 1000.
//
// Each synth reads its "freq" and "out" controls, runs a sine oscillator at
// its own frequency and mixes it into output buses 0 and 1.
//
// Reported per run:
//   ns_per_synth_block  wall time of one block divided by N
//   realtime_factor     seconds of audio rendered per second of wall time
//   block_us            wall time of one block
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_world.h"

namespace {

using namespace orvane;
using bench::BenchWorld;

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
  for (int32_t i = 0; i < numSynths; ++i)
    w.NewSynth("bench_sine", 1000 + i, {{"freq", static_cast<float>(110.0 + 3.7 * i)}});
  bench::MeasureSynths(state, w, numSynths);
}

BENCHMARK(BM_SineSynths)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
