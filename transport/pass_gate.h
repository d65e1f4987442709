// PassGate: lets calls into a server and the server's stop pass each other
// safely.
//
// Replies are sent whenever the engine has one, also while the program is
// stopping its servers, and packets are handed to the engine whenever they
// arrive, also while it shuts down: a call that read the server (or socket,
// or engine) just before it went would touch freed memory. Each call holds a
// pass for its whole length; closing the gate waits until no pass is out and
// turns every later call away, so once close returns what is behind it may
// go. Calls share the gate; only open and close take it whole.
//
//   PassGate gate;                       // closed
//   gate.open();                         // once the server runs
//   if (const auto pass = gate.enter())  // per call
//     send(...);
//   gate.close();                        // before the server stops
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace orvane {

class PassGate {
 public:
  // Held by one call; the gate cannot close while it is out.
  using Pass = std::shared_lock<std::shared_mutex>;

  // A pass while the gate is open, else none (the call must not happen).
  [[nodiscard]] std::optional<Pass> enter() const {
    Pass pass(mMutex);
    if (!mOpen) return std::nullopt;
    return std::optional<Pass>(std::move(pass));
  }
  void open() {
    const std::unique_lock lock(mMutex);
    mOpen = true;
  }
  // Waits for the calls in progress; none passes afterwards.
  void close() {
    const std::unique_lock lock(mMutex);
    mOpen = false;
  }

 private:
  mutable std::shared_mutex mMutex;
  bool mOpen = false;
};

}  // namespace orvane
