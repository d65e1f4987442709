// A device manager that a call past its bound takes with it: once the call
// returns, the manager is handed over, and with no message loop left to run
// the hand-over (the program's loop has ended by its shutdown), the
// engine's shutdown closes and frees it. The shutdown's wait for the
// abandoned calls ends at its bound when one never returns.
#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "engine/host/devices/device_manager_call.h"
#include "fixtures/engine_fixture.h"
#include "platform/device_server_call.h"

namespace orvane {
namespace {

// Says when it is deleted.
class WatchedManager : public juce::AudioDeviceManager {
 public:
  explicit WatchedManager(std::atomic<bool>& deleted) : mDeleted(deleted) {}
  ~WatchedManager() override { mDeleted = true; }

 private:
  std::atomic<bool>& mDeleted;
};

constexpr platform::DeviceCallLimit kShortCall{std::chrono::milliseconds(50), false};
// Far past anything a returned call takes to hand over what it left.
constexpr platform::DeviceCallLimit kAmpleWait{std::chrono::milliseconds(60000), false};

class DeviceManagerCall : public test::EngineTest {};

TEST_F(DeviceManagerCall, AManagerACallLeftPastItsBoundIsClosedAndFreedByTheShutdownOnceTheCallReturns) {
  boot();
  const MessageThread road;
  // Holds the call until let go, as a device's server that does not answer does.
  std::promise<void> letGo;
  const std::shared_future<void> serverAnswers = letGo.get_future().share();
  std::atomic<bool> deleted{false};
  std::unique_ptr<juce::AudioDeviceManager> owner = std::make_unique<WatchedManager>(deleted);

  ASSERT_EQ(callDeviceManager(
                "open", owner, [serverAnswers](juce::AudioDeviceManager&) { serverAnswers.wait(); }, kShortCall, road),
            platform::DeviceCall::Abandoned);
  EXPECT_EQ(owner, nullptr) << "the manager went with the call";
  EXPECT_FALSE(platform::deviceServerAnswering());
  EXPECT_FALSE(platform::awaitAbandonedCalls(kShortCall)) << "the wait ends at its bound";

  letGo.set_value();
  ASSERT_TRUE(platform::awaitAbandonedCalls(kAmpleWait));
  EXPECT_TRUE(platform::deviceServerAnswering());
  // No message loop ran the hand-over, as none runs once the program's
  // loop has ended for its shutdown: the manager waits for the shutdown.
  EXPECT_FALSE(deleted.load());

  engine.shutdown();
  EXPECT_TRUE(deleted.load()) << "closed and freed";
}

}  // namespace
}  // namespace orvane
