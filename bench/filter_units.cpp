// Filter speed at block size 64, 48 kHz.
//
// BM_FilterUnit: one unit's calculation function for one block (the time
// per iteration is ns per unit per block), fed by a SinOsc, for "Lag",
// "LPF", "RLPF" and "BLowPass"; arg 0 keeps the parameters constant, arg 1
// changes the first parameter every block, so that every block recomputes
// the coefficients and ramps them across the block.
// BM_PlainBiquad: the baseline, a plain double-precision biquad loop over
// 64 floats with fixed coefficients.
// BM_RlpfSynths: N synths of SinOsc -> RLPF -> Out, N = 100 and 500, timed
// as one second of blocks (ns_per_synth_block, block_us, realtime_factor).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_world.h"
#include "server/graph.h"

namespace {

using namespace orvane;
using bench::BenchWorld;

struct UnitCase {
  const char* unit;
  std::vector<float> params;
  float changed;  // the first parameter's other value
};

const UnitCase kCases[] = {
    {"Lag", {0.1f}, 0.2f},
    {"LPF", {1000.f}, 1100.f},
    {"RLPF", {1000.f, 0.3f}, 1100.f},
    {"BLowPass", {1000.f, 0.7f}, 1100.f},
};

void BM_FilterUnit(benchmark::State& state, const UnitCase& c) {
  const bool changing = state.range(0) != 0;
  BenchWorld w(64);
  test::SynthDefBuilder d("bench_filter");
  for (size_t i = 0; i < c.params.size(); ++i) d.addControl(std::string("p").append(std::to_string(i)), c.params[i]);
  d.controlUnit();
  const int osc = d.addUnit("SinOsc", test::Rate::Audio, {d.constant(440.f), d.constant(0.f)}, 1);
  std::vector<test::SynthDefInput> inputs{d.output(osc)};
  for (size_t i = 0; i < c.params.size(); ++i) inputs.push_back(d.control(static_cast<int>(i)));
  d.addUnit(c.unit, test::Rate::Audio, inputs, 1);
  Unit* unit = w.StartLastUnit(d, "bench_filter");  // the sine's block stays in its wire
  if (!unit) {
    state.SkipWithError("synth was not created");
    return;
  }
  float* first = unit->mInBuf[1];
  const float values[2] = {c.params[0], c.changed};
  uint32_t k = 0;
  for (auto _ : state) {
    if (changing) first[0] = values[++k & 1u];
    unit->mCalcFunc(unit, bench::kBlockSize);
    benchmark::DoNotOptimize(unit->mOutBuf[0][63]);
  }
}

// y0 = x + b1 y1 + b2 y2, out = a0 y0 + a1 y1 + a2 y2, in double.
void BM_PlainBiquad(benchmark::State& state) {
  std::vector<float> in(64), out(64);
  for (int j = 0; j < 64; ++j) in[static_cast<size_t>(j)] = static_cast<float>(std::sin(0.0576 * j));
  const double a0 = 0.0036, a1 = 0.0072, a2 = 0.0036, b1 = 1.81, b2 = -0.825;
  double y1 = 0, y2 = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.data());
    for (int j = 0; j < 64; ++j) {
      const double y0 = in[static_cast<size_t>(j)] + b1 * y1 + b2 * y2;
      out[static_cast<size_t>(j)] = static_cast<float>(a0 * y0 + a1 * y1 + a2 * y2);
      y2 = y1;
      y1 = y0;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_RlpfSynths(benchmark::State& state) {
  const int32_t numSynths = static_cast<int32_t>(state.range(0));
  BenchWorld w(4096);
  test::SynthDefBuilder d("bench_rlpf");
  d.addControl("freq", 440.f);
  d.addControl("cutoff", 1200.f);
  d.controlUnit();
  const int osc = d.addUnit("SinOsc", test::Rate::Audio, {d.control(0), d.constant(0.f)}, 1);
  const int filter = d.addUnit("RLPF", test::Rate::Audio, {d.output(osc), d.control(1), d.constant(0.3f)}, 1);
  d.addUnit("Out", test::Rate::Audio, {d.constant(0.f), d.output(filter), d.output(filter)}, 0);
  w.Install(d);
  for (int32_t i = 0; i < numSynths; ++i)
    w.NewSynth("bench_rlpf", 1000 + i,
               {{"freq", static_cast<float>(110.0 + 3.7 * i)}, {"cutoff", static_cast<float>(400.0 + 11.0 * i)}});
  bench::MeasureSynths(state, w, numSynths);
}

BENCHMARK(BM_PlainBiquad);
BENCHMARK_CAPTURE(BM_FilterUnit, Lag, kCases[0])->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_FilterUnit, LPF, kCases[1])->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_FilterUnit, RLPF, kCases[2])->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_FilterUnit, BLowPass, kCases[3])->Arg(0)->Arg(1);
BENCHMARK(BM_RlpfSynths)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
