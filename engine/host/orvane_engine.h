// OrvaneEngine: the in-process host of the whole engine. One object owns the
// device callback and the headless driver, the outbound path and the
// in-process transport, the two prefix route tables, the control ring and
// its dispatch, the gateway reader, the clock, the sample loader, the worker
// and watchdog threads, the state machine, the buffer registry, the audio
// device manager with the device mutex, the recording thread, the piano
// table and the shared segment.
//
// The program entry creates exactly one, sets the command transport and the
// host callbacks, calls init, and at the end shutdown before destroying it.
// The destructor runs shutdown itself, so an owner that forgets it still has
// every thread joined before the members go.
//
// Boot claims the shared segment of the UDP port first (a second engine on a
// port whose owner still runs is refused before it touches anything), loads
// the piano table, sets up the audio device (unless headless), brings the
// runtime and the World up through the device callback, wires the outbound
// path, the route tables, the clock notifications and the gateway, starts
// the sample loader and the audio source (the device callback, the headless
// driver, or none in manual-pump mode, where the host renders the blocks and
// calls wakeGateway), and starts the watchdog. A boot that throws has already
// taken down whatever it had started when the exception leaves init.
// The MIDI and gamepad bridges are the engine's own (started at boot with the
// outbound path) unless components are handed in for "/midi/" and
// "/gamepad/".
//
//   OrvaneEngine engine;
//   engine.onPacketOut = [](const uint8_t* p, uint32_t n) { ... };
//   engine.init(config);                       // state "running"
//   engine.deliverPacket(bytes, size, client); // from any transport thread
//   engine.shutdown();                         // state "stopped"
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock/super_clock.h"
#include "engine/host/buffer_registry.h"
#include "engine/host/callback_transport.h"
#include "engine/host/control/control_dispatch.h"
#include "engine/host/control/control_ring.h"
#include "engine/host/control/engine_control.h"
#include "engine/host/devices/device_catalog.h"
#include "engine/host/devices/device_switch_planning.h"
#include "engine/host/devices/device_thread.h"
#include "engine/host/devices/swap_result.h"
#include "engine/host/egress_state_notifier.h"
#include "engine/host/engine_config.h"
#include "engine/host/engine_state.h"
#include "engine/host/engine_worker.h"
#include "engine/host/gamepad_component.h"
#include "engine/host/inbound_drop_log.h"
#include "engine/host/midi_component.h"
#include "engine/host/recording_control.h"
#include "engine/runtime/headless_driver.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/runtime/osc_egress.h"
#include "engine/runtime/prefix_route_table.h"
#include "engine/runtime/ring_reader.h"
#include "engine/runtime/sample_loader_thread.h"
#include "engine/runtime/time_slice_thread.h"
#include "engine/services/shared_segment.h"
#include "platform/wake_signal.h"

namespace orvane {

// Which source renders blocks.
enum class AudioSourceKind : int32_t {
  None = 0,
  RealCallback = 1,  // the device callback of an open audio device
  Headless = 2,      // the timer-driven headless driver
};

class OrvaneEngine : public juce::ChangeListener {
 public:
  using Config = EngineConfig;
  using PacketSink = CallbackTransport::PacketSink;
  using LogSink = OscEgress::LogSink;

  // Host callbacks, empty by default. Set before init and left alone while
  // the engine runs: they are called from the engine's threads.
  PacketSink onPacketOut;                        // every packet of the in-process transport (gateway thread)
  LogSink onLog;                                 // the text of "/orvane/debug" messages (gateway thread)
  std::function<std::string(bool)> onOpenAudio;  // device switch without a device manager; text = error
  std::function<std::string()> onColdSwap;       // run during a cold swap; text fails it
  std::function<double()> onHeadlessRate;        // driver switch without a device manager
  std::function<std::string()> onBootCheck;      // end of the bring-up; text aborts the boot
  // Each phase of a device swap: "swap:start", "swap:complete", "swap:failed",
  // "swap:recovered" (the switching thread).
  std::function<void(const char* phase, const SwapResult& result)> onSwapProgress;

  // Builds every member; nothing runs, the state is "stopped".
  OrvaneEngine();
  // shutdown(), then the members in reverse order.
  ~OrvaneEngine() override;
  OrvaneEngine(const OrvaneEngine&) = delete;
  OrvaneEngine& operator=(const OrvaneEngine&) = delete;

