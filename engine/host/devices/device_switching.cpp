// Changing the audio device under the running engine: the hot swap (only the
// device is closed and reopened; the World and every synth keep running
// state) and the cold swap (the World is torn down and rebuilt at the new
// rate or bus count), the rollback of a failed open, and the small probes
// and memories the switch keeps.
//
// Every device change of the engine comes through switchDevice, one at a
// time under the device mutex, which it takes without waiting: a second
// change gives way ("swap already in progress") and its caller retries.
// Under the mutex the switch runs in five phases, each a function whose
// inputs and outcome are named (see device_session.h): the plan, the
// quiesce, the open, and then the rollback of a failed open or the
// completion.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "engine/host/deferred_actions.h"
#include "engine/host/devices/cold_switch_discards.h"
#include "engine/host/devices/device_limits.h"
#include "engine/host/devices/device_lookup.h"
#include "engine/host/devices/device_manager_call.h"
#include "engine/host/devices/device_session.h"
#include "engine/host/devices/device_vocabulary.h"
#include "engine/host/devices/jack_device_opens.h"
#include "engine/host/devices/swap_guards.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_runtime_metrics.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/juce_audio_callback.h"
#include "engine/runtime/osc_egress.h"
#include "engine/runtime/ring_reader.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/shared_segment_layout.h"
#include "platform/float_to_int.h"
#include "platform/host_log.h"
#include "platform/printable_text.h"

namespace orvane {
namespace {

using Setup = juce::AudioDeviceManager::AudioDeviceSetup;

constexpr size_t kRateMemoryDevices = 32;

// What a change that never ran answers: the engine shut down first.
SwapResult stoppedSwap(const std::string& output) {
  SwapResult result;
  result.outputDevice = output;
  result.error = "engine shutting down";
  return result;
}

bool offersRate(const std::vector<double>& rates, double rate) {
  for (double r : rates)
    if (truncToInt32(r) == truncToInt32(rate)) return true;
  return false;
}

// Puts the swap flag back and stamps the change time on every way out, and
// counts the change begun and ended (DeviceSession::deviceChanges).
struct SwapMark {
  std::atomic<int32_t>& flag;
  std::atomic<int64_t>& changed;
  std::atomic<uint64_t>& ended;
  int32_t previous;
  SwapMark(std::atomic<int32_t>& f, std::atomic<int64_t>& c, std::atomic<uint64_t>& begun, std::atomic<uint64_t>& e)
      : flag(f), changed(c), ended(e), previous(f.exchange(1)) {
    begun.fetch_add(1, std::memory_order_seq_cst);
    stampSwapTime(changed);
  }
  ~SwapMark() {
    stampSwapTime(changed);
    flag.store(previous);
    ended.fetch_add(1, std::memory_order_seq_cst);
  }
  SwapMark(const SwapMark&) = delete;
  SwapMark& operator=(const SwapMark&) = delete;
};

}  // namespace

void DeviceSession::putSetupInForce(SwapResult& result) {
  juce::AudioIODevice* device = mDeviceManager ? mDeviceManager->getCurrentAudioDevice() : nullptr;
  result.sampleRate = device ? device->getCurrentSampleRate() : static_cast<double>(mLive.sampleRate);
  result.bufferSize = device ? device->getCurrentBufferSizeSamples() : mLive.bufferSize;
}

bool DeviceSession::tryLockDevice(std::unique_lock<std::recursive_mutex>& lock, int attempts, int sleepMs) {
  if (lock.owns_lock()) lock.unlock();
  lock = std::unique_lock<std::recursive_mutex>(mDeviceMutex, std::defer_lock);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (lock.try_lock()) return true;
    if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  }
  return false;
}

std::string DeviceSession::plannedDriverName(const SwitchPlan& plan) {
  if (plan.driverChange) return plan.newDriver;
  return currentDriverName();
}

std::vector<double> DeviceSession::probeSampleRates(const std::string& name, bool isInput) {
  std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
  if (name.empty() || !mDeviceManager) return {};
  for (juce::AudioIODeviceType* type : mDeviceManager->getAvailableDeviceTypes()) {
    rescanDeviceType(*type, mDeviceManager->getCurrentAudioDevice());
    for (const juce::String& listed : type->getDeviceNames(isInput)) {
      if (!namesEquivalent(listed.toStdString(), name)) continue;
      const ProbedDevice probe = isInput ? probeDevice(*type, {}, listed, mDeviceManager->getCurrentAudioDevice())
                                         : probeDevice(*type, listed, {}, mDeviceManager->getCurrentAudioDevice());
      std::vector<double> rates;
      if (probe)
        for (double r : probe->getAvailableSampleRates()) rates.push_back(r);
      return rates;
    }
  }
  return {};
}

