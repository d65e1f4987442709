// The engine's side of the audio device: cuts the device's buffers, whatever
// their size, into engine blocks, runs process_audio once per block, and
// after every device callback increments the process counter on which the
// gateway thread waits.
//
// Per device callback, in order: the first four callbacks after construction
// or resetTimeline are silent and run nothing (the device settles); a gap of
// more than 2 s since the previous callback (a pause of the device)
// re-anchors the clock and calls the wake hook, which drops nothing, and once
// the callback's blocks have run its line tells the timed commands that fell
// due meanwhile and were performed (late, first; those a flush cancelled
// first are not); a shorter stall (over 150 ms and 2.5 buffers) re-anchors
// the clock too, with a line; a gap of over 10 ms and 2.5 buffers is counted
// as a pause (pauseCount); finished sample loads are installed; device input is appended to
// per-channel FIFOs; output left over from the previous callback's last block
// (the carry-over) fills the start of the device buffer; then blocks are
// rendered until the buffer is full, the rest of the last block becoming the
// next carry-over; the recorder gets the device output; render time,
// overruns and load go into the metrics. Around every engine block run Link
// Audio's steps: the inputs are rendered into the World's buses (after the
// device input, before the World runs), then the main output and the user
// sinks are published. A muted callback outputs silence and only counts.
// Once paced (paceToRealTime, for a device that does not pace itself), a
// callback then waits until its frames have lasted in real time.
//
// Input keeps pace with output: the engine renders up to one block ahead of
// the device, so the input FIFOs start with as many frames of silence as the
// carry-over can ever hold for the device's buffer size (block - gcd(buffer,
// block); none when the buffer is a multiple of the block). Input then reaches
// the World as one unbroken stream, one fixed latency behind the device.
//
// Threads: processDeviceBuffer runs on the device's callback thread (the
// audio thread), takes no lock and allocates nothing; configure,
// deviceAboutToStart, resetTimeline and mute are called while the device is
// stopped or muted (deviceAboutToStart by the device layer before the first
// callback). The process counter and the statistics getters may be read
// anywhere.
//
// This class knows no device layer; JuceAudioCallback
// (engine/runtime/juce_audio_callback.h) connects it to JUCE's devices.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/runtime/block_clock.h"
#include "engine/runtime/engine_runtime.h"
#include "engine/runtime/real_time_pacer.h"
#include "engine/runtime/ring_reader.h"
#include "engine/runtime/unpaced_devices.h"

namespace orvane {

class RecordWriter;
class SuperClock;

// What a device tells the callback when it starts.
struct DeviceStartInfo {
  struct Channel {
    std::string name;
    bool active = false;
  };
  double sampleRate = 0.0;
  int32_t bufferSize = 0;  // frames per callback as the device announces them
  int32_t activeInputs = 0;
  int32_t activeOutputs = 0;
  int32_t outputLatency = 0;  // samples
  int32_t inputLatency = 0;
  std::string name;
  std::string typeName;
  std::vector<Channel> outputChannels;
};

class EngineAudioCallback {
 public:
  static constexpr int32_t kDefaultBlock = 128;
  static constexpr int32_t kMinBlock = 32;
  static constexpr int32_t kMaxBlock = 1024;
  static constexpr int32_t kDefaultRate = 48000;
  // Silent callbacks after construction or resetTimeline.
  static constexpr uint32_t kWarmUpCallbacks = 4;
  // A longer gap between callbacks is a pause of the device: the clock is
  // re-anchored as now, the wake hook called and the wake logged.
  static constexpr double kWakeGapMicros = 2'000'000.0;
  // A shorter gap is never a stall (one that re-anchors the clock).
  static constexpr double kStallMinMicros = 150'000.0;
  // A gap of more than this many of the callback's buffers is a pause of the
  // callbacks (a stall past kStallMinMicros too).
  static constexpr double kPauseBuffers = 2.5;
  // A shorter gap is never a pause: a thread's scheduling on a loaded system
  // delays a callback by that much without the device losing its samples.
  static constexpr double kPauseMinMicros = 10'000.0;
  // Beats per bar for the Link and beat metrics.
  static constexpr double kQuantum = 4.0;

  EngineAudioCallback();
  virtual ~EngineAudioCallback();
  EngineAudioCallback(const EngineAudioCallback&) = delete;
  EngineAudioCallback& operator=(const EngineAudioCallback&) = delete;

  // Once at boot: stores the rate and the channel counts (options.numOutputs
  // and numInputs, for the device and the World alike) and the block size
  // (128 when below 1, else clamped to 32..1024), sizes the carry-over and
  // the input FIFOs, and brings the engine up with these options
  // (engine_configure) in the engine area the host gave the runtime.
  void configure(const EngineOptions& options, double sampleRate);

