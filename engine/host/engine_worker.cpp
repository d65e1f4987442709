#include "engine/host/engine_worker.h"

#include "engine/host/reported_task.h"

namespace orvane {

EngineWorker::~EngineWorker() { stop(); }

platform::ThreadStart EngineWorker::post(Task task) {
  if (!task) return {};
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStop) return {};
    mQueue.push_back(std::move(task));
    if (!mStarted) {
      if (const platform::ThreadStart started =
              platform::startThread(mThread, "ov-engine-work", [this] { workerLoop(); });
          !started) {
        // The caller is told the task will not run; it must not run later
        // either, when some other post succeeds in starting the thread.
        mQueue.pop_back();
        return started;
      }
      mStarted = true;
    }
  }
  mWake.notify_one();
  return {};
}

void EngineWorker::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
    // Only one caller gets the thread to join.
    thread = std::move(mThread);
  }
  mWake.notify_all();
  if (thread.joinable()) thread.join();
}

bool EngineWorker::started() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStarted;
}

bool EngineWorker::stopping() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStop;
}

void EngineWorker::workerLoop() {
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    mWake.wait(lock, [this] { return !mQueue.empty() || mStop; });
    if (mQueue.empty()) return;  // stopping, and everything queued has run
    Task task = std::move(mQueue.front());
    mQueue.pop_front();
    lock.unlock();
    runTaskReporting("worker", task);
    task = nullptr;  // destroyed outside the lock, like the task itself ran
    lock.lock();
  }
}

}  // namespace orvane
