/*
 * Runs device work on JUCE's message thread, either queued or with the caller blocked until it
 * ends. A shared state, guarded by its mutex, holds the open flag and the number of queued tasks
 * now running; its condition variable wakes blocked callers and a closing thread. Closing turns
 * away new tasks and drops queued ones that have not begun.
 */
#include "engine/host/device_thread.h"

#include <juce_events/juce_events.h>

#include <exception>

#include "platform/host_log.h"

namespace orvane {
namespace {

// Exceptions stop here, so a task that throws still counts as done and its waiters wake.
void runReporting(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    platform::hostLogUnlessQuiet("[orvane] device task failed: %s\n", e.what());
  } catch (...) {
    platform::hostLogUnlessQuiet("[orvane] device task failed: unknown exception\n");
  }
}

}  // namespace

bool DeviceThread::isCurrent() {
  // Without a message manager any thread counts as current, and tasks run inline on the caller.
  auto* manager = juce::MessageManager::getInstanceWithoutCreating();
  return manager == nullptr || manager->isThisTheMessageThread();
}

bool DeviceThread::post(std::function<void()> task) {
  std::shared_ptr<State> state = mState;
  if (isCurrent()) {
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->open) return false;
    }
    // The mutex is not recursive; it is released by now, so the task may itself post or close.
    runReporting(task);
    return true;
  }
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->open) return false;
  }
  return juce::MessageManager::callAsync([state, task = std::move(task)] {
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->open) return;
      ++state->running;
    }
    runReporting(task);
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      --state->running;
    }
    state->changed.notify_all();
  });
}

bool DeviceThread::call(std::function<void()> task) {
  if (isCurrent()) return post(std::move(task));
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
    runReporting(task);
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      progress->done = true;
    }
    state->changed.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(state->mutex);
  // Once started, a task is waited for even after close(), as it may use the caller's locals; one
  // dropped before starting yields false.
  state->changed.wait(lock, [&] { return progress->done || (!state->open && !progress->started); });
  return progress->done;
}

void DeviceThread::close() {
  std::unique_lock<std::mutex> lock(mState->mutex);
  mState->open = false;
  mState->changed.notify_all();
  // A task in progress on another thread than this one ends first.
  if (!isCurrent()) mState->changed.wait(lock, [&] { return mState->running == 0; });
}

void DeviceThread::open() {
  const std::lock_guard<std::mutex> lock(mState->mutex);
  mState->open = true;
}

}  // namespace orvane
