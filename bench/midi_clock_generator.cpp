// The MIDI clock generator's cost on the audio thread: one flushDue per
// block with nothing due, the list empty and full.
#include <benchmark/benchmark.h>

#include "midi/midi_clock_generator.h"

namespace {

constexpr double kNow = 3'908'900'000.0;

void BM_FlushDueEmpty(benchmark::State& state) {
  orvane::MidiClockGenerator generator;
  for (auto _ : state) generator.flushDue(kNow);
}
BENCHMARK(BM_FlushDueEmpty);

void BM_FlushDueFullNothingDue(benchmark::State& state) {
  orvane::MidiClockGenerator generator;
  // Every beat an hour ahead: nothing falls due, every entry is walked.
  while (generator.queueBeat(kNow + 3600.0, "*", 0.5) == orvane::MidiClockGenerator::QueueResult::Queued) {}
  for (auto _ : state) generator.flushDue(kNow);
  state.counters["entries"] = static_cast<double>(generator.pending());
}
BENCHMARK(BM_FlushDueFullNothingDue);

}  // namespace

BENCHMARK_MAIN();
