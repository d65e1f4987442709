// Renders a headless engine whose boot started no audio source.
//
// The engine's boot is to start its own source (the headless driver, or the
// device callback); until it does, a "--headless" program would never render
// a block and no command would ever be performed. This stand-in runs the
// engine runtime's HeadlessDriver over the booted engine and wakes the
// engine's gateway after every block, as the engine's own source will. It
// starts only when the engine reports no audio source, so it stays idle once
// the boot starts one; delete it then.
//
// Threads: start and stop on the main thread; stop before the engine shuts
// down (the driver renders the engine's World).
#pragma once

#include <atomic>
#include <thread>

#include "engine/runtime/engine_audio_callback.h"
#include "engine/runtime/headless_driver.h"

namespace orvane {

class OrvaneEngine;

class InterimHeadlessSource {
 public:
  InterimHeadlessSource() = default;
  ~InterimHeadlessSource() { stop(); }
  InterimHeadlessSource(const InterimHeadlessSource&) = delete;
  InterimHeadlessSource& operator=(const InterimHeadlessSource&) = delete;

  // Starts rendering when the engine is booted headless without an audio
  // source; nothing otherwise. True when it started.
  bool startIfNeeded(OrvaneEngine& engine);
  // Stops the driver and the waker and joins both; nothing when not started.
  void stop();

 private:
  // Only its process counter is used: the driver counts blocks on it and the
  // waker passes each on to the engine's gateway.
  EngineAudioCallback mCounter;
  HeadlessDriver mDriver;
  std::atomic<bool> mStop{false};
  std::thread mWaker;
};

}  // namespace orvane
