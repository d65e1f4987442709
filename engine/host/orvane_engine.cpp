#include "engine/host/orvane_engine.h"

#include <cstdio>
#include <stdexcept>

#include "engine/host/egress_filter.h"
#include "engine/host/message_thread_call.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/router.h"
#include "engine/services/engine_log.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/published_super_clock.h"
#include "engine/services/ring.h"
#include "platform/default_audio_driver.h"
#include "platform/float_to_int.h"

namespace orvane {
namespace {

EngineOptions engineOptions(const EngineConfig& c, int32_t blockSize) {
  auto u = [](int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v); };
  EngineOptions o;
  o.numBuffers = u(c.numBuffers);
  o.maxNodes = u(c.maxNodes);
  o.maxGraphDefs = u(c.maxGraphDefs);
  o.maxWireBuffers = u(c.maxWireBuffers);
  o.numAudioBuses = u(c.audioBusChannels);
  o.numInputs = u(c.numInputs);
  o.numOutputs = u(c.numOutputs);
  o.numControlBuses = u(c.controlBusChannels);
  o.blockSize = u(blockSize);
  o.realTimeMemoryKB = u(c.realTimeMemoryKB);
  o.numRGens = u(c.numRGens);
  o.udpPort = u(c.udpPort);
  return o;
}

}  // namespace

OrvaneEngine::OrvaneEngine() {
  mState.setNotifier(&mStateNotifier);
  mState.setSetupSource([this] { return currentAudioSetup(); });
}

OrvaneEngine::~OrvaneEngine() {
  shutdown();
  // The threads are joined by now; what remains goes with the members.
}

// ---------------------------------------------------------------------------
// Boot

void OrvaneEngine::init(const Config& config) {
  if (mInitialised.load()) return;
  mState.setState(EngineState::Booting, "init");
  set_app_name(config.appName);
  mHeadless = config.headless;
  mClock.setTimebaseFrozen(config.clockFlag);
  mConfig = config;
  mRequests = bootDeviceRequests(config);
  // TODO(boot): the piano table and the boot-time device setup come here.
  initEngine();
}

void OrvaneEngine::initEngine() {
  applyChannelDefaults(mConfig);

  if (usesSharedSegment(mConfig)) {
    try {
      mSegment = createSharedSegment(mConfig.udpPort);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[orvane] shared memory creation failed: %s\n", e.what());
      std::fflush(stderr);
    }
  }
  uint8_t* hostArea = mSegment ? mSegment->layout->engineArea : nullptr;
  engine_set_host_area(hostArea, mSegment.get());

  const int32_t blockSize = engineBlockSize(mConfig, deviceBufferSize());
  engineLog("[orvane] brellan block size = %d samples\n", blockSize);

  // TODO(boot): the device callback's configure brings the runtime up once
  // it exists; the headless bring-up does it directly.
  engine_configure(engineOptions(mConfig, blockSize), static_cast<double>(mConfig.sampleRate));
  mRuntimeUp = true;
  uint8_t* area = engine_shared_base();
  if (!area) throw std::runtime_error("engine runtime did not come up");

  mClock.attachSharedState(reinterpret_cast<ClockState*>(area + kClockStateOffset));
  mClock.attachAudioClockBlock(reinterpret_cast<AudioClockSnapshot*>(area + kAudioClockSnapshotOffset));
  const BootTempo tempo = bootTempo(mConfig.defaultBpm);
  if (!tempo.warning.empty()) {
    std::fprintf(stderr, "%s", tempo.warning.c_str());
    std::fflush(stderr);
  }
  if (tempo.apply) mClock.setTempo(tempo.bpm);

  if (mSegment) mSegment->header()->magic = kSharedSegmentMagic;
  if (mConfig.shmCommands) {
    if (mSegment) {
      mPeerPlane = mSegment->layout->peerPlane;
    } else {
      std::fprintf(stderr,
                   "[orvane] WARNING: shmCommands requested but there is no SHM segment (udpPort == 0) \u2014 command "
                   "plane disabled\n");
      std::fflush(stderr);
    }
  }
  mMetrics.store(engine_metrics());

  // The OUT ring first, so that a client sees the replies of a wake before
  // its notifications. TODO(boot): the peer command plane's reader follows.
  mGateway.addCustomReader([this] { drain_out_ring(OscEgress::deliverRecord, &mEgress, 0); });

  if (!mTransport) mTransport = &mCallbackTransport;
  mEgress = OscEgress(mTransport, &onLog);
  mEgress.setInterceptor([this](const uint8_t* p, uint32_t n) { return interceptEgressPacket(p, n); });

  register_rt_routes(mRtRoutes, ControlRing::queueNrtMessage, &mControlRing);
  startGamepadBridge();  // after the MIDI bridge
  register_control_routes(mControl.table(), mComponents);

  if (!SuperClock_Publish(&mClock)) {
    std::fprintf(stderr,
                 "[orvane] WARNING: another OrvaneEngine has already published a SuperClock; multi-engine native is "
                 "not supported. /superclock_get will reflect this engine.\n");
    std::fflush(stderr);
    gPublishedSuperClock.store(&mClock);
  }
  engine_set_rt_route_table(&mRtRoutes);

  mGateway.addRing(mControlRing.data, kControlRingBytes, &mControlRing.head, &mControlRing.tail,
                   [this](uint32_t source, const uint8_t* payload, uint32_t length, uint32_t /*seq*/) {
                     mControl.dispatchNrtMessage(source, payload, length);
                   });
  mGateway.setSlowDrain(RingReader::kSlowDrainMicros, [this](uint32_t micros) {
    const char* address = mControl.currentAddress();
    engine_log("[nrt] control drain blocked %.1fs%s%s\n", static_cast<double>(micros) / 1e6,
               address[0] ? " handling " : "", address);
  });
  mGateway.addCustomReader([this] { drain_notify_ring(OscEgress::deliverRecord, &mEgress, 0); });

  // TODO(boot): the sample loader's instance and log, the device callback's
  // wake hook and the clock notifications are installed here.
  mGateway.start();
  engine_set_gateway_running(true);
  // TODO(boot): the sample loader and the audio source start here.

  if (onBootCheck) {
    const std::string error = onBootCheck();
    if (!error.empty()) throw std::runtime_error(error);
  }
  mInitialised.store(true);
  mState.setState(EngineState::Running, "boot");
  // TODO(boot): the watchdog starts here.
}

