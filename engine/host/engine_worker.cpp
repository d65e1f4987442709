#include "engine/host/engine_worker.h"

#include "engine/host/reported_task.h"

namespace orvane {

EngineWorker::~EngineWorker() { stop(); }

platform::ThreadStart EngineWorker::post(Task task) {
  if (!task) return {};
  std::lock_guard<std::mutex> lock(mMutex);
  if (mStop) return {};
  if (!mStarted) {
    // Refused, the task is not queued: the caller is told it will not run,
    // and it must not run later either, when another post starts the thread.
    if (const platform::ThreadStart started = mThread.start(); !started) return started;
    mStarted = true;
  }
  (void)mThread.post([task = std::move(task)] { runTaskReporting("worker", task); });
  return {};
}

void EngineWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
  }
  mThread.stop();
}

bool EngineWorker::started() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStarted;
}

bool EngineWorker::stopping() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStop;
}

}  // namespace orvane
