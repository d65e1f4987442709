// Boot: a constructed engine becomes a running one, on the calling (main)
// thread. A boot that throws takes down what it had started before the
// exception leaves init, so a refused engine leaves nothing behind.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/host/control/peer_command_drain.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/orvane_engine.h"
#include "engine/host/world_settings_check.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_runtime_metrics.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/runtime/router.h"
#include "engine/services/app_name.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/published_super_clock.h"
#include "engine/services/ring.h"
#include "engine/services/ring_log.h"
#include "engine/services/sample_loader.h"
#include "platform/host_log.h"
#include "platform/printable_text.h"
#include "platform/process_signals.h"
#include "platform/shared_memory.h"
#include "platform/thread_start.h"

namespace orvane {
namespace {

EngineOptions engineOptions(const EngineConfig& c, const LiveDeviceSettings& live, int32_t blockSize) {
  auto u = [](int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v); };
  EngineOptions o;
  o.numBuffers = u(c.numBuffers);
  o.maxNodes = u(c.maxNodes);
  o.maxGraphDefs = u(c.maxGraphDefs);
  o.maxWireBuffers = u(c.maxWireBuffers);
  o.numAudioBuses = u(c.numAudioBuses);
  o.numInputs = u(live.numInputs);
  o.numOutputs = u(live.numOutputs);
  o.numControlBuses = u(c.numControlBuses);
  o.blockSize = u(blockSize);
  o.realTimeMemoryKB = u(c.realTimeMemoryKB);
  o.numRGens = u(c.numRGens);
  o.udpPort = u(c.udpPort);
  return o;
}

}  // namespace

namespace {

// A boot goes no further without a thread it needs: its error says which,
// and why the system made none.
void requireThread(const platform::ThreadStart& started, const char* what) {
  if (!started) throw std::runtime_error(std::string("no thread for ") + what + ": " + started.reason());
}

}  // namespace

void OrvaneEngine::init(const Config& config) {
  if (mInitialised.load()) return;
  mIntakeWaitStop.store(false, std::memory_order_release);
  mDeviceThread.open();
  mState.setState(EngineState::Booting, "init");
  try {
    // First of all: an engine whose port another running server holds is
    // refused before it changes anything that server relies on.
    mConfig = config;
    claimSharedSegment();

    set_app_name(config.appName);
    mHeadless = config.headless;
    mDevices->takeBootOptions(config);
    if (mPianoTable.empty() && !config.pianoWavetablePath.empty()) loadPianoWavetable(config.pianoWavetablePath);
    // A table that was asked for and refused has said so in its own line.
    if (mPianoTable.empty() && config.pianoWavetablePath.empty())
      platform::hostLogUnlessQuiet("[piano] no piano sample table loaded (--piano-wavetable): MdaPiano is silent\n");
    if (!mHeadless) mDevices->setupAtBoot();
    initEngine();
  } catch (...) {
    shutdown();
    throw;
  }
}

void OrvaneEngine::claimSharedSegment() {
  if (!usesSharedSegment(mConfig)) return;
  try {
    mSegment = createSharedSegment(mConfig.udpPort);
  } catch (const platform::SharedMemoryInUse& e) {
    throw std::runtime_error("another server is running on UDP port " + std::to_string(mConfig.udpPort) + " (" +
                             e.what() + ")");
  } catch (const std::exception& e) {
    // Not fatal: the engine runs on its process-local area, without a peer
    // plane.
    platform::hostLog("[orvane] shared memory creation failed: %s\n", e.what());
  }
}

