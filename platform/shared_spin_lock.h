// A spin lock whose word writers in other processes may hold (the IN ring's
// writer lock in the shared segment), so that a writer that dies holding it
// never stops the others for good.
//
// The word stays one 32-bit word, 0 when free, and now says who holds it:
// the holding thread's id (the kernel's process id of the thread, below 2^22
// on Linux) in the upper 22 bits and, in the lower 10, a tag of that
// thread's start time, which tells it apart from a later one given the same
// id. A thread id rather than the process's: two threads of one process are
// told apart too, so a writer that was taken over learns it even when the
// taker lives in its own process. A writer of the older
// protocol stores 1, which names nobody, and still takes part: it swaps 0 for
// 1 and stores 0 to release, and nobody else ever writes 1. A plain store of
// 0 cannot be refused: the ring that uses the lock must make such a late
// release harmless to the next holder (engine/services/ring.cpp).
//
// A waiter spins briefly, then sleeps in short steps, and looks at the stop
// between steps. From time to time it asks whether the holder it sees still
// lives (its /proc entry gone, a zombie, or a start time that differs means
// it does not), and takes a dead holder's word over at once. A word held by
// the same holder far longer than any live writer needs (kSharedLockStale:
// the critical sections are a copy of at most a ring's size) is taken over
// too, whoever holds it, so the wait is bounded even for a holder that
// cannot be asked (the older protocol) or one stopped by a debugger. A taker
// must treat whatever the old holder had under way as damage.
//
//   const SharedLockTake take = shared_spin_lock(word, &stop);
//   if (!take.held()) return false;                 // stopping
//   ... write, and before publishing: if (!shared_spin_still_held(word, take.owner)) ...
//   shared_spin_unlock(word, take.owner);
//
// Not for the audio thread: the slow path sleeps and reads /proc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvane::platform {

// The word of a holder of the older protocol, which names no thread.
inline constexpr uint32_t kSharedLockAnonymous = 1;
// The word of a holder that names no thread either: a thread that may not
// ask the system who it is (the audio thread) holding the word for a few
// stores, taken with one compare-and-swap from 0 and given back the same
// way. Waiters treat it as the older protocol's word, but it is never 1.
inline constexpr uint32_t kSharedLockNoThread = 2;
// How long one holder may keep the word before a waiter takes it over.
inline constexpr std::chrono::milliseconds kSharedLockStale{2000};

enum class SharedLockOutcome : uint8_t {
  Taken,      // the word was free
  TakenOver,  // from a holder that died or held it past the stale bound
  Stopped,    // the stop was set while the word was held: not taken
};

struct SharedLockTake {
  SharedLockOutcome outcome = SharedLockOutcome::Stopped;
  // The taking thread's word, stored in the lock while it is held.
  uint32_t owner = 0;
  // What the lock held when it was taken over.
  uint32_t previous = 0;
  // Whether the previous holder was found gone (else: held too long).
  bool previousGone = false;
  [[nodiscard]] bool held() const { return outcome != SharedLockOutcome::Stopped; }
};

// The calling thread's holder word (made again in a forked child).
[[nodiscard]] uint32_t shared_lock_owner_word();
// The thread id a holder word names; 0 for a free word, the older
// protocol's and kSharedLockNoThread.
[[nodiscard]] uint32_t shared_lock_holder_tid(uint32_t word);
// Whether the holder a word names is known to be gone: its thread ended
// (a zombie counts as ended) or its id now belongs to a later thread. False
// for a free word, the older protocol's, the calling thread's own, and
// whenever /proc cannot tell.
[[nodiscard]] bool shared_lock_holder_gone(uint32_t word);

// Takes the lock, waiting as the header says. stop may be null (the wait then
// ends only by taking the word, within about kSharedLockStale of the last
// change of holder); staleAfter replaces kSharedLockStale (tests).
[[nodiscard]] SharedLockTake shared_spin_lock(std::atomic<uint32_t>& word, const std::atomic<bool>* stop,
                                              std::chrono::milliseconds staleAfter = kSharedLockStale);
// Whether the word still holds this holder's word (it was not taken over).
[[nodiscard]] inline bool shared_spin_still_held(const std::atomic<uint32_t>& word, uint32_t owner) {
  return word.load(std::memory_order_acquire) == owner;
}
// Releases the lock if it is still ours; false (the word left as it is) when
// another writer took it over meanwhile.
bool shared_spin_unlock(std::atomic<uint32_t>& word, uint32_t owner);

}  // namespace orvane::platform