void DeviceSession::rememberDeviceRate(const std::string& output, const std::string& input, double sampleRate,
                                       SwapOrigin origin) {
  if (!output.empty() && sampleRate > 0.0) {
    if (mRateMemory.size() >= kRateMemoryDevices && mRateMemory.count(output) == 0) mRateMemory.clear();
    mRateMemory[output] = truncToInt32(sampleRate);
  }
  if (origin != SwapOrigin::User) return;
  if (!output.empty()) mRequests.outputDevice = output;
  if (input == kNoInputDevice)
    mRequests.inputDevice.clear();
  else if (!input.empty())
    mRequests.inputDevice = input;
  juce::AudioIODevice* device = mDeviceManager ? mDeviceManager->getCurrentAudioDevice() : nullptr;
  if (!output.empty() && device != nullptr && device->getTypeName().isNotEmpty()) {
    mDriverOutputPreference[device->getTypeName().toStdString()] = output;
    mPreferredDriver.clear();
  }
}

void DeviceSession::printDeviceListMachine() {
  bool printed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mDeviceMutex);
    printed = mCatalog.printDeviceListMachine(mDeviceManager.get(), mHost.options().blockSize, mLive.pinnedDevice);
  }
  if (printed) reportDevices();
}

SwapResult DeviceSession::switchDevice(const SwitchRequest& requested) {
  if (!MessageThread::isCurrent())
    return onDeviceThread(stoppedSwap(requested.output), [&] { return switchDevice(requested); });
  SwapResult result;
  result.outputDevice = requested.output;
  // Never waits for the device: a caller on the gateway must not stall the
  // replies behind a recovery that may need the gateway parked.
  std::unique_lock<std::recursive_mutex> lock;
  if (!tryLockDevice(lock, 1, 0)) {
    result.refuseAsBusy();
    return result;
  }
  // Every step of a switch asks the device layer, which would make it wait
  // behind the call that already waits on its server.
  if (!platform::deviceServerAnswering()) {
    result.error = platform::deviceCallError(platform::DeviceCall::Refused);
    putSetupInForce(result);
    return result;
  }
  // The request with its devices named as listed.
  SwitchRequest request = requested;
  std::string& output = request.output;
  std::string& input = request.input;
  const bool haveManager = mDeviceManager != nullptr;
  std::vector<std::string> names;
  if (haveManager && (!output.empty() || !input.empty())) {
    for (const DeviceEntry& e : listDevices(false)) names.push_back(e.name);
    output = canonicalDeviceName(output, names);
    input = canonicalDeviceName(input, names);
  }
  result.outputDevice = output;

  // Asking for what is open already changes nothing.
  if (!output.empty() && !(request.sampleRate > 0.0) && request.bufferSize < 1 && !request.forceCold) {
    const DeviceInfo info = getDeviceInfo();
    if (!info.name.empty() && info.name == output &&
        (input.empty() || (info.activeInputs > 0 && info.inputDeviceName == input))) {
      result.success = true;
      result.sampleRate = mLive.sampleRate;
      result.bufferSize = mLive.bufferSize;
      return result;
    }
  }

  if (haveManager && (!output.empty() || !input.empty())) {
    result.error = validateDeviceNames(output, input, names);
    if (!result.error.empty()) {
      platform::hostLog("[switchDevice] refused: %s\n", platform::ClientText(result.error).c_str());
      putSetupInForce(result);
      return result;
    }
  }

  SwapMark mark(mSwapInProgress, mLastDeviceChangeNs, mChangesBegun, mChangesEnded);
  // What the switch did, or what its rollback left, is published before the
  // device mutex goes, and before the change counts as ended: the clients'
  // queries read nothing else, and a recording that waited for the change
  // opens at the rate it left.
  struct PublishOnExit {
    DeviceSession& session;
    ~PublishOnExit() { session.publishSnapshot(); }
  } publish{*this};
  return switchDeviceLocked(request);
}

