// Pan and reply unit speed at block size 64, 48 kHz: one unit's calculation
// function for one block (the time per iteration is ns per unit per block).
//
// BM_Pan2: arg 0 holds the position, arg 1 moves it every block (a ramp of
// both gains each block). BM_PanAz8 and BM_DecodeB2_8: eight loudspeakers,
// PanAz with its position held. BM_SendPeakRMS8: eight audio signals at 20
// replies per second. Arg "vector" 1 runs the four-lane forms (audio-rate
// signal inputs), 0 the plain forms: the same unit fed by a control-rate
// signal, which takes the plain per-sample loops over the whole block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_world.h"
#include "server/graph.h"

namespace {

using namespace orvane;
using bench::BenchWorld;
using test::Rate;
using test::SynthDefBuilder;
using test::SynthDefInput;

// A signal input: a SinOsc block (vector forms) or a control (plain forms).
SynthDefInput SignalInput(SynthDefBuilder& d, bool vector, float freq) {
  if (vector) return d.output(d.addUnit("SinOsc", Rate::Audio, {d.constant(freq), d.constant(0.f)}, 1));
  return d.control(0);
}

// Installs the definition (its first control "x" exists for the plain
// forms) and returns its last unit, or skips.
Unit* Start(benchmark::State& state, BenchWorld& w, SynthDefBuilder& d) {
  Unit* unit = w.StartLastUnit(d, d.name().c_str());
  if (!unit) state.SkipWithError("synth was not created");
  return unit;
}

void Run(benchmark::State& state, Unit* unit, float* moving = nullptr) {
  const float positions[2] = {-0.5f, 0.5f};
  uint32_t k = 0;
  for (auto _ : state) {
    if (moving) moving[0] = positions[++k & 1u];
    unit->mCalcFunc(unit, bench::kBlockSize);
    benchmark::DoNotOptimize(unit->mOutBuf[0][63]);
  }
}

void BM_Pan2(benchmark::State& state) {
  const bool moving = state.range(0) != 0, vector = state.range(1) != 0;
  BenchWorld w(16);
  SynthDefBuilder d("bench_pan2");
  d.addControl("x", 0.3f);
  d.addControl("pos", 0.f);
  d.controlUnit();
  const SynthDefInput in = SignalInput(d, vector, 440.f);
  d.addUnit("Pan2", Rate::Audio, {in, d.control(1), d.constant(1.f)}, 2);
  Unit* unit = Start(state, w, d);
  if (unit) Run(state, unit, moving ? unit->mInBuf[1] : nullptr);
}

void BM_PanAz8(benchmark::State& state) {
  const bool vector = state.range(0) != 0;
  BenchWorld w(16);
  SynthDefBuilder d("bench_panaz");
  d.addControl("x", 0.3f);
  d.controlUnit();
  const SynthDefInput in = SignalInput(d, vector, 440.f);
  d.addUnit("PanAz", Rate::Audio, {in, d.constant(0.3f), d.constant(1.f), d.constant(2.f), d.constant(0.5f)}, 8);
  Unit* unit = Start(state, w, d);
  if (unit) Run(state, unit);
}

void BM_DecodeB2_8(benchmark::State& state) {
  const bool vector = state.range(0) != 0;
  BenchWorld w(16);
  SynthDefBuilder d("bench_decode");
  d.addControl("x", 0.3f);
  d.controlUnit();
  const SynthDefInput wIn = SignalInput(d, vector, 440.f);
  const SynthDefInput xIn = SignalInput(d, vector, 550.f);
  const SynthDefInput yIn = SignalInput(d, vector, 660.f);
  d.addUnit("DecodeB2", Rate::Audio, {wIn, xIn, yIn, d.constant(0.f)}, 8);
  Unit* unit = Start(state, w, d);
  if (unit) Run(state, unit);
}

// Eight audio signals; the vector form is the one a block of 64 takes.
void BM_SendPeakRMS8(benchmark::State& state) {
  BenchWorld w(16);
  SynthDefBuilder d("bench_peakrms");
  std::vector<SynthDefInput> in{d.constant(20.f), d.constant(3.f), d.constant(1.f), d.constant(8.f)};
  for (int c = 0; c < 8; ++c) in.push_back(SignalInput(d, true, 100.f * static_cast<float>(c + 1)));
  const std::string name = "/peak";
  in.push_back(d.constant(static_cast<float>(name.size())));
  for (char ch : name) in.push_back(d.constant(static_cast<float>(ch)));
  d.addUnit("SendPeakRMS", Rate::Audio, in, 0);
  Unit* unit = Start(state, w, d);
  if (!unit) return;
  for (auto _ : state) {
    unit->mCalcFunc(unit, bench::kBlockSize);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_Pan2)->ArgNames({"moving", "vector"})->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0});
BENCHMARK(BM_PanAz8)->ArgName("vector")->Arg(1)->Arg(0);
BENCHMARK(BM_DecodeB2_8)->ArgName("vector")->Arg(1)->Arg(0);
BENCHMARK(BM_SendPeakRMS8);

}  // namespace

BENCHMARK_MAIN();
