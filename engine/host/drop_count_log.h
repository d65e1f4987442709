// A count of things a full ring refused, reported at most once a second: a
// client that floods the engine learns from the log how many of its commands
// or replies were lost, and the console is not flooded in turn.
//
//   [orvane] inbound ring full: N command packets dropped   (IN ring, datagrams)
//   [orvane] reply ring full: N replies dropped              (OUT ring)
//
// report() and flush() may be called from any thread, together, but not from
// the audio thread (a line may be written): the audio thread counts its
// refusals itself and a periodic caller hands the count on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvane {

// What a line says: "[orvane] <ring> full: <n> <one or many> dropped".
struct DropLineText {
  const char* ring;
  const char* one;
  const char* many;
};

inline constexpr DropLineText kInboundDropText{"inbound ring", "command packet", "command packets"};
inline constexpr DropLineText kReplyDropText{"reply ring", "reply", "replies"};

class DropCountLog {
 public:
  // Fewest milliseconds between two lines.
  static constexpr int64_t kIntervalMs = 1000;

  explicit DropCountLog(DropLineText text) : mText(text) {}

  // count more dropped; logs the count when the last line is a second old.
  void report(uint64_t count = 1) {
    if (count == 0) return;
    mPending.fetch_add(count, std::memory_order_relaxed);
    flush();
  }
  // Logs drops not yet reported once the last line is a second old (a
  // periodic caller, so the end of a burst is reported too).
  void flush();
  // Logs drops not yet reported at once, however recent the last line (the
  // program's end, after which no caller would).
  void flushNow();

 private:
  void log(uint64_t dropped) const;

  const DropLineText mText;
  std::atomic<uint64_t> mPending{0};
  // Steady-clock milliseconds of the last line; a second before any line.
  std::atomic<int64_t> mLastLineMs{-kIntervalMs};
};

}  // namespace orvane
