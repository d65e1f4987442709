#include "engine/runtime/time_slice_thread.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/thread_start.h"

namespace orvane {

struct TimeSliceThread::Shared {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    TimeSliceClient* client;
    Clock::time_point due;
  };
  // Held while a client is called, so removeClient can wait for the call.
  std::mutex callMutex;
  // Guards the rest.
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Entry> clients;
  std::deque<Task> tasks;
  bool stopping = false;
  // Set by the thread as it leaves run().
  bool ended = false;
  std::condition_variable endedChanged;
};

TimeSliceThread::TimeSliceThread(std::string name) : mName(std::move(name)), mShared(std::make_shared<Shared>()) {}

TimeSliceThread::~TimeSliceThread() { stop(); }

std::string TimeSliceThread::start() {
  std::lock_guard<std::mutex> lock(mShared->mutex);
  if (mThread.joinable()) return {};
  mShared->stopping = false;
  mShared->ended = false;
  std::shared_ptr<Shared> shared = mShared;
  return platform::startThread(mThread, mName, [shared] { run(shared); }).reason();
}

void TimeSliceThread::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (!mThread.joinable()) return;
    mShared->stopping = true;
    mShared->tasks.clear();
    thread = std::move(mThread);
  }
  mShared->wake.notify_all();
  thread.join();
}

bool TimeSliceThread::stopWithin(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mShared->mutex);
  if (!mThread.joinable()) return true;
  mShared->stopping = true;
  // Dropped here, not by the thread: a task's captures may name what the
  // owner is about to destroy.
  std::deque<Task> dropped = std::move(mShared->tasks);
  mShared->tasks.clear();
  mShared->wake.notify_all();
  const bool ended = mShared->endedChanged.wait_for(lock, bound, [this] { return mShared->ended; });
  if (ended) {
    lock.unlock();
    mThread.join();
    return true;
  }
  // The thread keeps the old shared part alive until it ends.
  mThread.detach();
  lock.unlock();
  mShared = std::make_shared<Shared>();
  return false;
}

bool TimeSliceThread::isRunning() const {
  std::lock_guard<std::mutex> lock(mShared->mutex);
  return mThread.joinable() && !mShared->stopping;
}

bool TimeSliceThread::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (!mThread.joinable() || mShared->stopping || !task) return false;
    mShared->tasks.push_back(std::move(task));
  }
  mShared->wake.notify_all();
  return true;
}

void TimeSliceThread::addClient(TimeSliceClient* client) {
  if (!client) return;
  {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    for (const Shared::Entry& e : mShared->clients)
      if (e.client == client) return;
    mShared->clients.push_back(Shared::Entry{client, Shared::Clock::now()});
  }
  mShared->wake.notify_all();
}

void TimeSliceThread::removeClient(TimeSliceClient* client) {
  std::lock_guard<std::mutex> call(mShared->callMutex);
  std::lock_guard<std::mutex> lock(mShared->mutex);
  std::erase_if(mShared->clients, [client](const Shared::Entry& e) { return e.client == client; });
}

void TimeSliceThread::run(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  auto leave = [&s] {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ended = true;
    s.endedChanged.notify_all();
  };
  for (;;) {
    {
      // A task runs without the call lock, so it may remove a client.
      std::unique_lock<std::mutex> lock(s.mutex);
      if (s.stopping) break;
      if (!s.tasks.empty()) {
        Task task = std::move(s.tasks.front());
        s.tasks.pop_front();
        lock.unlock();
        task();
        continue;
      }
    }
    // Call lock before list lock, as in removeClient.
    std::unique_lock<std::mutex> call(s.callMutex);
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.stopping) break;
    if (!s.tasks.empty()) continue;
    auto next = std::min_element(s.clients.begin(), s.clients.end(),
                                 [](const Shared::Entry& a, const Shared::Entry& b) { return a.due < b.due; });
    if (next == s.clients.end() || next->due > Shared::Clock::now()) {
      // Nothing due: wait without holding the call lock, so clients can be
      // removed meanwhile.
      // The deadline is copied: the wait reads it again after it wakes, and
      // a client added meanwhile may have moved the list.
      call.unlock();
      if (next == s.clients.end()) {
        s.wake.wait(lock);
      } else {
        const Shared::Clock::time_point due = next->due;
        s.wake.wait_until(lock, due);
      }
      continue;
    }
    TimeSliceClient* client = next->client;
    lock.unlock();
    const int waitMs = client->useTimeSlice();
    lock.lock();
    // Still registered: removal needs the call lock held here. The list may
    // have grown meanwhile, so the entry is looked up again.
    for (Shared::Entry& e : s.clients) {
      if (e.client == client) e.due = Shared::Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    }
  }
  leave();
}

}  // namespace orvane
