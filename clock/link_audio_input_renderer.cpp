#include "clock/link_audio_input_renderer.h"

#include <cmath>

#include "clock/link_audio_samples.h"
#include "platform/float_to_int.h"

namespace orvane {

namespace {

// Catmull-Rom spline between p1 and p2 at fraction t, p0 and p3 the outer
// neighbours.
double catmullRom(double p0, double p1, double p2, double p3, double t) {
  return p1 + 0.5 * t * (p2 - p0 + t * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + t * (3.0 * (p1 - p2) + p3 - p0)));
}

// A buffer the renderer can place on the beat grid and read.
bool usableBuffer(const LinkAudioReceived& b) {
  return b.frames > 0 && b.channels > 0 && b.sampleRate > 0 && b.samples != nullptr && std::isfinite(b.beginBeat) &&
         std::isfinite(b.tempo) && b.tempo > 0.0;
}

}  // namespace

LinkAudioInputRenderer::LinkAudioInputRenderer(const LinkAudioBackend& backend)
    : mBackend(backend), mQueue(kQueueSlots) {}

LinkAudioInputRenderer::~LinkAudioInputRenderer() {
  // The subscription ends before the queue goes.
  mSubscription.reset();
}

bool LinkAudioInputRenderer::subscribe(LinkAudioBackend& backend, const LinkAudioId& channelId) {
  mSubscription = backend.subscribe(channelId, [this](const LinkAudioReceived& buffer) { receive(buffer); });
  return mSubscription != nullptr;
}

