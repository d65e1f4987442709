// A count of things a full ring or queue refused, reported at most once a
// second: a client that floods the engine learns from the log how many of its
// commands, replies, notifications, MIDI messages or connections were lost,
// and the console is not flooded in turn.
//
//   [orvane] reply ring full: N replies dropped
//   [orvane] MIDI output: N messages dropped: ...
//   [osc] stream: refused N connections beyond the limit of ...
//
// report() and flush() may be called from any thread, together, but not from
// the audio thread (a line may be written): the audio thread counts its
// refusals itself and a periodic caller hands the count on (DropCountFollower).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvane::platform {

// What a line says: "<prefix><before><n> <one or many><after>", the prefix
// naming who speaks ("[orvane] ", "[osc] ").
struct DropLineText {
  const char* prefix;
  const char* before;
  const char* one;
  const char* many;
  const char* after;
  // Whether "ORVANE_QUIET" silences the line (platform/host_log.h), as it
  // does the engine host's ordinary lines.
  bool quietable = true;
};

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

// A count that only grows, kept where the drops happen (the audio thread's,
// process-wide), told in the lines of a DropCountLog: each look reports what
// the count grew by since the last. One caller at a time.
class DropCountFollower {
 public:
  DropCountFollower(DropLineText text, uint64_t (*count)()) : mLog(text), mCount(count) {}

  // What the count holds now is not to be told (an engine before this one
  // dropped it).
  void skipPast() { mSeen = mCount(); }
  // Reports what is new, and logs it when the last line is a second old.
  void look() {
    const uint64_t now = mCount();
    mLog.report(now - mSeen);
    mSeen = now;
    mLog.flush();
  }
  // Reports and logs what is new at once (the program's end).
  void lookNow() {
    look();
    mLog.flushNow();
  }

 private:
  DropCountLog mLog;
  uint64_t (*mCount)();
  uint64_t mSeen = 0;
};

}  // namespace orvane::platform
