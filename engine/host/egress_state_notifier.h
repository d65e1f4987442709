// The engine state machine's notifications sent through the outbound path:
// broadcasts reach the notify subscribers of the command transport (nothing
// is sent while there are none), the snapshot reaches the one client that
// asked, whether it subscribed or not. Sends go through the notify ring, so
// they leave on the gateway thread in ring order.
#pragma once

#include "engine/host/engine_state.h"
#include "engine/runtime/osc_egress.h"

namespace orvane {

class EgressStateNotifier : public EngineStateNotifier {
 public:
  explicit EgressStateNotifier(OscEgress& egress) : mEgress(egress) {}

  void broadcastStateChange(const char* state, const char* reason) override {
    mEgress.broadcastStateChange(state, reason);
  }
  void sendStateChange(uint32_t clientId, const char* state, const char* reason) override {
    mEgress.sendStateChange(clientId, state, reason);
  }
  void broadcastSetup(int32_t sampleRate, int32_t bufferSize, int32_t generation) override {
    mEgress.broadcastSetup(sampleRate, bufferSize, generation);
  }

 private:
  OscEgress& mEgress;
};

}  // namespace orvane
