/*
 * Gates tasks bound for the message thread with an open flag, read at hand-over and again when a
 * queued task comes up. Queued tasks count themselves in running, which close waits on; call adds
 * its own progress flags under the same mutex and condition variable.
 */
#include "engine/host/devices/device_thread.h"

#include "engine/host/reported_task.h"

namespace orvane {

bool DeviceThread::post(std::function<void()> task) {
  std::shared_ptr<State> state = mState;
  if (MessageThread::isCurrent()) {
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->open) return false;
    }
    runTaskReporting("device", task);
    return true;
  }
  return queue(std::move(task));
}

bool DeviceThread::queue(std::function<void()> task) {
  std::shared_ptr<State> state = mState;
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->open) return false;
  }
  return mRoad.post([state, task = std::move(task)] {
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      // Testing open and counting under one lock means that close either stops this task or finds
      // it in running.
      if (!state->open) return;
      ++state->running;
    }
    runTaskReporting("device", task);
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      --state->running;
    }
    state->changed.notify_all();
  });
}

bool DeviceThread::call(std::function<void()> task) {
  // Waiting on the message thread would block the very thread that has to run the task.
  if (MessageThread::isCurrent()) return post(std::move(task));
  struct Progress {
    bool started = false;
    bool done = false;
  };
  auto progress = std::make_shared<Progress>();
  std::shared_ptr<State> state = mState;
  const bool posted = post([state, progress, task = std::move(task)] {
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      progress->started = true;
    }
    runTaskReporting("device", task);
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      progress->done = true;
    }
    state->changed.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(state->mutex);
  // Once started is set, the caller stays until done even if close comes in between, because the
  // task may use the caller's locals by reference.
  state->changed.wait(lock, [&] { return progress->done || (!state->open && !progress->started); });
  return progress->done;
}

void DeviceThread::close() {
  std::unique_lock<std::mutex> lock(mState->mutex);
  mState->open = false;
  mState->changed.notify_all();
  // A task in progress on another thread than this one ends first.
  if (!MessageThread::isCurrent()) mState->changed.wait(lock, [&] { return mState->running == 0; });
}

void DeviceThread::open() {
  const std::lock_guard<std::mutex> lock(mState->mutex);
  mState->open = true;
}

}  // namespace orvane
