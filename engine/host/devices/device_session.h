// DeviceSession: the engine's audio devices. One object, owned by the
// OrvaneEngine, holds the device manager and the device mutex, the device
// catalog, the pending (debounced) switch, the rate memory and the driver
// preferences, the swap flag, the recovery and the watchdog; it changes,
// reports and recovers the device under the running engine.
//
// Every use of the device manager holds the device mutex. The threads that
// answer clients take none: they read the snapshot (device_snapshot.h) that
// every change publishes before it lets go of the mutex. Device changes
// run one at a time: each takes the device mutex without waiting (a busy
// device answers "swap already in progress"), none runs on the audio
// thread, and each runs on the device thread (JUCE's message thread, see
// engine/host/devices/device_thread.h): called from another thread, it is
// handed there and the caller waits for it.
//
// The session owns what the device runs at now (LiveDeviceSettings: rate,
// buffer size, channel counts, pinned device), changes it under the device
// mutex and publishes it with every snapshot; the engine's options stay as
// the program gave them. It reaches the rest of the engine (the device
// callback, the audio source, the outbound path, the worker, the state, the
// options) only through DeviceSessionHost (device_session_host.h), and
// tears down and rebuilds the World through the engine runtime; the engine
// calls into it at boot, when the audio source starts and stops, and at
// shutdown.
//
//   engine.devices().switchDevice({.output = "Speakers", .sampleRate = 48000, .bufferSize = 256});
//   engine.devices().reportDevices();
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/host/deferred_actions.h"
#include "engine/host/devices/cold_switch_discards.h"
#include "engine/host/devices/device_catalog.h"
#include "engine/host/devices/device_channels.h"
#include "engine/host/devices/device_manager_call.h"
#include "engine/host/devices/device_session_host.h"
#include "engine/host/devices/device_snapshot.h"
#include "engine/host/devices/device_switch_planning.h"
#include "engine/host/devices/device_thread.h"
#include "engine/host/devices/live_device_settings.h"
#include "engine/host/devices/swap_result.h"
#include "engine/host/engine_config.h"
#include "engine/host/engine_state.h"
#include "platform/thread_start.h"
#include "platform/wake_signal.h"

namespace orvane {

class DeviceSession : public juce::ChangeListener {
 public:
  explicit DeviceSession(DeviceSessionHost& host);
  ~DeviceSession() override;
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // --- Recovery. Admits one recovery at a time, 3 s after the last one
  // ended, and runs it on the worker: the device manager rebuilt, the system
  // default devices opened, the audio source started again, and the outcome
  // broadcast as "/orvane/devices/reopen.done". True when one was started;
  // reason receives "started", "already in progress", "cooldown (<n> ms
  // since last)" or, on a headless engine, which has no device layer to
  // rebuild, "no audio device manager (headless)".
  // A failed outcome is said in a line unless quietFailure (the watchdog's
  // retries while no device is found, which say themselves). byWatchdog
  // marks one no client asked for: a client's change posted while it runs
  // waits behind it (postDeviceChange).
  bool requestAudioRecovery(std::string* reason = nullptr, bool quietFailure = false, bool byWatchdog = false);
  // Opens the system default devices on the current manager at the engine's
  // rate and buffer size, with that many input channels (as many as the
  // default input device has, when fewer). Empty on success, else the
  // error. Device mutex held.
  std::string useSystemDefault(int32_t inputs = 0);
  // Watchdog statistics.
  [[nodiscard]] uint32_t watchdogRecoveryCount() const { return mWatchdogRecoveries.load(); }
  [[nodiscard]] uint32_t rateSkewRecoveryCount() const { return mRateSkewRecoveries.load(); }

  // --- The device manager. Every use holds the device mutex.
  // Closes and deletes the device manager and builds a new one (the
  // configuration's factory, else JUCE's default manager on the current
  // driver, or the platform's default driver when there is none). Runs on
  // the message thread; never lets an exception escape.
  void recreateDeviceManager();
  [[nodiscard]] juce::AudioDeviceManager* deviceManager() const { return mDeviceManager.get(); }
  [[nodiscard]] std::recursive_mutex& deviceMutex() { return mDeviceMutex; }
  // The open device's type, else the manager's current type, else empty.
  [[nodiscard]] std::string currentDriverName();
  // "System Default" when the current driver lists no real device of that
  // name: the engine's stand-in for following the system default. Read from
  // the snapshot: any thread, no device mutex.
  [[nodiscard]] bool isVirtualSystemDefault(const std::string& deviceName) const;
  // Every device of every driver (cached unless rescan).
  [[nodiscard]] std::vector<DeviceEntry> listDevices(bool rescan);
  // The open device; empty texts and zeros when none is open.
  [[nodiscard]] DeviceInfo getDeviceInfo();
  // The driver types that offer an output device.
  [[nodiscard]] std::vector<std::string> listDriverTypes();
  // Pins an output device: the engine stops following the system default.
  void setPinnedDevice(const std::string& name);

