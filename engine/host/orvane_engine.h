// OrvaneEngine: the in-process host of the whole engine. One object owns the
// device callback and the headless driver, the outbound path and the
// in-process transport, the two prefix route tables, the control ring and
// its dispatch, the gateway reader, the clock, the sample loader, the worker
// thread, the state machine, its own control commands, the device session (the
// audio devices, their changes, recovery and the watchdog: see
// engine/host/devices/device_session.h), the recording thread, the piano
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
//   OrvaneEngine engine(messageThread);         // main's road (message_thread.h)
//   engine.onPacketOut = [](const uint8_t* p, uint32_t n) { ... };
//   engine.init(config);                       // state "running"
//   engine.deliverPacket(bytes, size, client); // from any transport thread
//   engine.shutdown();                         // state "stopped"
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clock/super_clock.h"
#include "engine/host/audio_source_kind.h"
#include "engine/host/callback_transport.h"
#include "engine/host/control/control_dispatch.h"
#include "engine/host/control/control_ring.h"
#include "engine/host/control/engine_control.h"
#include "engine/host/control/peer_intake.h"
#include "engine/host/control/peer_look.h"
#include "engine/host/devices/device_session_host.h"
#include "engine/host/devices/device_thread.h"
#include "engine/host/devices/swap_result.h"
#include "engine/host/drop_count_log.h"
#include "engine/host/egress_state_notifier.h"
#include "engine/host/engine_config.h"
#include "engine/host/engine_state.h"
#include "engine/host/engine_worker.h"
#include "engine/host/gamepad_component.h"
#include "engine/host/message_thread.h"
#include "engine/host/midi_component.h"
#include "engine/host/recording_answer.h"
#include "engine/host/recording_gate.h"
#include "engine/runtime/answer_room.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/headless_driver.h"
#include "engine/runtime/osc_egress.h"
#include "engine/runtime/prefix_route_table.h"
#include "engine/runtime/ring_reader.h"
#include "engine/runtime/router.h"
#include "engine/runtime/sample_loader_thread.h"
#include "engine/runtime/time_slice_thread.h"
#include "engine/services/packet_came.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment.h"
#include "server/node_fifos.h"

namespace orvane {

class DeviceSession;
class JuceAudioCallback;

// Implements DeviceSessionHost privately: the device session reaches the
// engine only through that interface (engine/host/devices/device_session_host.h).
class OrvaneEngine final : private DeviceSessionHost {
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

  // Builds every member; nothing runs, the state is "stopped". Device
  // changes and what abandoned device calls leave go to the message thread
  // by messageThread, the program's road; without one the engine makes a
  // road of its own, which nobody closes.
  OrvaneEngine();
  explicit OrvaneEngine(MessageThread messageThread);
  // shutdown(), then the members in reverse order.
  ~OrvaneEngine();
  OrvaneEngine(const OrvaneEngine&) = delete;
  OrvaneEngine& operator=(const OrvaneEngine&) = delete;

  // --- Wiring, before init.
  // The command transport (not owned; it outlives the engine). None at
  // bring-up selects the in-process CallbackTransport.
  void setCommandTransport(IOscTransport* transport) { mTransport = transport; }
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
  // Ends every wait for the IN ring's writer lock, now and later (shutdown
  // does it too): a packet that would wait is refused instead. An owner that
  // joins its packet threads before shutdown calls it first, so that no
  // join waits on a writer held by a lock another process keeps. Any thread.
  void stopIntakeWaits() { mIntakeWaitStop.store(true, std::memory_order_release); }
  [[nodiscard]] bool initialised() const override { return mInitialised.load(); }

