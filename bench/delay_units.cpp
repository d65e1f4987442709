// Delay lines: nanoseconds per unit per 64-sample block at 48 kHz, the
// unit's calculation function called on a real synth's unit once it has left
// its warm-up.
//
//   CombN, CombL, CombC, AllpassN  50 ms control-rate delay, decay 1 s
//   DelayN steady                  50 ms control-rate delay (the run copies)
//   DelayN audio                   an audio-rate delay around 50 ms
//
// The time per iteration is one block of one unit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "bench_world.h"
#include "server/graph.h"
#include "server/world.h"
#include "test-tools/synthdef_writer.h"

namespace {

using namespace orvane;
using test::Rate;
using test::SynthDefBuilder;

using bench::kBlockSize;
constexpr int32_t kId = 1000;

// SinOsc -> the unit; the source and (audio) the delay input stay in use
// after it, so that the unit's output never takes over their buffers.
void BM_Delay(benchmark::State& state, const char* name, bool audioDelay) {
  bench::BenchWorld w(64);
  SynthDefBuilder d("bench_delay");
  d.addControl("dt", 0.05f);
  d.controlUnit();
  const int src = d.addUnit("SinOsc", Rate::Audio, {d.constant(440.f), d.constant(0.f)}, 1);
  const int in = d.addUnit("In", Rate::Audio, {d.constant(8.f)}, 1);
  const test::SynthDefInput delay = audioDelay ? SynthDefBuilder::output(in) : d.control(0);
  std::vector<test::SynthDefInput> inputs = {SynthDefBuilder::output(src), d.constant(0.1f), delay};
  if (std::string(name).find("Delay") == std::string::npos) inputs.push_back(d.constant(1.f));
  const int unit = d.addUnit(name, Rate::Audio, inputs, 1);
  d.addUnit("Out", Rate::Audio,
            {d.constant(2.f), SynthDefBuilder::output(unit), SynthDefBuilder::output(src), SynthDefBuilder::output(in)},
            0);
  w.Install(d);
  w.NewSynth("bench_delay", kId);
  Graph* g = World_FindGraph(w.world(), kId);
  if (!g) {
    state.SkipWithError("synth not created");
    return;
  }
  for (int b = 0; b < 200; ++b) w.RunBlock();  // past the warm-up (8,192 samples)
  Unit* u = g->mUnits[unit];
  if (audioDelay) {
    float* dt = u->mInBuf[2];
    for (int j = 0; j < kBlockSize; ++j) dt[j] = 0.05f + 0.002f * std::sin(0.3f * static_cast<float>(j));
  }
  for (auto _ : state) {
    u->mCalcFunc(u, kBlockSize);
    benchmark::DoNotOptimize(u->mOutBuf[0][0]);
  }
}

BENCHMARK_CAPTURE(BM_Delay, CombN, "CombN", false);
BENCHMARK_CAPTURE(BM_Delay, CombL, "CombL", false);
BENCHMARK_CAPTURE(BM_Delay, CombC, "CombC", false);
BENCHMARK_CAPTURE(BM_Delay, AllpassN, "AllpassN", false);
BENCHMARK_CAPTURE(BM_Delay, DelayN_steady, "DelayN", false);
BENCHMARK_CAPTURE(BM_Delay, DelayN_audio, "DelayN", true);

}  // namespace

BENCHMARK_MAIN();
