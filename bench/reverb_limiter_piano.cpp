// Speed of the reverbs, the stereo look-ahead limiter and the piano at block
// size 64, 48 kHz.
//
// BM_Unit: one unit's calculation function for one block (the time per
// iteration is ns per unit per block), its signal inputs fed by SinOscs:
// "FreeVerb2" (mix 0.33, room 0.5, damp 0.5), "GVerb" (a 10 m room of a
// 300 m maximum, 3 s), "SPLimiter2" (threshold 0.5, 10 ms look-ahead) and
// "MdaPiano" (A4 held, over a table of the size it takes).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_world.h"
#include "server/graph.h"
#include "ugens/mda_piano/mda_piano_table.h"

namespace {

using namespace orvane;
using bench::BenchWorld;

struct UnitCase {
  const char* unit;
  int32_t signals;  // SinOscs into the first inputs
  std::vector<float> params;
  int32_t outputs;
};

const UnitCase kCases[] = {
    {"FreeVerb2", 2, {0.33f, 0.5f, 0.5f}, 2},
    {"GVerb", 1, {10.f, 3.f, 0.5f, 0.5f, 15.f, 1.f, 0.7f, 0.5f, 300.f}, 2},
    {"SPLimiter2", 2, {0.5f, 0.01f, 0.1f}, 2},
    {"MdaPiano", 0, {440.f, 1.f, 100.f, 0.8f, 0.8f, 0.5f, 0.8f, 0.8f, 0.8f, 0.8f, 0.2f, 0.5f, 0.1f, 0.5f, 0.f}, 2},
};

void BM_Unit(benchmark::State& state, const UnitCase& c) {
  static std::vector<int16_t> pianoTable = [] {
    std::vector<int16_t> t(kMdaPianoMinTableSamples);
    for (size_t i = 0; i < t.size(); ++i)
      t[i] = static_cast<int16_t>(20000.0 * std::sin(0.01 * static_cast<double>(i)));
    return t;
  }();
  MdaPiano_SetSampleTable(pianoTable.data(), pianoTable.size());
  BenchWorld w(64);
  test::SynthDefBuilder d("bench_unit");
  std::vector<test::SynthDefInput> inputs;
  for (int32_t i = 0; i < c.signals; ++i)
    inputs.push_back(d.output(
        d.addUnit("SinOsc", test::Rate::Audio, {d.constant(220.f * static_cast<float>(i + 1)), d.constant(0.f)}, 1)));
  for (float p : c.params) inputs.push_back(d.constant(p));
  d.addUnit(c.unit, test::Rate::Audio, inputs, c.outputs);
  Unit* unit = w.StartLastUnit(d, "bench_unit");  // the sines' blocks stay in their wires
  if (!unit) {
    state.SkipWithError("synth was not created");
    return;
  }
  for (auto _ : state) {
    unit->mCalcFunc(unit, bench::kBlockSize);
    benchmark::DoNotOptimize(unit->mOutBuf[0][63]);
  }
  MdaPiano_SetSampleTable(nullptr, 0);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Unit, FreeVerb2, kCases[0]);
BENCHMARK_CAPTURE(BM_Unit, GVerb, kCases[1]);
BENCHMARK_CAPTURE(BM_Unit, SPLimiter2, kCases[2]);
BENCHMARK_CAPTURE(BM_Unit, MdaPiano, kCases[3]);

BENCHMARK_MAIN();