  // --- Wiring, before init.
  // The command transport (not owned; it outlives the engine). None at
  // bring-up selects the in-process CallbackTransport.
  void setCommandTransport(IOscTransport* transport) { mTransport = transport; }
  [[nodiscard]] IOscTransport* commandTransport() const { return mTransport; }
  // The components that answer control messages (not owned; they outlive
  // the engine's shutdown).
  void setControlComponents(const ControlComponents& components) { mComponents = components; }

  // --- Lifecycle.
  // Boots once (nothing when initialised). Failures escape as exceptions;
  // the engine then stays "booting" and not initialised, and shutdown still
  // releases what the failed boot took.
  void init(const Config& config);
  // Stops everything init started, in an order that lets no thread touch
  // what is already gone. Safe on an engine that never booted and safe to
  // repeat. Runs on the main thread.
  void shutdown();
  [[nodiscard]] bool initialised() const { return mInitialised.load(); }

  // --- Intake of every transport (any thread): one packet into the IN ring
  // with the client id as its source, counted in the metrics. A full ring
  // drops it (a datagram's loss): counted, and logged at most once a second
  // with the number dropped since the last line.
  void deliverPacket(const uint8_t* data, uint32_t length, uint32_t clientId);
  // The same without dropping: false when the ring has no room now (nothing
  // counted), so a reliable transport can wait and offer it again.
  [[nodiscard]] bool offerPacket(const uint8_t* data, uint32_t length, uint32_t clientId);

  // Wakes the gateway after a block rendered outside an audio source (the
  // manual pump): it then drains the OUT, control and notify rings. The same
  // process counter as the device callback's and the headless driver's.
  void wakeGateway();
  // The process counter: incremented after every device callback, headless
  // block or manual wake.
  [[nodiscard]] uint32_t processCount() { return mCallback.processCounter().load(); }

  // --- Audio source. Blocks come from the device callback on the open
  // device, from the headless driver, or from nobody (no device, or the
  // manual pump). start waits up to 5 s for the first block and reports a
  // source that does not start; starting while one runs is refused with a
  // line. Callers other than boot hold the device mutex.
  void startAudioSource();
  void stopAudioSource();
  JuceAudioCallback& audioCallback() { return mCallback; }

  // --- Recovery. Admits one recovery at a time, 3 s after the last one
  // ended, and runs it on the worker: the device manager rebuilt, the system
  // default devices opened, the audio source started again, and the outcome
  // broadcast as "/orvane/devices/reopen.done". True when one was started;
  // reason receives "started", "already in progress", "cooldown (<n> ms
  // since last)" or, on a headless engine, which has no device layer to
  // rebuild, "no audio device manager (headless)".
  bool requestAudioRecovery(std::string* reason = nullptr);
  // Opens the system default devices on the current manager at the engine's
  // rate and buffer size. Empty on success, else the error. Device mutex held.
  std::string useSystemDefault();
  // Watchdog statistics.
  [[nodiscard]] uint32_t watchdogRecoveryCount() const { return mWatchdogRecoveries.load(); }
  [[nodiscard]] uint32_t rateSkewRecoveryCount() const { return mRateSkewRecoveries.load(); }

  // --- Recording of the device output (gateway or main thread). At most one
  // recording at a time. The path comes from a client: one that names a
  // folder, a device, a pipe or a socket is refused before anything is
  // created; otherwise its missing parent folders are made and the file is
  // written as a WAV or FLAC file. stop takes the writer from the device
  // callback, waits until no callback is inside it, then closes the file.
  RecordingResult startRecording(const std::string& path, const std::string& format, int32_t bitDepth);
  RecordingResult stopRecording();
  [[nodiscard]] bool isRecording() const { return mCallback.recorder() != nullptr; }

  // The piano sample table loaded at boot (empty when none was given or it
  // was refused).
  [[nodiscard]] const std::vector<int16_t>& pianoTable() const { return mPianoTable; }

  // The shared segment's peer command plane, drained by the gateway; null
  // unless the engine booted with shmCommands and a segment.
  [[nodiscard]] uint8_t* peerPlane() const { return mPeerPlane; }