  // --- For the threads that answer clients (the gateway, the worker): what
  // the last change left, without the device mutex (see device_snapshot.h).
  [[nodiscard]] std::shared_ptr<const DeviceSnapshot> snapshot() const { return mSnapshot.read(); }
  // How many device changes (switchDevice, whoever asked) have begun and
  // ended: one is under way while the two differ. A change counts as begun
  // before it touches the device or the World, and as ended only after its
  // snapshot is published, so a reader that sees no change under way before
  // and after it read the snapshot (the counts unchanged) read what the
  // device runs at. A client's change counts from the moment it is accepted
  // (a switch request recorded, a change posted to the device thread) until
  // it is answered, its "switch.done" sent: a reader never takes the rate
  // of the half second a switch request rests for the rate it will run at.
  // Any thread.
  struct DeviceChanges {
    uint64_t begun = 0;
    uint64_t ended = 0;
    [[nodiscard]] bool underWay() const { return begun != ended; }
  };
  [[nodiscard]] DeviceChanges deviceChanges() const {
    DeviceChanges now;
    now.ended = mChangesEnded.load(std::memory_order_seq_cst);
    now.begun = mChangesBegun.load(std::memory_order_seq_cst);
    return now;
  }
  // Asks the device thread to list the devices and drivers afresh and
  // publish them, so that a listing answered from the snapshot follows
  // devices that come and go without a change message. Without waiting; a
  // request while one is pending, or within a second of the last listing,
  // adds nothing. later: queued on the device thread even when called
  // there, so that the caller (the boot) does not wait on the scan.
  void refreshListing(bool later = false);

  // --- Device changes.
  // Hands a client's device change to the device thread without waiting
  // (the gateway's way): false, and nothing posted, while another change a
  // client asked for is posted or running, so the gateway answers "swap
  // already in progress". The watchdog's reopen refuses none: the gateway
  // may read a change only once the device it stalled comes back to the
  // reopen, although the client asked for it before; the change is posted
  // behind the reopen, runs on the device it left, and is answered then.
  bool postDeviceChange(std::function<void()> change);
  //
  // Changes the device under the running engine, on the calling thread,
  // blocking it for the whole change. What the request leaves empty is kept
  // (device_switch_planning.h): an empty output keeps the device (or the
  // pinned one), an empty input chooses one ("__none__": no input), a rate
  // of 0 or less and a buffer size below 1 keep theirs. Hot when only
  // the device is reopened; cold (World torn down and rebuilt, state
  // "restarting" in between) for another rate, driver or channel count, or
  // when forced. A failed open rolls back to the previous setup. A rate the
  // device does not offer is refused before anything changes, unless the
  // switch is forced cold (it then runs at the device's rate).
  SwapResult switchDevice(const SwitchRequest& request);
  // Records a client's switch request and runs it, debounced, on the worker;
  // the outcome is broadcast as "/orvane/devices/switch.done", with the rate
  // and buffer size in force: 0 when the device does not run at the rate or
  // buffer size asked.
  void scheduleDeviceSwitch(const std::string& output, const std::string& input, double sampleRate, int32_t bufferSize);
  // Empty or "system" follows the system default output device; another
  // name pins that device. Empty on success, else the error. The inputs
  // the World has stay open where the default devices have them; a change
  // of the input count, or of the rate, is a cold switch.
  std::string switchToSystemMode(const std::string& mode);
  // "/orvane/devices/switch.done" for a client's switch request carried out
  // at once rather than debounced (the system default output, the inputs
  // off): its outcome (error empty: done) with the devices, the rate and the
  // buffer size the snapshot now gives.
  void announceSwitchDone(const std::string& output, const std::string& input, const std::string& error);
  // Another driver type: the output last chosen on it, else its default
  // output (ASIO, which has none, is remembered for the next switch). A
  // driver that does not exist here or offers no output device is refused,
  // and the driver asked for before stays.
  SwapResult switchDriver(const std::string& driver);
  // Opens the given number of input channels on the open output device
  // (capped by what the paired input device and the audio buses hold).
  // Empty on success, else the error; inForce, when given, receives the
  // input count in force afterwards.
  std::string enableInputs(int32_t count, int32_t* inForce = nullptr);
  // "/orvane/device-table", "/orvane/devices", "/orvane/input-devices" and
  // "/orvane/info" to the notify subscribers (any thread; nothing without a
  // subscriber).
  void reportDevices();
  // Reopens the wanted output (the requested one when listed, else the open
  // one) with a forced cold switch, asking for the channels the running
  // World was built with. A device that comes back with fewer is a success
  // whose error says what it lacks.
  SwapResult reopenDevice();
  // The rates a device offers on the first driver that lists it; empty when
  // none does.
  [[nodiscard]] std::vector<double> probeSampleRates(const std::string& name, bool isInput);
  // The machine-readable device list on stderr, then the device report.
  void printDeviceListMachine();
  // The channel count known for a device on a driver (any driver when
  // empty); -1 when none can be found.
  [[nodiscard]] int probeChannelCount(const std::string& name, bool isInput, const std::string& driver);
  // What boot's device setup settled (copies, under the device mutex).
  [[nodiscard]] std::string pinnedDevice();
  [[nodiscard]] std::string pairedInputDevice();

