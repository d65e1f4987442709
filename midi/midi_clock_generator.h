// MidiClockGenerator: MIDI clock output that follows the audio clock. A
// "/midi/clock/beat" becomes the 24 "/midi/clock/tick" messages of one beat,
// each with its NTP time, held here; at the start of every block the engine
// hands those that fall due within 10 ms to its scheduler (tag "clock"),
// which performs them at their sample like any timed message.
//
// One process-wide object (instance()). The list is bounded: its storage is
// reserved when the object is made and each entry holds its tick inline, so
// the audio thread's flushDue never allocates or frees, and a client cannot
// grow the work without limit. When a beat does not fit, the oldest ticks
// make room for it: the clock follows what the client asks for now. A beat
// that reaches past the last time the scheduler can hold is refused (the
// first refusal is logged), since its ticks would never fall due.
// "/sched/flush clock" cancels the ticks still to come when it was sent, in
// the list as in the scheduler: a tick is a timed packet like any other, and
// one that fell due before the flush was sent (held here while the device
// paused, as no block ran to hand it on) plays, late.
//
// Threads: queueBeat on the gateway thread and clear on the start and stop
// thread take the lock, waiting; flushDue on the audio thread only tries it
// and leaves everything for the next block when it is taken. requestClear
// (audio thread) only notes a time that the next holder of the lock obeys.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/ntp_time.h"

namespace orvane {

class SuperClock;

class MidiClockGenerator {
 public:
  static constexpr uint32_t kTickBytes = 128;  // one tick message, inline
  static constexpr size_t kTicksPerBeat = 24;
  static constexpr size_t kDefaultCapacity = 64 * kTicksPerBeat;
  static constexpr double kHorizonSeconds = 0.01;

  enum class QueueResult { Queued, BadDuration, PortTooLong, TooFarAhead };

  explicit MidiClockGenerator(size_t capacity = kDefaultCapacity);

  static MidiClockGenerator& instance();

  // The 24 ticks of one beat from the clock's audio timebase now, tick i at
  // now + i * seconds / 24. A duration that is no number queues nothing; 0
  // and negative ones are queued (all at now, or before it). A beat whose
  // last tick falls after kScheduleLastSecond is refused. In a full list
  // the oldest ticks give way (counted in droppedBeats).
  QueueResult queueBeat(const SuperClock& clock, const std::string& port, double seconds);
  QueueResult queueBeat(double now, const std::string& port, double seconds);
  // Audio thread: every entry due by blockSeconds + 10 ms to the scheduler.
  void flushDue(double blockSeconds);
  void clear();
  // Any thread, never waits: the next queueBeat or flushDue, before it does
  // anything else, drops every tick due after sentSeconds (NTP seconds, the
  // time a flush was sent); without a time, every tick. Of several requests
  // before then, the earliest time holds: each cancels what came after it.
  void requestClear(std::optional<double> sentSeconds = std::nullopt);

  [[nodiscard]] size_t pending();
  [[nodiscard]] uint64_t droppedBeats() const { return mDroppedBeats.load(); }
  // The lock queueBeat takes, for tests that hold it across a flush.
  std::mutex& mutex() { return mMutex; }
  // The engine's hook for process_audio.
  static void flushInstance(double blockSeconds) { instance().flushDue(blockSeconds); }
  // The engine's hook for "/sched/flush": the clock's tag cancels the ticks
  // due after the flush was sent (all of them when that is not known).
  static void onScheduleFlush(uint32_t tag, std::optional<NtpTime> sent);

 private:
  struct Entry {
    double time = 0.0;
    uint32_t length = 0;
    std::array<uint8_t, kTickBytes> bytes{};
  };

  // With the lock held: drops what a requested clear cancels.
  void takeClearRequest();

  // No clear requested: no tick is due after it.
  static constexpr double kNoClear = std::numeric_limits<double>::infinity();

  std::mutex mMutex;
  std::vector<Entry> mEntries;  // capacity reserved once; never grows past it
  size_t mCapacity;
  std::atomic<uint64_t> mDroppedBeats{0};
  // The time after which a requested clear drops ticks; kNoClear for none.
  std::atomic<double> mClearAfter{kNoClear};
  std::atomic<bool> mRefusalLogged{false};
};

}  // namespace orvane
