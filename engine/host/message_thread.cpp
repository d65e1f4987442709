#include "engine/host/message_thread.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/host/reported_task.h"

namespace orvane {

struct MessageThread::Road {
  // Held across a post, so that closing waits for one under way; a post only
  // queues a message and never waits on the message thread.
  std::mutex mutex;
  bool closed = false;
};

namespace {

// Shared by the caller and the posted closure; whichever lets go last frees it.
struct BoundedCall {
  std::function<void()> task;
  juce::WaitableEvent done;  // auto-reset
  // Whoever sets it first runs the task: the message thread, or the caller
  // after its time-out.
  std::atomic<bool> claimed{false};
};

}  // namespace

MessageThread::MessageThread() : mRoad(std::make_shared<Road>()) {}

bool MessageThread::isCurrent() {
  auto* manager = juce::MessageManager::getInstanceWithoutCreating();
  return manager == nullptr || manager->isThisTheMessageThread();
}

bool MessageThread::post(std::function<void()> fn) const {
  const std::lock_guard<std::mutex> lock(mRoad->mutex);
  if (mRoad->closed) return false;
  return juce::MessageManager::callAsync(std::move(fn));
}

bool MessageThread::call(std::function<void()> task, int timeoutMs) const {
  if (!task) return true;
  if (isCurrent()) {
    task();
    return true;
  }

  auto call = std::make_shared<BoundedCall>();
  call->task = std::move(task);
  const bool posted = post([call] {
    if (call->claimed.exchange(true)) return;
    runTaskReporting("message-thread", call->task);
    call->done.signal();
  });

  // A road that refuses the post will never run it: no need to wait out the
  // time-out.
  if (posted && call->done.wait(static_cast<double>(std::max(timeoutMs, 0)))) return true;
  if (!call->claimed.exchange(true)) {
    call->task();
    return false;
  }
  call->done.wait(-1.0);
  return true;
}

void MessageThread::close() const {
  const std::lock_guard<std::mutex> lock(mRoad->mutex);
  mRoad->closed = true;
}

}  // namespace orvane
