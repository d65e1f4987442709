#include "engine/runtime/engine_audio_callback.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <thread>

#include "clock/time_bases.h"
#include "engine/runtime/audio_thread_priority.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/engine_runtime_metrics.h"
#include "engine/runtime/engine_world.h"
#include "engine/runtime/record_writer.h"
#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring_log.h"
#include "engine/services/sample_loader.h"
#include "engine/services/shared_segment_layout.h"
#include "platform/cpu.h"
#include "platform/host_log.h"
#include "platform/process_signals.h"

namespace orvane {

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t toInt32(uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); }

// A rate as the callback keeps it: rounded, 0 when it is no usable number.
int32_t integerRate(double rate) {
  const int64_t r = roundToInt64(rate);
  return (r < 1 || r > INT32_MAX) ? 0 : static_cast<int32_t>(r);
}

uint32_t metricWord(double v) {
  const int64_t r = roundToInt64(v);
  return r < 0 ? 0u : static_cast<uint32_t>(std::min<int64_t>(r, UINT32_MAX));
}

void zeroChannels(float* const* outputs, int32_t from, int32_t to, int32_t offset, int32_t frames) {
  if (frames <= 0) return;
  for (int32_t ch = std::max(from, 0); ch < to; ++ch)
    if (outputs[ch] != nullptr) std::memset(outputs[ch] + offset, 0, sizeof(float) * static_cast<size_t>(frames));
}

}  // namespace

EngineAudioCallback::EngineAudioCallback() {
  mCarry.assign(static_cast<size_t>(mDeviceOutputs) * mBlockSize, 0.f);
  mInputCapacity = 2 * mBlockSize;
  mInputChannels = std::max(mDeviceInputs, 1);
  mInput.assign(static_cast<size_t>(mInputChannels) * mInputCapacity, 0.f);
  resetInput();
}

EngineAudioCallback::~EngineAudioCallback() = default;

void EngineAudioCallback::configure(const EngineOptions& options, double sampleRate) {
  if (const int32_t rate = integerRate(sampleRate); rate > 0) mRate.store(rate, std::memory_order_relaxed);
  mDeviceOutputs = mWorldOutputs = toInt32(options.numOutputs);
  mDeviceInputs = mWorldInputs = toInt32(options.numInputs);
  mBlockSize = options.blockSize < 1 ? kDefaultBlock : std::clamp(toInt32(options.blockSize), kMinBlock, kMaxBlock);
  mCarry.assign(static_cast<size_t>(mDeviceOutputs) * mBlockSize, 0.f);
  mCarryFill = 0;
  mCarryChannels = 0;
  mInputCapacity = 2 * mBlockSize;
  mInputChannels = std::max(mDeviceInputs, 1);
  mInput.assign(static_cast<size_t>(mInputChannels) * mInputCapacity, 0.f);
  resetInput();

  EngineOptions engineOptions = options;
  engineOptions.blockSize = static_cast<uint32_t>(mBlockSize);
  engine_configure(engineOptions, sampleRate);
}

int32_t EngineAudioCallback::inputLeadFor(int32_t bufferSize) const {
  // The carry-over after a callback is what the last block rendered beyond
  // the device buffer; over a run of equal buffers it takes every multiple
  // of gcd(buffer, block) below the block. Not knowing the buffer, allow
  // for the most any buffer can leave.
  if (bufferSize < 1) return mBlockSize - 1;
  return mBlockSize - std::gcd(bufferSize, mBlockSize);
}

void EngineAudioCallback::resetInput() {
  mInputLead = std::min(inputLeadFor(mDeviceBufferSize), mInputCapacity);
  std::fill(mInput.begin(), mInput.end(), 0.f);
  mInputFill = mInputLead;
}