  // Device hot-plug (the device manager's change messages).
  void changeListenerCallback(juce::ChangeBroadcaster* source) override;

  // --- What the device runs at now. The session's own value: read it under
  // the device mutex, on the boot thread before the engine runs, or on a
  // thread that knows no change is under way (a test after its change
  // returned). The threads that answer clients read snapshot()->live.
  [[nodiscard]] const LiveDeviceSettings& liveSettings() const { return mLive; }

  // --- For the engine's lifecycle.
  // Takes the devices, the input count and the driver the command line asked
  // for, and the rate, buffer size and channel counts the device starts
  // from (first thing at boot, headless or not).
  void takeBootOptions(const EngineConfig& options);
  // The boot-time device policy: driver, "-H" device, defaults, input
  // pairing, rate and buffer size, kept in the live settings.
  void setupAtBoot();
  // At the start of the bring-up: channel counts still open become the
  // defaults (applyChannelDefaults), and the settings the World is built
  // from are published.
  void settleChannelDefaults();
  // The open device's buffer size; 0 with a manager but no open device;
  // none without a manager.
  std::optional<int32_t> deviceBufferSize();
  // The open device's rate and buffer size, else the live settings'.
  AudioSetup currentAudioSetup();
  // Starts the watchdog thread (after boot, when the configuration runs it);
  // the refusal when the system makes no thread.
  [[nodiscard]] platform::ThreadStart startWatchdog();
  // Stops the watchdog and lets go of a debounced switch still waiting, so
  // no recovery or switch reopens a device while the engine comes down.
  void stopRecoveries();
  // Closes and deletes the device manager. A close that does not return
  // within the limit (or cannot be made, while an earlier call still waits
  // on its server) leaves the manager to its device: the session has none
  // afterwards either way.
  void releaseDeviceManager(platform::DeviceCallLimit limit = platform::kDeviceCallLimit);