SwapResult DeviceSession::switchDeviceLocked(const SwitchRequest& request) {
  SwapResult result;
  result.outputDevice = request.output;
  const std::optional<PlannedSwitch> planned = planSwitch(request, result);
  if (!planned) return result;
  // Declared before anything is stopped, so that a way out that forgets to
  // resume or settle still does both, in that order, as the switch returns.
  QuiescedEngine quiesced(mHost.egress(), mHost.realTimeRoutes(),
                          [this] { return mHost.gateway().awaitPass(RingReader::kPassLimitMicros); });
  if (!quiesceForSwitch(*planned, quiesced, result)) return result;
  const SwitchOpening opening = openForSwitch(*planned, result);
  if (!opening.error.empty()) return rollBackSwitch(*planned, opening, quiesced, std::move(result));
  return completeSwitch(*planned, quiesced, std::move(result));
}

std::optional<DeviceSession::PlannedSwitch> DeviceSession::planSwitch(const SwitchRequest& request,
                                                                      SwapResult& result) {
  const std::string& output = request.output;
  juce::AudioDeviceManager* manager = mDeviceManager.get();
  juce::AudioIODevice* openDevice = manager ? manager->getCurrentAudioDevice() : nullptr;
  PlannedSwitch planned;
  planned.request = request;
  planned.input = request.input;
  SwitchContext& context = planned.context;
  context.hasDeviceManager = manager != nullptr;
  context.currentDriver = currentDriverName();
  context.preferredDriver = mPreferredDriver;
  context.pinnedDevice = mLive.pinnedDevice;
  for (const DeviceEntry& e : listDevices(false)) context.pairs.push_back({e.driver, e.name});
  context.currentDeviceName = openDevice ? openDevice->getName().toStdString() : std::string();
  context.currentRate = openDevice ? openDevice->getCurrentSampleRate() : static_cast<double>(mLive.sampleRate);
  context.currentOutputs = mLive.numOutputs;
  context.currentInputs = mLive.numInputs;
  context.configuredInputs = mRequests.inputCount;
  if (auto it = mRateMemory.find(output); it != mRateMemory.end()) context.rememberedRate = it->second;
  SwitchPlan& plan = planned.plan;
  plan = planDeviceSwitch(request, context);
  if (plan.error.empty()) {
    if (!(request.sampleRate > 0.0)) {
      context.outputRates = probeSampleRates(output, false);
      context.inputRates = probeSampleRates(plan.input, true);
    }
    if (plan.inputChannels >= 0) {
      context.planInputChannels = probeChannelCount(plan.input, true, plannedDriverName(plan));
    } else if (manager && !request.forceCold) {
      const std::string driver = plannedDriverName(plan);
      context.outputChannels = probeChannelCount(output, false, driver);
      context.inputChannels = probeChannelCount(plan.input, true, driver);
    }
    plan = planDeviceSwitch(request, context);
  }
  if (!plan.error.empty()) {
    result.error = plan.error;
    putSetupInForce(result);
    return std::nullopt;
  }
  // A rate the device does not offer: it would open at a rate of its own,
  // and a World rebuilt for the rate asked would be rebuilt for nothing.
  // Refused before anything is touched. A forced cold switch rebuilds in
  // any case and takes the rate the device gives.
  if (!request.forceCold && request.sampleRate > 0.0) {
    std::string target = plan.driverChange ? plan.newDevice : output;
    if (target.empty()) target = mLive.pinnedDevice.empty() ? context.currentDeviceName : mLive.pinnedDevice;
    std::vector<double> offered;
    if (openDevice && !plan.driverChange && target == context.currentDeviceName) {
      for (double r : openDevice->getAvailableSampleRates()) offered.push_back(r);
    } else {
      offered = probeSampleRates(target, false);
    }
    if (!offered.empty() && !offersRate(offered, request.sampleRate)) {
      std::string list;
      for (double r : offered) list += (list.empty() ? "" : ", ") + std::to_string(truncToInt32(r));
      result.error = "'" + target + "' does not offer " + std::to_string(truncToInt32(request.sampleRate)) +
                     " Hz (it offers " + list + ")";
      platform::hostLog("[switchDevice] refused: %s\n", result.error.c_str());
      putSetupInForce(result);
      return std::nullopt;
    }
  }

  // What the plan changes.
  if (plan.keepCurrentDriver) {
    platform::hostLog("[device-setup] abandoning pending driver intent '%s' \u2014 picks resolve under '%s'\n",
                      mPreferredDriver.c_str(), context.currentDriver.c_str());
    mPreferredDriver.clear();
  }
  if (plan.driverChange)
    platform::hostLog("[device-setup] cross-driver: '%s' -> '%s' (device '%s')\n", context.currentDriver.c_str(),
                      plan.newDriver.c_str(), plan.newDevice.c_str());
  if (plan.input != planned.input) {
    platform::hostLog("[device-setup] ASIO full-duplex: mirroring '%s' to input\n", plan.input.c_str());
    planned.input = plan.input;
  }
  if (plan.rateFromNearest)
    platform::hostLog(
        "[device-setup] current rate %.0f not supported by the target device, will use %.0f (cold swap)\n",
        context.currentRate, plan.sampleRate);
  planned.inputsBefore = mLive.numInputs;
  if (plan.inputChannels >= 0) {
    if (plan.inputChannels == plan.configuredInputChannels)
      platform::hostLog("[device-setup] auto-enabling %d input channels for '%s'\n", plan.inputChannels,
                        planned.input.c_str());
    else
      platform::hostLog("[device-setup] auto-enabling %d input channels for '%s' (requested %d, device max %d)\n",
                        plan.inputChannels, planned.input.c_str(), plan.configuredInputChannels,
                        plan.listedInputChannels);
    mLive.numInputs = plan.inputChannels;
  }
  if (plan.channelChange)
    platform::hostLog(
        "[device-setup] channel-count change detected (probedOut=%d probedIn=%d currentOut=%d currentIn=%d) \u2014 "
        "forcing cold swap so World rebuilds at new bus count\n",
        context.outputChannels, context.inputChannels, context.currentOutputs, context.currentInputs);
  result.kind = plan.cold ? 1 : 0;
  const bool hadWorld = engine_world() != nullptr;
  planned.worldBefore.inputs = hadWorld ? static_cast<int32_t>(engine_num_inputs()) : planned.inputsBefore;
  planned.worldBefore.outputs = hadWorld ? static_cast<int32_t>(engine_num_outputs()) : mLive.numOutputs;
  return planned;
}

