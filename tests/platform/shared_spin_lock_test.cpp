// The lock word writers in several processes share: it names its holder, a
// dead holder is taken over at once, a holder that cannot be asked only
// after the stale bound, and a waiter looks at its stop.
#include "platform/shared_spin_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that only what a test sets up ends a wait.
constexpr std::chrono::milliseconds kNever = std::chrono::hours(1);

TEST(SharedSpinLock, AFreeWordTakesTheCallersNameAndIsGivenBack) {
  std::atomic<uint32_t> word{0};
  const SharedLockTake take = shared_spin_lock(word, nullptr);
  ASSERT_EQ(take.outcome, SharedLockOutcome::Taken);
  EXPECT_EQ(word.load(), take.owner);
  EXPECT_EQ(shared_lock_holder_tid(take.owner), static_cast<uint32_t>(::gettid()));
  EXPECT_FALSE(shared_lock_holder_gone(take.owner)) << "the caller itself";
  EXPECT_TRUE(shared_spin_still_held(word, take.owner));
  EXPECT_TRUE(shared_spin_unlock(word, take.owner));
  EXPECT_EQ(word.load(), 0u);
}

// A writer forked from a thread that has taken the lock before names its
// own thread, not the one it was forked from.
TEST(SharedSpinLock, AForkedChildNamesItself) {
  const uint32_t parent = shared_lock_owner_word();
  ASSERT_EQ(shared_lock_holder_tid(parent), static_cast<uint32_t>(::gettid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    ::_exit(shared_lock_holder_tid(shared_lock_owner_word()) == static_cast<uint32_t>(::getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(shared_lock_owner_word(), parent);
}

// A forked child that held the word ended, reaped or left a zombie: either
// way it holds nothing any more.
TEST(SharedSpinLock, AHolderThatEndedIsTakenOverAtOnce) {
  for (const bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "reaped" : "a zombie");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    if (reaped) {
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    } else {
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    }
    // The child's thread is the process itself; the tag does not matter.
    const uint32_t childWord = static_cast<uint32_t>(child) << 10;
    EXPECT_TRUE(shared_lock_holder_gone(childWord));
    std::atomic<uint32_t> word{childWord};
    const SharedLockTake take = shared_spin_lock(word, nullptr, kNever);
    EXPECT_EQ(take.outcome, SharedLockOutcome::TakenOver);
    EXPECT_EQ(take.previous, childWord);
    EXPECT_TRUE(take.previousGone);
    EXPECT_EQ(word.load(), take.owner);
    if (!reaped) ::waitpid(child, &status, 0);
  }
}

TEST(SharedSpinLock, AWordOfALiveThreadIdWithAnotherStartTimeNamesAThreadThatIsGone) {
  // This thread's id with another start-time tag: a later thread given the
  // id of one that held the word. Asked from another thread, since a caller
  // never counts itself gone.
  const uint32_t own = shared_lock_owner_word();
  std::thread([own] {
    EXPECT_TRUE(shared_lock_holder_gone(own ^ 1u));
    EXPECT_FALSE(shared_lock_holder_gone(own));
  }).join();
}

TEST(SharedSpinLock, AnOlderProtocolHolderIsTakenOverOnlyAfterTheStaleBound) {
  std::atomic<uint32_t> word{kSharedLockAnonymous};
  EXPECT_FALSE(shared_lock_holder_gone(kSharedLockAnonymous));
  const auto start = Clock::now();
  const SharedLockTake take = shared_spin_lock(word, nullptr, 300ms);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(take.outcome, SharedLockOutcome::TakenOver);
  EXPECT_EQ(take.previous, kSharedLockAnonymous);
  EXPECT_FALSE(take.previousGone);
}

TEST(SharedSpinLock, TheStopEndsAWaitOnALiveHolder) {
  std::atomic<uint32_t> word{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> release{false};
  std::atomic<uint32_t> holderWord{0};
  std::thread holder([&] {
    holderWord.store(shared_spin_lock(word, nullptr).owner);
    while (!release.load()) std::this_thread::sleep_for(1ms);
    (void)shared_spin_unlock(word, holderWord.load());
  });
  while (word.load() == 0) std::this_thread::sleep_for(1ms);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.store(true);
  });
  const SharedLockTake take = shared_spin_lock(word, &stop, kNever);
  EXPECT_EQ(take.outcome, SharedLockOutcome::Stopped);
  EXPECT_FALSE(take.held());
  EXPECT_EQ(word.load(), holderWord.load()) << "the live holder keeps the word";
  stopper.join();
  release.store(true);
  holder.join();
  EXPECT_EQ(word.load(), 0u);
}

TEST(SharedSpinLock, AWriterTakenOverLearnsItAndReleasesNothing) {
  std::atomic<uint32_t> word{0};
  const SharedLockTake first = shared_spin_lock(word, nullptr);
  ASSERT_EQ(first.outcome, SharedLockOutcome::Taken);
  SharedLockTake second;
  // Another thread of the same process: still told apart by its word.
  std::thread([&] { second = shared_spin_lock(word, nullptr, 100ms); }).join();
  ASSERT_EQ(second.outcome, SharedLockOutcome::TakenOver);
  EXPECT_NE(second.owner, first.owner);
  EXPECT_FALSE(shared_spin_still_held(word, first.owner));
  EXPECT_FALSE(shared_spin_unlock(word, first.owner));
  EXPECT_EQ(word.load(), second.owner) << "the taker keeps the word";
}

// Writers of both protocols exclude each other: a count kept without atomics
// under the lock loses no increment.
TEST(SharedSpinLock, WritersOfBothProtocolsExcludeEachOther) {
  std::atomic<uint32_t> word{0};
  constexpr int kRounds = 5000;
  uint64_t count = 0;
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i)
    writers.emplace_back([&] {
      for (int n = 0; n < kRounds; ++n) {
        const SharedLockTake take = shared_spin_lock(word, nullptr);
        const uint64_t seen = count;
        if (n % 64 == 0) std::this_thread::yield();
        count = seen + 1;
        ASSERT_TRUE(shared_spin_unlock(word, take.owner));
      }
    });
  writers.emplace_back([&] {
    for (int n = 0; n < kRounds; ++n) {
      uint32_t free = 0;
      while (!word.compare_exchange_weak(free, kSharedLockAnonymous, std::memory_order_acquire)) {
        free = 0;
        std::this_thread::yield();
      }
      const uint64_t seen = count;
      count = seen + 1;
      word.store(0, std::memory_order_release);
    }
  });
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(count, uint64_t{3} * kRounds);
  EXPECT_EQ(word.load(), 0u);
}

}  // namespace
}  // namespace orvane::platform
