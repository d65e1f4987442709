// Speed of the band-limited oscillators and the resonator bank beside
// "SinOsc": 100 synths of one unit each (constant inputs, no output unit),
// block size 64, one second of 48 kHz audio per iteration.
//
// Reported per unit:
//   ns_per_synth_block wall time of one block divided by the number of
//                      synths: the unit's calculation plus its synth's
//                      small share of the block cycle (with block_us and
//                      realtime_factor, as every synth-timing benchmark)
//   empty synths give that share alone ("None", a synth of one constant
//   "Select" at control rate)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>

#include "bench_world.h"

namespace {

using namespace orvane;
using bench::BenchWorld;
using test::Rate;
using test::SynthDefBuilder;

constexpr int32_t kSynths = 100;

using Build = std::function<void(SynthDefBuilder&)>;

void BM_Unit(benchmark::State& state, const Build& build) {
  BenchWorld w(4096);
  SynthDefBuilder d("bench_unit");
  build(d);
  w.Install(d);
  for (int32_t i = 0; i < kSynths; ++i) w.NewSynth("bench_unit", 1000 + i);
  bench::MeasureSynths(state, w, kSynths);
}

void Register(const char* name, Build build) {
  benchmark::RegisterBenchmark(name, [build](benchmark::State& s) { BM_Unit(s, build); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

int RegisterAll() {
  Register("None", [](SynthDefBuilder& d) {
    d.addUnit("Select", Rate::Control, {d.constant(0.f), d.constant(1.f)}, 1);
  });
  Register("SinOsc", [](SynthDefBuilder& d) {
    d.addUnit("SinOsc", Rate::Audio, {d.constant(440.f), d.constant(0.f)}, 1);
  });
  Register("Saw", [](SynthDefBuilder& d) { d.addUnit("Saw", Rate::Audio, {d.constant(440.f)}, 1); });
  Register("Pulse", [](SynthDefBuilder& d) {
    d.addUnit("Pulse", Rate::Audio, {d.constant(440.f), d.constant(0.3f)}, 1);
  });
  Register("Blip/20", [](SynthDefBuilder& d) {
    d.addUnit("Blip", Rate::Audio, {d.constant(220.f), d.constant(20.f)}, 1);
  });
  Register("Klank/16", [](SynthDefBuilder& d) {
    std::vector<test::SynthDefInput> in{d.constant(0.01f), d.constant(1.f), d.constant(0.f), d.constant(1.f)};
    for (int j = 1; j <= 16; ++j) {
      in.push_back(d.constant(97.f * j + 13.f));
      in.push_back(d.constant(1.f / j));
      in.push_back(d.constant(0.5f));
    }
    d.addUnit("Klank", Rate::Audio, in, 1);
  });
  return 0;
}

const int kRegistered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
