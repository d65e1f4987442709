#include "engine/host/message_thread_post.h"

#include <juce_events/juce_events.h>

#include <mutex>

namespace orvane {
namespace {

std::mutex gPostMutex;
bool gPostsClosed = false;

}  // namespace

bool postToMessageThread(std::function<void()> fn) {
  // Held across the post, so that closing waits for one under way; a post
  // only queues a message and never waits on the message thread.
  const std::lock_guard<std::mutex> lock(gPostMutex);
  if (gPostsClosed) return false;
  return juce::MessageManager::callAsync(std::move(fn));
}

void closeMessageThreadPosts() {
  const std::lock_guard<std::mutex> lock(gPostMutex);
  gPostsClosed = true;
}

}  // namespace orvane