  // --- State.
  bool setState(EngineState state, const char* reason) { return mState.setState(state, reason); }
  void sendStateSnapshot(uint32_t clientId) { mState.sendStateSnapshot(clientId); }
  [[nodiscard]] EngineState state() const { return mState.state(); }
  EngineStateMachine& stateMachine() { return mState; }

  // --- Worker and message thread.
  void postToWorker(std::function<void()> task) { mWorker.post(std::move(task)); }
  bool runOnMessageThread(std::function<void()> task, int timeoutMs);

  // --- Devices. Every use of the device manager holds the device mutex.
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
  // name: the engine's stand-in for following the system default.
  [[nodiscard]] bool isVirtualSystemDefault(const std::string& deviceName);
  // Whether the output and input device failed to open together.
  [[nodiscard]] bool isFailedPairing(const std::string& output, const std::string& input);
  void addFailedPairing(const std::string& output, const std::string& input);
  // Seconds x 1000, truncated, into the segment area's clock-offset word.
  void setClockOffset(double seconds);
  // Every device of every driver (cached unless rescan).
  [[nodiscard]] std::vector<DeviceEntry> listDevices(bool rescan);
  // The open device; empty texts and zeros when none is open.
  [[nodiscard]] DeviceInfo getDeviceInfo();
  // The driver types that offer an output device.
  [[nodiscard]] std::vector<std::string> listDriverTypes();
  // Pins an output device: the engine stops following the system default.
  void setPinnedDevice(const std::string& name);

  // --- Device changes. One at a time: each takes the device mutex without
  // waiting (a busy device answers "swap already in progress"); none runs on
  // the audio thread. Each runs on the device thread (JUCE's message
  // thread, see engine/host/devices/device_thread.h): called from another thread,
  // it is handed there and the caller waits for it.
  //
  // Hands a client's device change to the device thread without waiting
  // (the gateway's way): false, and nothing posted, while another change is
  // posted or running, so the gateway answers "swap already in progress".
  bool postDeviceChange(std::function<void()> change);
  //
  // Changes the device under the running engine, on the calling thread,
  // blocking it for the whole change. An empty output keeps the device (or
  // the pinned one), an empty input chooses one ("__none__": no input), a
  // rate of 0 or less and a buffer size below 1 keep theirs. Hot when only
  // the device is reopened; cold (World torn down and rebuilt, state
  // "restarting" in between) for another rate, driver or channel count, or
  // when forced. A failed open rolls back to the previous setup.
  SwapResult switchDevice(const std::string& output, double sampleRate, int32_t bufferSize, bool forceCold,
                          const std::string& input, SwapOrigin origin);
  // Records a client's switch request and runs it, debounced, on the worker;
  // the outcome is broadcast as "/orvane/devices/switch.done".
  void scheduleDeviceSwitch(const std::string& output, const std::string& input, double sampleRate, int32_t bufferSize);
  // Empty or "system" follows the system default output device; another
  // name pins that device. Empty on success, else the error.
  std::string switchToSystemMode(const std::string& mode);
  SwapResult switchDriver(const std::string& driver);
  // Opens the given number of input channels on the open output device.
  // Empty on success, else the error.
  std::string enableInputs(int32_t count);
  // "/orvane/device-table", "/orvane/devices", "/orvane/input-devices" and
  // "/orvane/info" to the notify subscribers (any thread; nothing without a
  // subscriber).
  void reportDevices();
  // Reopens the wanted output (the requested one when listed, else the open
  // one) with a forced cold switch.
  SwapResult reopenDevice();
  // The rates a device offers on the first driver that lists it; empty when
  // none does.
  [[nodiscard]] std::vector<double> probeSampleRates(const std::string& name, bool isInput);
  // The machine-readable device list on stderr, then the device report.
  void printDeviceListMachine();
  // The channel count known for a device on a driver (any driver when
  // empty); -1 when none can be found.
  [[nodiscard]] int probeChannelCount(const std::string& name, bool isInput, const std::string& driver);
  // What boot's device setup settled.
  [[nodiscard]] const std::string& pinnedDevice() const { return mPinnedDevice; }
  [[nodiscard]] const std::string& pairedInputDevice() const { return mLastInputDeviceName; }

