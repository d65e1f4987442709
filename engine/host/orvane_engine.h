// OrvaneEngine: the in-process host of the whole engine. One object owns the
// outbound path and the in-process transport, the two prefix route tables,
// the control ring and its dispatch, the gateway reader, the clock, the
// sample loader, the worker, the state machine, the buffer registry, the
// audio device manager with the device mutex, and the shared segment.
//
// The program entry creates exactly one, sets the command transport and the
// host callbacks, calls init, and at the end shutdown before destroying it.
// The destructor runs shutdown itself, so an owner that forgets it still has
// every thread joined before the members go.
//
// Boot here is the headless bring-up: the runtime and the World on the
// shared segment (or the process-local area), the outbound path, the route
// tables, the control ring and the gateway thread. Blocks are rendered by
// whoever calls process_audio (the host in manual-pump mode, or a test),
// which then calls wakeGateway. Device setup, the audio source, the
// watchdog, the clock notifications, the sample loader's start and the
// piano table join the boot with the control objects that answer the
// control messages (TODO(boot)); until then the components that answer
// control messages are handed in with setControlComponents. The gamepad
// bridge is the engine's own (started at boot with the outbound path) unless
// a component is handed in for "/gamepad/".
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
#include <functional>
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
#include "engine/host/control_dispatch.h"
#include "engine/host/control_ring.h"
#include "engine/host/device_catalog.h"
#include "engine/host/egress_state_notifier.h"
#include "engine/host/engine_config.h"
#include "engine/host/engine_state.h"
#include "engine/host/engine_worker.h"
#include "engine/host/gamepad_component.h"
#include "engine/runtime/osc_egress.h"
#include "engine/runtime/prefix_route_table.h"
#include "engine/runtime/ring_reader.h"
#include "engine/runtime/sample_loader_thread.h"
#include "engine/services/shared_segment.h"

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
  // with the client id as its source, counted in the metrics.
  void deliverPacket(const uint8_t* data, uint32_t length, uint32_t clientId);

  // Wakes the gateway after a block rendered outside an audio source (the
  // manual pump): it then drains the OUT, control and notify rings.
  void wakeGateway();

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

  // --- The outbound path.
  // The interceptor of the outbound path (gateway thread): takes out
  // "/orvane/buffer/freed" (see engine/host/egress_filter.h).
  bool interceptEgressPacket(const uint8_t* packet, uint32_t length);
  BufferRegistry& bufferRegistry() { return mBuffers; }
  OscEgress& egress() { return mEgress; }

  // --- Parts, for the control objects and for tests.
  SuperClock& clock() { return mClock; }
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
  // The open device's buffer size; 0 with a manager but no open device;
  // none without a manager.
  std::optional<int32_t> deviceBufferSize();
  AudioSetup currentAudioSetup();
  // The engine's own gamepad bridge answers "/gamepad/" unless a component
  // was handed in for it.
  void startGamepadBridge();
  // Closes and deletes the device manager (device mutex held).
  void releaseDeviceManager();
  // Hands what is left in the OUT and notify rings to the transport, once
  // the gateway has stopped and before anything it needs goes.
  void drainOutboundRings();

  // Host-side wiring (items the program entry sets).
  std::atomic<int32_t> mAudioSource{static_cast<int32_t>(AudioSourceKind::None)};
  // Incremented after every rendered block; the gateway waits on it.
  std::atomic<uint32_t> mProcessCounter{0};
  CallbackTransport mCallbackTransport{&onPacketOut};
  IOscTransport* mTransport = nullptr;
  OscEgress mEgress;
  EgressStateNotifier mStateNotifier{mEgress};
  PrefixRouteTable mRtRoutes;
  ControlDispatch mControl;
  ControlComponents mComponents;
  GamepadComponent mGamepad;
  SuperClock mClock;
  SampleLoaderThread mLoader;
  BufferRegistry mBuffers;
  ControlRing mControlRing;
  RingReader mGateway{"Orvane-NrtGateway", &mProcessCounter};
  std::atomic<bool> mPendingSwitchCancel{false};
  EngineWorker mWorker;
  std::atomic<bool> mWatchdogStop{false};
  std::thread mWatchdog;
  std::unique_ptr<juce::AudioDeviceManager> mDeviceManager;
  std::atomic<EngineMetrics*> mMetrics{nullptr};
  std::atomic<bool> mInitialised{false};
  EngineStateMachine mState;
  std::atomic<bool> mClockCallbackGate{true};
  bool mHeadless = false;
  bool mRuntimeUp = false;  // this engine brought the engine runtime up
  Config mConfig;
  BootDeviceRequests mRequests;
  std::string mCurrentDriverName;
  std::recursive_mutex mDeviceMutex;
  DeviceCatalog mCatalog{mDeviceMutex};
  std::mutex mFailedPairsMutex;
  std::set<std::pair<std::string, std::string>> mFailedPairs;
  std::unique_ptr<SharedSegment> mSegment;
  uint8_t* mPeerPlane = nullptr;
  std::vector<int16_t> mPianoTable;
};

}  // namespace orvane
