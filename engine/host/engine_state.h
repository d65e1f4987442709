// The engine's coarse lifecycle state, which clients can watch.
//
// Every change is printed through the host logger (hostLogUnlessQuiet) as
// "[orvane] state: <old> -> <new> (<reason>)" and broadcast to the notify
// subscribers as "/orvane/statechange" <new> <reason>. A change to "running"
// that ends a cold device swap also announces the new audio setup as
// "/orvane/setup" <rate> <buffer size> <generation>.
//
// Transitions and their reasons (who sets them):
//   any        -> booting     "init"                  init
//   booting    -> running     "boot"                  end of the bring-up
//   running    -> restarting  "rate-change"           cold swap starts
//   restarting -> running     "rate-change" | "swap-failed-rollback" | "swap-recovered"
//   restarting -> error       "rebuild-failed"        rebuild at safe defaults failed too
//   any        -> stopped     "shutdown"              shutdown of an initialised engine
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace orvane {

enum class EngineState : int32_t {
  Booting = 0,
  Running = 1,
  Restarting = 2,
  Stopped = 3,
  Error = 4,
};

// "booting", "running", "restarting", "stopped", "error"; "unknown" for any
// other value.
[[nodiscard]] const char* engineStateName(int32_t state);
[[nodiscard]] inline const char* engineStateName(EngineState s) { return engineStateName(static_cast<int32_t>(s)); }

// Where state notifications go. The engine implements it over its outbound
// path (OscEgress); a machine without one sends nothing.
class EngineStateNotifier {
 public:
  virtual ~EngineStateNotifier() = default;
  // "/orvane/statechange" ,ss to the notify subscribers (none: nothing sent).
  virtual void broadcastStateChange(const char* state, const char* reason) = 0;
  // The same message as a reply to one client, whether it subscribed or not.
  virtual void sendStateChange(uint32_t clientId, const char* state, const char* reason) = 0;
  // "/orvane/setup" ,iii to the notify subscribers.
  virtual void broadcastSetup(int32_t sampleRate, int32_t bufferSize, int32_t generation) = 0;
};

// The audio setup announced after a cold swap: the open device's current rate
// and buffer size, or the engine's configured ones without a device. The rate
// is announced truncated to an integer.
struct AudioSetup {
  double sampleRate = 0.0;
  int32_t bufferSize = 0;
};

class EngineStateMachine {
 public:
  // Starts "stopped", with no notifier and setup generation 1.
  EngineStateMachine() = default;
  EngineStateMachine(const EngineStateMachine&) = delete;
  EngineStateMachine& operator=(const EngineStateMachine&) = delete;

  // Wiring, before any thread but the owner's uses the machine.
  void setNotifier(EngineStateNotifier* notifier) { mNotifier = notifier; }
  void setSetupSource(std::function<AudioSetup()> source) { mSetupSource = std::move(source); }

  [[nodiscard]] EngineState state() const { return static_cast<EngineState>(mState.load()); }

  // The one transition. Returns false, printing and sending nothing, when the
  // state already is newState. An empty (or null) reason prints as "-".
  // Entering "running" with the setup-changed flag set clears the flag and
  // announces the setup with the next generation (2 for the first).
  bool setState(EngineState newState, const char* reason);

  // "/orvane/statechange" <current> "snapshot" to one client (after it
  // registered for notifications).
  void sendStateSnapshot(uint32_t clientId);

  // Set by a completed cold swap; read by the setState that ends it.
  void markSetupChanged() { mSetupChanged.store(true); }
  [[nodiscard]] int32_t setupGeneration() const { return mSetupGeneration.load(); }

 private:
  std::atomic<int32_t> mState{static_cast<int32_t>(EngineState::Stopped)};
  std::atomic<bool> mSetupChanged{false};
  std::atomic<int32_t> mSetupGeneration{1};
  EngineStateNotifier* mNotifier = nullptr;
  std::function<AudioSetup()> mSetupSource;
};

}  // namespace orvane