  // --- Intake of every transport (any thread): one packet into the IN ring
  // with the client id as its source, counted in the metrics. A full ring
  // drops it (a datagram's loss): counted, and logged at most once a second
  // with the number dropped since the last line.
  void deliverPacket(const uint8_t* data, uint32_t length, uint32_t clientId);
  // The same without dropping: false when the ring has no room now (nothing
  // counted), so a reliable transport can wait and offer it again. sequence
  // (may be null) receives the number intake() knows the packet by; claim
  // (may be null) keeps it to one World's ring (InRingClaim: refused once a
  // bring-up has reset the ring since).
  [[nodiscard]] bool offerPacket(const uint8_t* data, uint32_t length, uint32_t clientId, uint32_t* sequence = nullptr,
                                 PacketCame came = {}, InRingClaim* claim = nullptr);
  // What the engine has done with the packets offered (intake_view.h):
  // whether the audio thread has taken one (what it answers at once is on
  // its way to the client) or performed it, how near its blocks have come
  // to a time, and the flushes among them; every packet counts as taken and
  // performed while the engine is down. Any thread, while the engine is not
  // being shut down.
  [[nodiscard]] IntakeView& intake() const;
  // That a stream client's connection ended, as a packet of its own behind
  // its last command (engine/runtime/client_closed.h); false when the ring
  // has no room now.
  [[nodiscard]] bool offerClientClosed(uint32_t clientId);

  // Wakes the gateway after a block rendered outside an audio source (the
  // manual pump): it then drains the OUT, control and notify rings. The same
  // process counter as the device callback's and the headless driver's.
  void wakeGateway() override;
  // The process counter: incremented after every device callback, headless
  // block or manual wake.
  [[nodiscard]] uint32_t processCount() override;

  // --- Audio source. Blocks come from the device callback on the open
  // device, from the headless driver, or from nobody (no device, or the
  // manual pump). start waits up to 5 s for the first block and reports a
  // source that does not start; starting while one runs is refused with a
  // line. Callers other than boot hold the device mutex.
  void startAudioSource() override;
  void stopAudioSource() override;
  JuceAudioCallback& audioCallback() override { return *mCallback; }

  // --- Recording of the device output. At most one recording at a time.
  // The path comes from a client: one that names a folder, a device, a pipe
  // or a socket is refused before anything is created; otherwise its missing
  // parent folders are made and the file is written as a WAV or FLAC file.
  // stop takes the writer from the device callback, waits until no callback
  // is inside it, then closes the file; a recording whose file refused a
  // write (a full disk) is stopped all the same, and its stop fails with
  // "write failed after N frames: <reason>: <path>"; one that dropped frames
  // because the disk fell behind fails with "N frames dropped: the disk fell
  // behind: <path>"; one whose device changed its rate ended there and fails
  // with "the rate changed from <old>Hz to <new>Hz: the take ended after N
  // frames: <path>". A start at a rate the format cannot hold fails with
  // "unsupported sample rate for <format>/<bits>: <rate>Hz"; one whose file
  // cannot be made with "unsupported format/bitDepth (or unwritable path):
  // <format>/<bits>: <why>"; one with nothing to record (a server without
  // outputs) with the reason alone, "no output channels to record".
  //
  // request*: any thread, never waits on a file (see recording_control.h):
  // the work runs on the recording's thread, in the order asked, and answer
  // is told there once it is done (at once when no thread can be had).
  void requestRecordingStart(const std::string& path, const std::string& format, int32_t bitDepth,
                             RecordingAnswer answer);
  void requestRecordingStop(RecordingAnswer answer);
  // The same, waiting for the answer: for tests and embedders, never on a
  // thread that answers clients.
  RecordingResult startRecording(const std::string& path, const std::string& format, int32_t bitDepth);
  RecordingResult stopRecording();
  [[nodiscard]] bool isRecording() const;

  // The piano sample table loaded at boot (empty when none was given or it
  // was refused).
  [[nodiscard]] const std::vector<int16_t>& pianoTable() const { return mPianoTable; }

  // The shared segment's peer command plane, drained by the gateway; null
  // unless the engine booted with shmCommands and a segment.
  [[nodiscard]] uint8_t* peerPlane() const { return mPeerPlane; }

