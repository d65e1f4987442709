#include "engine/host/message_thread_call.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "engine/host/message_thread_post.h"
#include "engine/host/reported_task.h"

namespace orvane {
namespace {

// Shared by the caller and the posted closure; whichever lets go last frees it.
struct MessageThreadCall {
  std::function<void()> task;
  juce::WaitableEvent done;  // auto-reset
  // Whoever sets it first runs the task: the message thread, or the caller
  // after its time-out.
  std::atomic<bool> claimed{false};
};

void runOnMessageThreadNow(MessageThreadCall& call) {
  runTaskReporting("message-thread", call.task);
  call.done.signal();
}

}  // namespace

bool runOnMessageThread(std::function<void()> task, int timeoutMs) {
  if (!task) return true;
  auto* manager = juce::MessageManager::getInstanceWithoutCreating();
  if (manager == nullptr || manager->isThisTheMessageThread()) {
    task();
    return true;
  }

  auto call = std::make_shared<MessageThreadCall>();
  call->task = std::move(task);
  const bool posted = postToMessageThread([call] {
    if (call->claimed.exchange(true)) return;
    runOnMessageThreadNow(*call);
  });

  // A message manager that refuses the post will never run it: no need to
  // wait out the time-out.
  if (posted && call->done.wait(static_cast<double>(std::max(timeoutMs, 0)))) return true;
  if (!call->claimed.exchange(true)) {
    call->task();
    return false;
  }
  call->done.wait(-1.0);
  return true;
}

}  // namespace orvane