  // The clock the blocks take their times from; none runs without one (see
  // BlockClock). Set while no callback runs.
  void setClock(SuperClock* clock) { mClock.attach(clock); }
  // Called on the audio thread after a gap of more than 2 s, once the clock
  // is re-anchored and before the block runs; must not block. Set while no
  // callback runs.
  void setWakeHook(std::function<void()> hook) { mWakeHook = std::move(hook); }
  // The recorder that receives every device buffer (or headless block). Any
  // thread. To stop
  // recording use detachRecorder: a recorder taken away with setRecorder may
  // still be in use by the callback in progress.
  void setRecorder(RecordWriter* recorder) { mRecorder.store(recorder, std::memory_order_seq_cst); }
  RecordWriter* recorder() const { return mRecorder.load(std::memory_order_acquire); }
  // Takes the recorder away and returns it once no callback can use it any
  // more, so that the caller may destroy it: a callback in progress is waited
  // for (a callback never blocks, so this lasts one callback at most). Host
  // thread, never from inside a callback.
  RecordWriter* detachRecorder();
  // Headless driver, on its thread: hands one rendered block (planar,
  // channel after channel, `frames` floats each, rendered at `rate` frames a
  // second) to the recorder, if one is
  // attached, guarded as a device callback is, so that detachRecorder waits
  // for it. A user who records a headless server gets the sound it renders.
  void recordHeadlessBlock(const float* planar, int32_t channels, int32_t frames, int32_t rate);
  // Returns once the callback in progress at the call, if any, has ended.
  // Every later callback sees what the caller stored (seq_cst) before.
  void waitForCallbackExit() const;

  // The device is about to call back: adopts its rate and active channel
  // counts, grows the carry-over and input FIFOs for its buffer size, primes
  // the input, reports the device on stderr and re-anchors the clock. A
  // device found before not to pace itself is paced from its start; any
  // other is judged afresh.
  void deviceAboutToStart(const DeviceStartInfo& device);
  // The device has stopped: reports it; position and carry-over back to 0.
  void deviceStopped();

  // Position, carry-over and input back to their start, clock re-anchored,
  // counts and render times zeroed, the World's channel counts read again,
  // unmuted: the next four callbacks are silent again.
  void resetTimeline();
  // For a device that calls back far faster than its rate (the watchdog
  // decides): the device is remembered as one that does not pace itself
  // (unpaced_devices.h) and, when it is the one started last, from the next
  // callback on the clock is re-anchored as now once, and every callback
  // returns only when the frames it delivered have lasted on the engine's
  // own clock (real_time_pacer.h), so the engine renders at real time
  // instead of taking a real-time core for good. The wait comes after the
  // callback's guarded span (waitForCallbackExit does not wait for it) and a
  // mute ends it. Every later start of that device (deviceAboutToStart) is
  // paced from its first callback, its thread at normal priority; any other
  // device starts unpaced. Any thread but the audio thread.
  void paceToRealTime(const DeviceIdentity& device) {
    if (mUnpaced.found(device)) mPaceRequested.store(true, std::memory_order_release);
  }
  bool pacedToRealTime() const { return mPaceRequested.load(std::memory_order_acquire); }
  // Silence until resetTimeline (a device switch mutes first). After mute()
  // and waitForCallbackExit() no callback renders until resetTimeline.
  void mute() { mMuted.store(true, std::memory_order_seq_cst); }
  bool isMuted() const { return mMuted.load(std::memory_order_seq_cst); }

  // One device callback (audio thread). inputs / outputs hold numInputs /
  // numOutputs channels of numSamples floats (a null channel is skipped);
  // hostTimeNs is the device's time of the buffer in Link's nanoseconds,
  // when it gives one (else the clock estimates it): Link Audio stamps the
  // blocks with it.
  void processDeviceBuffer(const float* const* inputs, int32_t numInputs, float* const* outputs, int32_t numOutputs,
                           int32_t numSamples, const uint64_t* hostTimeNs);

  // Incremented after every device callback (and every headless block). The
  // gateway thread waits on it; its waiters are woken only when the gateway
  // has work (setGateway), so that an idle server does not wake it hundreds
  // of times a second.
  std::atomic<uint32_t>& processCounter() { return mProcessCounter; }
  // Incremented after every device callback and headless block, and by
  // nothing else: what judges whether blocks run (the watchdog, a device's
  // first block, the peer plane's look) reads this one, since a wake of the
  // gateway without a block (wakeWaiters) moves the process counter too.
  const std::atomic<uint32_t>& blocksProcessed() const { return mBlocksProcessed; }
  // The reader whose hasWork() decides the wake-ups; none wakes every time.
  // Set once its rings are registered, before or between callbacks.
  void setGateway(const RingReader* gateway) { mGateway.store(gateway); }
  // Increments the process counter and wakes its waiters when the gateway
  // has work.
  void signalProcessed();
  // Increments the process counter and wakes its waiters in any case.
  void wakeWaiters();

  int32_t blockSize() const { return mBlockSize; }
  int32_t sampleRate() const { return mRate.load(std::memory_order_relaxed); }
  // Frames of silence the input starts with (the input's latency in frames).
  int32_t inputLeadFrames() const { return mInputLead; }
  double samplePosition() const { return mSamplePosition; }
  // Gaps between callbacks the clock was re-anchored over (a pause or a
  // stall), counted by the callback that ends one before it delivers its
  // samples: whoever reads a sample position that callback published, then
  // an acquire fence, then this count, sees the gap counted.
  uint32_t gapCount() const { return mGaps.load(std::memory_order_relaxed); }
  // Pauses of the callbacks: gaps of more than two and a half of the
  // callback's buffers and 10 ms, those the clock rides over (a JACK server
  // held up for 60 ms) as well as those it was re-anchored over. Counted
  // and published as gapCount is. The device lost the time of such a gap;
  // it did not deliver slowly.
  uint32_t pauseCount() const { return mPauses.load(std::memory_order_relaxed); }

  // Statistics since the last resetTimeline.
  uint32_t callbackCount() const { return mCallbackCount.load(std::memory_order_relaxed); }
  // Load in percent of the time a buffer lasts: running average and decaying
  // peak (audio thread, or while the device is stopped).
  double loadAverage() const { return mLoadAverage; }
  double loadPeak() const { return mLoadPeak; }

 private:
  // Frames of silence the input starts with for a device buffer size.
  int32_t inputLeadFor(int32_t bufferSize) const;
  // Empties the input FIFOs and fills them with the lead of silence.
  void resetInput();
  void render(const float* const* inputs, int32_t numInputs, float* const* outputs, int32_t numOutputs, int32_t frames,
              const uint64_t* hostTimeNs);
  // Counts a pause, re-anchors the clock after a long gap and returns the
  // gap in microseconds (0 for none), or re-anchors it after a stall and
  // reports the stall.
  double noteGap(int64_t now, int32_t frames);
  // Counts a gap the clock was re-anchored over (see gapCount).
  void noteReanchoredGap();
  // The first callback after paceToRealTime: the clock, which a device
  // racing ahead has run ahead of the wall clock, is re-anchored as now and
  // the pacer starts.
  void beginPacingIfAsked();
  void appendInput(const float* const* inputs, int32_t inCount, int32_t frames);
  // Moves up to one block from the FIFOs into the World's input buses; the
  // number of buses filled.
  uint32_t feedInputBuses(int32_t inCount);
  // Plays the carry-over from frame 0; the frames filled.
  int32_t playCarryOver(float* const* outputs, int32_t outCount, int32_t frames);
  void account(int64_t started, int32_t frames);

  // ---- Settings ----
  int32_t mBlockSize = kDefaultBlock;
  // Written while the device is stopped; read by the watchdog at any time.
  std::atomic<int32_t> mRate{kDefaultRate};
  int32_t mDeviceOutputs = 2;
  int32_t mDeviceInputs = 2;
  int32_t mWorldOutputs = 2;
  int32_t mWorldInputs = 2;
  int32_t mOutputLatency = 0;
  int32_t mDeviceBufferSize = 0;  // 0 until a device announced one

  BlockClock mClock;
  std::function<void()> mWakeHook;
  std::atomic<RecordWriter*> mRecorder{nullptr};

  // ---- Stream state ----
  double mSamplePosition = 0.0;
  // Channel-major, one block per output channel.
  std::vector<float> mCarry;
  int32_t mCarryFill = 0;
  int32_t mCarryChannels = 0;
  // Channel c's FIFO holds mInputCapacity floats from c x mInputCapacity.
  std::vector<float> mInput;
  int32_t mInputCapacity = 0;
  int32_t mInputChannels = 1;
  int32_t mInputFill = 0;
  int32_t mInputLead = 0;

  std::atomic<bool> mMuted{false};
  std::atomic<bool> mPaceRequested{false};
  // Pacing has begun: set by the audio thread, cleared by a new timeline
  // or device (while the callback is muted or stopped; a muted callback may
  // still be leaving its wait).
  std::atomic<bool> mPacing{false};
  RealTimePacer mPacer;
  UnpacedDevices mUnpaced;
  // Odd while a device callback runs: incremented on entry and on exit.
  std::atomic<uint32_t> mCallbackSeq{0};
  bool mPriorityReported = false;
  bool mFirstCallbackReported = false;

  // ---- Statistics ----
  std::atomic<uint32_t> mProcessCounter{0};
  std::atomic<uint32_t> mBlocksProcessed{0};
  std::atomic<const RingReader*> mGateway{nullptr};
  std::atomic<uint32_t> mCallbackCount{0};
  std::atomic<uint32_t> mOverruns{0};
  std::atomic<uint32_t> mGaps{0};
  std::atomic<uint32_t> mPauses{0};
  double mLastOverrunLine = -1.0;  // steady seconds; never before
  double mLoadAverage = 0.0;
  double mLoadPeak = 0.0;
  int64_t mLastCallbackNanos = 0;  // steady clock; 0 = none yet
};

}  // namespace orvane
