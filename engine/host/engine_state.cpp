/*
 * Turns each real change of the atomic lifecycle state into a log line and a broadcast, and
 * answers single clients with the current state. A setup announcement follows the broadcast of
 * "running" when a swap has flagged one.
 */
#include "engine/host/engine_state.h"

#include "platform/float_to_int.h"
#include "platform/host_log.h"

namespace orvane {

const char* engineStateName(int32_t state) {
  switch (state) {
    case 0: return "booting";
    case 1: return "running";
    case 2: return "restarting";
    case 3: return "stopped";
    case 4: return "error";
    default: return "unknown";
  }
}

bool EngineStateMachine::setState(EngineState newState, const char* reason) {
  const int32_t next = static_cast<int32_t>(newState);
  // Racing callers each see a distinct previous value, so each prints and
  // sends its own change.
  const int32_t previous = mState.exchange(next);
  if (previous == next) return false;

  // The log shows "-" for a missing reason, but subscribers receive the empty string.
  const char* why = reason ? reason : "";
  platform::hostLogUnlessQuiet("[orvane] state: %s -> %s (%s)\n", engineStateName(previous), engineStateName(next),
                               why[0] ? why : "-");
  if (mNotifier) mNotifier->broadcastStateChange(engineStateName(next), why);

  // The state is tested first, so entering another state leaves the flag set for the next
  // "running". The exchange lets one caller consume it.
  if (newState == EngineState::Running && mSetupChanged.exchange(false)) {
    const int32_t generation = mSetupGeneration.fetch_add(1) + 1;
    const AudioSetup setup = mSetupSource ? mSetupSource() : AudioSetup{};
    if (mNotifier) mNotifier->broadcastSetup(truncToInt32(setup.sampleRate), setup.bufferSize, generation);
  }
  return true;
}

void EngineStateMachine::sendStateSnapshot(uint32_t clientId) {
  if (mNotifier) mNotifier->sendStateChange(clientId, engineStateName(mState.load()), "snapshot");
}

}  // namespace orvane
