#include "platform/shared_spin_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/cpu.h"

namespace orvane::platform {
namespace {

constexpr uint32_t kTagBits = 10;
constexpr uint32_t kTagMask = (1u << kTagBits) - 1;
constexpr uint32_t kTidLimit = 1u << (32 - kTagBits);

// Attempts with the pause hint before the waiter starts to sleep: a live
// holder's section is short, and most waits end here.
constexpr int kSpinAttempts = 256;
// How often a sleeping waiter asks whether the holder still lives.
constexpr std::chrono::milliseconds kHolderLookInterval{10};
constexpr std::chrono::microseconds kFirstSleep{20};
constexpr std::chrono::microseconds kLongestSleep{1000};

enum class Presence : uint8_t { Alive, Gone, Unknown };

struct ThreadFacts {
  Presence presence = Presence::Unknown;
  uint64_t startTime = 0;
};

// State and start time (fields 3 and 22) of /proc/<tid>/stat, or of the
// calling thread's for tid 0. The name in field 2 may hold spaces and
// parentheses, so the fields are counted from its last ')'.
ThreadFacts read_thread(uint32_t tid) {
  char path[48];
  if (tid == 0)
    std::snprintf(path, sizeof path, "/proc/thread-self/stat");
  else
    std::snprintf(path, sizeof path, "/proc/%u/stat", tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {(errno == ENOENT || errno == ESRCH) ? Presence::Gone : Presence::Unknown, 0};
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  const int readError = errno;
  ::close(fd);
  if (n <= 0) return {(n < 0 && readError == ESRCH) ? Presence::Gone : Presence::Unknown, 0};
  text[n] = '\0';
  const char* p = std::strrchr(text, ')');
  if (!p || p[1] != ' ' || p[2] == '\0') return {};
  const char state = p[2];
  if (state == 'Z' || state == 'X' || state == 'x') return {Presence::Gone, 0};
  // Field 3 is the state; 19 more fields to the start time.
  p += 3;
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return {Presence::Alive, 0};
    ++p;
  }
  return {Presence::Alive, std::strtoull(p, nullptr, 10)};
}

uint32_t start_tag(uint64_t startTime) {
  return static_cast<uint32_t>(
      (startTime ^ (startTime >> kTagBits) ^ (startTime >> (2 * kTagBits)) ^ (startTime >> (3 * kTagBits))) & kTagMask);
}

uint32_t holder_word(uint32_t tid, uint64_t startTime) {
  // Never 0 or the older protocol's 1: thread ids start at 1.
  if (tid == 0 || tid >= kTidLimit) return kSharedLockAnonymous;
  return (tid << kTagBits) | start_tag(startTime);
}

// The calling thread's word, made at its first take: asking the system for
// the thread id costs about as much as a whole record's write. A forked
// child's one thread has another id, so the child forgets the word it
// inherited and makes its own.
thread_local uint32_t tOwnerWord = 0;
void forget_owner_word() { tOwnerWord = 0; }
[[maybe_unused]] const int gForgetAtFork = ::pthread_atfork(nullptr, nullptr, &forget_owner_word);

}  // namespace

uint32_t shared_lock_owner_word() {
  if (tOwnerWord == 0) tOwnerWord = holder_word(static_cast<uint32_t>(::gettid()), read_thread(0).startTime);
  return tOwnerWord;
}

uint32_t shared_lock_holder_tid(uint32_t word) { return word >> kTagBits; }

bool shared_lock_holder_gone(uint32_t word) {
  const uint32_t tid = shared_lock_holder_tid(word);
  if (tid == 0 || word == shared_lock_owner_word()) return false;
  const ThreadFacts facts = read_thread(tid);
  switch (facts.presence) {
    case Presence::Gone: return true;
    case Presence::Unknown: return false;
    case Presence::Alive: return start_tag(facts.startTime) != (word & kTagMask);
  }
  return false;
}

SharedLockTake shared_spin_lock(std::atomic<uint32_t>& word, const std::atomic<bool>* stop,
                                std::chrono::milliseconds staleAfter) {
  SharedLockTake take;
  take.owner = shared_lock_owner_word();
  uint32_t seen = 0;
  for (int i = 0; i < kSpinAttempts; ++i) {
    seen = 0;
    if (word.compare_exchange_weak(seen, take.owner, std::memory_order_acquire, std::memory_order_relaxed)) {
      take.outcome = SharedLockOutcome::Taken;
      return take;
    }
    cpu_relax();
  }

  // The same holder word seen since `since`; another word starts the count
  // again, so only one holder that keeps the word is ever stale.
  using Clock = std::chrono::steady_clock;
  uint32_t holder = seen;
  Clock::time_point since = Clock::now();
  Clock::time_point nextLook = since;
  std::chrono::microseconds sleep = kFirstSleep;
  for (;;) {
    uint32_t found = 0;
    if (word.compare_exchange_strong(found, take.owner, std::memory_order_acquire, std::memory_order_relaxed)) {
      take.outcome = SharedLockOutcome::Taken;
      return take;
    }
    if (stop != nullptr && stop->load(std::memory_order_acquire)) {
      take.outcome = SharedLockOutcome::Stopped;
      return take;
    }
    const Clock::time_point now = Clock::now();
    if (found != holder) {
      holder = found;
      since = now;
      nextLook = now;
      sleep = kFirstSleep;
    }
    if (now >= nextLook) {
      const bool gone = shared_lock_holder_gone(holder);
      if (gone || now - since >= staleAfter) {
        uint32_t expected = holder;
        if (word.compare_exchange_strong(expected, take.owner, std::memory_order_acq_rel, std::memory_order_relaxed)) {
          take.outcome = SharedLockOutcome::TakenOver;
          take.previous = holder;
          take.previousGone = gone;
          return take;
        }
        continue;  // it changed hands meanwhile: look again at the new holder
      }
      nextLook = now + kHolderLookInterval;
    }
    std::this_thread::sleep_for(sleep);
    sleep = std::min(sleep * 2, kLongestSleep);
  }
}

bool shared_spin_unlock(std::atomic<uint32_t>& word, uint32_t owner) {
  uint32_t expected = owner;
  return word.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed);
}

}  // namespace orvane::platform
