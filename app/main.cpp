// The program: reads the command line, answers the informational options,
// builds the command transport and the engine, boots the engine, serves
// commands until SIGINT, SIGTERM or SIGHUP, and shuts down in order.
//
// Exit status: 0 for "-v", "-h", "--list-devices" and a shutdown after a quit
// signal; 1 for an option that is not known or not well formed, when the
// transport options conflict, the chosen transport (the
// UDP port included) does not start, or the boot fails (a World that does
// not come up, or a thread the system will not make, among it); 128 + the
// signal number after a crash signal. No
// OSC command ends the program: "/quit" only marks the World as quitting.
//
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "app/boot_gate.h"
#include "app/boot_queue.h"
#include "app/command_line.h"
#include "app/console_output.h"
#include "app/engine_devices.h"
#include "app/message_loop.h"
#include "app/transport_factory.h"
#include "engine/host/message_thread.h"
#include "engine/host/orvane_engine.h"
#include "engine/runtime/intake_view.h"
#include "engine/runtime/ring_reader.h"
#include "platform/host_log.h"
#include "platform/jack_messages.h"
#include "platform/process_signals.h"
#include "transport/command_transport.h"
#include "transport/osc_control.h"
#include "transport/pass_gate.h"
#include "transport/stream_pacing.h"

namespace orvane {
namespace {

// How long a stream connection's packet may wait for room in the engine's
// IN ring before the connection is given up (the engine has stopped taking
// commands), and how often it looks again meanwhile.
constexpr std::chrono::seconds kStreamIntakePatience{5};
constexpr std::chrono::microseconds kStreamIntakeRetry{500};

// The engine's text lines, on whatever thread delivers them.
void logEngineLine(const std::string& text) {
  const size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return;
  platform::hostLog("[synth] %.*s\n", static_cast<int>(end + 1), text.data());
}

void printBootError(const char* what) { platform::hostLog("[orvane] ERROR: %s\n", what); }

void printTransportFailure(const std::string& description) {
  platform::hostLog("[orvane] ERROR: command transport failed to start (%s)\n", description.c_str());
}

// Boots the engine; false (the error printed) when the boot threw. A quit
// signal ends a boot's long steps (the filling of a large count) as a
// failure, which is the stop asked for: nothing is printed for it.
bool bootEngine(OrvaneEngine& engine, const EngineConfig& config) {
  try {
    engine.init(config);
    return true;
  } catch (const std::exception& e) {
    if (!platform::quitRequested()) printBootError(e.what());
  } catch (...) {
    if (!platform::quitRequested()) printBootError("unknown exception during init");
  }
  return false;
}

// "--list-devices": the devices of every driver, listed without an engine:
// no device is opened, no World runs, nothing is served.
int listDevices() {
  printDeviceList(machineDeviceList(), DeviceInfo{});
  return 0;
}

// The engine's intake as a stream connection's pacer sees it: through the
// gate, which shuts before the engine goes down. Once it has shut, every
// packet counts as taken and performed and every time as near, so that no
// wait goes on and nothing more is held.
class GatedIntake final : public IntakeView {
 public:
  GatedIntake(IntakeView& engine, const PassGate& gate) : mEngine(engine), mGate(gate) {}

  bool taken(uint32_t sequence) override {
    const auto pass = mGate.enter();
    return !pass || mEngine.taken(sequence);
  }
  bool performed(InRecordWatch& watch) override {
    const auto pass = mGate.enter();
    return !pass || mEngine.performed(watch);
  }
  bool dueWithin(NtpTime due, int64_t lead) override {
    const auto pass = mGate.enter();
    return !pass || mEngine.dueWithin(due, lead);
  }
  InPlace place() override {
    const auto pass = mGate.enter();
    return pass ? mEngine.place() : InPlace{};
  }
  // Reads only what the engine published, which outlives it: no pass needed.
  bool flushedSince(InPlace place, TimedKind kind) override { return mEngine.flushedSince(place, kind); }
  // Once the program stops no block comes: nothing waits for one.
  bool blockEndedIn(uint32_t bringUp) override {
    const auto pass = mGate.enter();
    return !pass || mEngine.blockEndedIn(bringUp);
  }