bool DeviceSession::quiesceForSwitch(const PlannedSwitch& planned, QuiescedEngine& quiesced, SwapResult& result) {
  // The gateway must have really parked and the loader left its load before
  // the World and its heap go.
  const bool cold = planned.plan.cold;
  if (cold) mHost.setState(EngineState::Restarting, "rate-change");
  mHost.reportSwapPhase("swap:start", result);
  // The commands clients sent before, timed ones included, are neither
  // skipped nor emptied out of the scheduler: the blocks that still run
  // perform them, and what is left when the World goes is answered.
  if (cold) mHost.pauseSampleLoader();
  mHost.audioCallback().mute();
  if (!cold) {
    mHost.stopAudioSource();
    return true;
  }
  if (!mHost.pauseGateway()) {
    // Nothing is torn down: the engine goes on as it was.
    if (planned.plan.inputChannels >= 0) mLive.numInputs = planned.inputsBefore;
    mHost.audioCallback().resetTimeline();
    // The World stays: what the loader finished for it is still its own.
    mHost.cancelSampleLoaderPause();
    result.error = "gateway reader did not park \u2014 swap abandoned";
    mHost.setState(EngineState::Running, "swap-failed-rollback");
    mHost.reportSwapPhase("swap:failed", result);
    return false;
  }
  quiesced.resume.add([this] { mHost.resumeGateway(); });
  // The rings live in the area the rebuild lays out afresh: what they hold
  // for clients ("restarting" among it) leaves now, from this thread, while
  // the reader is parked; once more after the device has stopped, for the
  // answers of a block that was still running when it was muted.
  mHost.drainOutboundRings();
  mHost.stopAudioSource();
  mHost.drainOutboundRings();
  quiesced.discards.begin();
  teardown_world();
  reset_engine_metrics();
  return true;
}

