// Posting work to the message thread from another thread, and closing that
// road before the message manager goes at the program's end.
//
// A device call abandoned past its bound may return at any later moment,
// the program's end included, and hands what it leaves (a device manager to
// close, one built too late) to the message thread. A post reads the message
// manager, which the main thread deletes when JUCE shuts down: every post
// from another thread goes through here, and the main thread closes the road
// before that deletion (MessageThreadPostsClosedAtExit), so a late post finds
// it closed instead of a manager being deleted.
#pragma once

#include <functional>

namespace orvane {

// Posts fn to the message thread; false (fn is dropped, never run) when the
// road is closed or the message manager refuses it.
bool postToMessageThread(std::function<void()> fn);

// Closes the road: posts after it return false. Waits for a post under way.
void closeMessageThreadPosts();

// Closes the road when it goes out of scope: declared after the JUCE
// initialiser, it is destroyed first.
struct MessageThreadPostsClosedAtExit {
  MessageThreadPostsClosedAtExit() = default;
  MessageThreadPostsClosedAtExit(const MessageThreadPostsClosedAtExit&) = delete;
  MessageThreadPostsClosedAtExit& operator=(const MessageThreadPostsClosedAtExit&) = delete;
  ~MessageThreadPostsClosedAtExit() { closeMessageThreadPosts(); }
};

}  // namespace orvane