  // --- The outbound path.
  // The interceptor of the outbound path (gateway thread): takes out
  // "/orvane/buffer/freed" (see engine/host/egress_filter.h).
  bool interceptEgressPacket(const uint8_t* packet, uint32_t length);
  BufferRegistry& bufferRegistry() { return mBuffers; }
  OscEgress& egress() { return mEgress; }

  // --- Parts, for the control objects and for tests.
  SuperClock& clock() { return mClock; }
  EngineControl& engineControl() { return mEngineControl; }
  [[nodiscard]] const RingReader& gateway() const { return mGateway; }
  [[nodiscard]] const PrefixRouteTable& realTimeRoutes() const { return mRtRoutes; }
  [[nodiscard]] const PrefixRouteTable& controlRoutes() const { return mControl.table(); }
  // The address of the control message being dispatched (gateway thread).
  [[nodiscard]] const char* currentHandlingAddress() const { return mControl.currentAddress(); }
  [[nodiscard]] const Config& config() const { return mConfig; }
  [[nodiscard]] AudioSourceKind audioSourceKind() const { return static_cast<AudioSourceKind>(mAudioSource.load()); }
  [[nodiscard]] SharedSegment* sharedSegment() const { return mSegment.get(); }

  // Device hot-plug (the device manager's change messages).
  void changeListenerCallback(juce::ChangeBroadcaster* source) override;

 private:
  void initEngine();
  // Takes the shared segment of the UDP port; refuses the boot when another
  // running server holds it.
  void claimSharedSegment();
  // The boot-time device policy: driver, "-H" device, defaults, input
  // pairing, rate and buffer size, written back into the configuration copy.
  void setupDevicesAtBoot();
  void loadPianoWavetable(const std::string& path);
  void installClockNotifications();
  void watchdogLoop();
  void runRecovery();
  void sendReopenDone(bool restored, const std::string& output, double rate, int32_t bufferSize,
                      const std::string& error);
  // The open device's buffer size; 0 with a manager but no open device;
  // none without a manager.
  std::optional<int32_t> deviceBufferSize();
  AudioSetup currentAudioSetup();
  // The engine's own gamepad bridge answers "/gamepad/" unless a component
  // was handed in for it.
  void startGamepadBridge();
  // The engine's own MIDI bridge answers "/midi/" unless a component was
  // handed in for it; it may throw (the hot-plug thread cannot start).
  void startMidiBridge();
  // The engine's own "/orvane/" and "/clock/" handlers, unless components
  // were handed in for them.
  void installEngineControl();
  // Closes and deletes the device manager (device mutex held).
  void releaseDeviceManager();
  // --- Device switching (device_switching.cpp and its neighbours).
  struct PendingSwitch {
    std::string output;
    std::string input;
    double sampleRate = 0.0;
    int32_t bufferSize = 0;
    int64_t requestNs = 0;
    bool pending = false;
  };
  void runDebouncedSwitch();
  // Runs change on the device thread, in place when already there;
  // fallback is the result when the engine shuts down before it ran.
  template <class Result, class Change>
  Result onDeviceThread(Result fallback, Change change) {
    if (DeviceThread::isCurrent()) return change();
    Result result = std::move(fallback);
    (void)mDeviceThread.call([&] { result = change(); });
    return result;
  }
  // Takes the device mutex into lock (letting go of what it held first),
  // trying up to attempts times with sleepMs between tries.
  bool tryLockDevice(std::unique_lock<std::recursive_mutex>& lock, int attempts, int sleepMs);
  [[nodiscard]] std::string plannedDriverName(const SwitchPlan& plan);
  void rememberDeviceRate(const std::string& output, const std::string& input, double sampleRate, SwapOrigin origin);
  // switchDevice from the lock on (device mutex held, swap flag set).
  SwapResult switchDeviceLocked(const std::string& output, double sampleRate, int32_t bufferSize, bool forceCold,
                                const std::string& input, SwapOrigin origin);
  void sendSwitchDone(const SwapResult& result, const std::string& output, const std::string& input);
  // With no audio source running nothing wakes the gateway: notices just
  // written would wait in their rings until audio comes back.
  void wakeGatewayWhenIdle() {
    if (audioSourceKind() == AudioSourceKind::None) wakeGateway();
  }
  // The engine runtime's channel counts and rate for the next bring-up.
  static void setRuntimeInputs(int32_t count);
  static void setRuntimeOutputs(int32_t count);
  static void setRuntimeRate(int32_t rate);
  // recreateDeviceManager's work, for a caller that holds the device mutex
  // on this call's behalf (a recovery, while the message thread runs it).
  void rebuildDeviceManager();
  // Hands what is left in the OUT and notify rings to the transport, once
  // the gateway has stopped and before anything it needs goes.
  void drainOutboundRings();