 private:
  struct PendingSwitch {
    std::string output;
    std::string input;
    double sampleRate = 0.0;
    int32_t bufferSize = 0;
    int64_t requestNs = 0;
    bool pending = false;
  };
  // A client's change accepted, and the same change answered or let go
  // (deviceChanges): one call of each for every change accepted.
  void changeAccepted() { mChangesBegun.fetch_add(1, std::memory_order_seq_cst); }
  void acceptedChangeEnded() { mChangesEnded.fetch_add(1, std::memory_order_seq_cst); }
  void watchdogLoop();
  void runRecovery(bool quietFailure, bool byWatchdog);
  void sendReopenDone(bool restored, const std::string& output, double rate, int32_t bufferSize,
                      const std::string& error);
  // The debounced switch's task, in its steps: a request taken once it
  // rested (none when the task ends: nothing pending, or the engine comes
  // down), carried out with its retries into the result its switch.done
  // tells, and ended.
  void runDebouncedSwitch();
  std::optional<PendingSwitch> takeRestedSwitch();
  SwapResult carryOutSwitch(const PendingSwitch& request);
  // Every request accepted ends here, once: its switch.done with result,
  // and the change no longer under way.
  void endSwitchRequest(const PendingSwitch& request, const SwapResult& result);
  // Runs change on the device thread, in place when already there;
  // fallback is the result when the engine shuts down before it ran.
  template <class Result, class Change>
  Result onDeviceThread(Result fallback, Change change) {
    if (MessageThread::isCurrent()) return change();
    Result result = std::move(fallback);
    (void)deviceThread().call([&] { result = change(); });
    return result;
  }
  DeviceThread& deviceThread();
  // Takes the device mutex into lock (letting go of what it held first),
  // trying up to attempts times with sleepMs between tries.
  bool tryLockDevice(std::unique_lock<std::recursive_mutex>& lock, int attempts, int sleepMs);
  [[nodiscard]] std::string plannedDriverName(const SwitchPlan& plan);
  void rememberDeviceRate(const std::string& output, const std::string& input, double sampleRate, SwapOrigin origin);
  // switchDevice from the lock on (device mutex held, swap flag set), in
  // its five phases: plan, quiesce, open, then rollback or completion.
  // request names the output as listed.
  SwapResult switchDeviceLocked(const SwitchRequest& request);
  // The channel counts a World was built with.
  struct WorldChannels {
    int32_t inputs = 0;
    int32_t outputs = 0;
  };
  // What the plan phase settled; every later phase reads it.
  struct PlannedSwitch {
    SwitchRequest request;  // the output as listed, the input as asked
    std::string input;      // the input the switch opens (the plan may mirror the output)
    SwitchContext context;  // the device as the switch found it
    SwitchPlan plan;
    int32_t inputsBefore = 0;   // the live input count before the plan changed it
    WorldChannels worldBefore;  // the running World's channels (the live ones without a World)
  };
  // What the quiesce phase stopped, for the rollback or the completion to
  // take up again: whatever is left runs as the switch returns, the resumed
  // work first, then the settling of what the old World left unperformed
  // (which needs the gateway running).
  struct QuiescedEngine {
    QuiescedEngine(OscEgress& egress, const PrefixRouteTable& routes, ColdSwitchDiscards::AwaitHandOn awaitHandOn)
        : discards(egress, routes, std::move(awaitHandOn)) {}
    ColdSwitchDiscards discards;
    DeferredActions resume;
  };
  // What the open phase did: the error of the open (empty when the device is
  // open), and the setup and driver to roll back to.
  struct SwitchOpening {
    std::string error;
    juce::AudioDeviceManager::AudioDeviceSetup previousSetup;
    juce::String previousDriver;
  };
  // Plan: the device looked up, the plan made and its rate checked, and what
  // the plan changes in the session taken. Empty, with result refused, when
  // nothing is to be touched.
  std::optional<PlannedSwitch> planSwitch(const SwitchRequest& request, SwapResult& result);
  // Quiesce: the audio stopped, and for a cold switch the loader and the
  // gateway parked, the rings emptied and the World torn down. False, with
  // result failed and nothing torn down, when the gateway did not park.
  bool quiesceForSwitch(const PlannedSwitch& planned, QuiescedEngine& quiesced, SwapResult& result);
  // Open: the new setup on the device layer (or the host's own audio), with
  // an output-only retry when the input fails; result learns a dropped input.
  SwitchOpening openForSwitch(const PlannedSwitch& planned, SwapResult& result);
  // Rollback of a failed open: the World rebuilt as it was, the previous
  // setup (else the default devices) reopened, the engine resumed; result
  // fails with the open's error.
  SwapResult rollBackSwitch(const PlannedSwitch& planned, const SwitchOpening& opening, QuiescedEngine& quiesced,
                            SwapResult result);
  // Completion: the live settings taken from the opened device, the World
  // rebuilt for them when cold (at the safe defaults when that fails), the
  // engine resumed, the outcome remembered and reported.
  SwapResult completeSwitch(const PlannedSwitch& planned, QuiescedEngine& quiesced, SwapResult result);
  // Brings the World up again at rate, built from the live settings. Empty
  // when it is up; else why not.
  std::string rebuildWorld(double rate);
  // After a failed rebuild: the live settings back to the safe defaults (the
  // rate in force before the switch, a buffer of kSafeBufferSize and the
  // channels of the World before it) and the World rebuilt from them. Empty
  // when it is up; else why not.
  std::string rebuildAtSafeDefaults(double rateBefore, const WorldChannels& worldBefore);
  // Neither the rebuild nor the safe defaults gave a World: result fails
  // with failure, and the engine goes to its error state until a later
  // switch or recovery brings a World up.
  SwapResult loseWorld(const std::string& failure, SwapResult result);
  void sendSwitchDone(const SwapResult& result, const std::string& output, const std::string& input);
  // The rate and buffer size the open device runs at (the live settings'
  // without one) into a result that changed nothing. Device mutex held.
  void putSetupInForce(SwapResult& result);
  // With no audio source running nothing wakes the gateway: notices just
  // written would wait in their rings until audio comes back.
  void wakeGatewayWhenIdle();
  // Runs call on the device manager (there is one) with the limit of
  // device_server_call.h. An abandoned call takes the manager with it: the
  // session has none afterwards, and publishes so. Device mutex held.
  platform::DeviceCall callOnManager(const char* what, std::function<void(juce::AudioDeviceManager&)> call,
                                     platform::DeviceCallLimit limit = platform::kDeviceCallLimit);
  // Opens the device through the open channels (open, openDefaults,
  // openPreferred) with callOnManager; the error, or why the call was
  // abandoned or refused. Device mutex held, a manager there.
  juce::String openWithBound(std::function<juce::String(OpenedChannels&, juce::AudioDeviceManager&)> open);
  // recreateDeviceManager's work, for a caller that holds the device mutex
  // on this call's behalf (a recovery, while the message thread runs it).
  void rebuildDeviceManager();
  // Builds the snapshot from the device state and publishes it. Takes the
  // device mutex (every caller holds it already, at the end of a change).
  // The device list and the driver list are the catalog's last ones: only
  // with listDrivers are the drivers asked again when their list is old.
  // Asking a driver opens a client of its server (JACK's), which a change
  // must not do in passing: after the server went away, a failed open
  // leaves JACK's client library unable to serve the device still open.
  void publishSnapshot(bool listDrivers = false);
  // Whether the current device is a JACK device whose server went away
  // (see hot_plug.cpp); a caller holds the device mutex.
  [[nodiscard]] bool currentJackServerWentAway();

