// Scope guards of the device switch for its atomic flags, and the stamp of
// the last swap's time.
//
//   FlagRelease inFlight(&mSwapInProgress);   // cleared on every way out
//   FlagRestore muted(&mMuted, false);        // put back to false on every way out
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvane {

// Clears the flag on release while armed; disarm() when another owner takes
// over clearing it.
class FlagRelease {
 public:
  explicit FlagRelease(std::atomic<bool>* flag) : mFlag(flag) {}
  ~FlagRelease() {
    if (mArmed && mFlag) mFlag->store(false);
  }
  FlagRelease(const FlagRelease&) = delete;
  FlagRelease& operator=(const FlagRelease&) = delete;
  void disarm() { mArmed = false; }

 private:
  std::atomic<bool>* mFlag;
  bool mArmed = true;
};

// Sets the flag back to the given value on release.
class FlagRestore {
 public:
  FlagRestore(std::atomic<bool>* flag, bool value) : mFlag(flag), mValue(value) {}
  ~FlagRestore() {
    if (mFlag) mFlag->store(mValue);
  }
  FlagRestore(const FlagRestore&) = delete;
  FlagRestore& operator=(const FlagRestore&) = delete;

 private:
  std::atomic<bool>* mFlag;
  bool mValue;
};

// The steady clock's time in nanoseconds.
inline int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Stores the steady clock's time in nanoseconds (the time of the last swap).
inline void stampSwapTime(std::atomic<int64_t>& at) { at.store(steadyNowNs()); }

}  // namespace orvane
