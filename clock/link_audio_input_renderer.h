// One subscribed Link Audio channel, rendered into two channels of the
// engine aligned to the shared beat grid.
//
// Link's thread hands every received buffer to receive(), which converts it
// to doubles and queues it; the audio thread calls render() once per engine
// block. A render finds, from the local beat grid, the beat the block should
// play (the block's beat minus the latency) and where in the queued audio
// that beat falls, and resamples the queued audio so that the block ends
// exactly where the grid says: the step through the source absorbs
// differences of sample rate and clock between the peers.
//
// A renderer starts at the first render whose beat lies within the queued
// audio and then reads on from block to block without skipping; it stops
// (renders nothing, and starts again later) when the queue runs dry, the
// beat grid jumps out of the queued range, or the span to play is not
// positive. Before a start, buffers of another session and buffers wholly
// before the target beat are dropped.
//
// Interpolation is 4-point Catmull-Rom over a history of four source frames
// that trails the read position by a fixed three frames.
//
// Threads: receive() on Link's thread (the one producer), render() on the
// audio thread (the one consumer); they meet only in the queue and the
// atomic counters. Neither allocates. The latency may be set from any
// thread; it takes effect at the next render.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "clock/link_audio.h"
#include "clock/link_audio_queue.h"

namespace orvane {

// One queued buffer of a subscribed channel.
struct LinkAudioInputBuffer {
  static constexpr size_t kMaxFrames = 512;
  double left[kMaxFrames];
  double right[kMaxFrames];
  uint64_t channels;
  uint64_t frames;  // at most kMaxFrames
  uint32_t sampleRate;
  uint64_t count;      // the sender's buffer count
  double beginBeat;    // the sender's beat at the first frame
  double tempo;        // the sender's tempo
  uint64_t sessionId;  // the session the beats belong to
};

// The local beat grid for one block, from the captured session state.
struct LinkAudioBlockTiming {
  double tempo = 120.0;      // the session tempo (below 1 counts as 120)
  double beatAtStart = 0.0;  // local beat at the block's host time
  double beatAtEnd = 0.0;    // local beat at host time + the block's duration
  double quantum = 4.0;
};

class LinkAudioInputRenderer {
 public:
  static constexpr size_t kQueueSlots = 2048;
  static constexpr double kDefaultLatency = 0.05;  // seconds

  // The backend says which session is local and maps the buffers' beats.
  explicit LinkAudioInputRenderer(const LinkAudioBackend& backend);
  ~LinkAudioInputRenderer();

  LinkAudioInputRenderer(const LinkAudioInputRenderer&) = delete;
  LinkAudioInputRenderer& operator=(const LinkAudioInputRenderer&) = delete;

  // Subscribes to the channel through the backend, every buffer going to
  // receive(); false when the backend refuses. The subscription ends with
  // the renderer.
  bool subscribe(LinkAudioBackend& backend, const LinkAudioId& channelId);

  // One buffer from the channel (Link's thread). Counts it, and queues its
  // first two channels (one channel goes to both sides) as doubles, at most
  // 512 frames; a buffer the queue has no room for is dropped and counted.
  // A buffer no render could use (no frames, no channels, no rate, no
  // samples, a beat or tempo that is not a positive finite number) is
  // counted as received and dropped.
  void receive(const LinkAudioReceived& buffer);

  // Renders n frames into left and right (audio thread): n, or 0 when
  // nothing could be rendered (the arrays are then left as they were).
  uint32_t render(double* left, double* right, uint32_t n, const LinkAudioBlockTiming& timing);

  void setLatency(double seconds) { mLatency.store(seconds, std::memory_order_relaxed); }
  double latency() const { return mLatency.load(std::memory_order_relaxed); }

  // Statistics; any thread.
  uint32_t sampleRate() const { return mSampleRate.load(std::memory_order_relaxed); }
  uint32_t channels() const { return mChannels.load(std::memory_order_relaxed); }
  float bufferedSeconds() const { return mBufferedSeconds.load(std::memory_order_relaxed); }
  int32_t rateDeviationPpm() const { return mRateDeviationPpm.load(std::memory_order_relaxed); }
  uint64_t overflows() const { return mOverflows.load(std::memory_order_relaxed); }
  uint64_t lost() const { return mLost.load(std::memory_order_relaxed); }
  uint64_t received() const { return mReceived.load(std::memory_order_relaxed); }
  uint64_t duplicates() const { return mDuplicates.load(std::memory_order_relaxed); }
  // Audio thread only.
  bool started() const { return mStarted; }

 private:
  // Begin and end beat of a queued buffer on the local grid; false when the
  // buffer belongs to another session.
  bool beatsOf(const LinkAudioInputBuffer& buffer, double quantum, double* begin, double* end) const;
  // Stops reading: the next render starts afresh.
  uint32_t stop();
  // Source frame `index` counted across the queued buffers from the front;
  // 0 beyond the queued audio. Indices rise within a render, so a cursor
  // walks the queue once.
  void sourceFrame(uint64_t index, double* left, double* right);
  void releaseFront();
  void pushHistory(double left, double right);

  const LinkAudioBackend& mBackend;
  LinkAudioQueue<LinkAudioInputBuffer> mQueue;

  // Audio thread.
  double mHistoryLeft[4] = {};  // newest first
  double mHistoryRight[4] = {};
  uint64_t mLastFetched = 0;  // source frame of the newest history sample
  bool mHasHistory = false;
  double mPosition = 0.0;  // read position in frames within the front buffer
  bool mStarted = false;
  size_t mCursorBuffer = 0;  // sourceFrame's place in the queue
  uint64_t mCursorStart = 0;

  // Statistics.
  std::atomic<uint32_t> mSampleRate{0};
  std::atomic<uint32_t> mChannels{0};
  std::atomic<float> mBufferedSeconds{0.f};
  std::atomic<int32_t> mRateDeviationPpm{0};
  std::atomic<uint64_t> mOverflows{0};
  std::atomic<uint64_t> mLost{0};
  std::atomic<uint64_t> mReceived{0};
  std::atomic<uint64_t> mDuplicates{0};
  uint64_t mLastCount = 0;  // Link's thread
  std::atomic<double> mLatency{kDefaultLatency};

  // Last, so that it ends first: no buffer arrives for a renderer being
  // destroyed.
  std::unique_ptr<LinkAudioSubscription> mSubscription;
};

}  // namespace orvane
