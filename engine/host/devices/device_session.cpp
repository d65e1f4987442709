// The device session's own plumbing: its lifetime, the device manager's
// construction and release, the catalog's queries under the device mutex,
// the device-change hand-off to the device thread, and the watchdog's
// start and stop. The changes themselves live in the neighbouring files
// (device_switching.cpp, driver_switching.cpp, debounced_switch.cpp,
// hot_plug.cpp, input_enabling.cpp, audio_recovery.cpp, boot_device_setup.cpp,
// device_report.cpp, watchdog.cpp).
#include "engine/host/devices/device_session.h"

#include <chrono>
#include <thread>

#include "engine/host/devices/device_vocabulary.h"
#include "engine/host/devices/jack_device_opens.h"
#include "engine/host/devices/server_device_types.h"
#include "engine/host/devices/swap_guards.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/services/ring_log.h"
#include "platform/default_audio_driver.h"

namespace orvane {
namespace {

// A listing asked for this soon after the last one is answered from it.
constexpr int64_t kListingRefreshNs = 1'000'000'000;

// How long a JACK client's notification thread is given to leave a callback
// it had begun before the device reset its callbacks.
constexpr std::chrono::milliseconds kJackCallbacksSettle{100};

// Closes the manager's device. libjack ends a client's notification thread
// by cancelling it when the client closes, and a thread cancelled inside a
// noexcept function ends the process ("terminate called without an active
// exception"). JUCE's JACK device posts a message from that thread whenever
// a port of its is connected or disconnected (by a patchbay, or a server
// unpatching as it stops), and JUCE's posting writes to a pipe, a
// cancellation point, inside a noexcept function. So a JACK device is first
// closed without its client (stopped, deactivated, its callbacks pointed at
// nothing, after which they post nothing), and its client is closed only
// once a callback already under way has had time to return.
void closeDevice(juce::AudioDeviceManager& manager) {
  juce::AudioIODevice* device = manager.getCurrentAudioDevice();
  if (device != nullptr && device->getTypeName() == kJackDriver) {
    device->close();
    std::this_thread::sleep_for(kJackCallbacksSettle);
  }
  closeManagerDevice(manager);
}

}  // namespace

DeviceSession::DeviceSession(DeviceSessionHost& host) : mHost(host) {}

DeviceSession::~DeviceSession() {
  stopRecoveries();
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  releaseDeviceManager();
}

DeviceThread& DeviceSession::deviceThread() { return mHost.deviceThread(); }

void DeviceSession::wakeGatewayWhenIdle() {
  if (mHost.audioSourceKind() == AudioSourceKind::None) mHost.wakeGateway();
}

void DeviceSession::takeBootOptions(const EngineConfig& options) {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  mRequests = bootDeviceRequests(options);
  // The pinned device is the session's, not an option: it stays.
  std::string pinned = std::move(mLive.pinnedDevice);
  mLive = liveSettingsAtBoot(options);
  mLive.pinnedDevice = std::move(pinned);
}

void DeviceSession::settleChannelDefaults() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  applyChannelDefaults(mLive);
  publishSnapshot();
}

platform::ThreadStart DeviceSession::startWatchdog() {
  if (!watchdogTiming(mHost.options()).runs) return {};
  mWatchdogStop.store(false);
  return platform::startThread(mWatchdog, "ov-watchdog", [this] { watchdogLoop(); });
}

void DeviceSession::stopRecoveries() {
  mWatchdogStop.store(true);
  mWatchdogWake.signal();
  if (mWatchdog.joinable()) mWatchdog.join();
  mPendingSwitchCancel.store(true);
}

bool DeviceSession::postDeviceChange(std::function<void()> change) {
  // The watchdog's recovery marks itself before it sets the swap flag and
  // puts the flag back before it lets go of the mark: a flag still set after
  // the mark was seen clear is a change a client asked for.
  const bool clientSwapping =
      mSwapInProgress.load() != 0 && !mWatchdogRecoveryRunning.load() && mSwapInProgress.load() != 0;
  if (clientSwapping || mDeviceChangePosted.exchange(true)) return false;
  // Under way from here until the change has run, however it ends, or was
  // refused unrun.
  changeAccepted();
  const bool posted = mHost.deviceThread().post([this, change = std::move(change)] {
    struct Ended {
      DeviceSession& session;
      ~Ended() { session.acceptedChangeEnded(); }
    } accepted{*this};
    FlagRelease ended(&mDeviceChangePosted);
    change();
  });
  if (!posted) {
    mDeviceChangePosted.store(false);
    acceptedChangeEnded();
  }
  return posted;
}