void OrvaneEngine::startGamepadBridge() {
  if (mComponents.gamepad) return;
  mGamepad.init(&mEgress);
  mComponents.gamepad = &mGamepad;
}

// ---------------------------------------------------------------------------
// Shutdown

void OrvaneEngine::shutdown() {
  if (mInitialised.exchange(false)) mState.setState(EngineState::Stopped, "shutdown");
  mClock.stopSessionWorker();
  // TODO(boot): a recording in progress stops here.

  // No ring is drained by the gateway from now on; what the rings still hold
  // for clients (the "stopped" notification among it) is handed over once.
  mGateway.stop();
  drainOutboundRings();

  // TODO(boot): the MIDI clock generator is cleared between these two.
  if (mComponents.midi) mComponents.midi->shutdown();
  if (mComponents.gamepad) mComponents.gamepad->shutdown();
  mClockCallbackGate.store(false);
  mClock.setLinkVisibility(LinkVisibility::Off);
  mClock.setTempoChangedCallback({});
  mClock.setNumPeersChangedCallback({});
  mClock.setStartStopChangedCallback({});
  if (mComponents.osc) mComponents.osc->shutdown();
  mComponents = ControlComponents{};

  // No recovery may reopen a device while the rest comes down.
  mWatchdogStop.store(true);
  if (mWatchdog.joinable()) mWatchdog.join();
  mPendingSwitchCancel.store(true);
  mWorker.stop();

  // Wake whoever waits on the process counter.
  mProcessCounter.fetch_add(1);
  mProcessCounter.notify_all();
  {
    std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
    releaseDeviceManager();
  }
  // TODO(boot): the headless driver stops here, before the loader.
  mLoader.stop();

  SuperClock_Unpublish(&mClock);
  engine_withdraw_rt_route_table(&mRtRoutes);
  engine_set_gateway_running(false);
  if (mRuntimeUp) {
    engine_shutdown();
    engine_set_host_area(nullptr, nullptr);
    mRuntimeUp = false;
  }
  mMetrics.store(nullptr);
  mClock.attachAudioClockBlock(nullptr);
  mPeerPlane = nullptr;
  mSegment.reset();
}

void OrvaneEngine::drainOutboundRings() {
  if (!mRuntimeUp) return;
  drain_out_ring(OscEgress::deliverRecord, &mEgress, 0);
  drain_notify_ring(OscEgress::deliverRecord, &mEgress, 0);
}

// ---------------------------------------------------------------------------
// Intake and the gateway