void LinkAudioInputRenderer::receive(const LinkAudioReceived& b) {
  mSampleRate.store(b.sampleRate, std::memory_order_relaxed);
  mChannels.store(b.channels, std::memory_order_relaxed);
  mReceived.fetch_add(1, std::memory_order_relaxed);
  if (mLastCount != 0) {
    // Gaps and repeats of the sender's count are counted, not repaired.
    if (b.count > mLastCount && b.count - mLastCount > 1)
      mLost.fetch_add(b.count - mLastCount - 1, std::memory_order_relaxed);
    else if (b.count == mLastCount)
      mDuplicates.fetch_add(1, std::memory_order_relaxed);
  }
  mLastCount = b.count;
  if (!usableBuffer(b)) return;

  LinkAudioInputBuffer* slot = mQueue.prepare();
  if (slot == nullptr) {
    mOverflows.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t frames = b.frames < LinkAudioInputBuffer::kMaxFrames ? b.frames : LinkAudioInputBuffer::kMaxFrames;
  const size_t stride = b.channels;
  const size_t rightOffset = b.channels >= 2 ? 1 : 0;
  for (size_t i = 0; i < frames; ++i) {
    slot->left[i] = linkAudioSampleToDouble(b.samples[i * stride]);
    slot->right[i] = linkAudioSampleToDouble(b.samples[i * stride + rightOffset]);
  }
  slot->channels = b.channels;
  slot->frames = frames;
  slot->sampleRate = b.sampleRate;
  slot->count = b.count;
  slot->beginBeat = b.beginBeat;
  slot->tempo = b.tempo;
  slot->sessionId = b.sessionId;
  mQueue.publish();
}

bool LinkAudioInputRenderer::beatsOf(const LinkAudioInputBuffer& b, double quantum, double* begin, double* end) const {
  if (b.sessionId != mBackend.sessionId()) return false;
  const double seconds = static_cast<double>(b.frames) / static_cast<double>(b.sampleRate);
  *begin = mBackend.localBeat(b.beginBeat, quantum);
  *end = mBackend.localBeat(b.beginBeat + seconds * b.tempo / 60.0, quantum);
  // A buffer that spans no beats cannot be placed (and would divide by 0).
  return std::isfinite(*begin) && std::isfinite(*end) && *end > *begin;
}

uint32_t LinkAudioInputRenderer::stop() {
  mHasHistory = false;
  mStarted = false;
  return 0;
}

void LinkAudioInputRenderer::pushHistory(double left, double right) {
  for (int i = 3; i > 0; --i) {
    mHistoryLeft[i] = mHistoryLeft[i - 1];
    mHistoryRight[i] = mHistoryRight[i - 1];
  }
  mHistoryLeft[0] = left;
  mHistoryRight[0] = right;
}

void LinkAudioInputRenderer::sourceFrame(uint64_t index, double* left, double* right) {
  if (index < mCursorStart) {
    mCursorBuffer = 0;
    mCursorStart = 0;
  }
  while (mCursorBuffer < mQueue.size()) {
    const LinkAudioInputBuffer& b = mQueue.at(mCursorBuffer);
    if (index - mCursorStart < b.frames) {
      *left = b.left[index - mCursorStart];
      *right = b.right[index - mCursorStart];
      return;
    }
    mCursorStart += b.frames;
    ++mCursorBuffer;
  }
  *left = 0.0;
  *right = 0.0;
}

void LinkAudioInputRenderer::releaseFront() {
  const uint64_t frames = mQueue.front().frames;
  mQueue.pop();
  if (mCursorBuffer > 0) {
    --mCursorBuffer;
    mCursorStart -= frames;
  } else {
    mCursorStart = 0;
  }
}

uint32_t LinkAudioInputRenderer::render(double* left, double* right, uint32_t n, const LinkAudioBlockTiming& timing) {
  mQueue.refresh();
  if (n == 0) return 0;
  const double quantum = timing.quantum;
  const double tempo = timing.tempo >= 1.0 ? timing.tempo : 120.0;
  const double latencyBeats = latency() * tempo / 60.0;
  const double startBeat = timing.beatAtStart - latencyBeats;
  const double endBeat = timing.beatAtEnd - latencyBeats;
  if (!std::isfinite(startBeat) || !std::isfinite(endBeat)) return stop();

  double begin = 0.0;
  double end = 0.0;
  if (!mStarted) {
    // Buffers of another session, and buffers that end before the beat to
    // play, can never be played.
    while (!mQueue.empty()) {
      if (beatsOf(mQueue.front(), quantum, &begin, &end) && !(end < startBeat)) break;
      mQueue.pop();
    }
  }
  if (mQueue.empty()) return stop();
  if (!mStarted) {
    const LinkAudioInputBuffer& front = mQueue.front();
    (void)beatsOf(front, quantum, &begin, &end);
    if (begin > startBeat) return stop();  // not due yet
    mPosition = static_cast<double>(front.frames) * (startBeat - begin) / (end - begin);
    mStarted = true;
    for (int i = 0; i < 4; ++i) {
      mHistoryLeft[i] = front.left[0];
      mHistoryRight[i] = front.right[0];
    }
  }

  // The buffer that holds the block's end beat, and the source frames up to
  // that beat: the span the block plays. Consecutive buffers' beats need not
  // meet exactly (the sender stamps each one on its own, rounded): an end
  // beat in the gap between two buffers belongs to the start of the later
  // one, rather than stopping the stream for a rounding.
  uint64_t passed = 0;
  size_t target = 0;
  for (; target < mQueue.size(); ++target) {
    const LinkAudioInputBuffer& b = mQueue.at(target);
    if (beatsOf(b, quantum, &begin, &end) && endBeat < end) break;
    passed += b.frames;
  }
  if (target == mQueue.size()) return stop();
  const double targetFrames = static_cast<double>(mQueue.at(target).frames);
  const double into = endBeat > begin ? (endBeat - begin) / (end - begin) : 0.0;
  const double span = static_cast<double>(passed) + targetFrames * into - mPosition;
  if (!(span > 0.0)) return stop();
  const double step = span / static_cast<double>(n);
  mRateDeviationPpm.store(truncToInt32((step - 1.0) * 1e6), std::memory_order_relaxed);

  mCursorBuffer = 0;
  mCursorStart = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const double x = mPosition + static_cast<double>(i) * step;
    const double whole = std::floor(x);
    // x never falls below 0: the read position only moves on.
    uint64_t k = whole > 0.0 ? static_cast<uint64_t>(truncToInt64(whole)) : 0;
    const double t = x - whole;
    while (!mHasHistory || mLastFetched < k) {
      const uint64_t r = mHasHistory ? mLastFetched + 1 : k;
      double l = 0.0;
      double rr = 0.0;
      sourceFrame(r == 0 ? 0 : r - 1, &l, &rr);
      pushHistory(l, rr);
      mLastFetched = r;
      mHasHistory = true;
    }
    left[i] = catmullRom(mHistoryLeft[3], mHistoryLeft[2], mHistoryLeft[1], mHistoryLeft[0], t);
    right[i] = catmullRom(mHistoryRight[3], mHistoryRight[2], mHistoryRight[1], mHistoryRight[0], t);
    // Positions are counted from the front buffer: a buffer read past is
    // released and the positions move back by its length.
    while (!mQueue.empty() && k >= mQueue.front().frames) {
      const uint64_t frames = mQueue.front().frames;
      mLastFetched -= frames;
      mPosition -= static_cast<double>(frames);
      k -= frames;
      releaseFront();
    }
  }
  mPosition += static_cast<double>(n) * step;

  double buffered = 0.0;
  for (size_t j = 0; j < mQueue.size(); ++j) {
    const LinkAudioInputBuffer& b = mQueue.at(j);
    const double frames = static_cast<double>(b.frames) - (j == 0 ? mPosition : 0.0);
    buffered += frames / static_cast<double>(b.sampleRate);
  }
  mBufferedSeconds.store(static_cast<float>(buffered), std::memory_order_relaxed);
  return n;
}

}  // namespace orvane
