#include "engine/host/devices/server_device_types.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>
#include <utility>

#include "engine/host/devices/device_vocabulary.h"
#include "engine/host/devices/jack_device_opens.h"
#include "platform/device_server_call.h"
#include "platform/host_log.h"
#include "platform/jack_dead_clients.h"

namespace orvane {
namespace {

// The driver as the device layer made it, shared with the calls made on
// it: one abandoned keeps it until it returns.
struct ServerDriver {
  std::unique_ptr<juce::AudioIODeviceType> type;
  // A call on it has not returned: nothing else touches it meanwhile.
  std::atomic<bool> busy{false};
};

// A driver that talks to a server, whose scans and probes wait for it with
// a bound. It lists what its last scan that returned found.
class ServerDeviceType final : public juce::AudioIODeviceType, private juce::AudioIODeviceType::Listener {
 public:
  ServerDeviceType(std::unique_ptr<juce::AudioIODeviceType> type, bool deferred)
      : juce::AudioIODeviceType(type->getTypeName()), mDriver(std::make_shared<ServerDriver>()), mDeferred(deferred) {
    mDriver->type = std::move(type);
    mDriver->type->addListener(this);
  }
  ~ServerDeviceType() override { mDriver->type->removeListener(this); }
  ServerDeviceType(const ServerDeviceType&) = delete;
  ServerDeviceType& operator=(const ServerDeviceType&) = delete;

  void scanForDevices() override {
    mOutputs.clear();
    mInputs.clear();
    if (mDeferred) return;
    struct Found {
      juce::StringArray outputs, inputs;
    };
    auto found = std::make_shared<Found>();
    const platform::DeviceCall outcome = callDriver("scan", [found](juce::AudioIODeviceType& type) {
      type.scanForDevices();
      found->outputs = type.getDeviceNames(false);
      found->inputs = type.getDeviceNames(true);
    });
    if (outcome != platform::DeviceCall::Returned) return;
    mOutputs = std::move(found->outputs);
    mInputs = std::move(found->inputs);
  }

  // None while the driver is being changed to: the change opens no device
  // of its own (jack_device_opens.h).
  juce::StringArray getDeviceNames(bool wantInputNames) const override {
    if (changingDeviceType()) return {};
    return wantInputNames ? mInputs : mOutputs;
  }

  int getDefaultDeviceIndex(bool forInput) const override {
    return mDriver->busy.load() ? 0 : mDriver->type->getDefaultDeviceIndex(forInput);
  }

  int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
    return mDriver->busy.load() ? -1 : mDriver->type->getIndexOfDevice(device, asInput);
  }

  bool hasSeparateInputsAndOutputs() const override { return mDriver->type->hasSeparateInputsAndOutputs(); }

  // The device opens its client as it is made: a probe, or the device an
  // open uses.
  juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String& inputName) override {
    if (mDeferred || changingDeviceType()) return nullptr;
    struct Made {
      std::unique_ptr<juce::AudioIODevice> device;
    };
    auto made = std::make_shared<Made>();
    const platform::DeviceCall outcome = callDriver(
        "device",
        [made, outputName, inputName](juce::AudioIODeviceType& type) {
          made->device.reset(type.createDevice(outputName, inputName));
        },
        [made] {
          // Made too late to be used: its client closes, under the hold.
          const JackOpensHeld held(nullptr);
          made->device.reset();
        });
    return outcome == platform::DeviceCall::Returned ? made->device.release() : nullptr;
  }

  void resume() { mDeferred = false; }
  [[nodiscard]] bool deferred() const { return mDeferred; }
  [[nodiscard]] const std::string& silence() const { return mSilence; }

 private:
  void audioDeviceListChanged() override { callDeviceChangeListeners(); }

  // Runs the call on the driver within the bound, under the hold of the
  // process's JACK opens (a client's open may free the others). Whether it
  // returned; why not is kept for silence(). While no client of the
  // process may open (after an end, until the audio device's queued
  // updates have run: platform/jack_dead_clients.h) the call, which may
  // open one, is not made: the device layer's calls run while the message
  // thread waits on them, and never wait for it.
  platform::DeviceCall callDriver(const char* what, std::function<void(juce::AudioIODeviceType&)> call,
                                  std::function<void()> afterLateReturn = {}) {
    const std::string name = getTypeName().toStdString() + " " + what;
    platform::DeviceCall outcome = platform::DeviceCall::Refused;
    auto heldBack = std::make_shared<std::atomic<bool>>(!platform::jackOpensAllowed());
    if (!*heldBack && !mDriver->busy.exchange(true)) {
      outcome = platform::callDeviceServer(
          name.c_str(),
          [driver = mDriver, call = std::move(call), heldBack] {
            {
              const JackOpensHeld held(nullptr);
              if (platform::jackOpensAllowed())
                call(*driver->type);
              else
                heldBack->store(true);
            }
            driver->busy.store(false);
          },
          platform::kDeviceCallLimit, std::move(afterLateReturn));
      if (platform::neverRan(outcome)) mDriver->busy.store(false);
      if (outcome == platform::DeviceCall::Returned && heldBack->load()) outcome = platform::DeviceCall::Refused;
    }
    if (outcome == platform::DeviceCall::Returned) {
      mSilence.clear();
      return outcome;
    }
    mSilence = heldBack->load() ? "a JACK client of the program heard its server end a moment ago, and no JACK client "
                                  "opens until the audio device's updates queued before it have run"
                                : "the " + getTypeName().toStdString() + " server does not answer (" +
                                      platform::deviceCallError(outcome) + ")";
    platform::hostLog("[device-list] %s: %s\n", name.c_str(), mSilence.c_str());
    return outcome;
  }

  std::shared_ptr<ServerDriver> mDriver;
  bool mDeferred;
  juce::StringArray mOutputs, mInputs;
  std::string mSilence;
};

class ServerBoundManager final : public juce::AudioDeviceManager {
 public:
  explicit ServerBoundManager(ServerScans scans) : mScans(scans) {}

  void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override {
    juce::AudioDeviceManager::createAudioDeviceTypes(types);
    for (int i = 0; i < types.size(); ++i) {
      if (types[i]->getTypeName() != kJackDriver) continue;
      std::unique_ptr<juce::AudioIODeviceType> type(types.removeAndReturn(i));
      types.insert(i, new ServerDeviceType(std::move(type), mScans == ServerScans::Deferred));
    }
  }

 private:
  const ServerScans mScans;
};

}  // namespace

std::unique_ptr<juce::AudioDeviceManager> makeDeviceManager(ServerScans scans) {
  return std::make_unique<ServerBoundManager>(scans);
}

bool resumeServerScans(juce::AudioDeviceManager& manager) {
  bool resumed = false;
  for (juce::AudioIODeviceType* type : manager.getAvailableDeviceTypes()) {
    auto* server = dynamic_cast<ServerDeviceType*>(type);
    if (server == nullptr || !server->deferred()) continue;
    server->resume();
    resumed = true;
  }
  return resumed;
}

std::string serverSilence(const juce::AudioIODeviceType& type) {
  const auto* server = dynamic_cast<const ServerDeviceType*>(&type);
  return server != nullptr ? server->silence() : std::string();
}

}  // namespace orvane