void DeviceSession::releaseDeviceManager(platform::DeviceCallLimit limit) {
  if (!mDeviceManager) return;
  mDeviceManager->removeChangeListener(this);
  mDeviceManager->removeAudioCallback(&mHost.audioCallback());
  // Deleting a manager whose device is still open would close it without a
  // bound: one whose close could not be made is handed over to be closed
  // later.
  if (platform::neverRan(callOnManager("close", closeDevice, limit)))
    disposeOfManager(mDeviceManager.release(), mHost.messageThread());
  mDeviceManager.reset();
  mOpenedChannels = {};
  publishSnapshot();
}

platform::DeviceCall DeviceSession::callOnManager(const char* what, std::function<void(juce::AudioDeviceManager&)> call,
                                                  platform::DeviceCallLimit limit) {
  juce::AudioDeviceManager* manager = mDeviceManager.get();
  const platform::DeviceCall outcome =
      callDeviceManager(what, mDeviceManager, std::move(call), limit, mHost.messageThread());
  if (outcome == platform::DeviceCall::Abandoned) {
    // Its change messages are no longer the session's; the call's thread
    // does not touch the listeners.
    manager->removeChangeListener(this);
    mOpenedChannels = {};
    publishSnapshot();
  }
  return outcome;
}

juce::String DeviceSession::openWithBound(
    std::function<juce::String(OpenedChannels&, juce::AudioDeviceManager&)> open) {
  // The call works on a copy of the open channels, so that one abandoned
  // changes nothing of the session's.
  struct Opening {
    OpenedChannels channels;
    juce::String error;
  };
  auto opening = std::make_shared<Opening>();
  opening->channels = mOpenedChannels;
  const platform::DeviceCall outcome = callOnManager(
      "open",
      [opening, open = std::move(open)](juce::AudioDeviceManager& m) { opening->error = open(opening->channels, m); });
  if (outcome != platform::DeviceCall::Returned) return platform::deviceCallError(outcome);
  mOpenedChannels = opening->channels;
  return opening->error;
}

void DeviceSession::publishSnapshot(bool listDrivers) {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  DeviceSnapshot next;
  next.open = mCatalog.getDeviceInfo(mDeviceManager.get(), mHost.options().blockSize);
  next.driver = currentDriverName();
  next.live = mLive;
  next.devices = mCatalog.listDevices(mDeviceManager.get(), false);
  next.drivers = !mDeviceManager ? std::vector<std::string>{}
                 : listDrivers   ? mCatalog.listDriverTypes(mDeviceManager.get())
                                 : mCatalog.cachedDriverTypes();
  mSnapshot.publish(std::move(next));
}

void DeviceSession::refreshListing(bool later) {
  if (steadyNowNs() - mLastListingNs.load() < kListingRefreshNs) return;
  if (mListingRefreshPosted.exchange(true)) return;
  DeviceThread& devices = mHost.deviceThread();
  std::function<void()> refresh = [this] {
    FlagRelease ended(&mListingRefreshPosted);
    // A change under way publishes a listing of its own when it ends.
    std::unique_lock<std::recursive_mutex> lock(mDeviceMutex, std::try_to_lock);
    // A rescan opens a JACK client, which must wait until a device whose
    // server went away has been reopened (see currentJackServerWentAway).
    // Nor while a device call waits on a server that does not answer.
    if (!lock.owns_lock() || !mDeviceManager || currentJackServerWentAway() || !platform::deviceServerAnswering())
      return;
    (void)mCatalog.listDevices(mDeviceManager.get(), true);
    mLastListingNs.store(steadyNowNs());
    publishSnapshot(true);
  };
  const bool posted = later ? devices.queue(std::move(refresh)) : devices.post(std::move(refresh));
  if (!posted) mListingRefreshPosted.store(false);
}

