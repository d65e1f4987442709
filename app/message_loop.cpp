#include "app/message_loop.h"

#include <juce_events/juce_events.h>

#include "platform/process_signals.h"

namespace orvane {

void runMessageLoopUntilQuit() {
  auto* messages = juce::MessageManager::getInstance();
  const int quit = platform::quitSignalDescriptor();
  if (quit < 0) {
    // No descriptor to sleep on: the flag is looked at between waits.
    while (!platform::quitRequested()) messages->runDispatchLoopUntil(50);
    return;
  }
  // The loop sleeps in poll(2) on its message queue and on the quit
  // descriptor together; the descriptor's callback ends the loop by a
  // message. The descriptor stays readable, so a signal that came before
  // the loop began ends it at once.
  juce::LinuxEventLoop::registerFdCallback(quit, [messages](int) { messages->stopDispatchLoop(); });
  if (!platform::quitRequested()) messages->runDispatchLoop();
  juce::LinuxEventLoop::unregisterFdCallback(quit);
}

}  // namespace orvane
