// Rendering speed: one second of 48 kHz audio, block size 64, with N synths.
//
//   BM_SineSynths/N   Control -> SinOsc -> Out (two channels), N = 100 and
//                     1000: each synth runs a sine at its own "freq" and mixes
//                     it into output buses 0 and 1.
//   BM_VoiceSynths/N  the instrument voice, N = 100 and 500: "Saw" through
//                     "RLPF" whose cutoff a control-rate "SinOsc" moves,
//                     shaped by a sustaining "EnvGen" (gate 1, so every voice
//                     plays throughout), panned by "Pan2" into "Out".
//
// Reported per run:
//   ns_per_synth_block  wall time of one block divided by N (ns per voice
//                       per block for the voices)
//   realtime_factor     seconds of audio rendered per second of wall time
//   block_us            wall time of one block
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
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

// The voice: controls freq, pan, lfo (cutoff sweep rate in Hz), gate.
// cutoff = 1500 + 900 * SinOsc.kr(lfo); the envelope rises to 1 in 10 ms,
// falls to 0.7 in 100 ms and sustains there while the gate is open.
void InstallVoice(BenchWorld& w) {
  test::SynthDefBuilder d("bench_voice");
  d.addControl("freq", 220.f);
  d.addControl("pan", 0.f);
  d.addControl("lfo", 0.5f);
  d.addControl("gate", 1.f);
  d.controlUnit();
  using test::Rate;
  const int saw = d.addUnit("Saw", Rate::Audio, {d.control(0)}, 1);
  const int lfo = d.addUnit("SinOsc", Rate::Control, {d.control(2), d.constant(0.f)}, 1);
  const int cutoff = d.addUnit("MulAdd", Rate::Control, {d.output(lfo), d.constant(900.f), d.constant(1500.f)}, 1);
  const int filter = d.addUnit("RLPF", Rate::Audio, {d.output(saw), d.output(cutoff), d.constant(0.3f)}, 1);
  const int env = d.addUnit(
      "EnvGen", Rate::Control,
      {d.control(3), d.constant(1.f), d.constant(0.f), d.constant(1.f), d.constant(0.f),
       // initial level, stages, release node, loop node (none)
       d.constant(0.f), d.constant(3.f), d.constant(1.f), d.constant(-99.f),
       // level, time, shape (1 linear), curve for each stage
       d.constant(1.f), d.constant(0.01f), d.constant(1.f), d.constant(0.f), d.constant(0.7f), d.constant(0.1f),
       d.constant(1.f), d.constant(0.f), d.constant(0.f), d.constant(0.3f), d.constant(1.f), d.constant(0.f)},
      1);
  constexpr int kMul = 2;
  const int shaped = d.addUnit("BinaryOpUGen", Rate::Audio, {d.output(filter), d.output(env)}, 1, kMul);
  const int pan = d.addUnit("Pan2", Rate::Audio, {d.output(shaped), d.control(1), d.constant(0.1f)}, 2);
  d.addUnit("Out", Rate::Audio, {d.constant(0.f), d.output(pan, 0), d.output(pan, 1)}, 0);
  w.Install(d);
}

void BM_VoiceSynths(benchmark::State& state) {
  const int32_t numVoices = static_cast<int32_t>(state.range(0));
  BenchWorld w(4096);
  InstallVoice(w);
  for (int32_t i = 0; i < numVoices; ++i)
    w.NewSynth("bench_voice", 1000 + i,
               {{"freq", static_cast<float>(55.0 + 1.3 * i)},
                {"pan", static_cast<float>((i % 17) / 8.0 - 1.0)},
                {"lfo", static_cast<float>(0.1 + 0.01 * (i % 50))}});
  // Past the attack, the voices must be sounding on both output channels:
  // a definition the units refuse or a silent envelope would time nothing.
  for (int32_t b = 0; b < 16; ++b) w.RunBlock();
  const float* out = w.world()->mAudioBuses;
  float peak[2] = {0.f, 0.f};
  for (int32_t ch = 0; ch < 2; ++ch)
    for (int32_t s = 0; s < bench::kBlockSize; ++s)
      peak[ch] = std::max(peak[ch], std::fabs(out[ch * bench::kBlockSize + s]));
  if (!(peak[0] > 0.f && peak[1] > 0.f)) {
    state.SkipWithError("the voices are silent");
    return;
  }
  bench::MeasureSynths(state, w, numVoices);
}

BENCHMARK(BM_VoiceSynths)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