  // --- State.
  bool setState(EngineState state, const char* reason) override { return mState.setState(state, reason); }
  void sendStateSnapshot(uint32_t clientId) { mState.sendStateSnapshot(clientId); }
  [[nodiscard]] EngineState state() const { return mState.state(); }
  EngineStateMachine& stateMachine() { return mState; }

  // --- Worker and message thread.
  [[nodiscard]] platform::ThreadStart postToWorker(std::function<void()> task) override {
    return mWorker.post(std::move(task));
  }
  bool runOnMessageThread(std::function<void()> task, int timeoutMs) {
    return mMessageThread.call(std::move(task), timeoutMs);
  }

  // --- The audio devices: the manager, the switches, the report, recovery
  // and the watchdog.
  DeviceSession& devices() { return *mDevices; }
  // Seconds x 1000, truncated, into the segment area's clock-offset word.
  void setClockOffset(double seconds);

  // --- The outbound path.
  // The interceptor of the outbound path (gateway thread): takes out
  // "/orvane/buffer/freed" (see engine/host/egress_filter.h).
  bool interceptEgressPacket(const uint8_t* packet, uint32_t length);
  OscEgress& egress() override { return mEgress; }

  // --- Parts, for the control objects and for tests.
  SuperClock& clock() override { return mClock; }
  [[nodiscard]] const RingReader& gateway() const override { return mGateway; }
  [[nodiscard]] const PrefixRouteTable& realTimeRoutes() const override { return mRtRoutes; }
  // The options the engine was started with, as given to init (the live
  // device settings are the device session's: devices().liveSettings()).
  [[nodiscard]] const Config& config() const { return mConfig; }
  [[nodiscard]] AudioSourceKind audioSourceKind() const override {
    return static_cast<AudioSourceKind>(mAudioSource.load());
  }
  [[nodiscard]] SharedSegment* sharedSegment() const { return mSegment.get(); }
  // The thread recordings are written on (a test holds it to stand for a
  // disk that fell behind).
  TimeSliceThread& recordThread() { return mRecordThread; }

 private:
  void initEngine();
  // Takes the shared segment of the UDP port; refuses the boot when another
  // running server holds it.
  void claimSharedSegment();
  void loadPianoWavetable(const std::string& path);
  void installClockNotifications();
  // The engine's own gamepad bridge answers "/gamepad/" unless a component
  // was handed in for it.
  void startGamepadBridge();
  // The engine's own MIDI bridge answers "/midi/" unless a component was
  // handed in for it; it may throw (the hot-plug thread cannot start).
  void startMidiBridge();
  // The engine's own "/orvane/" and "/clock/" handlers, unless components
  // were handed in for them.
  void installEngineControl();
  // Hands what is left in the OUT and notify rings to the transport, once
  // the gateway has stopped and before anything it needs goes (and for the
  // device session, around a cold switch).
  void drainOutboundRings() override;
  // The lines of what the full rings dropped since the last call (at most
  // one line each per second): datagrams the IN ring refused, and replies
  // the audio thread could not put in the OUT ring. The watchdog's thread.
  void flushDropLines() override;
  // flushDropLines, then whatever it left for the next second (shutdown).
  void flushDropLinesNow();
  // The recording's thread: the start and the stop of a take.
  void openTake(const std::shared_ptr<RecordingGate>& gate, const std::string& path, const std::string& format,
                int32_t bitDepth, const RecordingAnswer& answer);
  void closeTake(const std::shared_ptr<RecordingGate>& gate, const RecordingAnswer& answer);
  // openTake's phases (recording_control.cpp).
  class TakeOpening;
  // Shutdown: closes the take within a bound; what the disk (or a start's
  // buffer fill) still holds then is left, with a line that says which.
  void closeRecording();

