/*
 * Pairs a driver that counts rendered blocks on mCounter with a waker thread that sleeps on that
 * counter and wakes the engine's gateway when it moves.
 */
#include "app/interim_headless_source.h"

#include <algorithm>

#include "engine/host/orvane_engine.h"
#include "engine/runtime/engine_world.h"

namespace orvane {

bool InterimHeadlessSource::startIfNeeded(OrvaneEngine& engine) {
  // A joinable waker doubles as the started mark, which the join in stop clears.
  if (mWaker.joinable()) return false;
  const OrvaneEngine::Config& config = engine.config();
  if (!config.headless || config.manualPump || !engine.initialised() ||
      engine.audioSourceKind() != AudioSourceKind::None)
    return false;
  mDriver.configure(&mCounter, static_cast<double>(config.sampleRate), engine_timing().blockSize,
                    std::max(config.numOutputs, 0), std::max(config.numInputs, 0));
  mDriver.setClock(&engine.clock());
  mStop.store(false);
  mWaker = std::thread([this, &engine] {
    uint32_t seen = mCounter.processCounter().load(std::memory_order_acquire);
    while (!mStop.load(std::memory_order_acquire)) {
      mCounter.processCounter().wait(seen, std::memory_order_acquire);
      seen = mCounter.processCounter().load(std::memory_order_acquire);
      engine.wakeGateway();
    }
  });
  mDriver.start();
  return true;
}

void InterimHeadlessSource::stop() {
  if (!mWaker.joinable()) return;
  mDriver.stop();
  // The flag goes up before the counter is signalled: the waker sleeps on the counter, not on the
  // flag, so without that signal the join could wait forever.
  mStop.store(true, std::memory_order_release);
  mCounter.signalProcessed();
  mWaker.join();
}

}  // namespace orvane
