// Buffer players and grains: nanoseconds per unit per 64-sample block at
// 48 kHz, the unit's calculation function called on a real synth's unit.
//
//   PlayBuf stereo   looping, rate 1 and 1.5 (cubic reads)
//   BufRd cubic      mono, an audio-rate phase moving through the buffer
//   TGrains          32 grains of a mono buffer at once, cubic, two outputs
//   GrainSin 50      50 long grains sounding at once, built-in window, two
//                    outputs
//   Warp1            two channels of a stereo buffer, overlaps 8 (about 8
//                    grains per channel), cubic reads, a random grain size
//
// The time per iteration is one block of one unit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_world.h"
#include "server/graph.h"
#include "server/world.h"
#include "test-tools/synthdef_writer.h"
#include "ugens/grain/grains.h"
#include "ugens/grain/tgrains.h"
#include "ugens/grain/warp1.h"

namespace {

using namespace orvane;
using test::Rate;
using test::SynthDefBuilder;

using bench::kBlockSize;
constexpr int32_t kId = 1000;
constexpr int32_t kFrames = 48000;

// Buffer 0: one second of `channels` channels, filled with a sine.
void FillBuffer(bench::BenchWorld& w, int32_t channels) {
  World* world = w.world();
  if (SoundBuffer_AllocData(&world->mBuffers[0], channels, kFrames, bench::kSampleRate) != 0)
    throw std::runtime_error("buffer allocation failed");
  SoundBuffer& b = world->mBuffers[0];
  for (int32_t i = 0; i < b.mSamples; ++i) b.mData[i] = std::sin(0.01f * static_cast<float>(i));
}

// The unit `index` of synth kId, after the definition was installed and
// started.
Unit* StartUnit(bench::BenchWorld& w, const SynthDefBuilder& d, int index) {
  w.Install(d);
  w.NewSynth(d.name().c_str(), kId);
  Graph* g = World_FindGraph(w.world(), kId);
  return g ? g->mUnits[index] : nullptr;
}

void Measure(benchmark::State& state, Unit* u) {
  for (auto _ : state) {
    u->mCalcFunc(u, kBlockSize);
    benchmark::DoNotOptimize(u->mOutBuf[0][0]);
  }
}

void BM_PlayBufStereo(benchmark::State& state, float rate) {
  bench::BenchWorld w(64);
  FillBuffer(w, 2);
  SynthDefBuilder d("bench_playbuf");
  const int unit = d.addUnit(
      "PlayBuf", Rate::Audio,
      {d.constant(0.f), d.constant(rate), d.constant(0.f), d.constant(0.f), d.constant(1.f), d.constant(0.f)}, 2);
  d.addUnit("Out", Rate::Audio, {d.constant(2.f), SynthDefBuilder::output(unit, 0), SynthDefBuilder::output(unit, 1)},
            0);
  Unit* u = StartUnit(w, d, unit);
  if (!u) {
    state.SkipWithError("synth not created");
    return;
  }
  Measure(state, u);
}

void BM_BufRdCubic(benchmark::State& state) {
  bench::BenchWorld w(64);
  FillBuffer(w, 1);
  SynthDefBuilder d("bench_bufrd");
  const int phase = d.addUnit("In", Rate::Audio, {d.constant(8.f)}, 1);
  const int unit = d.addUnit("BufRd", Rate::Audio,
                             {d.constant(0.f), SynthDefBuilder::output(phase), d.constant(1.f), d.constant(4.f)}, 1);
  d.addUnit("Out", Rate::Audio, {d.constant(2.f), SynthDefBuilder::output(unit), SynthDefBuilder::output(phase)}, 0);
  Unit* u = StartUnit(w, d, unit);
  if (!u) {
    state.SkipWithError("synth not created");
    return;
  }
  float* p = u->mInBuf[1];
  for (int32_t j = 0; j < kBlockSize; ++j) p[j] = 1000.37f + 0.73f * static_cast<float>(j);
  Measure(state, u);
}

// The unit `unitName`, input 0 a control "t" and the parameters after it as
// constants, two outputs: `grains` long grains are started by toggling "t"
// over 2 x `grains` blocks, then the unit is timed with the trigger at rest.
template <class GrainState>
void MeasureTriggeredGrains(benchmark::State& state, bench::BenchWorld& w, const char* unitName,
                            const std::vector<float>& params, int grains) {
  SynthDefBuilder d(std::string("bench_") + unitName);
  d.addControl("t", 0.f);
  d.controlUnit();
  std::vector<test::SynthDefInput> inputs{d.control(0)};
  for (float p : params) inputs.push_back(d.constant(p));
  const int unit = d.addUnit(unitName, Rate::Audio, inputs, 2);
  d.addUnit("Out", Rate::Audio, {d.constant(2.f), SynthDefBuilder::output(unit, 0), SynthDefBuilder::output(unit, 1)},
            0);
  Unit* u = StartUnit(w, d, unit);
  if (!u) {
    state.SkipWithError("synth not created");
    return;
  }
  float* trigger = u->mInBuf[0];
  for (int k = 0; k < 2 * grains; ++k) {
    trigger[0] = (k & 1) ? 0.f : 1.f;
    u->mCalcFunc(u, kBlockSize);
  }
  trigger[0] = 0.f;
  if (static_cast<GrainState*>(u)->numActive != grains) {
    state.SkipWithError("the grains were not started");
    return;
  }
  Measure(state, u);
}

// Buffer 0, rate 1.25, centre 0.5 s, 1000 s, pan 0.3, amplitude 0.5, cubic.
void BM_TGrains32(benchmark::State& state) {
  bench::BenchWorld w(64);
  FillBuffer(w, 1);
  MeasureTriggeredGrains<grain::TGrainsState>(state, w, "TGrains", {0.f, 1.25f, 0.5f, 1000.f, 0.3f, 0.5f, 4.f}, 32);
}

// 1000 s at 440 Hz, pan 0.3, the built-in window, at most 64 grains.
void BM_GrainSin50(benchmark::State& state) {
  bench::BenchWorld w(64);
  MeasureTriggeredGrains<grain::GrainSinState>(state, w, "GrainSin", {1000.f, 440.f, 0.3f, -1.f, 64.f}, 50);
}

// Warp1 schedules its own grains; 200 blocks bring it to its steady state.
void BM_Warp1Stereo(benchmark::State& state) {
  bench::BenchWorld w(64);
  FillBuffer(w, 2);
  SynthDefBuilder d("bench_warp1");
  const int unit = d.addUnit("Warp1", Rate::Audio,
                             {d.constant(0.f), d.constant(0.3f), d.constant(1.1f), d.constant(0.1f), d.constant(-1.f),
                              d.constant(8.f), d.constant(0.1f), d.constant(4.f)},
                             2);
  d.addUnit("Out", Rate::Audio, {d.constant(2.f), SynthDefBuilder::output(unit, 0), SynthDefBuilder::output(unit, 1)},
            0);
  Unit* u = StartUnit(w, d, unit);
  if (!u) {
    state.SkipWithError("synth not created");
    return;
  }
  for (int k = 0; k < 200; ++k) u->mCalcFunc(u, kBlockSize);
  const auto* s = static_cast<grain::Warp1State*>(u);
  state.counters["grains_per_channel"] = static_cast<double>(s->numActive[0]);
  Measure(state, u);
}

BENCHMARK_CAPTURE(BM_PlayBufStereo, rate_1, 1.f);
BENCHMARK_CAPTURE(BM_PlayBufStereo, rate_1_5, 1.5f);
BENCHMARK(BM_BufRdCubic);
BENCHMARK(BM_TGrains32);
BENCHMARK(BM_GrainSin50);
BENCHMARK(BM_Warp1Stereo);

}  // namespace

BENCHMARK_MAIN();