  // --- The rest of DeviceSessionHost, for the device session only.
  [[nodiscard]] const EngineConfig& options() const override { return mConfig; }
  [[nodiscard]] bool isHeadless() const override { return mHeadless; }
  DeviceThread& deviceThread() override { return mDeviceThread; }
  [[nodiscard]] const MessageThread& messageThread() const override { return mMessageThread; }
  // The gateway and the peer plane's look, which reads what the gateway
  // reads while no block runs.
  [[nodiscard]] bool pauseGateway() override;
  void resumeGateway() override;
  void pauseSampleLoader() override { mLoader.pause(); }
  void resumeSampleLoader() override { mLoader.resume(); }
  void cancelSampleLoaderPause() override { mLoader.cancelPause(); }
  void markSetupChanged() override { mState.markSetupChanged(); }
  void reportSwapPhase(const char* phase, const SwapResult& result) override {
    if (onSwapProgress) onSwapProgress(phase, result);
  }
  [[nodiscard]] bool opensAudioItself() const override { return static_cast<bool>(onOpenAudio); }
  std::string openAudioItself(bool withInput) override { return onOpenAudio(withInput); }
  [[nodiscard]] bool namesHeadlessRate() const override { return static_cast<bool>(onHeadlessRate); }
  double headlessRate() override { return onHeadlessRate(); }
  std::string runColdSwapHook() override { return onColdSwap ? onColdSwap() : std::string(); }

  std::atomic<int32_t> mAudioSource{static_cast<int32_t>(AudioSourceKind::None)};
  // The line that no device was found has been said since a device last
  // started.
  std::atomic<bool> mNoDeviceSaid{false};
  // Owns the process counter the gateway and the watchdog wait on.
  std::unique_ptr<JuceAudioCallback> mCallback;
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
  ControlRing mControlRing;
  RingReader mGateway;
  DropCountLog mInDrops{kInboundDropText};
  // Replies the audio thread could not put in the OUT ring, and
  // notifications the World dropped because they were made faster than sent,
  // handed on by the watchdog thread (then the shutdown).
  DropCountFollower mReplyDrops{kReplyDropText, [] { return engine_out_ring_room().repliesLost(); }};
  // Control messages the control ring lost (control_ring.h).
  DropCountFollower mControlDrops{kControlDropText, &control_ring_lost};
  DropCountFollower mNotificationDrops{kNotificationDropText, &NodeFifos_Dropped};
  // Timed bundles and "/schedule"s the full scheduler refused (each answered
  // "/fail").
  DropCountFollower mScheduleRefusals{kScheduleRefusalText, &scheduler_refused_count};
  MessageThread mMessageThread;
  DeviceThread mDeviceThread{mMessageThread};
  EngineWorker mWorker;
  HeadlessDriver mHeadlessDriver;
  std::atomic<EngineMetrics*> mMetrics{nullptr};
  std::atomic<bool> mInitialised{false};
  // Set by stopIntakeWaits; cleared by init.
  std::atomic<bool> mIntakeWaitStop{false};
  EngineStateMachine mState;
  std::atomic<bool> mClockCallbackGate{true};
  bool mHeadless = false;
  bool mRuntimeUp = false;       // this engine brought the engine runtime up
  bool mGatewayFlagSet = false;  // this engine set the process-wide gateway-running flag
  // The options as given to init; nobody changes them afterwards.
  Config mConfig;

  // After every part it reaches, so it goes first.
  std::unique_ptr<DeviceSession> mDevices;
  std::unique_ptr<SharedSegment> mSegment;
  uint8_t* mPeerPlane = nullptr;
  // Moves the peer's commands into the IN ring (through mPeerLook's reads).
  std::unique_ptr<PeerIntake> mPeerIntake;
  std::unique_ptr<PeerLook> mPeerLook;
  TimeSliceThread mRecordThread{"Orvane-RecordIO"};
  // Frames a recording dropped because the disk fell behind, told by its
  // writer's thread.
  DropCountLog mRecordDrops{kRecordDropText};
  // Closed by the shutdown; a new one for a later boot.
  std::shared_ptr<RecordingGate> mRecordingGate = std::make_shared<RecordingGate>();
  // Behind the gate.
  std::string mRecordingPath;
  std::vector<int16_t> mPianoTable;
};

}  // namespace orvane