  std::atomic<int32_t> mAudioSource{static_cast<int32_t>(AudioSourceKind::None)};
  // Owns the process counter the gateway and the watchdog wait on.
  JuceAudioCallback mCallback;
  CallbackTransport mCallbackTransport{&onPacketOut};
  IOscTransport* mTransport = nullptr;
  OscEgress mEgress;
  EgressStateNotifier mStateNotifier{mEgress};
  PrefixRouteTable mRtRoutes;
  ControlDispatch mControl;
  ControlComponents mComponents;
  MidiComponent mMidi;
  GamepadComponent mGamepad;
  EngineControl mEngineControl;
  SuperClock mClock;
  // Its lines go to the notify subscribers as debug text.
  SampleLoaderThread mLoader{
      [this](const char* line) { mEgress.broadcastDebugText(line, static_cast<uint32_t>(std::strlen(line))); }};
  BufferRegistry mBuffers;
  ControlRing mControlRing;
  RingReader mGateway{"Orvane-NrtGateway", &mCallback.processCounter()};
  std::atomic<bool> mPendingSwitchCancel{false};
  InboundDropLog mInDrops;
  DeviceThread mDeviceThread;
  // A client's change posted to the device thread and not yet ended.
  std::atomic<bool> mDeviceChangePosted{false};
  EngineWorker mWorker;
  // Recovery: one at a time, with a cooldown; swap-in-progress is 2 while a
  // recovery holds the device.
  std::atomic<bool> mRecoveryInProgress{false};
  std::atomic<int64_t> mLastRecoveryMs{0};
  std::atomic<int32_t> mSwapInProgress{0};
  std::atomic<bool> mWatchdogStop{false};
  platform::WakeSignal mWatchdogWake;  // signalled with mWatchdogStop
  std::atomic<uint32_t> mWatchdogRecoveries{0};
  std::atomic<uint32_t> mRateSkewRecoveries{0};
  std::thread mWatchdog;
  HeadlessDriver mHeadlessDriver;
  std::unique_ptr<juce::AudioDeviceManager> mDeviceManager;
  std::atomic<EngineMetrics*> mMetrics{nullptr};
  std::atomic<bool> mInitialised{false};
  EngineStateMachine mState;
  std::atomic<bool> mClockCallbackGate{true};
  bool mHeadless = false;
  bool mRuntimeUp = false;       // this engine brought the engine runtime up
  bool mGatewayFlagSet = false;  // this engine set the process-wide gateway-running flag
  Config mConfig;
  BootDeviceRequests mRequests;
  std::string mCurrentDriverName;
  std::string mPinnedDevice;
  std::string mLastInputDeviceName;
  std::atomic<int64_t> mLastDeviceChangeNs{0};
  std::atomic<int64_t> mLastHotplugNs{0};
  std::string mDeviceListSignature;
  std::string mPreferredDriver;
  // The last rate of each output device (at most 32 devices).
  std::map<std::string, int32_t> mRateMemory;
  // The output a client last chose on each driver.
  std::map<std::string, std::string> mDriverOutputPreference;
  std::mutex mPendingMutex;
  PendingSwitch mPendingSwitch;
  std::atomic<bool> mSwitchScheduled{false};

  std::recursive_mutex mDeviceMutex;
  DeviceCatalog mCatalog{mDeviceMutex};
  std::mutex mFailedPairsMutex;
  std::set<std::pair<std::string, std::string>> mFailedPairs;
  std::unique_ptr<SharedSegment> mSegment;
  uint8_t* mPeerPlane = nullptr;
  TimeSliceThread mRecordThread{"Orvane-RecordIO"};
  // Serialises start and stop (the gateway's command against shutdown).
  std::mutex mRecordingMutex;
  std::string mRecordingPath;
  std::vector<int16_t> mPianoTable;
};

}  // namespace orvane