void EngineAudioCallback::deviceAboutToStart(const DeviceStartInfo& device) {
  if (const int32_t rate = integerRate(device.sampleRate); rate > 0) mRate.store(rate, std::memory_order_relaxed);
  mSamplePosition = 0.0;
  mCarryFill = 0;
  mClock.reanchor(0.0, sampleRate());
  std::fill(mCarry.begin(), mCarry.end(), 0.f);
  mPriorityReported = false;
  mFirstCallbackReported = false;
  // A device found racing before races again at any opening and any rate:
  // it is paced from its start. Any other device is judged afresh, whatever
  // ran before it.
  const bool knownToRace = mUnpaced.starting({device.typeName, device.name});
  mPaceRequested.store(knownToRace, std::memory_order_relaxed);
  mPacing.store(false, std::memory_order_relaxed);

  if (device.activeInputs > 0) mDeviceInputs = device.activeInputs;
  if (device.activeOutputs > 0) mDeviceOutputs = device.activeOutputs;
  const size_t carryFloats = static_cast<size_t>(mBlockSize) * mDeviceOutputs;
  if (mCarry.size() < carryFloats) mCarry.resize(carryFloats, 0.f);

  const int32_t hwBuffer = std::max(device.bufferSize, 0);
  const int32_t capacity = std::max({mInputCapacity, hwBuffer + mBlockSize, 2 * mBlockSize});
  const int32_t channels = std::max({device.activeInputs, mDeviceInputs, 1});
  const size_t wanted = static_cast<size_t>(channels) * capacity;
  if (mInput.size() < wanted) {
    platform::hostLog(
        "[juce] resizing input accum: %zu -> %zu floats (perChanCap=%d chans=%d hwBuf=%d activeIn=%d "
        "mNumIn=%d)\n",
        mInput.size(), wanted, capacity, channels, hwBuffer, device.activeInputs, mDeviceInputs);
    mInput.resize(wanted, 0.f);
  }
  mInputCapacity = capacity;
  mInputChannels = channels;
  mDeviceBufferSize = hwBuffer;
  resetInput();

  platform::hostLog("[juce] output channels (%d total):\n", static_cast<int>(device.outputChannels.size()));
  for (size_t i = 0; i < device.outputChannels.size(); ++i)
    platform::hostLog("[juce]   [%d] %s%s\n", static_cast<int>(i), device.outputChannels[i].name.c_str(),
                      device.outputChannels[i].active ? " (active)" : "");
  platform::hostLog(
      "[juce] aboutToStart: device='%s' type='%s' sr=%d bs=%d activeOut=%d activeIn=%d outLat=%d inLat=%d\n",
      device.name.c_str(), device.typeName.c_str(), sampleRate(), hwBuffer, device.activeOutputs, device.activeInputs,
      device.outputLatency, device.inputLatency);

  mOutputLatency = device.outputLatency;
  if (uint8_t* area = engine_shared_base()) {
    std::memset(area + kDeviceStartReservedOffset, 0, 8);
    std::memset(area + kBringUpReservedOffset, 0, 4);
  }
}

void EngineAudioCallback::deviceStopped() {
  platform::hostLog("[juce] audioDeviceStopped (callbackCount=%u)\n", callbackCount());
  mSamplePosition = 0.0;
  mCarryFill = 0;
}

void EngineAudioCallback::resetTimeline() {
  mSamplePosition = 0.0;
  mCarryFill = 0;
  resetInput();
  mClock.reanchor(0.0, sampleRate());
  mCallbackCount.store(0, std::memory_order_relaxed);
  mOverruns.store(0, std::memory_order_relaxed);
  mLastCallbackNanos = 0;
  mPacing.store(false, std::memory_order_relaxed);  // the pacer starts again from the new timeline
  if (engine_audio_buses() != nullptr) {
    mWorldInputs = toInt32(engine_num_inputs());
    mWorldOutputs = toInt32(engine_num_outputs());
  }
  mMuted.store(false, std::memory_order_release);
}

RecordWriter* EngineAudioCallback::detachRecorder() {
  RecordWriter* recorder = mRecorder.exchange(nullptr, std::memory_order_seq_cst);
  waitForCallbackExit();
  return recorder;
}

void EngineAudioCallback::recordHeadlessBlock(const float* planar, int32_t channels, int32_t frames, int32_t rate) {
  if (planar == nullptr || frames < 1) return;
  // The writer keeps at most two channels; the rest would be dropped anyway.
  constexpr int32_t kMaxChannels = 2;
  const float* outputs[kMaxChannels] = {};
  const int32_t n = std::clamp(channels, 0, kMaxChannels);
  for (int32_t ch = 0; ch < n; ++ch) outputs[ch] = planar + static_cast<size_t>(ch) * static_cast<size_t>(frames);
  mCallbackSeq.fetch_add(1, std::memory_order_seq_cst);
  if (RecordWriter* recorder = mRecorder.load(std::memory_order_seq_cst))
    (void)recorder->push(outputs, n, frames, rate);
  mCallbackSeq.fetch_add(1, std::memory_order_release);
}

void EngineAudioCallback::waitForCallbackExit() const {
  // A callback that entered after our store reads it (both sides seq_cst);
  // one that entered before has made the count odd, and we wait for that
  // one to leave, not for a gap between callbacks.
  const uint32_t seq = mCallbackSeq.load(std::memory_order_seq_cst);
  if ((seq & 1u) == 0) return;
  while (mCallbackSeq.load(std::memory_order_seq_cst) == seq) std::this_thread::yield();
}

void EngineAudioCallback::signalProcessed() {
  mBlocksProcessed.fetch_add(1, std::memory_order_release);
  mProcessCounter.fetch_add(1, std::memory_order_acq_rel);
  const RingReader* gateway = mGateway.load(std::memory_order_acquire);
  if (gateway == nullptr || gateway->hasWork()) mProcessCounter.notify_all();
}

void EngineAudioCallback::wakeWaiters() {
  mProcessCounter.fetch_add(1, std::memory_order_acq_rel);
  mProcessCounter.notify_all();
}

void EngineAudioCallback::processDeviceBuffer(const float* const* inputs, int32_t numInputs, float* const* outputs,
                                              int32_t numOutputs, int32_t numSamples, const uint64_t* hostTimeNs) {
  // The device's thread is not one of ours: it takes the crash stack set
  // aside for it, so that a crash while rendering is still reported.
  platform::adoptCrashStack();
  // This whole call is on the audio thread: its lines go through the ring.
  const AudioThreadScope onAudioThread;
  if (!mFirstCallbackReported) {
    mFirstCallbackReported = true;
    ring_log_host("[juce] first audio callback: numSamples=%d out=%d in=%d\n", numSamples, numOutputs, numInputs);
  }
  if (!mPriorityReported) {
    mPriorityReported = true;
    if (mPaceRequested.load(std::memory_order_acquire)) {
      // Paced from its start: the device keeps no time for this thread to
      // meet (see beginPacingIfAsked), and whatever priority the device
      // layer gave its thread is given back.
      const bool lowered = lower_audio_thread_priority();
      ring_log(
          "[juce] audio thread at normal priority: the device does not pace its callbacks, the engine paces "
          "them (lowered=%d)",
          lowered ? 1 : 0);
    } else {
      const AudioThreadPriority p = raise_audio_thread_priority();
      ring_log("[juce] audio thread realtime: status=%d policy=%d prio=%d err=%d", p.status, p.policy, p.priority,
               p.error);
    }
  }
  const int32_t frames = std::max(numSamples, 0);
  mCallbackSeq.fetch_add(1, std::memory_order_seq_cst);
  {
    platform::ScopedFlushDenormals noDenormals;
    if (outputs == nullptr) numOutputs = 0;
    if (inputs == nullptr) numInputs = 0;
    if (isMuted())
      zeroChannels(outputs, 0, numOutputs, 0, frames);
    else
      render(inputs, numInputs, outputs, numOutputs, frames, hostTimeNs);
  }
  mCallbackSeq.fetch_add(1, std::memory_order_release);
  signalProcessed();
  // A device that does not pace itself waits here for the time its frames
  // last: never longer than they last, and not at all once muted.
  if (mPacing.load(std::memory_order_relaxed) && !isMuted()) (void)mPacer.waitAfter(frames, sampleRate(), &mMuted);
}

void EngineAudioCallback::beginPacingIfAsked() {
  if (mPacing.load(std::memory_order_relaxed) || !mPaceRequested.load(std::memory_order_acquire)) return;
  mPacing.store(true, std::memory_order_relaxed);
  mClock.reanchor(mSamplePosition, sampleRate());
  noteReanchoredGap();
  mPacer.restart();
  // The device keeps no time for this thread to meet, and the pacing waits
  // inside the device layer's callback lock: kept above normal priority, the
  // thread would take that lock back at every callback before a thread that
  // waits for it (a switch, the shutdown) could, and that one would wait for
  // good. Paced, it runs as any thread does (a device not found racing raises
  // it again at its start).
  (void)lower_audio_thread_priority();
}

void EngineAudioCallback::render(const float* const* inputs, int32_t numInputs, float* const* outputs,
                                 int32_t numOutputs, int32_t frames, const uint64_t* hostTimeNs) {
  const int32_t inCount = std::max(std::min(mDeviceInputs, numInputs), 0);
  // Never more channels than the output copy holds (none without a World).
  const auto copyChannels = static_cast<int32_t>(std::min<uint64_t>(
      engine_output_buffer_floats() / static_cast<uint64_t>(mBlockSize), static_cast<uint64_t>(INT32_MAX)));
  const int32_t outCount = std::max(std::min({mWorldOutputs, mDeviceOutputs, numOutputs, copyChannels}), 0);
  const double rate = sampleRate();
  zeroChannels(outputs, outCount, numOutputs, 0, frames);

  // The first callbacks of a run are silent and leave the engine alone.
  if (mCallbackCount.load(std::memory_order_relaxed) < kWarmUpCallbacks) {
    zeroChannels(outputs, 0, outCount, 0, frames);
    mCallbackCount.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  const int64_t started = steadyNanos();
  const double pause = noteGap(started, frames);
  beginPacingIfAsked();
  if (SampleLoader* loader = SampleLoader::instance()) loader->pollCompleted();
  appendInput(inputs, inCount, frames);
  int32_t filled = playCarryOver(outputs, outCount, frames);

  double t = mClock.advance(mSamplePosition, rate);
  const uint64_t lateBefore = engine_timed_performed_late();
  // A pause is a pause, not a hole: the World is still there, and nothing
  // waiting is dropped. What waited in the IN ring is performed in order
  // from this block on; what fell due meanwhile is due now and goes in the
  // clients' order with it: after what they sent before it fell due, before
  // what they sent after, and not at all where a flush sent before it
  // cancels it.
  if (pause > 0.0 && mWakeHook) mWakeHook();
  mClock.publish(mSamplePosition, rate, t, static_cast<uint32_t>(std::max(mOutputLatency, 0)));
  mClock.exportMetrics(t, kQuantum);

  // Link Audio stamps each block with its host time, one block apart.
  double host = static_cast<double>(mClock.hostMicros(mSamplePosition, rate, hostTimeNs));
  const double blockMicros = rate >= 1.0 ? 1e6 * mBlockSize / rate : 0.0;

  while (filled < frames) {
    const uint32_t fresh = feedInputBuses(inCount);
    mClock.renderLinkAudioInputs(rate, static_cast<uint64_t>(host));
    process_audio(t, static_cast<uint32_t>(mDeviceOutputs), fresh);
    mSamplePosition += mBlockSize;
    mClock.setSamplePosition(mSamplePosition);

    const float* out = engine_output_buffer();
    if (out == nullptr) {
      zeroChannels(outputs, 0, outCount, filled, frames - filled);
      break;
    }
    mClock.publishLinkAudio(outCount, rate, static_cast<uint64_t>(host));
    const int32_t c = std::min(mBlockSize, frames - filled);
    for (int32_t ch = 0; ch < outCount; ++ch) {
      const float* src = out + static_cast<size_t>(ch) * mBlockSize;
      if (outputs[ch] != nullptr) std::memcpy(outputs[ch] + filled, src, sizeof(float) * c);
      if (c < mBlockSize)
        std::memcpy(mCarry.data() + static_cast<size_t>(ch) * mBlockSize, src + c, sizeof(float) * (mBlockSize - c));
    }
    if (c < mBlockSize) {
      mCarryFill = mBlockSize - c;
      mCarryChannels = outCount;
    }
    filled += c;
    t += mBlockSize / rate;
    host += blockMicros;
  }

  if (pause > 0.0) {
    const uint64_t late = engine_timed_performed_late() - lateBefore;
    ring_log_host(
        "  [wake] gap=%.1fs \u2014 clock re-anchored as now, %llu timed command(s) due meanwhile performed late\n",
        pause / 1e6, static_cast<unsigned long long>(late));
  }
  if (RecordWriter* recorder = mRecorder.load(std::memory_order_seq_cst))
    (void)recorder->push(outputs, numOutputs, frames, sampleRate());
  account(started, frames);
}

double EngineAudioCallback::noteGap(int64_t now, int32_t frames) {
  double pause = 0.0;
  if (mLastCallbackNanos != 0) {
    const double gap = static_cast<double>(now - mLastCallbackNanos) / 1000.0;
    const double buffers = (frames < 1 || sampleRate() <= 0) ? 0.0 : kPauseBuffers * 1e6 * frames / sampleRate();
    // Before this callback's samples are published (see pauseCount).
    if (gap > std::max(kPauseMinMicros, buffers)) {
      mPauses.fetch_add(1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_release);
    }
    if (gap > kWakeGapMicros) {
      mClock.reanchor(mSamplePosition, sampleRate());
      noteReanchoredGap();
      pause = gap;
    } else {
      const double stall = std::max(kStallMinMicros, buffers);
      if (gap > stall) {
        // The device lost the samples of a stall, it does not deliver them
        // late; and the clock closes a hundredth of its distance to the wall
        // clock a callback, so it would have run timed commands late for
        // seconds (half a second after a stall of 1.5 s).
        mClock.reanchor(mSamplePosition, sampleRate());
        noteReanchoredGap();
        ring_log_host("  [gap] audio callback stalled %.0fms \u2014 clock re-anchored as now\n", gap / 1000.0);
      }
    }
  }
  mLastCallbackNanos = now;
  return pause;
}

void EngineAudioCallback::noteReanchoredGap() {
  mGaps.fetch_add(1, std::memory_order_relaxed);
  // Before this callback's samples are published (see gapCount).
  std::atomic_thread_fence(std::memory_order_release);
}

void EngineAudioCallback::appendInput(const float* const* inputs, int32_t inCount, int32_t frames) {
  if (inCount < 1) return;
  const int32_t n = std::min(mInputCapacity, frames);
  if (mInputFill + n > mInputCapacity) {
    // The newest frames matter: drop the oldest.
    const int32_t drop = std::min(mInputFill + n - mInputCapacity, mInputFill);
    for (int32_t c = 0; c < mInputChannels; ++c) {
      float* fifo = mInput.data() + static_cast<size_t>(c) * mInputCapacity;
      std::memmove(fifo, fifo + drop, sizeof(float) * (mInputFill - drop));
    }
    mInputFill -= drop;
  }
  for (int32_t c = 0; c < mInputChannels; ++c) {
    float* dst = mInput.data() + static_cast<size_t>(c) * mInputCapacity + mInputFill;
    const float* src = (c < inCount && inputs[c] != nullptr) ? inputs[c] + (frames - n) : nullptr;
    if (src != nullptr)
      std::memcpy(dst, src, sizeof(float) * n);
    else
      std::memset(dst, 0, sizeof(float) * n);
  }
  mInputFill += n;
}

uint32_t EngineAudioCallback::feedInputBuses(int32_t inCount) {
  float* buses = engine_input_buses();
  if (buses == nullptr || inCount < 1) return 0;
  const int32_t channels = std::min({toInt32(engine_num_inputs()), inCount, mInputChannels});
  const int32_t m = std::min(mBlockSize, mInputFill);
  for (int32_t c = 0; c < channels; ++c) {
    float* bus = buses + static_cast<size_t>(c) * mBlockSize;
    std::memcpy(bus, mInput.data() + static_cast<size_t>(c) * mInputCapacity, sizeof(float) * m);
    std::memset(bus + m, 0, sizeof(float) * (mBlockSize - m));
  }
  if (m > 0) {
    for (int32_t c = 0; c < mInputChannels; ++c) {
      float* fifo = mInput.data() + static_cast<size_t>(c) * mInputCapacity;
      std::memmove(fifo, fifo + m, sizeof(float) * (mInputFill - m));
    }
    mInputFill -= m;
  }
  return static_cast<uint32_t>(std::max(channels, 0));
}

int32_t EngineAudioCallback::playCarryOver(float* const* outputs, int32_t outCount, int32_t frames) {
  if (mCarryFill <= 0) return 0;
  const int32_t k = std::min(frames, mCarryFill);
  for (int32_t ch = 0; ch < outCount; ++ch) {
    if (outputs[ch] == nullptr) continue;
    if (ch < mCarryChannels)
      std::memcpy(outputs[ch], mCarry.data() + static_cast<size_t>(ch) * mBlockSize, sizeof(float) * k);
    else
      std::memset(outputs[ch], 0, sizeof(float) * k);
  }
  for (int32_t ch = 0; ch < mCarryChannels; ++ch) {
    float* carry = mCarry.data() + static_cast<size_t>(ch) * mBlockSize;
    std::memmove(carry, carry + k, sizeof(float) * (mCarryFill - k));
  }
  mCarryFill -= k;
  return k;
}

void EngineAudioCallback::account(int64_t started, int32_t frames) {
  const int64_t now = steadyNanos();
  const double render = static_cast<double>(now - started) / 1000.0;
  mCallbackCount.fetch_add(1, std::memory_order_relaxed);
  const double budget = sampleRate() > 0 ? 1e6 * frames / sampleRate() : 0.0;
  if (budget <= 0.0) return;
  if (render > budget) {
    const uint32_t overruns = mOverruns.fetch_add(1, std::memory_order_relaxed) + 1;
    const double seconds = static_cast<double>(now) / 1e9;
    if (mLastOverrunLine < 0.0 || seconds - mLastOverrunLine >= 1.0) {
      mLastOverrunLine = seconds;
      ring_log("[overrun] render took %.1fms of %.1fms budget (total overruns: %u)", render / 1000.0, budget / 1000.0,
               overruns);
    }
  }
  const double load = render / budget * 100.0;
  mLoadAverage += (load - mLoadAverage) * 0.1;
  mLoadPeak = std::max(load, mLoadPeak * 0.95);
  set_cpu_metrics(metricWord(mLoadAverage * 100.0), metricWord(mLoadPeak * 100.0),
                  mOverruns.load(std::memory_order_relaxed));
}

}  // namespace orvane