void OrvaneEngine::deliverPacket(const uint8_t* data, uint32_t length, uint32_t clientId) {
  const bool written = write_in_ring(data, length, clientId);
  EngineMetrics* m = mMetrics.load();
  if (!m) return;
  if (written) {
    m->inPacketsAccepted.fetch_add(1, std::memory_order_relaxed);
    m->inBytesAccepted.fetch_add(length, std::memory_order_relaxed);
  } else {
    m->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void OrvaneEngine::wakeGateway() {
  mProcessCounter.fetch_add(1, std::memory_order_acq_rel);
  mProcessCounter.notify_all();
}

bool OrvaneEngine::interceptEgressPacket(const uint8_t* packet, uint32_t length) {
  return orvane::interceptEgressPacket(packet, length, mBuffers);
}

bool OrvaneEngine::runOnMessageThread(std::function<void()> task, int timeoutMs) {
  return orvane::runOnMessageThread(std::move(task), timeoutMs);
}

// ---------------------------------------------------------------------------
// Devices

void OrvaneEngine::releaseDeviceManager() {
  if (!mDeviceManager) return;
  mDeviceManager->removeChangeListener(this);
  // TODO(boot): the device callback is removed from the manager here.
  mDeviceManager->closeAudioDevice();
  mDeviceManager.reset();
}

void OrvaneEngine::recreateDeviceManager() {
  try {
    std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
    releaseDeviceManager();
    if (mConfig.deviceManagerFactory) {
      mDeviceManager = mConfig.deviceManagerFactory();
      return;
    }
    mDeviceManager = std::make_unique<juce::AudioDeviceManager>();
    const juce::String wanted(mCurrentDriverName.empty() ? platform::kDefaultAudioDriver : mCurrentDriverName);
    for (juce::AudioIODeviceType* type : mDeviceManager->getAvailableDeviceTypes()) {
      if (type->getTypeName() == wanted) {
        mDeviceManager->setCurrentAudioDeviceType(wanted, false);
        break;
      }
    }
  } catch (...) {
    engine_log("[recover] device manager rebuild threw on message thread");
  }
}

std::string OrvaneEngine::currentDriverName() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  if (!mDeviceManager) return {};
  if (juce::AudioIODevice* device = mDeviceManager->getCurrentAudioDevice()) return device->getTypeName().toStdString();
  return mDeviceManager->getCurrentAudioDeviceType().toStdString();
}

bool OrvaneEngine::isVirtualSystemDefault(const std::string& deviceName) {
  static const std::string kSystemDefault = "System Default";
  if (deviceName != kSystemDefault) return false;
  const std::string driver = currentDriverName();
  for (const DeviceEntry& e : mCatalog.listDevices(mDeviceManager.get(), false))
    if (e.driver == driver && e.name == kSystemDefault) return false;
  return true;
}

bool OrvaneEngine::isFailedPairing(const std::string& output, const std::string& input) {
  if (output.empty() || input.empty()) return false;
  std::lock_guard<std::mutex> lock(mFailedPairsMutex);
  return mFailedPairs.count({output, input}) != 0;
}

void OrvaneEngine::addFailedPairing(const std::string& output, const std::string& input) {
  if (output.empty() || input.empty()) return;
  std::lock_guard<std::mutex> lock(mFailedPairsMutex);
  mFailedPairs.insert({output, input});
}

void OrvaneEngine::setClockOffset(double seconds) {
  uint8_t* area = engine_shared_base();
  if (!area) return;
  const int32_t ms = truncToInt32(seconds * 1000.0);
  reinterpret_cast<std::atomic<int32_t>*>(area + kClockOffsetMsOffset)->store(ms, std::memory_order_relaxed);
}

std::optional<int32_t> OrvaneEngine::deviceBufferSize() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  if (!mDeviceManager) return std::nullopt;
  juce::AudioIODevice* device = mDeviceManager->getCurrentAudioDevice();
  return device ? device->getCurrentBufferSizeSamples() : 0;
}

AudioSetup OrvaneEngine::currentAudioSetup() {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  if (mDeviceManager) {
    if (juce::AudioIODevice* device = mDeviceManager->getCurrentAudioDevice())
      return AudioSetup{device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples()};
  }
  return AudioSetup{static_cast<double>(mConfig.sampleRate), mConfig.hwBufferSize};
}

void OrvaneEngine::changeListenerCallback(juce::ChangeBroadcaster* /*source*/) {
  // TODO(devices): hot-plug handling.
}

}  // namespace orvane
