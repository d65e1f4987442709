#include "platform/serial_worker.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvane::platform {

struct SerialWorker::Shared {
  std::mutex mutex;
  // Told of a post, a stop, a wake, and the thread's end.
  std::condition_variable changed;
  // Told when the queue has drained.
  std::condition_variable drained;
  std::deque<Task> queue;
  bool busy = false;  // a task is under way
  // Written under the mutex; read without it by the idle work.
  std::atomic<bool> stopping{false};
  uint64_t wakes = 0;
  // Set by the thread as it leaves run().
  bool ended = false;
};

SerialWorker::SerialWorker(Rules rules) : mRules(std::move(rules)), mShared(std::make_shared<Shared>()) {}

SerialWorker::~SerialWorker() { stop(); }

ThreadStart SerialWorker::start(Idle idle) {
  std::lock_guard<std::mutex> lock(mShared->mutex);
  if (mThread.joinable()) return {};
  mShared->stopping = false;
  mShared->ended = false;
  return platform::startThread(mThread, mRules.name,
                               [shared = mShared, idle = std::move(idle)] { run(*shared, idle); });
}

SerialWorker::Posted SerialWorker::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (!mThread.joinable() || mShared->stopping || !task) return Posted::NotRunning;
    if (mRules.bound != 0 && mShared->queue.size() >= mRules.bound) return Posted::Full;
    mShared->queue.push_back(std::move(task));
  }
  mShared->changed.notify_all();
  return Posted::Queued;
}

std::deque<SerialWorker::Task> SerialWorker::beginStop() {
  mShared->stopping = true;
  std::deque<Task> dropped;
  if (mRules.atStop == AtStop::DropQueued) dropped.swap(mShared->queue);
  mShared->changed.notify_all();
  mShared->drained.notify_all();
  return dropped;
}

void SerialWorker::stop() {
  std::thread thread;
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (!mThread.joinable()) return;
    dropped = beginStop();
    // Only one caller gets the thread to join.
    thread = std::move(mThread);
  }
  dropped.clear();
  thread.join();
}

bool SerialWorker::stopWithin(std::chrono::milliseconds bound) {
  std::deque<Task> dropped;
  std::unique_lock<std::mutex> lock(mShared->mutex);
  if (!mThread.joinable()) return true;
  dropped = beginStop();
  const std::shared_ptr<Shared> shared = mShared;
  const bool ended = shared->changed.wait_for(lock, bound, [&shared] { return shared->ended; });
  std::thread thread = std::move(mThread);
  if (!ended) mShared = std::make_shared<Shared>();  // the thread keeps the old one alive until it ends
  lock.unlock();
  dropped.clear();
  if (ended)
    thread.join();
  else
    thread.detach();
  return ended;
}

void SerialWorker::wake() {
  {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    ++mShared->wakes;
  }
  mShared->changed.notify_all();
}

bool SerialWorker::waitDrained(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mShared->mutex);
  const std::shared_ptr<Shared> shared = mShared;
  return shared->drained.wait_for(lock, limit,
                                  [&shared] { return shared->stopping || (shared->queue.empty() && !shared->busy); });
}

bool SerialWorker::running() const {
  std::lock_guard<std::mutex> lock(mShared->mutex);
  return mThread.joinable() && !mShared->stopping;
}

void SerialWorker::run(Shared& s, const Idle& idle) {
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    if (!s.queue.empty()) {
      Task task = std::move(s.queue.front());
      s.queue.pop_front();
      s.busy = true;
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      s.busy = false;
      if (s.queue.empty()) s.drained.notify_all();
      continue;
    }
    if (s.stopping) break;
    if (!idle) {
      s.changed.wait(lock, [&s] { return s.stopping || !s.queue.empty(); });
      continue;
    }
    // A wake between here and the wait is seen by the count, not lost.
    const uint64_t seen = s.wakes;
    lock.unlock();
    const Clock::time_point again = idle(s.stopping);
    lock.lock();
    auto woken = [&s, seen] { return s.stopping || !s.queue.empty() || s.wakes != seen; };
    if (again == Clock::time_point::max())
      s.changed.wait(lock, woken);
    else
      s.changed.wait_until(lock, again, woken);
  }
  s.ended = true;
  s.changed.notify_all();
}

}  // namespace orvane::platform