void OrvaneEngine::initEngine() {
  mDevices->settleChannelDefaults();
  // Boot's own thread, and no device change runs before the engine does.
  const LiveDeviceSettings& live = mDevices->liveSettings();

  uint8_t* hostArea = mSegment ? mSegment->layout->engineArea : nullptr;
  engine_set_host_area(hostArea, mSegment.get());

  const int32_t blockSize = engineBlockSize(mConfig, mDevices->deviceBufferSize());
  platform::hostLogUnlessQuiet("[orvane] brellan block size = %d samples\n", blockSize);
  // A server without a World answers nothing: settings it cannot be built
  // from refuse the boot, naming the option, before any thread starts.
  if (const std::string refused = worldSettingsError(mConfig, live, blockSize); !refused.empty())
    throw std::runtime_error("the World cannot come up: " + refused);

  // The device callback brings the runtime and the World up in the area.
  mRuntimeUp = true;
  mCallback->configure(engineOptions(mConfig, live, blockSize), static_cast<double>(live.sampleRate));
  uint8_t* area = engine_shared_base();
  if (!area) throw std::runtime_error("engine runtime did not come up");
  if (!engine_world()) {
    const char* why = engine_bring_up_error();
    throw std::runtime_error(std::string("the World did not come up (") + (why ? why : "no reason given") + ") with " +
                             worldSettingsSummary(mConfig, live, blockSize));
  }

  mClock.attachSharedState(reinterpret_cast<ClockState*>(area + kClockStateOffset));
  mClock.attachAudioClockBlock(reinterpret_cast<AudioClockSnapshot*>(area + kAudioClockSnapshotOffset));
  const BootTempo tempo = bootTempo(mConfig.defaultBpm);
  if (!tempo.warning.empty()) {
    platform::hostLog("%s", tempo.warning.c_str());
  }
  if (tempo.apply) mClock.setTempo(tempo.bpm);

  if (mSegment) mSegment->header()->magic = kSharedSegmentMagic;
  if (mConfig.shmCommands) {
    if (mSegment) {
      mPeerPlane = mSegment->layout->peerPlane;
    } else {
      platform::hostLog(
          "[orvane] WARNING: shmCommands requested but there is no SHM segment (udpPort == 0) \u2014 command "
          "plane disabled\n");
    }
  }
  mMetrics.store(engine_metrics());

  // The OUT ring and the control ring first, read together so that a client
  // hears the control side's answers and the audio thread's in the order of
  // the events that made them (ControlRing::readInOrder), and the replies of
  // a wake before the notifications of other threads; then the peer plane's
  // commands into the IN ring.
  mGateway.addCustomReader(
      [this,
       dispatch = RingRecordHandler([this](uint32_t source, const uint8_t* payload, uint32_t length, uint32_t /*seq*/) {
         mControl.dispatchNrtMessage(source, payload, length);
       })] {
        (void)mControlRing.readInOrder(
            dispatch, {.out = OscEgress::deliverOutRecord, .notify = OscEgress::deliverRecord, .context = &mEgress});
      },
      [this] { return out_ring_pending() || mControlRing.pending(); });
  if (mPeerPlane != nullptr) {
    // The gateway's own pass hands the notify ring on after the peer's ring;
    // the plane's look reads while no block runs, and no block may come.
    mPeerIntake = std::make_unique<PeerIntake>(mPeerPlane, mEgress, intake(), [this] {
      if (!mGateway.onReaderThread()) wakeGateway();
    });
    mPeerLook = std::make_unique<PeerLook>(mPeerPlane, mCallback->blocksProcessed(), [this] {
      mPeerIntake->countLostReplies();
      mPeerIntake->look();
      mPeerIntake->moveHeld(&mIntakeWaitStop);
      (void)drainPeerCommands(
          mPeerPlane, engine_metrics(), [this](const void* payload, uint32_t length, uint32_t sourceId) {
            return mPeerIntake->offer(static_cast<const uint8_t*>(payload), length, sourceId, &mIntakeWaitStop);
          });
      mPeerIntake->tellWhatWaits();
    });
    mGateway.addCustomReader(
        [this] { mPeerLook->read(); },
        [plane = mPeerPlane, intake = mPeerIntake.get()] { return peerCommandsPending(plane) || intake->holding(); });
  }

  if (!mTransport) mTransport = &mCallbackTransport;
  mEgress = OscEgress(mTransport, &onLog);
  mEgress.setInterceptor([this](const uint8_t* p, uint32_t n) { return interceptEgressPacket(p, n); });

  register_rt_routes(mRtRoutes,
                     ControlRoute{.handler = ControlRing::queueNrtMessage,
                                  .context = &mControlRing,
                                  .room = ControlRing::hasRoom,
                                  .answers = {ControlDispatch::answerBytes, &mControl, ControlDispatch::answerOwed}});
  // The MIDI clock generator starts empty before the MIDI component does.
  if (mComponents.clearMidiClock) mComponents.clearMidiClock();
  startMidiBridge();
  startGamepadBridge();  // after the MIDI bridge
  installEngineControl();
  mControl.registerRoutes(mComponents, &mEgress);

  // One clock per process: a second engine keeps its clock to itself, and
  // what reads the published clock goes on reading the first engine's.
  if (!SuperClock_Publish(&mClock)) {
    platform::hostLog(
        "[orvane] WARNING: another OrvaneEngine has already published a SuperClock; multi-engine native is "
        "not supported. /superclock_get keeps reflecting that engine.\n");
  }
  engine_set_rt_route_table(&mRtRoutes);

  mGateway.setSlowDrain(RingReader::kSlowDrainMicros, [this](uint32_t micros) {
    const char* address = mControl.currentAddress();
    ring_log("[nrt] control drain blocked %.1fs%s%s\n", static_cast<double>(micros) / 1e6,
             address[0] ? " handling " : "", platform::ClientText(address).c_str());
  });
  mGateway.addCustomReader([this] { drain_notify_ring(OscEgress::deliverRecord, &mEgress, 0); }, &notify_ring_pending);

  SampleLoader::setInstance(&mLoader);
  mCallback->setClock(&mClock);
  // A long pause of the device (a laptop asleep, a driver or a JACK server
  // held up) is a pause, not a hole: the World is still there, so what
  // clients sent or timed meanwhile is performed after it, and only the
  // statistics start afresh. A device that stays away is the watchdog's.
  mCallback->setWakeHook([] { restart_engine_statistics(); });
  installClockNotifications();

  requireThread(mGateway.start(), "the gateway");
  if (mPeerLook) requireThread(mPeerLook->start(), "the peer plane's look");
  // From now on a block wakes the gateway only when it has something to read.
  mCallback->setGateway(&mGateway);
  engine_set_gateway_running(true);
  mGatewayFlagSet = true;
  requireThread(mLoader.start(), "the sample loader");
  mNoDeviceSaid.store(false);  // a boot says afresh that it found no device
  startAudioSource();
  if (mHeadless && !mConfig.manualPump && audioSourceKind() == AudioSourceKind::None)
    throw std::runtime_error("the headless driver did not start");

  if (onBootCheck) {
    const std::string error = onBootCheck();
    if (!error.empty()) throw std::runtime_error(error);
  }
  mInitialised.store(true);
  mState.setState(EngineState::Running, "boot");
  // The count is the process's: what an engine before this one lost is not
  // this one's to report.
  mReplyDrops.skipPast();
  mControlDrops.skipPast();
  mNotificationDrops.skipPast();
  mScheduleRefusals.skipPast();
  requireThread(mDevices->startWatchdog(), "the device watchdog");
}

}  // namespace orvane