 private:
  IntakeView& mEngine;
  const PassGate& mGate;
};

// Everything that serves commands, from the command transport to the
// engine, declared in the order they must go: the transport outlives the
// engine, whose shutdown still replies through it; the OSC control
// outlives the engine, whose shutdown stops its cue server.
class Serving {
 public:
  // Builds the transport once everything its packets reach exists.
  Serving(const ProgramOptions& options, const TransportChoice& choice, const MessageThread& messageThread);
  // On every way out (a failed boot or start included) the transport's
  // servers stop first, so that the receive and connection threads have
  // ended before the boot queue and the engine are destroyed.
  ~Serving() { mTransport->stop(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // The steps of serve, in order; each false (its line printed) where the
  // program ends with 1.
  //
  // The transport's listeners are bound: one that cannot be (another
  // program holds the port) leaves a server nobody can reach.
  [[nodiscard]] bool listen();
  // The engine is booted and the transport started on it; what came during
  // the boot goes to it, and the banner tells the program is up. A quit
  // signal during the boot is a stop like any other: no banner, and the
  // program shuts down (true, with stopped set).
  [[nodiscard]] bool boot(const EngineConfig& config, bool& stopped);
  // After a quit signal: no packet reaches the engine from here on, and it
  // goes down.
  void shutDown();

 private:
  // Every packet reaches the engine through mGate.
  void deliver(const uint8_t* data, uint32_t length, uint32_t clientId);
  // A reliable transport's packet waits for room in the IN ring instead of
  // being dropped: its connection is read ahead meanwhile only up to its
  // bound, then the connection's flow control slows the client down. The gate is not held while
  // waiting. False when there was no room in time, the gate shut, or the
  // write refused the claim (when not null; InRingClaim).
  template <typename Offer>
  [[nodiscard]] bool offerWaiting(const Offer& offer, const InRingClaim* claim = nullptr);
  // What the pacer offers a stream client's packets with.
  [[nodiscard]] StreamPacing::Offer offerOf(uint32_t clientId);
  // The end of a connection reaches the engine behind its last command, as
  // reliably, so that its "notify" registration is freed.
  void closeWaiting(uint32_t clientId);
  // Whether a stream client's reader goes on after the pacer handed its
  // packets over or not: a packet not taken gives the client up only while
  // the program takes packets. Once the gate has shut it is the program
  // stopping, and what the client sends meanwhile is dropped like any
  // other packet received during the shutdown.
  [[nodiscard]] bool streamGoesOn(bool handedOver);
  [[nodiscard]] StreamPacingProbes pacingProbes();
  [[nodiscard]] PacketIntake packetIntake();

  std::string mTransportDescription;
  std::unique_ptr<CommandTransport> mTransport;
  OscControl mOscControl;
  OrvaneEngine mEngine;
  // Shuts before the engine goes down: the stream servers keep running
  // through the shutdown so that its last replies still go out, and what
  // they receive meanwhile is dropped.
  PassGate mGate;
  GatedIntake mGatedIntake{mEngine.intake(), mGate};
  // Nor is a stream client asked for replies faster than it takes them: its
  // packet, or each part of a bundle cut into parts, waits first until few
  // enough of its replies wait unsent and its earlier packets not yet taken
  // may answer little enough.
  StreamPacing mPacing{mGatedIntake, pacingProbes()};
  BootQueue mBootQueue{
      [this](const uint8_t* data, uint32_t length, uint32_t clientId) { deliver(data, length, clientId); }};
};

Serving::Serving(const ProgramOptions& options, const TransportChoice& choice, const MessageThread& messageThread)
    : mTransportDescription(choice.description), mEngine(messageThread) {
  mEngine.onLog = logEngineLine;
  mGate.open();
  mTransport = makeCommandTransport(options, choice.kind, packetIntake());
}

void Serving::deliver(const uint8_t* data, uint32_t length, uint32_t clientId) {
  if (const auto pass = mGate.enter()) mEngine.deliverPacket(data, length, clientId);
}

template <typename Offer>
bool Serving::offerWaiting(const Offer& offer, const InRingClaim* claim) {
  const auto deadline = std::chrono::steady_clock::now() + kStreamIntakePatience;
  while (true) {
    {
      const auto pass = mGate.enter();
      if (!pass) return false;
      if (offer()) return true;
    }
    if (claim && claim->refused.load(std::memory_order_acquire)) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kStreamIntakeRetry);
  }
}

StreamPacing::Offer Serving::offerOf(uint32_t clientId) {
  return
      [this, clientId](const uint8_t* part, uint32_t bytes, PacketCame came, uint32_t* sequence, InRingClaim* claim) {
        return offerWaiting([&] { return mEngine.offerPacket(part, bytes, clientId, sequence, came, claim); }, claim);
      };
}

void Serving::closeWaiting(uint32_t clientId) {
  mPacing.forget(clientId, offerOf(clientId));
  if (offerWaiting([&] { return mEngine.offerClientClosed(clientId); })) return;
  if (!mGate.enter()) return;  // the program is stopping
  platform::hostLog("[osc] conn %u: its end did not reach the engine in time; its notify registration stays\n",
                    clientId);
}

bool Serving::streamGoesOn(bool handedOver) { return handedOver || !mGate.enter(); }

StreamPacingProbes Serving::pacingProbes() {
  return {.unsentReplyBytes = [this](uint32_t clientId) { return mTransport->unsentReplyBytes(clientId); },
          .taking = [this] { return mGate.enter().has_value(); },
          .left =
              [](uint32_t clientId, const HeldBundles::Left& left) {
                if (left.dropped == 0)
                  platform::hostLog(
                      "[osc] conn %u ended before its timed bundles were due: %zu packets held handed on for their "
                      "time\n",
                      clientId, left.handedOn);
                else
                  platform::hostLog(
                      "[osc] conn %u ended before its timed bundles were due: %zu packets held handed on for their "
                      "time, %zu (%zu parts) dropped\n",
                      clientId, left.handedOn, left.dropped, left.droppedParts);
              },
          .answer = [this](uint32_t clientId, const uint8_t* reply,
                           uint32_t length) { return mEngine.egress().reply(clientId, reply, length); },
          .handOn = [this] { return mEngine.gateway().awaitPass(RingReader::kPassLimitMicros); },
          .dropped = [this](uint32_t clientId) { return mTransport->clientDropped(clientId); }};
}

PacketIntake Serving::packetIntake() {
  return PacketIntake{
      .duringBoot = [this](const uint8_t* data, uint32_t length,
                           uint32_t clientId) { mBootQueue.queuePacket(data, length, clientId); },
      .datagram = [this](const uint8_t* data, uint32_t length, uint32_t clientId) { deliver(data, length, clientId); },
      // Never waited for: the receive thread asks again later while the
      // engine's intake is full, and gives up once the program stops.
      .datagramGone =
          [this](uint32_t clientId) {
            const auto pass = mGate.enter();
            return !pass || mEngine.offerClientClosed(clientId);
          },
      .stream =
          [this](const uint8_t* data, uint32_t length, uint32_t clientId, const StreamRead& read) {
            return streamGoesOn(mPacing.deliver(clientId, data, length, offerOf(clientId), read));
          },
      .streamClosed = [this](uint32_t clientId) { closeWaiting(clientId); },
      .streamIdle = [this](uint32_t clientId) { return streamGoesOn(mPacing.idle(clientId, offerOf(clientId))); },
      .streamTimedPending = [this](uint32_t clientId) { return mPacing.timedPending(clientId); },
      .streamRead = [this](uint32_t) { return mPacing.read(); }};
}

bool Serving::listen() {
  if (mTransport->startBeforeBoot()) return true;
  printTransportFailure(mTransportDescription);
  return false;
}

bool Serving::boot(const EngineConfig& config, bool& stopped) {
  mEngine.setCommandTransport(mTransport.get());
  mOscControl.init(mEngine.egress());
  mEngine.setControlComponents(ControlComponents{.osc = &mOscControl});
  if (auto gate = bootGateFromEnvironment()) mEngine.onBootCheck = std::move(gate);

  if (!bootEngine(mEngine, config)) return false;
  if (!mTransport->startAfterBoot(mEngine)) {
    printTransportFailure(mTransportDescription);
    // No connection thread runs: the engine goes down with nothing reaching it.
    mEngine.shutdown();
    return false;
  }
  stopped = platform::quitRequested();
  if (stopped) return true;
  (void)mBootQueue.flush();
  printBanner(kOrvaneVersion, engineDeviceInfo(mEngine), config.headless, mTransportDescription);
  return true;
}

void Serving::shutDown() {
  platform::hostLogText("\n  shutting down...\n");
  // The stream and datagram servers stop only after the engine, whose
  // shutdown still replies through them; each drops what is sent once it
  // has stopped. First no receive thread waits any longer on the IN ring's
  // writer lock, which a writer in another process may hold.
  mEngine.stopIntakeWaits();
  mTransport->stopReceiving();
  mGate.close();
  mEngine.shutdown();
  mTransport->stop();
}

int serve(const ProgramOptions& options, const TransportChoice& choice, const MessageThread& messageThread) {
  Serving serving(options, choice, messageThread);
  if (!serving.listen()) return 1;
  bool stopped = false;
  // A boot that a quit signal ended is a stop, not a failure.
  if (!serving.boot(options.config, stopped)) return platform::quitRequested() ? 0 : 1;
  if (!stopped) runMessageLoopUntilQuit();
  serving.shutDown();
  return 0;
}

// The program's road to the message thread, which run owns and closes on
// every way out (a throw included): declared after the JUCE initialiser, it
// goes first, so a device call abandoned past its bound that returns while
// the program ends finds the road closed instead of a message manager being
// deleted.
struct ProgramMessageThread {
  MessageThread road;
  ProgramMessageThread() = default;
  ProgramMessageThread(const ProgramMessageThread&) = delete;
  ProgramMessageThread& operator=(const ProgramMessageThread&) = delete;
  ~ProgramMessageThread() { road.close(); }
};

int run(int argc, char** argv) {
  const Arguments args = argumentsOf(argc, argv);
  switch (informationalRequest(args)) {
    case InformationalRequest::Version: printVersion(); return 0;
    case InformationalRequest::Usage: printUsage(); return 0;
    case InformationalRequest::None: break;
  }

  // libjack's complaints (every device scan on a machine without a JACK
  // server makes some) through the log, not repeated every few seconds.
  platform::routeJackMessages();
  const juce::ScopedJuceInitialiser_GUI juceInitialiser;
  const ProgramMessageThread messageThread;
  if (wantsDeviceList(args)) return listDevices();

  ProgramOptions options = readCommandLine(args);
  if (!options.refusal) options.refusal = audioDriverRefusal(options, audioDriverNames());
  if (options.refusal) {
    platform::hostLogText(*options.refusal);
    platform::hostLogText(usageLine());
    return 1;
  }

  platform::installCrashSignalHandlers("orvane");
  platform::ignoreBrokenPipe();
  platform::ignoreFileSizeLimit();

  if (const std::optional<std::string> error = transportChoiceError(options)) {
    platform::hostLogText(*error);
    return 1;
  }
  // A quit signal while the command line was read: nothing is made yet that
  // a shutdown would have to undo.
  if (platform::quitRequested()) return 0;
  options.config.headless = options.headless;
  options.config.shmCommands = options.shmCommands;

  const TransportChoice choice = chooseTransport(options);
  return serve(options, choice, messageThread.road);
}

}  // namespace
}  // namespace orvane

// First of all, before the program's own static set-up (tens of
// milliseconds on a busy machine) and main: a quit signal that comes while
// the program starts is then a stop once the step under way ends, never the
// end of the process by the signal's default action, which would leave no
// clean status. Priority 101 runs it before every other constructor of the
// program; only the system's loading of the program comes before it.
__attribute__((constructor(101))) static void takeQuitSignalsFromTheStart() {
  orvane::platform::installQuitSignalHandlers();
}

int main(int argc, char** argv) {
  // What throws before the boot's own catch (the engine's Link session that
  // the system makes no thread for) ends the program with its line too.
  try {
    return orvane::run(argc, argv);
  } catch (const std::exception& e) {
    orvane::platform::hostLog("[orvane] ERROR: %s\n", e.what());
  }
  return 1;
}
