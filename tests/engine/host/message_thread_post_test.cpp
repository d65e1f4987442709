// Posts to the message thread from other threads, and the road closed
// before JUCE deletes the message manager at the program's end.
#include "engine/host/message_thread.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace orvane {
namespace {

// A device call that returns after the program began to end posts what it
// leaves; once the road is closed that post is refused and dropped, so it
// never reads a message manager being deleted. The message manager is
// process-wide: the check runs in a child process of its own.
TEST(MessageThreadPost, APostAfterTheRoadClosedIsRefusedAndNeverRuns) {
  EXPECT_EXIT(
      {
        const juce::ScopedJuceInitialiser_GUI juce;
        const MessageThread road;
        std::atomic<bool> ran{false};
        bool before = false;
        std::thread([&] { before = road.post([&] { ran = true; }); }).join();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
        const bool ranBefore = ran.exchange(false);
        road.close();
        bool after = true;
        std::thread([&] { after = road.post([&] { ran = true; }); }).join();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
        std::exit(before && ranBefore && !after && !ran ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane
