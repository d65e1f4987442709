// Rendering without an audio device ("--headless"): a thread named
// "Orvane-Headless" renders one engine block per block period, paced by the
// performance counter (real_time_pacer.h), and increments the same process
// counter the device callback would, so the gateway thread and the watchdog
// work unchanged. The output is not played anywhere (a running recording
// still receives every block, as from a device), and Link Audio takes part:
// its inputs are rendered into the World's buses before each block, and the
// output and the user sinks are published after it, as with a device.
//
// The period is one engine block: the driver paces by the block size of the
// World it renders (the configured size serves only while there is no
// World), so the engine runs at real-time speed whatever buffer size the
// command line gave for a device. When the driver falls more than eight
// periods behind (the thread was held up) it carries on from the present
// instead of rendering the missed blocks in a burst.
//
// Threads: configure, setClock, start and stop on a host thread; the driver's
// thread is the audio thread while it runs. Only one of the driver and the
// device callback runs at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/runtime/block_clock.h"
#include "platform/thread_start.h"

namespace orvane {

class EngineAudioCallback;
class SuperClock;

class HeadlessDriver {
 public:
  static constexpr const char* kThreadName = "Orvane-Headless";
  static constexpr int32_t kDefaultBlock = 128;
  static constexpr double kDefaultRate = 48000.0;

  HeadlessDriver() = default;
  // Stops the thread.
  ~HeadlessDriver();
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  // counterOwner: whose process counter is incremented after every block
  // (none: no one is woken). Rate 48,000 when below 1; block 128 when below
  // 1. inputs: input buses the driver silences and reports as fresh each
  // block (at most the World's). Before start.
  void configure(EngineAudioCallback* counterOwner, double sampleRate, int32_t blockSize, int32_t outputs,
                 int32_t inputs);
  // The clock the blocks take their times from; see BlockClock. Before start.
  void setClock(SuperClock* clock) { mClock.attach(clock); }

  // Starts the thread; nothing when it runs. The refusal when the system
  // makes no thread.
  [[nodiscard]] platform::ThreadStart start();
  // Asks the thread to end (it leaves within one block or a short wait) and
  // joins it; nothing when none runs.
  void stop();
  bool isRunning() const { return mThread.joinable(); }

  double sampleRate() const { return mRate; }
  // The block the driver paces by: the World's block size, else the
  // configured one.
  int32_t periodBlockSize() const;

 private:
  void run();
  // Silences the input buses the driver reports as fresh; how many.
  uint32_t silenceInputs() const;

  EngineAudioCallback* mCounterOwner = nullptr;
  BlockClock mClock;
  double mRate = kDefaultRate;
  int32_t mBlockSize = kDefaultBlock;
  int32_t mOutputs = 2;
  int32_t mInputs = 0;
  std::atomic<bool> mExit{false};
  std::thread mThread;
};

}  // namespace orvane
