/*
 * Keeps running threads, each with a shared done flag, so that finished ones can be joined along
 * the way and the rest at the end; makeRoom comes before a thread starts, keep after.
 */
#include "osc-net/src/stream/connection_threads.h"

#include <new>

namespace orvane::osc_net {

std::shared_ptr<std::atomic<bool>> ConnectionThreads::makeRoom() {
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Room first: once the thread runs, keeping it must not fail.
    std::lock_guard lock(mMutex);
    mEntries.reserve(mEntries.size() + 1);
    return done;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void ConnectionThreads::keep(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
  std::lock_guard lock(mMutex);
  mEntries.push_back({std::move(thread), std::move(done)});
}

void ConnectionThreads::reap() {
  std::vector<Entry> finished;
  {
    std::lock_guard lock(mMutex);
    for (size_t i = 0; i < mEntries.size();) {
      if (mEntries[i].done->load()) {
        finished.push_back(std::move(mEntries[i]));
        // The last entry fills the gap and i stays, so it is checked too: with A of A, B, C done,
        // C is next.
        mEntries[i] = std::move(mEntries.back());
        mEntries.pop_back();
      } else {
        ++i;
      }
    }
  }
  for (Entry& entry : finished) entry.thread.join();
}

void ConnectionThreads::joinAll() {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mMutex);
    all.swap(mEntries);
  }
  // Joined outside the lock and whatever the flags say, so this blocks until each thread returns.
  for (Entry& entry : all) entry.thread.join();
}

}  // namespace orvane::osc_net
