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
    : backend_(backend), queue_(kQueueSlots) {}

LinkAudioInputRenderer::~LinkAudioInputRenderer() {
  // The subscription ends before the queue goes.
  subscription_.reset();
}

bool LinkAudioInputRenderer::subscribe(LinkAudioBackend& backend, const LinkAudioId& channelId) {
  subscription_ = backend.subscribe(channelId, [this](const LinkAudioReceived& buffer) { receive(buffer); });
  return subscription_ != nullptr;
}

void LinkAudioInputRenderer::receive(const LinkAudioReceived& b) {
  sampleRate_.store(b.sampleRate, std::memory_order_relaxed);
  channels_.store(b.channels, std::memory_order_relaxed);
  received_.fetch_add(1, std::memory_order_relaxed);
  if (lastCount_ != 0) {
    // Gaps and repeats of the sender's count are counted, not repaired.
    if (b.count > lastCount_ && b.count - lastCount_ > 1)
      lost_.fetch_add(b.count - lastCount_ - 1, std::memory_order_relaxed);
    else if (b.count == lastCount_)
      duplicates_.fetch_add(1, std::memory_order_relaxed);
  }
  lastCount_ = b.count;
  if (!usableBuffer(b)) return;

  LinkAudioInputBuffer* slot = queue_.prepare();
  if (slot == nullptr) {
    overflows_.fetch_add(1, std::memory_order_relaxed);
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
  queue_.publish();
}

bool LinkAudioInputRenderer::beatsOf(const LinkAudioInputBuffer& b, double quantum, double* begin, double* end) const {
  if (b.sessionId != backend_.sessionId()) return false;
  const double seconds = static_cast<double>(b.frames) / static_cast<double>(b.sampleRate);
  *begin = backend_.localBeat(b.beginBeat, quantum);
  *end = backend_.localBeat(b.beginBeat + seconds * b.tempo / 60.0, quantum);
  // A buffer that spans no beats cannot be placed (and would divide by 0).
  return std::isfinite(*begin) && std::isfinite(*end) && *end > *begin;
}

uint32_t LinkAudioInputRenderer::stop() {
  hasHistory_ = false;
  started_ = false;
  return 0;
}

void LinkAudioInputRenderer::pushHistory(double left, double right) {
  for (int i = 3; i > 0; --i) {
    historyLeft_[i] = historyLeft_[i - 1];
    historyRight_[i] = historyRight_[i - 1];
  }
  historyLeft_[0] = left;
  historyRight_[0] = right;
}

void LinkAudioInputRenderer::sourceFrame(uint64_t index, double* left, double* right) {
  if (index < cursorStart_) {
    cursorBuffer_ = 0;
    cursorStart_ = 0;
  }
  while (cursorBuffer_ < queue_.size()) {
    const LinkAudioInputBuffer& b = queue_.at(cursorBuffer_);
    if (index - cursorStart_ < b.frames) {
      *left = b.left[index - cursorStart_];
      *right = b.right[index - cursorStart_];
      return;
    }
    cursorStart_ += b.frames;
    ++cursorBuffer_;
  }
  *left = 0.0;
  *right = 0.0;
}

void LinkAudioInputRenderer::releaseFront() {
  const uint64_t frames = queue_.front().frames;
  queue_.pop();
  if (cursorBuffer_ > 0) {
    --cursorBuffer_;
    cursorStart_ -= frames;
  } else {
    cursorStart_ = 0;
  }
}

uint32_t LinkAudioInputRenderer::render(double* left, double* right, uint32_t n, const LinkAudioBlockTiming& timing) {
  queue_.refresh();
  if (n == 0) return 0;
  const double quantum = timing.quantum;
  const double tempo = timing.tempo >= 1.0 ? timing.tempo : 120.0;
  const double latencyBeats = latency() * tempo / 60.0;
  const double startBeat = timing.beatAtStart - latencyBeats;
  const double endBeat = timing.beatAtEnd - latencyBeats;
  if (!std::isfinite(startBeat) || !std::isfinite(endBeat)) return stop();

  double begin = 0.0;
  double end = 0.0;
  if (!started_) {
    // Buffers of another session, and buffers that end before the beat to
    // play, can never be played.
    while (!queue_.empty()) {
      if (beatsOf(queue_.front(), quantum, &begin, &end) && !(end < startBeat)) break;
      queue_.pop();
    }
  }
  if (queue_.empty()) return stop();
  if (!started_) {
    const LinkAudioInputBuffer& front = queue_.front();
    (void)beatsOf(front, quantum, &begin, &end);
    if (begin > startBeat) return stop();  // not due yet
    position_ = static_cast<double>(front.frames) * (startBeat - begin) / (end - begin);
    started_ = true;
    for (int i = 0; i < 4; ++i) {
      historyLeft_[i] = front.left[0];
      historyRight_[i] = front.right[0];
    }
  }

  // The buffer that holds the block's end beat, and the source frames up to
  // that beat: the span the block plays. Consecutive buffers' beats need not
  // meet exactly (the sender stamps each one on its own, rounded): an end
  // beat in the gap between two buffers belongs to the start of the later
  // one, rather than stopping the stream for a rounding.
  uint64_t passed = 0;
  size_t target = 0;
  for (; target < queue_.size(); ++target) {
    const LinkAudioInputBuffer& b = queue_.at(target);
    if (beatsOf(b, quantum, &begin, &end) && endBeat < end) break;
    passed += b.frames;
  }
  if (target == queue_.size()) return stop();
  const double targetFrames = static_cast<double>(queue_.at(target).frames);
  const double into = endBeat > begin ? (endBeat - begin) / (end - begin) : 0.0;
  const double span = static_cast<double>(passed) + targetFrames * into - position_;
  if (!(span > 0.0)) return stop();
  const double step = span / static_cast<double>(n);
  rateDeviationPpm_.store(truncToInt32((step - 1.0) * 1e6), std::memory_order_relaxed);

  cursorBuffer_ = 0;
  cursorStart_ = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const double x = position_ + static_cast<double>(i) * step;
    const double whole = std::floor(x);
    // x never falls below 0: the read position only moves on.
    uint64_t k = whole > 0.0 ? static_cast<uint64_t>(truncToInt64(whole)) : 0;
    const double t = x - whole;
    while (!hasHistory_ || lastFetched_ < k) {
      const uint64_t r = hasHistory_ ? lastFetched_ + 1 : k;
      double l = 0.0;
      double rr = 0.0;
      sourceFrame(r == 0 ? 0 : r - 1, &l, &rr);
      pushHistory(l, rr);
      lastFetched_ = r;
      hasHistory_ = true;
    }
    left[i] = catmullRom(historyLeft_[3], historyLeft_[2], historyLeft_[1], historyLeft_[0], t);
    right[i] = catmullRom(historyRight_[3], historyRight_[2], historyRight_[1], historyRight_[0], t);
    // Positions are counted from the front buffer: a buffer read past is
    // released and the positions move back by its length.
    while (!queue_.empty() && k >= queue_.front().frames) {
      const uint64_t frames = queue_.front().frames;
      lastFetched_ -= frames;
      position_ -= static_cast<double>(frames);
      k -= frames;
      releaseFront();
    }
  }
  position_ += static_cast<double>(n) * step;

  double buffered = 0.0;
  for (size_t j = 0; j < queue_.size(); ++j) {
    const LinkAudioInputBuffer& b = queue_.at(j);
    const double frames = static_cast<double>(b.frames) - (j == 0 ? position_ : 0.0);
    buffered += frames / static_cast<double>(b.sampleRate);
  }
  bufferedSeconds_.store(static_cast<float>(buffered), std::memory_order_relaxed);
  return n;
}

}  // namespace orvane