  // setupAtBoot's steps (boot_device_setup.cpp).
  class BootSetup;
  // switchToSystemMode's steps (driver_switching.cpp).
  class ModeSwitch;

  DeviceSessionHost& mHost;
  // What the device runs at now (under the device mutex).
  LiveDeviceSettings mLive;
  // What the command line asked for, kept up to date by client switches:
  // the devices to return to and the input count to ask for, which the
  // device that runs may not be (see engine_config.h).
  BootDeviceRequests mRequests;
  // The driver a rebuilt device manager starts on (the snapshot's driver is
  // the open device's).
  std::string mCurrentDriverName;
  std::string mLastInputDeviceName;
  std::string mPreferredDriver;
  std::string mDeviceListSignature;
  std::atomic<int64_t> mLastDeviceChangeNs{0};
  std::atomic<int64_t> mLastHotplugNs{0};
  // The last rate of each output device (at most 32 devices).
  std::map<std::string, int32_t> mRateMemory;
  // The output a client last chose on each driver.
  std::map<std::string, std::string> mDriverOutputPreference;
  // A client's change posted to the device thread and not yet ended.
  std::atomic<bool> mDeviceChangePosted{false};
  std::mutex mPendingMutex;
  PendingSwitch mPendingSwitch;
  std::atomic<bool> mSwitchScheduled{false};
  std::atomic<bool> mPendingSwitchCancel{false};
  // Recovery: one at a time, with a cooldown; swap-in-progress is 2 while a
  // recovery holds the device.
  std::atomic<bool> mRecoveryInProgress{false};
  std::atomic<int64_t> mLastRecoveryMs{0};
  std::atomic<int32_t> mSwapInProgress{0};
  // The watchdog's recovery runs on the device thread: every swap under way
  // meanwhile is its own, and a client's change posted then runs after it.
  std::atomic<bool> mWatchdogRecoveryRunning{false};
  // Device changes begun and ended (deviceChanges).
  std::atomic<uint64_t> mChangesBegun{0};
  std::atomic<uint64_t> mChangesEnded{0};
  std::atomic<bool> mWatchdogStop{false};
  platform::WakeSignal mWatchdogWake;  // signalled with mWatchdogStop
  std::atomic<uint32_t> mWatchdogRecoveries{0};
  std::atomic<uint32_t> mRateSkewRecoveries{0};
  std::thread mWatchdog;
  std::recursive_mutex mDeviceMutex;
  DeviceCatalog mCatalog{mDeviceMutex};
  std::unique_ptr<juce::AudioDeviceManager> mDeviceManager;
  // What each open of mDeviceManager asked for (under the device mutex).
  OpenedChannels mOpenedChannels;
  PublishedDeviceSnapshot mSnapshot;
  // A refreshListing posted and not yet run; when the last one ran.
  std::atomic<bool> mListingRefreshPosted{false};
  std::atomic<int64_t> mLastListingNs{0};
};

}  // namespace orvane