DeviceSession::SwitchOpening DeviceSession::openForSwitch(const PlannedSwitch& planned, SwapResult& result) {
  const SwitchPlan& plan = planned.plan;
  const std::string& output = planned.request.output;
  const std::string& input = planned.input;
  SwitchOpening opening;
  std::string& error = opening.error;
  if (juce::AudioDeviceManager* manager = mDeviceManager.get()) {
    opening.previousSetup = mOpenedChannels.setupOf(*manager);
    opening.previousDriver = manager->getCurrentAudioDeviceType();
    if (plan.driverChange) changeDeviceType(*manager, plan.newDriver, false);
    Setup setup = mOpenedChannels.setupOf(*manager);
    if (plan.driverChange) {
      setup.outputDeviceName = plan.newDevice;
      setup.inputDeviceName = namesDevice(input) ? juce::String(input) : juce::String();
    }
    if (!output.empty())
      setup.outputDeviceName = output;
    else if (!mLive.pinnedDevice.empty())
      setup.outputDeviceName = mLive.pinnedDevice;
    if (mLive.numInputs < 1 || input == kNoInputDevice) {
      if (setup.inputDeviceName.isNotEmpty()) mLastInputDeviceName = setup.inputDeviceName.toStdString();
      setup.inputDeviceName = {};
      setup.inputChannels.clear();
      setup.useDefaultInputChannels = false;
    } else {
      setup.useDefaultInputChannels = false;
      setup.inputChannels.clear();
      setup.inputChannels.setRange(0, mLive.numInputs, true);
      if (!input.empty()) {
        setup.inputDeviceName = input;
        mLastInputDeviceName = input;
      } else if (setup.inputDeviceName.isEmpty()) {
        if (!mLastInputDeviceName.empty()) {
          setup.inputDeviceName = mLastInputDeviceName;
        } else if (juce::AudioIODeviceType* type = manager->getCurrentDeviceTypeObject()) {
          const juce::StringArray inputs = type->getDeviceNames(true);
          if (!inputs.isEmpty()) setup.inputDeviceName = inputs[0];
        }
      }
    }
    setup.useDefaultOutputChannels = false;
    setup.outputChannels.clear();
    setup.outputChannels.setRange(0, kMaxDeviceChannels, true);
    if (plan.sampleRate > 0.0) setup.sampleRate = plan.sampleRate;
    if (planned.request.bufferSize >= 1) setup.bufferSize = planned.request.bufferSize;

    platform::hostLog("[device-setup] calling setAudioDeviceSetup: out='%s' in='%s' sr=%.0f buf=%d\n",
                      setup.outputDeviceName.toRawUTF8(), setup.inputDeviceName.toRawUTF8(), setup.sampleRate,
                      setup.bufferSize);
    juce::String opened = openWithBound(
        [setup](OpenedChannels& channels, juce::AudioDeviceManager& m) { return channels.open(m, setup); });
    platform::hostLog("[device-setup] setAudioDeviceSetup returned: '%s'\n",
                      opened.isEmpty() ? "OK" : opened.toRawUTF8());
    if (opened.isNotEmpty() && setup.inputDeviceName.isNotEmpty() && mDeviceManager) {
      platform::hostLog(
          "[device-setup] input '%s' failed when paired with output '%s' (%s) \u2014 retrying output-only\n",
          setup.inputDeviceName.toRawUTF8(), setup.outputDeviceName.toRawUTF8(), opened.toRawUTF8());
      Setup alone = setup;
      alone.inputDeviceName = {};
      alone.inputChannels.clear();
      alone.useDefaultInputChannels = false;
      const juce::String again = openWithBound(
          [alone](OpenedChannels& channels, juce::AudioDeviceManager& m) { return channels.open(m, alone); });
      if (again.isNotEmpty()) {
        platform::hostLog("[device-setup] output-only retry also failed: %s\n", again.toRawUTF8());
        opened = again;
      } else {
        result.inputDropped = true;
        result.inputError = opened.toStdString();
        opened = {};
      }
    }
    error = opened.toStdString();
  } else if (mHost.opensAudioItself()) {
    const bool wantInput = namesDevice(input);
    error = mHost.openAudioItself(wantInput);
    if (!error.empty() && wantInput) {
      const std::string again = mHost.openAudioItself(false);
      if (again.empty()) {
        result.inputDropped = true;
        result.inputError = error;
        error.clear();
      } else {
        error = again;
      }
    }
  }
  return opening;
}

