// Hot-plug: the device manager's change messages, on the message thread.
// A pass notices devices coming and going: it refreshes the channel counts
// in "system" mode, republishes the device list when the set of devices
// really changed, and brings back the output (or input) the user asked for
// when it reappears, by a switch on the worker.
//
// A pass never waits for the device: a busy device, a switch that ended
// less than a second ago (its own device changes broadcast too) or a pass
// less than a second ago drops the event.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "engine/host/devices/device_classification.h"
#include "engine/host/devices/device_lookup.h"
#include "engine/host/devices/device_manager_call.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/devices/device_vocabulary.h"
#include "engine/host/devices/jack_device_opens.h"
#include "engine/host/devices/swap_guards.h"
#include "platform/env_flag.h"
#include "platform/host_log.h"
#include "platform/jack_server_socket.h"

namespace orvane {
namespace {

constexpr int64_t kQuietNs = 1'000'000'000;

bool verboseDeviceLog() {
  static const bool on = platform::envFlag("TALLISK_DEV_LOG");
  return on;
}

void sayIfNoThread(const platform::ThreadStart& posted) {
  if (!posted) platform::hostLog("[hotplug] no thread for the switch: %s\n", posted.reason().c_str());
}

}  // namespace

// A JACK device whose server went away may still have a recount of its
// ports queued on this thread (the dying server unpatched them), and that
// recount asks libjack about the ports. Once any JACK client is opened after
// the server's end, as a pass's rescan does, libjack drops what it knew of
// the old server and such a question aborts the process. So a pass opens no
// client then; the device is not deleted here either, since JUCE's handling
// of the server's shutdown notice may still be running in it. The watchdog
// sees no blocks and its recovery replaces the device, seconds later.
//
// libjack drops the old clients by cancelling their threads, at once and
// wherever they are: JUCE's handling of the notice runs on one of them and
// passes through noexcept code (posting this very pass, reporting the stop),
// where a cancellation ends the process ("terminate called without an
// active exception"). So the notice counts from its first step, which stops
// the device: a device of ours that is open but not playing is one whose
// server went away, since a switch of ours that stops it holds the device
// mutex, which a pass only tries.
bool DeviceSession::currentJackServerWentAway() {
  juce::AudioIODevice* device = mDeviceManager ? mDeviceManager->getCurrentAudioDevice() : nullptr;
  if (device == nullptr || device->getTypeName() != kJackDriver) return false;
  // JUCE stops, then closes the device on the notice; a server that ends in
  // order removes its socket, maybe before the notice comes; a killed one
  // leaves it.
  return jackEndedDeviceClient(device) ||
         platform::findJackServerSocket(platform::kJackServerFolder, platform::jackServerName()) ==
             platform::JackServerSocket::kAbsent;
}

void DeviceSession::changeListenerCallback(juce::ChangeBroadcaster* source) {
  const int64_t now = steadyNowNs();
  if (!mHost.initialised() || now - mLastDeviceChangeNs.load() < kQuietNs || now - mLastHotplugNs.load() < kQuietNs) {
    // No pass, but the device did change: a JACK device recounts its
    // channels as its port connections reach the graph, often just after
    // the switch that opened it, and clients read the counts it ends with.
    std::unique_lock<std::recursive_mutex> lock(mDeviceMutex, std::try_to_lock);
    if (lock.owns_lock() && mDeviceManager && source == mDeviceManager.get()) publishSnapshot();
    return;
  }

  std::unique_lock<std::recursive_mutex> lock(mDeviceMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (verboseDeviceLog()) {
      platform::hostLog("[hotplug] changeListenerCallback skipped \u2014 swap in progress\n");
    }
    return;
  }
  if (!mDeviceManager || source != mDeviceManager.get()) return;
  stampSwapTime(mLastHotplugNs);
  // A rescan would wait behind a device call that waits on its server.
  if (!platform::deviceServerAnswering()) return;
  if (currentJackServerWentAway()) {
    platform::hostLog("[hotplug] the JACK server went away \u2014 no rescan until the device is reopened\n");
    return;
  }

  const std::vector<DeviceEntry> entries = listDevices(true);
  juce::AudioIODevice* device = mDeviceManager->getCurrentAudioDevice();
  if (mLive.pinnedDevice.empty() && device != nullptr) {
    mLive.numOutputs = mOpenedChannels.count(*device, false);
    mLive.numInputs = mOpenedChannels.count(*device, true);
  }
  PreferredDeviceReturn back;
  std::string signature = deviceListSignature(entries);
  if (signature != mDeviceListSignature) {
    mDeviceListSignature = std::move(signature);
    const std::string current = device ? device->getName().toStdString() : std::string();
    const int activeInputs = device ? device->getActiveInputChannels().countNumberOfSetBits() : 0;
    std::vector<std::string> names;
    for (const DeviceEntry& e : entries) names.push_back(e.name);
    back = preferredDeviceReturn(mRequests.outputDevice, mRequests.inputDevice, current, activeInputs, names);
    printDeviceListMachine();
  }
  publishSnapshot();
  lock.unlock();

  if (back.switchOutput) {
    platform::hostLog("[hotplug] preferred output '%s' returned \u2014 scheduling switch (preferred input='%s')\n",
                      back.output.c_str(), back.input.c_str());
    sayIfNoThread(mHost.postToWorker([this, output = back.output, input = back.input] {
      (void)switchDevice({.output = output, .input = input, .origin = SwapOrigin::Automatic});
    }));
  } else if (back.enableInput) {
    platform::hostLog("[hotplug] preferred input '%s' returned \u2014 scheduling input re-attach\n",
                      back.input.c_str());
    sayIfNoThread(mHost.postToWorker(
        [this, input = back.input] { (void)switchDevice({.input = input, .origin = SwapOrigin::Automatic}); }));
  }
  stampSwapTime(mLastHotplugNs);
}

}  // namespace orvane
