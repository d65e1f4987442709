#include "engine/runtime/ring_reader.h"
#include "platform/host_log.h"
#include "platform/thread_start.h"

#include <chrono>
#include <cstdio>

namespace orvane {

RingReader::RingReader(std::string name, std::atomic<uint32_t>* wakeCounter)
    : mName(std::move(name)), mWake(wakeCounter) {}

RingReader::~RingReader() { stop(); }

void RingReader::addRing(const uint8_t* data, uint32_t size, const std::atomic<uint32_t>* writePos,
                         std::atomic<uint32_t>* readPos, RingRecordHandler handler, RingCounters counters) {
  mEntries.push_back(Entry{false, RingEntry{data, size, writePos, readPos, std::move(handler), counters, -1}, {}, {}});
}

void RingReader::addCustomReader(std::function<void()> reader, std::function<bool()> pending) {
  mEntries.push_back(Entry{true, RingEntry{}, std::move(reader), std::move(pending)});
}

bool RingReader::hasWork() const {
  for (const Entry& e : mEntries) {
    if (e.custom) {
      if (!e.pending || e.pending()) return true;
    } else if (e.ring.writePos->load(std::memory_order_acquire) != e.ring.readPos->load(std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

void RingReader::setSlowDrain(uint32_t thresholdMicros, std::function<void(uint32_t)> onSlowDrain) {
  mSlowThreshold = thresholdMicros;
  mOnSlowDrain = std::move(onSlowDrain);
}

void RingReader::setClock(Clock clock) { mClock = std::move(clock); }

uint64_t RingReader::now() const {
  if (mClock.nowMicros) return mClock.nowMicros();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void RingReader::sleepMicros(uint32_t micros) const {
  if (mClock.sleepMicros)
    mClock.sleepMicros(micros);
  else
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

platform::ThreadStart RingReader::start() {
  if (mThread.joinable()) return {};
  mStop.store(false, std::memory_order_release);
  // The counter as it stands now, not when the thread gets going: a wake
  // between start() and the thread's first look would otherwise be lost.
  const uint32_t seen = mWake ? mWake->load(std::memory_order_acquire) : 0;
  return platform::startThread(mThread, mName, [this, seen] { run(seen); });
}

void RingReader::stop() {
  if (!mThread.joinable()) return;
  mStop.store(true, std::memory_order_release);
  // From a handler the reader cannot join itself: it ends after this drain,
  // and the next stop() from another thread (or the destructor) joins it.
  if (onReaderThread()) return;
  if (mWake) {
    mWake->fetch_add(1, std::memory_order_acq_rel);
    mWake->notify_all();
  }
  mParkRequest.store(0, std::memory_order_release);
  mParkRequest.notify_all();
  mThread.join();
  mThreadId.store(std::thread::id{}, std::memory_order_release);
}

bool RingReader::pause() {
  if (!mThread.joinable()) return true;
  if (onReaderThread()) return true;
  mParkRequest.store(1, std::memory_order_release);
  if (mWake) {
    mWake->fetch_add(1, std::memory_order_acq_rel);
    mWake->notify_all();
  }
  for (uint32_t i = 0; i < kParkChecks; ++i) {
    if (parked()) return true;
    sleepMicros(kParkCheckMicros);
  }
  if (parked()) return true;
  platform::hostLog("[%s] pause: reader did not park within 2s \u2014 proceeding unparked\n", mName.c_str());
  // The caller goes on without the park (or tries again): a reader that
  // parked later, when its handler returns, would stay parked with nobody to
  // resume it.
  resume();
  return false;
}

void RingReader::resume() {
  mParkRequest.store(0, std::memory_order_release);
  mParkRequest.notify_all();
}

bool RingReader::awaitPass(uint32_t timeoutMicros) const {
  if (!mThread.joinable()) return false;
  if (onReaderThread()) return false;
  // With the reader's fence after it counts a pass begun: either the count
  // read here includes that pass, or the pass sees every record written
  // before this call.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint64_t pass = mPassesBegun.load(std::memory_order_seq_cst) + 1;
  if (mWake) {
    mWake->fetch_add(1, std::memory_order_acq_rel);
    mWake->notify_all();
  }
  const uint64_t start = now();
  while (mPassesEnded.load(std::memory_order_acquire) < pass) {
    if (mStop.load(std::memory_order_acquire) || mParkRequest.load(std::memory_order_acquire) != 0) return false;
    if (now() - start >= timeoutMicros) return false;
    sleepMicros(kPassCheckMicros);
  }
  // A stop ends a pass before the rest of its entries.
  return !mStop.load(std::memory_order_acquire);
}

uint32_t RingReader::currentDrainMicros() const {
  const uint64_t start = mDrainStart.load(std::memory_order_acquire);
  if (start == 0) return 0;
  const uint64_t t = now();
  const uint64_t d = t > start ? t - start : 0;
  return d > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
}

uint32_t RingReader::maxDrainMicrosLast60s() const {
  const int64_t oldest = static_cast<int64_t>(now() / kBucketMicros) - static_cast<int64_t>(kBuckets);
  uint32_t best = 0;
  for (const Bucket& b : mBucketTable) {
    const uint64_t n = b.number.load(std::memory_order_acquire);
    if (n == UINT64_MAX || static_cast<int64_t>(n) <= oldest) continue;
    const uint32_t m = b.maxMicros.load(std::memory_order_relaxed);
    if (m > best) best = m;
  }
  return best;
}

void RingReader::recordDrain(uint64_t end, uint32_t micros) {
  if (micros > mMaxDrain.load(std::memory_order_relaxed)) mMaxDrain.store(micros, std::memory_order_relaxed);
  const uint64_t number = end / kBucketMicros;
  Bucket& b = mBucketTable[number % kBuckets];
  if (b.number.load(std::memory_order_relaxed) != number) {
    b.maxMicros.store(0, std::memory_order_relaxed);
    b.number.store(number, std::memory_order_release);
  }
  if (micros > b.maxMicros.load(std::memory_order_relaxed)) b.maxMicros.store(micros, std::memory_order_relaxed);
}

void RingReader::drainOnce() {
  for (Entry& e : mEntries) {
    // Each entry reads what it held when its turn came; a stop asked
    // meanwhile ends the pass here rather than after the rest.
    if (mStop.load(std::memory_order_acquire)) return;
    if (e.custom) {
      if (e.reader) e.reader();
      continue;
    }
    RingEntry& r = e.ring;
    drain_ring(r.data, r.size, r.writePos, r.readPos, &r.lastSeq, r.counters, 0, r.handler, nullptr);
  }
}

void RingReader::run(uint32_t seen) {
  mThreadId.store(std::this_thread::get_id(), std::memory_order_release);
  while (!mStop.load(std::memory_order_acquire)) {
    if (mWake) {
      mWake->wait(seen, std::memory_order_acquire);
      seen = mWake->load(std::memory_order_acquire);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (mStop.load(std::memory_order_acquire)) break;

    if (mParkRequest.load(std::memory_order_acquire) != 0) {
      mParked.store(1, std::memory_order_release);
      while (mParkRequest.load(std::memory_order_acquire) != 0 && !mStop.load(std::memory_order_acquire))
        mParkRequest.wait(1, std::memory_order_acquire);
      mParked.store(0, std::memory_order_release);
      continue;
    }

    // A clock reading of 0 would read as "not draining".
    uint64_t start = now();
    if (start == 0) start = 1;
    mDrainStart.store(start, std::memory_order_release);
    mPassesBegun.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    drainOnce();
    mPassesEnded.fetch_add(1, std::memory_order_release);
    const uint64_t end = now();
    mDrainStart.store(0, std::memory_order_release);
    const uint64_t d = end > start ? end - start : 0;
    const uint32_t micros = d > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
    recordDrain(end, micros);
    if (micros >= mSlowThreshold && mOnSlowDrain) mOnSlowDrain(micros);
  }
}

}  // namespace orvane
