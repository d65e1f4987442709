// The device session's own plumbing: its lifetime, the device manager's
// construction and release, the catalog's queries under the device mutex,
// the device-change hand-off to the device thread, and the watchdog's
// start and stop. The changes themselves live in the neighbouring files
// (device_switching.cpp, driver_switching.cpp, debounced_switch.cpp,
// hot_plug.cpp, input_enabling.cpp, audio_recovery.cpp, boot_device_setup.cpp,
// device_report.cpp, watchdog.cpp).
#include "engine/host/devices/device_session.h"

#include "engine/host/devices/swap_guards.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/services/ring_log.h"
#include "platform/default_audio_driver.h"
#include "platform/process_signals.h"

namespace orvane {
namespace {

// A listing asked for this soon after the last one is answered from it.
constexpr int64_t kListingRefreshNs = 1'000'000'000;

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

void DeviceSession::startWatchdog() {
  if (!watchdogTiming(mHost.options()).runs) return;
  mWatchdogStop.store(false);
  mWatchdog = std::thread([this] {
    platform::installThreadCrashStack();
    watchdogLoop();
  });
}

void DeviceSession::stopRecoveries() {
  mWatchdogStop.store(true);
  mWatchdogWake.signal();
  if (mWatchdog.joinable()) mWatchdog.join();
  mPendingSwitchCancel.store(true);
}

bool DeviceSession::postDeviceChange(std::function<void()> change) {
  if (mSwapInProgress.load() != 0 || mDeviceChangePosted.exchange(true)) return false;
  const bool posted = mHost.deviceThread().post([this, change = std::move(change)] {
    FlagRelease ended(&mDeviceChangePosted);
    change();
  });
  if (!posted) mDeviceChangePosted.store(false);
  return posted;
}

void DeviceSession::releaseDeviceManager() {
  if (!mDeviceManager) return;
  mDeviceManager->removeChangeListener(this);
  mDeviceManager->removeAudioCallback(&mHost.audioCallback());
  mDeviceManager->closeAudioDevice();
  mDeviceManager.reset();
  mOpenedChannels = {};
  publishSnapshot();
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

void DeviceSession::refreshListing() {
  if (steadyNowNs() - mLastListingNs.load() < kListingRefreshNs) return;
  if (mListingRefreshPosted.exchange(true)) return;
  const bool posted = mHost.deviceThread().post([this] {
    FlagRelease ended(&mListingRefreshPosted);
    // A change under way publishes a listing of its own when it ends.
    std::unique_lock<std::recursive_mutex> lock(mDeviceMutex, std::try_to_lock);
    // A rescan opens a JACK client, which must wait until a device whose
    // server went away has been reopened (see currentJackServerWentAway).
    if (!lock.owns_lock() || !mDeviceManager || currentJackServerWentAway()) return;
    (void)mCatalog.listDevices(mDeviceManager.get(), true);
    mLastListingNs.store(steadyNowNs());
    publishSnapshot(true);
  });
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
    if (mHost.options().deviceManagerFactory) {
      mDeviceManager = mHost.options().deviceManagerFactory();
      return;
    }
    mDeviceManager = std::make_unique<juce::AudioDeviceManager>();
    const juce::String wanted(mCurrentDriverName.empty() ? platform::kDefaultAudioDriver : mCurrentDriverName);
    for (juce::AudioIODeviceType* type : mDeviceManager->getAvailableDeviceTypes()) {
      if (type->getTypeName() == wanted) {
        mDeviceManager->setCurrentAudioDeviceType(wanted, false);
        // The new manager's first scan may have found the driver's server
        // too busy to answer, and would then open nothing.
        if (!previous.empty() && !type->getDeviceNames(false).contains(juce::String(previous)))
          rescanDeviceType(*type, previous);
        break;
      }
    }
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