void DeviceSession::recreateDeviceManager() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  rebuildDeviceManager();
}

void DeviceSession::rebuildDeviceManager() {
  try {
    std::string previous;
    if (juce::AudioIODevice* device = mDeviceManager ? mDeviceManager->getCurrentAudioDevice() : nullptr)
      previous = device->getName().toStdString();
    releaseDeviceManager();
    // The close was left to a server that does not answer: a new manager's
    // scan would wait on it too.
    if (!platform::deviceServerAnswering()) return;
    if (mHost.options().deviceManagerFactory) {
      mDeviceManager = mHost.options().deviceManagerFactory();
      return;
    }
    const juce::String wanted(mCurrentDriverName.empty() ? platform::kDefaultAudioDriver : mCurrentDriverName);
    // Built on the call's thread: its first scan opens a client of each
    // driver's server. It opens no device of a server's driver: the caller
    // opens the one it wants.
    auto built = std::make_shared<std::unique_ptr<juce::AudioDeviceManager>>();
    const platform::DeviceCall outcome = platform::callDeviceServer(
        "scan",
        [built, wanted, previous] {
          const JackOpensHeld held(nullptr);
          auto manager = makeDeviceManager();
          for (juce::AudioIODeviceType* type : manager->getAvailableDeviceTypes()) {
            if (type->getTypeName() == wanted) {
              changeDeviceType(*manager, wanted, false);
              // The new manager's first scan may have found the driver's server
              // too busy to answer, and would then open nothing.
              if (!previous.empty() && !type->getDeviceNames(false).contains(juce::String(previous)))
                rescanDeviceType(*type, previous);
              break;
            }
          }
          *built = std::move(manager);
        },
        platform::kDeviceCallLimit,
        [built, road = mHost.messageThread()] {
          // Built too late to be used; it has no device open.
          if (juce::AudioDeviceManager* late = built->release()) disposeOfManager(late, road);
        });
    if (outcome == platform::DeviceCall::Returned) mDeviceManager = std::move(*built);
  } catch (...) {
    ring_log("[recover] device manager rebuild threw on message thread");
  }
}

std::string DeviceSession::currentDriverName() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  if (!mDeviceManager) return {};
  if (juce::AudioIODevice* device = mDeviceManager->getCurrentAudioDevice()) return device->getTypeName().toStdString();
  return mDeviceManager->getCurrentAudioDeviceType().toStdString();
}

bool DeviceSession::isVirtualSystemDefault(const std::string& deviceName) const {
  static const std::string kSystemDefault = "System Default";
  if (deviceName != kSystemDefault) return false;
  const std::shared_ptr<const DeviceSnapshot> now = snapshot();
  for (const DeviceEntry& e : now->devices)
    if (e.driver == now->driver && e.name == kSystemDefault) return false;
  return true;
}

std::vector<DeviceEntry> DeviceSession::listDevices(bool rescan) {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  return mCatalog.listDevices(mDeviceManager.get(), rescan);
}

std::optional<int32_t> DeviceSession::deviceBufferSize() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  if (!mDeviceManager) return std::nullopt;
  juce::AudioIODevice* device = mDeviceManager->getCurrentAudioDevice();
  return device ? device->getCurrentBufferSizeSamples() : 0;
}

AudioSetup DeviceSession::currentAudioSetup() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  if (mDeviceManager) {
    if (juce::AudioIODevice* device = mDeviceManager->getCurrentAudioDevice())
      return AudioSetup{device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples()};
  }
  return AudioSetup{static_cast<double>(mLive.sampleRate), mLive.bufferSize};
}

DeviceInfo DeviceSession::getDeviceInfo() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  return mCatalog.getDeviceInfo(mDeviceManager.get(), mHost.options().blockSize);
}

std::vector<std::string> DeviceSession::listDriverTypes() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  return mCatalog.listDriverTypes(mDeviceManager.get());
}

void DeviceSession::setPinnedDevice(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  mLive.pinnedDevice = name;
  publishSnapshot();
}

std::string DeviceSession::pinnedDevice() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  return mLive.pinnedDevice;
}

std::string DeviceSession::pairedInputDevice() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  return mLastInputDeviceName;
}

}  // namespace orvane
