#include "engine/host/orvane_engine.h"

#include <chrono>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "engine/host/devices/device_manager_call.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/devices/jack_device_opens.h"
#include "engine/host/egress_filter.h"
#include "engine/runtime/answer_parts.h"
#include "engine/runtime/client_closed.h"
#include "engine/runtime/command_intake.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_scheduler.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/runtime/router.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/published_super_clock.h"
#include "engine/services/ring.h"
#include "engine/services/ring_log.h"
#include "engine/services/sample_loader.h"
#include "midi/midi_clock_generator.h"
#include "platform/default_audio_driver.h"
#include "platform/float_to_int.h"
#include "platform/host_log.h"
#include "ugens/mda_piano/mda_piano_table.h"

namespace orvane {

OrvaneEngine::OrvaneEngine() : OrvaneEngine(MessageThread()) {}

OrvaneEngine::OrvaneEngine(MessageThread messageThread)
    : mCallback(std::make_unique<JuceAudioCallback>()),
      mGateway("Orvane-NrtGateway", &mCallback->processCounter()),
      mMessageThread(std::move(messageThread)),
      mDevices(std::make_unique<DeviceSession>(static_cast<DeviceSessionHost&>(*this))) {
  mState.setNotifier(&mStateNotifier);
  mState.setSetupSource([this] { return mDevices->currentAudioSetup(); });
  mCallback->setStopHeard(noteStopHeard);
  holdJackOpensForMessageThread();
}

OrvaneEngine::~OrvaneEngine() {
  shutdown();
  // The threads are joined by now; what remains goes with the members.
}

// ---------------------------------------------------------------------------
// Shutdown

void OrvaneEngine::shutdown() {
  // Before any thread that may write the IN ring is joined.
  stopIntakeWaits();
  if (mInitialised.exchange(false)) mState.setState(EngineState::Stopped, "shutdown");
  // No device change starts from now on; a worker waiting for one is let go.
  mDeviceThread.close();
  mClock.stopSessionWorker();

  // No ring is drained by the gateway from now on; what the rings still hold
  // for clients (the "stopped" notification among it) is handed over once.
  mCallback->setGateway(nullptr);
  if (mPeerLook) mPeerLook->stop();
  mGateway.stop();
  drainOutboundRings();
  // Only now: a "/orvane/record/start" the gateway was still handling has
  // been handed on, and its recording is closed with the others.
  closeRecording();

  if (mComponents.midi) mComponents.midi->shutdown();
  // Process-wide: only an engine that got as far as its runtime clears it.
  if (mRuntimeUp && mComponents.clearMidiClock) mComponents.clearMidiClock();
  if (mComponents.gamepad) mComponents.gamepad->shutdown();
  mClockCallbackGate.store(false);
  mClock.setLinkVisibility(LinkVisibility::Off);
  mClock.setTempoChangedCallback({});
  mClock.setNumPeersChangedCallback({});
  mClock.setStartStopChangedCallback({});
  if (mComponents.osc) mComponents.osc->shutdown();
  mComponents = ControlComponents{};

  // No recovery may reopen a device while the rest comes down.
  mDevices->stopRecoveries();
  mWorker.stop();

  // Wake whoever waits on the process counter.
  mCallback->wakeWaiters();
  {
    std::lock_guard<std::recursive_mutex> lock(mDevices->deviceMutex());
    // Within a bound: the program ends whatever the device's server does.
    mDevices->releaseDeviceManager(platform::kShutdownCallLimit);
  }
  // A device call abandoned earlier that returns while the program ends
  // leaves its manager to the message loop, which has ended: the shutdown
  // closes and frees it, within the same bound.
  (void)platform::awaitAbandonedCalls(platform::kShutdownCallLimit);
  disposeOfLeftManagers(platform::kShutdownCallLimit, messageThread());
  // The audio source threads end before the World they render goes.
  mHeadlessDriver.stop();
  mAudioSource.store(static_cast<int32_t>(AudioSourceKind::None));
  mLoader.stop();
  if (SampleLoader::instance() == &mLoader) SampleLoader::setInstance(nullptr);
  // No block runs any more: drops not told of yet are told now, since no
  // later line would.
  flushDropLinesNow();

  SuperClock_Unpublish(&mClock);
  engine_withdraw_rt_route_table(&mRtRoutes);
  if (mGatewayFlagSet) {
    engine_set_gateway_running(false);
    mGatewayFlagSet = false;
  }
  if (mRuntimeUp) {
    engine_shutdown();
    engine_set_host_area(nullptr, nullptr);
    mRuntimeUp = false;
  }
  // No piano unit runs any more; the samples go with the engine.
  if (!mPianoTable.empty() && MdaPiano_SampleTable().samples == mPianoTable.data()) MdaPiano_SetSampleTable(nullptr, 0);
  mMetrics.store(nullptr);
  mClock.attachAudioClockBlock(nullptr);
  mPeerPlane = nullptr;
  mSegment.reset();
}

bool OrvaneEngine::pauseGateway() {
  if (!mGateway.pause()) return false;
  // As long as a park of the gateway may take.
  if (!mPeerLook || mPeerLook->park(std::chrono::milliseconds(RingReader::kPassLimitMicros / 1000))) return true;
  platform::hostLog("[orvane] pause: the peer plane's look did not end its read within 2s\n");
  mGateway.resume();
  return false;
}

void OrvaneEngine::resumeGateway() {
  if (mPeerLook) mPeerLook->unpark();
  mGateway.resume();
}

void OrvaneEngine::drainOutboundRings() {
  if (!mRuntimeUp) return;
  drain_out_ring(OscEgress::deliverOutRecord, &mEgress, 0);
  drain_notify_ring(OscEgress::deliverRecord, &mEgress, 0);
}

void OrvaneEngine::flushDropLines() {
  mInDrops.flush();
  mReplyDrops.look();
  mControlDrops.look();
  mNotificationDrops.look();
  mScheduleRefusals.look();
}

void OrvaneEngine::flushDropLinesNow() {
  mInDrops.flushNow();
  mReplyDrops.lookNow();
  mControlDrops.lookNow();
  mNotificationDrops.lookNow();
  mScheduleRefusals.lookNow();
}

// ---------------------------------------------------------------------------
// Intake and the gateway

bool OrvaneEngine::offerPacket(const uint8_t* data, uint32_t length, uint32_t clientId, uint32_t* sequence,
                               PacketCame came, InRingClaim* claim) {
  // A bundle whose answers may pass the OUT ring goes in as parts that fit.
  if (!write_in_ring_in_parts(data, length, clientId, sequence, &mIntakeWaitStop, came, claim)) return false;
  if (EngineMetrics* m = mMetrics.load()) {
    m->inPacketsAccepted.fetch_add(1, std::memory_order_relaxed);
    m->inBytesAccepted.fetch_add(length, std::memory_order_relaxed);
  }
  return true;
}

IntakeView& OrvaneEngine::intake() const { return command_intake(); }

bool OrvaneEngine::offerClientClosed(uint32_t clientId) {
  const std::span<const uint8_t> message = client_closed_message();
  return offerPacket(message.data(), static_cast<uint32_t>(message.size()), clientId);
}

void OrvaneEngine::deliverPacket(const uint8_t* data, uint32_t length, uint32_t clientId) {
  // An empty datagram holds no command: nothing to take, and nothing dropped.
  if (length == 0) return;
  if (offerPacket(data, length, clientId)) return;
  EngineMetrics* m = mMetrics.load();
  if (!m) return;
  m->dropped.fetch_add(1, std::memory_order_relaxed);
  mInDrops.report();
}

void OrvaneEngine::wakeGateway() { mCallback->wakeWaiters(); }

uint32_t OrvaneEngine::processCount() { return mCallback->blocksProcessed().load(); }

bool OrvaneEngine::isRecording() const { return mCallback->recorder() != nullptr; }

bool OrvaneEngine::interceptEgressPacket(const uint8_t* packet, uint32_t length) {
  return orvane::interceptEgressPacket(packet, length);
}

void OrvaneEngine::setClockOffset(double seconds) {
  uint8_t* area = engine_shared_base();
  if (!area) return;
  const int32_t ms = truncToInt32(seconds * 1000.0);
  reinterpret_cast<std::atomic<int32_t>*>(area + kClockOffsetMsOffset)->store(ms, std::memory_order_relaxed);
}

void OrvaneEngine::installEngineControl() {
  mEngineControl.attach(this, &mEgress, &mClock);
  if (!mComponents.orvane) mComponents.orvane = &mEngineControl.orvaneComponent();
  if (!mComponents.clock) mComponents.clock = &mEngineControl.clockComponent();
}

void OrvaneEngine::startMidiBridge() {
  if (mComponents.midi) return;
  mComponents.clearMidiClock = [] { MidiClockGenerator::instance().clear(); };
  mComponents.clearMidiClock();
  engine_set_midi_clock_flush(&MidiClockGenerator::flushInstance);
  scheduler_set_flush_hook(&MidiClockGenerator::onScheduleFlush);
  mMidi.init(&mEgress, &mClock);
  mComponents.midi = &mMidi;
}

void OrvaneEngine::startGamepadBridge() {
  if (mComponents.gamepad) return;
  mGamepad.init(&mEgress);
  mComponents.gamepad = &mGamepad;
}

}  // namespace orvane