SwapResult DeviceSession::rollBackSwitch(const PlannedSwitch& planned, const SwitchOpening& opening,
                                         QuiescedEngine& quiesced, SwapResult result) {
  const bool cold = planned.plan.cold;
  if (planned.plan.inputChannels >= 0) mLive.numInputs = planned.inputsBefore;
  if (cold) {
    if (const std::string failure = rebuildWorld(planned.context.currentRate); !failure.empty()) {
      platform::hostLog("[orvane] rebuild_world failed: %s \u2014 recovering with safe defaults\n", failure.c_str());
      if (const std::string again = rebuildAtSafeDefaults(planned.context.currentRate, planned.worldBefore);
          !again.empty())
        return loseWorld(again, std::move(result));
    }
    mHost.markSetupChanged();
    // With the gateway running, which hands on what the settling writes.
    quiesced.resume.run();
    quiesced.discards.settle();
  }
  // An open left to a device that does not answer took the manager with it:
  // nothing is restored on it.
  if (juce::AudioDeviceManager* manager = mDeviceManager.get()) {
    const Setup& saved = opening.previousSetup;
    platform::hostLog("[device-setup] swap failed (%s), restoring previous setup: out='%s' in='%s' sr=%.0f buf=%d\n",
                      opening.error.c_str(), saved.outputDeviceName.toRawUTF8(), saved.inputDeviceName.toRawUTF8(),
                      saved.sampleRate, saved.bufferSize);
    // The previous setup names devices of the previous driver.
    if (manager->getCurrentAudioDeviceType() != opening.previousDriver)
      changeDeviceType(*manager, opening.previousDriver, false);
    const juce::String restored = openWithBound(
        [saved](OpenedChannels& channels, juce::AudioDeviceManager& m) { return channels.open(m, saved); });
    if (restored.isNotEmpty()) {
      platform::hostLog("[device-setup] WARNING: failed to restore previous setup: %s\n", restored.toRawUTF8());
      const int32_t outputs = mLive.numOutputs;
      const juce::String fallback =
          !mDeviceManager ? restored : openWithBound([outputs](OpenedChannels& channels, juce::AudioDeviceManager& m) {
            return channels.openDefaults(m, 0, outputs);
          });
      if (fallback.isNotEmpty()) {
        platform::hostLog(
            "[device-setup] WARNING: default-device fallback also failed: %s, engine will run via headless driver\n",
            fallback.toRawUTF8());
      } else {
        platform::hostLog("[device-setup] recovered to system default after rollback failure\n");
        mLive.numInputs = 0;
      }
    }
  }
  quiesced.resume.run();
  mHost.audioCallback().resetTimeline();
  mHost.startAudioSource();
  if (cold) mHost.resumeSampleLoader();
  putSetupInForce(result);
  result.error = opening.error;
  if (cold) mHost.setState(EngineState::Running, "swap-failed-rollback");
  mHost.reportSwapPhase("swap:failed", result);
  return result;
}

