// The hold the device layer's JACK opens stand under: it notes the end of a
// JACK device whose client JACK ended, once, and keeps every call into a
// client of ours out while it stands.
#include "engine/host/devices/jack_device_opens.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "fixtures/fake_audio_devices.h"
#include "platform/device_server_call.h"
#include "platform/jack_dead_clients.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// One hold after another, each on the device a step names.
struct HoldStep {
  const char* what;
  const char* driver;
  bool open;
  bool playing;
  bool sameDeviceAsBefore;
  bool noted;
};

// The device each step of a table works on: the one before, or a new one
// of the step's driver. Every device is kept to the end, so that no later
// step's device takes the address of one noted before.
class StepDevices {
 public:
  test::FakeDevice& next(const char* driver, bool sameDeviceAsBefore) {
    if (!sameDeviceAsBefore || mDevices.empty())
      mDevices.push_back(std::make_unique<test::FakeDevice>("system", driver, nullptr, nullptr));
    return *mDevices.back();
  }

 private:
  std::vector<std::unique_ptr<test::FakeDevice>> mDevices;
};

class SilentCallback final : public juce::AudioIODeviceCallback {
 public:
  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                        const juce::AudioIODeviceCallbackContext&) override {}
  void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
  void audioDeviceStopped() override {}
};

TEST(JackOpensHeld, NotesTheEndOfAJackDeviceClientOnceAndNothingElse) {
  const HoldStep steps[] = {
      {"a JACK device that plays", "JACK", true, true, false, false},
      {"an ALSA device open but stopped", "ALSA", true, false, false, false},
      {"a JACK device JACK stopped, not yet closed", "JACK", true, false, false, true},
      {"the same device, asked again", "JACK", true, false, true, false},
      {"the same device once JUCE closed it", "JACK", false, false, true, false},
      {"another JACK device JACK closed", "JACK", false, false, false, true},
      {"a JACK device that plays again", "JACK", true, true, false, false},
      {"a JACK device JACK closed after it", "JACK", false, false, false, true},
      // The watchdog's reopen of one device object after a restart of its
      // server: its next end is one more, after which the clients opened
      // since the first are freed too.
      {"the same device reopened, playing", "JACK", true, true, true, false},
      {"the same device JACK ended again", "JACK", false, false, true, true},
  };
  SilentCallback callback;
  StepDevices devices;
  for (const HoldStep& step : steps) {
    SCOPED_TRACE(step.what);
    test::FakeDevice& device = devices.next(step.driver, step.sameDeviceAsBefore);
    if (step.open) (void)device.open({}, {}, 48000.0, 256);
    if (!step.open) device.close();
    device.start(step.playing ? &callback : nullptr);
    const uint64_t before = platform::jackServerEnds();
    { const JackOpensHeld held(&device); }
    EXPECT_EQ(platform::jackServerEnds() - before, step.noted ? 1u : 0u);
  }
}

// The stop the audio callback hears: JUCE closes its JACK device on JACK's
// own thread when JACK ends the device's client, and the end is noted there
// and then, once, whatever hold comes after; a stop the program makes (in a
// device call, or a callback taken off a device that plays) notes nothing.
TEST(JackOpensHeld, AStopHeardOnJacksOwnThreadNotesTheEndAtOnceAndOnce) {
  enum class Where { JacksThread, DeviceCall, Hold };
  struct Row {
    const char* what;
    const char* driver;
    bool playing;
    bool sameDeviceAsBefore;
    Where where;
    bool noted;
  };
  const Row rows[] = {
      // A device that plays is never the ended one (whatever an earlier
      // test noted last at the same address).
      {"a hold on a JACK device that plays", "JACK", true, false, Where::Hold, false},
      {"JACK ended the device's client", "JACK", false, false, Where::JacksThread, true},
      {"a hold then finds the same device ended", "JACK", false, true, Where::Hold, false},
      {"the program stops a JACK device in a device call", "JACK", false, false, Where::DeviceCall, false},
      {"a callback taken off a JACK device that plays", "JACK", true, false, Where::JacksThread, false},
      {"an ALSA device stopped under the program", "ALSA", false, false, Where::JacksThread, false},
  };
  SilentCallback callback;
  StepDevices devices;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::FakeDevice& device = devices.next(row.driver, row.sameDeviceAsBefore);
    (void)device.open({}, {}, 48000.0, 256);
    device.start(row.playing ? &callback : nullptr);
    juce::AudioIODevice* heard = &device;
    const uint64_t before = platform::jackServerEnds();
    switch (row.where) {
      case Where::JacksThread: std::thread([heard] { noteStopHeard(heard); }).join(); break;
      case Where::DeviceCall:
        ASSERT_EQ(platform::callDeviceServer(
                      "close", [heard] { noteStopHeard(heard); }, platform::kDeviceCallLimit),
                  platform::DeviceCall::Returned);
        break;
      case Where::Hold: {
        const JackOpensHeld held(heard);
        break;
      }
    }
    EXPECT_EQ(platform::jackServerEnds() - before, row.noted ? 1u : 0u);
  }
}

// What a call into a client of ours holds, tried from another thread.
bool callIntoAClientCouldRun() {
  return std::async(std::launch::async,
                    [] {
                      std::shared_lock<std::shared_mutex> calling(platform::jackOpenLock(), std::try_to_lock);
                      return calling.owns_lock();
                    })
      .get();
}

TEST(JackOpensHeld, KeepsCallsIntoClientsOutWhileItStandsAndNests) {
  EXPECT_TRUE(callIntoAClientCouldRun());
  {
    const JackOpensHeld outer(nullptr);
    EXPECT_FALSE(callIntoAClientCouldRun());
    {
      const JackOpensHeld inner(nullptr);  // a held call that calls another: no wait on itself
      EXPECT_FALSE(callIntoAClientCouldRun());
    }
    EXPECT_FALSE(callIntoAClientCouldRun());  // the inner hold let go of nothing
  }
  EXPECT_TRUE(callIntoAClientCouldRun());
}

}  // namespace
}  // namespace orvane
