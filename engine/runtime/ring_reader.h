// RingReader: the non-real-time gateway. One thread that wakes once per
// audio callback (on the process counter the callback increments) and
// drains, in registration order, every ring and custom reader registered
// with it. The engine registers the OUT ring and the control ring (one
// reader, which keeps their records, and the answers the control side gives
// through the notify ring, in the order they were written), the peer
// command ring and the notify ring, in that order, so a transport sees the
// replies of a wake before the notifications of other threads.
//
// One pass reads from each entry at most what it held when the pass reached
// it (drain_ring and the engine's drains stop there), and a stop is looked at
// before each entry: a writer that refills a ring faster than the reader
// hands it on never keeps the reader from stopping.
//
// The audio thread never waits for the gateway and the gateway never blocks
// the audio thread. A device switch parks the reader (pause, then resume);
// the watchdog reads its drain times.
//
// Entries are added before start() and never removed. The name appears only
// in log lines ("Orvane-NrtGateway" for the engine's reader).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/services/ring.h"
#include "platform/thread_start.h"

namespace orvane {

class RingReader {
 public:
  // Time as the reader sees it; tests replace it so that the park time-out
  // and the drain statistics run without real waiting. The defaults are the
  // steady clock and a real sleep.
  struct Clock {
    std::function<uint64_t()> nowMicros;
    std::function<void(uint32_t micros)> sleepMicros;
  };

  // Park checks every 1 ms, 2,000 times, before pause() gives up.
  static constexpr uint32_t kParkChecks = 2000;
  static constexpr uint32_t kParkCheckMicros = 1000;
  // Default slow-drain threshold of the engine's reader.
  static constexpr uint32_t kSlowDrainMicros = 250'000;

  // wakeCounter: the process counter, incremented (and its waiters woken) after
  // every audio callback; none makes the reader poll every millisecond.
  explicit RingReader(std::string name, std::atomic<uint32_t>* wakeCounter = nullptr);
  // Stops the thread.
  ~RingReader();
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  // A ring of 16-byte-header records, drained with drain_ring without a
  // count limit (what it held when the pass reached it), handler called per
  // record. counters are optional.
  void addRing(const uint8_t* data, uint32_t size, const std::atomic<uint32_t>* writePos,
               std::atomic<uint32_t>* readPos, RingRecordHandler handler, RingCounters counters = {});
  // A reader of its own (for the OUT and notify rings, which have their own
  // drains), called once per wake. pending tells whether it has anything to
  // read (see hasWork); none counts as always.
  void addCustomReader(std::function<void()> reader, std::function<bool()> pending = {});

  // Called after a drain that took at least thresholdMicros, with its length.
  void setSlowDrain(uint32_t thresholdMicros, std::function<void(uint32_t micros)> onSlowDrain);
  void setClock(Clock clock);

  // Starts the thread, named as the reader; nothing when it runs. The
  // refusal when the system makes no thread.
  [[nodiscard]] platform::ThreadStart start();
  // Stops and joins the thread; nothing when none runs. Clears a park
  // request. Called from a handler, it only asks the thread to end after the
  // current drain (the destructor or a later stop() joins it).
  void stop();

  // Asks the reader to park, for a device switch that must not race the
  // drains. True when it is parked, or when it cannot drain meanwhile anyway
  // (no thread runs, or the caller is the reader's own thread, inside a
  // handler). False when it did not park within about 2 s (a handler that
  // does not return): the line "[<name>] pause: reader did not park within 2s
  // — proceeding unparked" is printed, the request is withdrawn so that the
  // reader does not park later unasked, and the caller must refuse or retry.
  [[nodiscard]] bool pause();
  // Ends a park: clears the request and wakes the reader.
  void resume();

  // How long a writer that waits for a pass (a cold switch settling what the
  // old World left, while no callback wakes the reader) gives the reader:
  // as long as a park may take.
  static constexpr uint32_t kPassLimitMicros = kParkChecks * kParkCheckMicros;
  // Wakes the reader and waits until a pass that began after the call has
  // ended: everything the rings held at the call has been read. True then;
  // false at once when no pass can come (no thread runs, a park or a stop is
  // asked for, or the caller is the reader's own thread, inside a handler),
  // and after timeoutMicros without one (a handler that does not return).
  [[nodiscard]] bool awaitPass(uint32_t timeoutMicros) const;

  // Whether any ring or custom reader has something to read: a waker that
  // asks first lets an idle reader sleep. Lock-free and allocation-free (as
  // far as the pending functions are), so the audio thread may ask; only
  // after every entry was added.
  [[nodiscard]] bool hasWork() const;

  bool running() const { return mThread.joinable(); }
  // Whether the caller is the reader's own thread (inside a handler).
  [[nodiscard]] bool onReaderThread() const {
    return std::this_thread::get_id() == mThreadId.load(std::memory_order_acquire);
  }
  bool parked() const { return mParked.load(std::memory_order_acquire) != 0; }
  const std::string& name() const { return mName; }

  // Microseconds the drain in progress has taken so far (0 when not
  // draining; 0xFFFFFFFF when larger).
  uint32_t currentDrainMicros() const;
  // Longest drain since start.
  uint32_t maxDrainMicros() const { return mMaxDrain.load(std::memory_order_relaxed); }
  // Longest drain in the twelve 5-second buckets of the last minute.
  uint32_t maxDrainMicrosLast60s() const;

 private:
  struct RingEntry {
    const uint8_t* data;
    uint32_t size;
    const std::atomic<uint32_t>* writePos;
    std::atomic<uint32_t>* readPos;
    RingRecordHandler handler;
    RingCounters counters;
    int64_t lastSeq;
  };
  struct Entry {
    bool custom;
    RingEntry ring;
    std::function<void()> reader;
    std::function<bool()> pending;
  };
  struct Bucket {
    std::atomic<uint64_t> number{UINT64_MAX};
    std::atomic<uint32_t> maxMicros{0};
  };

  static constexpr uint32_t kPassCheckMicros = 100;
  static constexpr uint32_t kBuckets = 12;
  static constexpr uint64_t kBucketMicros = 5'000'000;

  void run(uint32_t seen);
  void drainOnce();
  void recordDrain(uint64_t end, uint32_t micros);
  uint64_t now() const;
  void sleepMicros(uint32_t micros) const;

  std::string mName;
  std::atomic<uint32_t>* mWake;
  std::vector<Entry> mEntries;
  Clock mClock;
  uint32_t mSlowThreshold = kSlowDrainMicros;
  std::function<void(uint32_t)> mOnSlowDrain;

  std::atomic<bool> mStop{false};
  std::atomic<uint32_t> mParkRequest{0};
  std::atomic<uint32_t> mParked{0};
  std::atomic<uint64_t> mDrainStart{0};
  // Passes begun and ended since start (awaitPass).
  std::atomic<uint64_t> mPassesBegun{0};
  std::atomic<uint64_t> mPassesEnded{0};
  std::atomic<uint32_t> mMaxDrain{0};
  Bucket mBucketTable[kBuckets];
  std::thread mThread;
  std::atomic<std::thread::id> mThreadId{};
};

}  // namespace orvane
