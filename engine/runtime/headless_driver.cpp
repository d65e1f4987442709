#include "engine/runtime/headless_driver.h"

#include <algorithm>
#include <cstring>

#include "engine/runtime/engine_audio_callback.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/real_time_pacer.h"
#include "engine/services/sample_loader.h"
#include "platform/float_to_int.h"
#include "platform/thread_start.h"

namespace orvane {

HeadlessDriver::~HeadlessDriver() { stop(); }

void HeadlessDriver::configure(EngineAudioCallback* counterOwner, double sampleRate, int32_t blockSize, int32_t outputs,
                               int32_t inputs) {
  mCounterOwner = counterOwner;
  mRate = sampleRate < 1.0 ? kDefaultRate : sampleRate;
  mBlockSize = blockSize < 1 ? kDefaultBlock : blockSize;
  mOutputs = std::max(outputs, 0);
  mInputs = std::max(inputs, 0);
}

platform::ThreadStart HeadlessDriver::start() {
  if (mThread.joinable()) return {};
  mExit.store(false, std::memory_order_release);
  return platform::startThread(mThread, kThreadName, [this] { run(); });
}

void HeadlessDriver::stop() {
  if (!mThread.joinable()) return;
  mExit.store(true, std::memory_order_release);
  mThread.join();
}

int32_t HeadlessDriver::periodBlockSize() const {
  // process_audio renders one World block per call: pacing by any other
  // size would run the engine faster or slower than real time.
  const int32_t worldBlock = engine_world() != nullptr ? engine_timing().blockSize : 0;
  return worldBlock > 0 ? worldBlock : mBlockSize;
}

uint32_t HeadlessDriver::silenceInputs() const {
  float* buses = engine_input_buses();
  if (buses == nullptr || mInputs < 1) return 0;
  // No device fills these buses: reported fresh, they must hold this
  // block's silence, not what was left in them.
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(mInputs), engine_num_inputs());
  const auto block = static_cast<size_t>(std::max(engine_timing().blockSize, 0));
  std::memset(buses, 0, sizeof(float) * block * n);
  return n;
}

void HeadlessDriver::run() {
  const int32_t block = periodBlockSize();
  RealTimePacer pacer;
  pacer.restart();
  mClock.reanchor(0.0, mRate);
  double position = 0.0;

  while (!mExit.load(std::memory_order_acquire)) {
    if (SampleLoader* loader = SampleLoader::instance()) loader->pollCompleted();
    const double t = mClock.advance(position, mRate);
    mClock.publish(position, mRate, t, 0);
    // Link Audio inputs go into the buses after they were silenced, before
    // the World reads them; the output is published after the block.
    const uint32_t fresh = silenceInputs();
    const uint64_t host = mClock.linkNowMicros();
    mClock.renderLinkAudioInputs(mRate, host);
    process_audio(t, static_cast<uint32_t>(mOutputs), fresh);
    mClock.publishLinkAudio(mOutputs, mRate, host);
    if (mCounterOwner != nullptr) {
      // The output copy holds the World's outputs, never more channels.
      const int32_t frames = std::max(engine_timing().blockSize, 1);
      const auto copied = static_cast<int32_t>(std::min<uint64_t>(
          engine_output_buffer_floats() / static_cast<uint64_t>(frames), static_cast<uint64_t>(mOutputs)));
      mCounterOwner->recordHeadlessBlock(engine_output_buffer(), copied, frames, truncToInt32(mRate));
      mCounterOwner->signalProcessed();
    }

    (void)pacer.waitAfter(block, mRate, &mExit);
    position += block;
  }
}

}  // namespace orvane
