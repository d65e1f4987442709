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
  // Every beat an hour ahead: nothing falls due, every entry is walked. A
  // full list makes room for a new beat by dropping the oldest, so a beat
  // always queues: fill it with exactly as many beats as it holds.
  constexpr size_t kBeats = orvane::MidiClockGenerator::kDefaultCapacity / orvane::MidiClockGenerator::kTicksPerBeat;
  for (size_t beat = 0; beat < kBeats; ++beat) {
    if (generator.queueBeat(kNow + 3600.0 + static_cast<double>(beat), "*", 0.5) !=
        orvane::MidiClockGenerator::QueueResult::Queued) {
      state.SkipWithError("a beat was refused while filling the list");
      return;
    }
  }
  if (generator.pending() != orvane::MidiClockGenerator::kDefaultCapacity) {
    state.SkipWithError("the list is not full");
    return;
  }
  for (auto _ : state) generator.flushDue(kNow);
  state.counters["entries"] = static_cast<double>(generator.pending());
}
BENCHMARK(BM_FlushDueFullNothingDue);

}  // namespace

BENCHMARK_MAIN();
