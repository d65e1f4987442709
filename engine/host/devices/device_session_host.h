// DeviceSessionHost: what the device session asks of the engine that owns
// it. The engine implements it; the session holds a reference to it and
// reaches nothing else of the engine.
//
// The session changes the device under a running engine: it quiets the
// engine's threads around a change (the gateway parked and the sample
// loader paused during a cold switch, the outbound rings drained before the
// World goes), stops and starts the audio source, moves the engine's state,
// and sends what it has to say through the outbound path. The World itself
// it tears down and rebuilds through the engine runtime, which the engine
// does not wrap.
//
// Threads: each method is safe where the session calls it today. The audio
// source is started and stopped with the device mutex held (or at boot);
// the gateway and loader are paused and resumed by the switching thread;
// the watchdog's thread reads the drain times and flushes the drop lines.
//
//   host.pauseGateway();  host.stopAudioSource();  ...  host.startAudioSource();
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/host/audio_source_kind.h"
#include "engine/host/devices/swap_result.h"
#include "engine/host/engine_config.h"
#include "engine/host/engine_state.h"
#include "platform/thread_start.h"

namespace orvane {

class DeviceThread;
class MessageThread;
class JuceAudioCallback;
class OscEgress;
class PrefixRouteTable;
class RingReader;
class SuperClock;

class DeviceSessionHost {
 public:
  DeviceSessionHost() = default;
  DeviceSessionHost(const DeviceSessionHost&) = delete;
  DeviceSessionHost& operator=(const DeviceSessionHost&) = delete;

  // --- What the engine started with and where it stands.
  // The start-up options (the block size, the watchdog's timing, the device
  // manager factory, the manual pump): never changed after boot.
  [[nodiscard]] virtual const EngineConfig& options() const = 0;
  [[nodiscard]] virtual bool initialised() const = 0;
  // A headless engine has no device layer.
  [[nodiscard]] virtual bool isHeadless() const = 0;

  // --- The threads a change runs on or hands work to.
  virtual DeviceThread& deviceThread() = 0;
  // The program's road to the message thread, for what an abandoned device
  // call leaves behind (a copy holds the road past the engine).
  [[nodiscard]] virtual const MessageThread& messageThread() const = 0;
  // The refusal when the system makes no thread for the worker: the task
  // is dropped, and the caller answers or says so.
  [[nodiscard]] virtual platform::ThreadStart postToWorker(std::function<void()> task) = 0;

  // --- The audio source and the device callback.
  [[nodiscard]] virtual AudioSourceKind audioSourceKind() const = 0;
  virtual void startAudioSource() = 0;
  virtual void stopAudioSource() = 0;
  virtual JuceAudioCallback& audioCallback() = 0;
  [[nodiscard]] virtual uint32_t processCount() = 0;
  virtual void wakeGateway() = 0;

  // --- Quieting the engine around a cold switch.
  // False when the gateway did not park in time.
  [[nodiscard]] virtual bool pauseGateway() = 0;
  virtual void resumeGateway() = 0;
  virtual void pauseSampleLoader() = 0;
  virtual void resumeSampleLoader() = 0;
  // Lets the loader go on with the World it paused for, which stays.
  virtual void cancelSampleLoaderPause() = 0;
  // Hands what the OUT and notify rings hold to the transport now.
  virtual void drainOutboundRings() = 0;

  // --- For the watchdog.
  [[nodiscard]] virtual const RingReader& gateway() const = 0;
  virtual void flushDropLines() = 0;
  virtual SuperClock& clock() = 0;

  // --- The engine's state.
  virtual bool setState(EngineState state, const char* reason) = 0;
  // The next state notice carries the device setup afresh.
  virtual void markSetupChanged() = 0;

  // --- The outbound path.
  virtual OscEgress& egress() = 0;
  [[nodiscard]] virtual const PrefixRouteTable& realTimeRoutes() const = 0;

  // --- The host callbacks that stand in for a device layer, in tests and
  // embedders (see OrvaneEngine's public callbacks).
  // Each phase of a swap, to the host when it listens.
  virtual void reportSwapPhase(const char* phase, const SwapResult& result) = 0;
  // Whether the host opens the audio itself when there is no device manager,
  // and doing so; the text is the error.
  [[nodiscard]] virtual bool opensAudioItself() const = 0;
  virtual std::string openAudioItself(bool withInput) = 0;
  // Whether the host names a rate for a driver switch without a device
  // manager, and that rate.
  [[nodiscard]] virtual bool namesHeadlessRate() const = 0;
  virtual double headlessRate() = 0;
  // The host's work during a cold swap; empty when there is none or it
  // passed, else why it failed (exceptions pass through).
  virtual std::string runColdSwapHook() = 0;

 protected:
  ~DeviceSessionHost() = default;
};

}  // namespace orvane
