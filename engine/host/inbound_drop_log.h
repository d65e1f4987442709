// The count of packets a full IN ring refused, reported at most once a
// second: a datagram sender that floods the engine learns from the log how
// many of its commands were lost, and the console is not flooded in turn.
//
// report() and flush() may be called from any thread, together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvane {

class InboundDropLog {
 public:
  // Fewest milliseconds between two lines.
  static constexpr int64_t kIntervalMs = 1000;

  // One packet dropped; logs the count when the last line is a second old.
  void report() {
    mPending.fetch_add(1, std::memory_order_relaxed);
    flush();
  }
  // Logs drops not yet reported once the last line is a second old (a
  // periodic caller, so the end of a burst is reported too).
  void flush();

 private:
  std::atomic<uint64_t> mPending{0};
  // Steady-clock milliseconds of the last line; a second before any line.
  std::atomic<int64_t> mLastLineMs{-kIntervalMs};
};

}  // namespace orvane