SwapResult DeviceSession::completeSwitch(const PlannedSwitch& planned, QuiescedEngine& quiesced, SwapResult result) {
  const bool cold = planned.plan.cold;
  juce::AudioDeviceManager* manager = mDeviceManager.get();
  juce::AudioIODevice* openDevice = manager ? manager->getCurrentAudioDevice() : nullptr;
  bool recovered = false;
  if (cold) {
    double newRate = planned.plan.sampleRate > 0.0 ? planned.plan.sampleRate : planned.context.currentRate;
    if (openDevice) newRate = openDevice->getCurrentSampleRate();
    mLive.sampleRate = truncToInt32(newRate);
    // Without a device the headless driver paces by the configured whole
    // hertz: the World runs at the same rate.
    if (!openDevice) newRate = mLive.sampleRate;
    if (openDevice) {
      const int32_t outs = mOpenedChannels.count(*openDevice, false);
      if (outs > 0) mLive.numOutputs = outs;
      mLive.numInputs = mOpenedChannels.count(*openDevice, true);
    }
    std::string failure;
    try {
      failure = mHost.runColdSwapHook();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty()) failure = rebuildWorld(newRate);
    if (!failure.empty()) {
      platform::hostLog("[orvane] rebuild_world failed: %s \u2014 recovering with safe defaults\n", failure.c_str());
      if (const std::string again = rebuildAtSafeDefaults(planned.context.currentRate, planned.worldBefore);
          !again.empty())
        return loseWorld(again, std::move(result));
      result.error = "rebuild failed (" + failure + "), recovered at safe defaults";
      result.sampleRate = planned.context.currentRate;
      result.bufferSize = kSafeBufferSize;
      recovered = true;
    }
    mHost.markSetupChanged();
    // With the gateway running, which hands on what the settling writes,
    // and before any block of the new World answers what came after.
    quiesced.resume.run();
    quiesced.discards.settle();
    mHost.audioCallback().resetTimeline();
    mHost.startAudioSource();
    mHost.resumeSampleLoader();
  } else {
    quiesced.resume.run();
    mHost.audioCallback().resetTimeline();
    mHost.startAudioSource();
  }

  if (!recovered) {
    if (openDevice) {
      result.sampleRate = openDevice->getCurrentSampleRate();
      result.bufferSize = openDevice->getCurrentBufferSizeSamples();
      mLive.sampleRate = truncToInt32(result.sampleRate);
      mLive.bufferSize = result.bufferSize;
      const int32_t outs = mOpenedChannels.count(*openDevice, false);
      if (outs > 0) mLive.numOutputs = outs;
      mLive.numInputs = mOpenedChannels.count(*openDevice, true);
      result.inputDevice = manager->getAudioDeviceSetup().inputDeviceName.toStdString();
      result.outputDevice = openDevice->getName().toStdString();
      mCurrentDriverName = openDevice->getTypeName().toStdString();
      platform::hostLog("[device-setup] switched to %s: %s %.0fHz buf=%d %dch\n", openDevice->getTypeName().toRawUTF8(),
                        result.outputDevice.c_str(), result.sampleRate, result.bufferSize, mLive.numOutputs);
    } else {
      // Without a device layer nothing can refuse a buffer size: the
      // headless driver paces by the World's blocks, and the size asked is
      // the one in force.
      if (!mDeviceManager && planned.request.bufferSize >= 1) mLive.bufferSize = planned.request.bufferSize;
      result.sampleRate = cold ? static_cast<double>(mLive.sampleRate) : planned.context.currentRate;
      result.bufferSize = mLive.bufferSize;
    }
  }
  result.success = true;
  rememberDeviceRate(planned.request.output, planned.input, result.sampleRate, planned.request.origin);
  if (cold) mHost.setState(EngineState::Running, recovered ? "swap-recovered" : "rate-change");
  mHost.reportSwapPhase(recovered ? "swap:recovered" : "swap:complete", result);
  platform::hostLog("[switchDevice] EXIT success=%d type=%s sr=%.0f buf=%d out=%d in=%d err='%s'\n",
                    result.success ? 1 : 0, cold ? "Cold" : "Hot", result.sampleRate, result.bufferSize,
                    mLive.numOutputs, mLive.numInputs, result.error.c_str());
  printDeviceListMachine();
  return result;
}

std::string DeviceSession::rebuildWorld(double rate) {
  // The one moment the World's device settings are written: the World is
  // built from the live settings whatever changed them since the last build.
  if (uint8_t* area = engine_shared_base()) {
    auto count = [](int32_t value) { return static_cast<uint32_t>(value < 0 ? 0 : value); };
    WorldOptionsBlock& block = *world_options_block(area);
    block.sizes.numInputs = count(mLive.numInputs);
    block.sizes.numOutputs = count(mLive.numOutputs);
    block.sampleRate = count(mLive.sampleRate);
  }
  // The runtime does not throw when the World fails to come up, it only
  // leaves none, and a switch that went on would report success for a server
  // that answers nothing.
  try {
    engine_reinit(rate);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (engine_world()) return {};
  const char* why = engine_bring_up_error();
  return std::string("the World did not come up: ") + (why ? why : "no reason given");
}

std::string DeviceSession::rebuildAtSafeDefaults(double rateBefore, const WorldChannels& worldBefore) {
  mLive.sampleRate = truncToInt32(rateBefore);
  mLive.bufferSize = kSafeBufferSize;
  mLive.numInputs = worldBefore.inputs;
  mLive.numOutputs = worldBefore.outputs;
  return rebuildWorld(rateBefore);
}

SwapResult DeviceSession::loseWorld(const std::string& failure, SwapResult result) {
  platform::hostLog("[orvane] rebuild recovery ALSO failed: %s\n", failure.c_str());
  result.error = "rebuild failed and recovery failed: " + failure;
  mHost.setState(EngineState::Error, "rebuild-failed");
  mHost.reportSwapPhase("swap:failed", result);
  return result;  // the gateway resumes as the caller returns; no audio source
}

}  // namespace orvane
