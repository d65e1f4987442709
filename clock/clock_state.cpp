/*
 * Implements the sequence lock around the audio clock snapshot. The writer never waits; a reader
 * copies the fields between two looks at the sequence and drops the copy if they differ.
 */
#include "clock/clock_state.h"

#include <thread>

namespace orvane {

void writeAudioClockSnapshot(AudioClockSnapshot& snapshot, uint32_t sampleRate, uint64_t samplePosition,
                             double outputNtp, uint32_t latencySamples) noexcept {
  std::atomic_ref<uint32_t> sequence(snapshot.sequence);
  // Relaxed is enough with a single writer; a second one could take the same s and break the
  // odd/even protocol.
  const uint32_t s = sequence.load(std::memory_order_relaxed);
  sequence.store(s + 1, std::memory_order_relaxed);
  // The odd sequence must be visible before any field changes.
  std::atomic_thread_fence(std::memory_order_release);
  storeField(snapshot.sampleRate, sampleRate);
  storeField(snapshot.samplePosition, samplePosition);
  storeField(snapshot.outputNtp, outputNtp);
  storeField(snapshot.latencySamples, latencySamples);
  // Release makes the fields visible to a reader that acquires this value. From 6, the sequence
  // goes to 7 and then 8.
  sequence.store(s + 2, std::memory_order_release);
}

bool tryReadAudioClockSnapshot(const AudioClockSnapshot& snapshot, AudioClockSnapshot* out) noexcept {
  std::atomic_ref<uint32_t> sequence(const_cast<uint32_t&>(snapshot.sequence));
  const uint32_t before = sequence.load(std::memory_order_acquire);
  if ((before & 1u) != 0) return false;
  AudioClockSnapshot copy{};
  copy.sequence = before;
  copy.sampleRate = loadField(snapshot.sampleRate);
  copy.samplePosition = loadField(snapshot.samplePosition);
  copy.outputNtp = loadField(snapshot.outputNtp);
  copy.latencySamples = loadField(snapshot.latencySamples);
  copy.reserved = loadField(snapshot.reserved);
  // The field loads must complete before the second look at the sequence.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (sequence.load(std::memory_order_relaxed) != before) return false;
  *out = copy;
  return true;
}

AudioClockSnapshot readAudioClockSnapshot(const AudioClockSnapshot& snapshot) noexcept {
  AudioClockSnapshot out{};
  for (unsigned attempt = 0; !tryReadAudioClockSnapshot(snapshot, &out); ++attempt) {
    // Failures are retried at once up to the 64th, then each gives up the time slice. There is no
    // retry limit.
    if (attempt >= 64) std::this_thread::yield();
  }
  return out;
}

}  // namespace orvane
