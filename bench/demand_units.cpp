// Speed of the demand protocol at block size 64, 48 kHz.
//
// BM_DutyDseq8: a Duty whose duration is 0 (a new value every sample) pulling
// a Dseq of 8 constant items with infinite repeats; the time per iteration is
// ns per unit per block (64 pulls of the Dseq through Duty).
// BM_DutyConstant: the same Duty over a constant level, the driver's own
// cost without a stream.
#include <benchmark/benchmark.h>

#include <limits>

#include "bench_world.h"
#include "server/graph.h"

namespace {

using namespace orvane;
using bench::BenchWorld;

void Run(benchmark::State& state, bool withStream) {
  BenchWorld w(64);
  test::SynthDefBuilder d("bench_duty");
  test::SynthDefInput level = d.constant(0.5f);
  if (withStream) {
    std::vector<test::SynthDefInput> in{d.constant(std::numeric_limits<float>::infinity())};
    for (int i = 0; i < 8; ++i) in.push_back(d.constant(static_cast<float>(i)));
    level = d.output(d.addUnit("Dseq", test::Rate::Demand, in, 1));
  }
  d.addUnit("Duty", test::Rate::Audio, {d.constant(0.f), d.constant(0.f), d.constant(0.f), level}, 1);
  Unit* unit = w.StartLastUnit(d, "bench_duty");
  if (!unit) {
    state.SkipWithError("synth was not created");
    return;
  }
  for (auto _ : state) {
    unit->mCalcFunc(unit, bench::kBlockSize);
    benchmark::DoNotOptimize(unit->mOutBuf[0][63]);
  }
}

void BM_DutyDseq8(benchmark::State& state) { Run(state, true); }
void BM_DutyConstant(benchmark::State& state) { Run(state, false); }

}  // namespace

BENCHMARK(BM_DutyDseq8);
BENCHMARK(BM_DutyConstant);

BENCHMARK_MAIN();
