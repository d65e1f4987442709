/*
 * Connects the engine's audio buses to Link Audio in both directions. Control calls create and
 * drop the main sink, the user sinks and the inputs, each group behind its own mutex, while the
 * audio thread renders inputs into bus pairs and publishes buses and the main output with a beat
 * stamp. The audio methods only try the locks and skip the work when one is busy, so control calls
 * do slow work such as subscribing outside them where they can. Atomic counts let the audio thread
 * skip empty lists without locking.
 */
#include "clock/link_audio_hub.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "clock/link_audio_samples.h"
#include "clock/link_platform.h"
#include "clock/link_session.h"
#include "engine/services/shared_segment_layout.h"
#include "platform/float_to_int.h"

namespace orvane {

namespace {

std::string hexId(const LinkAudioId& id) {
  std::string text;
  text.reserve(id.size() * 2);
  for (uint8_t byte : id) {
    char two[3];
    // Three chars hold two digits and the terminator. The zero padding keeps an eight-byte id at
    // sixteen characters: byte 10 becomes 0a.
    std::snprintf(two, sizeof two, "%02x", byte);
    text += two;
  }
  return text;
}

// Compares exactly, case included. The names must not be null; callers reject null first.
bool sameNames(const std::string& peer, const std::string& channel, const char* peerName, const char* channelName) {
  return peer == peerName && channel == channelName;
}

constexpr double kMaxInputLatency = 2.0;  // seconds
// An input that has received audio but holds less than this counts as starved; at 48000 Hz it is
// 240 frames.
constexpr float kStarvedBufferedSeconds = 0.005f;

}  // namespace

// The scratch arrays are allocated here so that renderInputs need not allocate; kMaxRenderFrames
// bounds the blocks it accepts.
LinkAudioHub::LinkAudioHub(LinkAudioBackend& backend, LinkSession& session)
    : mBackend(backend),
      mSession(session),
      mScratchLeft(std::make_unique<double[]>(kMaxRenderFrames)),
      mScratchRight(std::make_unique<double[]>(kMaxRenderFrames)) {}

LinkAudioHub::~LinkAudioHub() { dropAll(); }

// ---- Publishing the main output ----

void LinkAudioHub::createMainSinkLocked() {
  // The caller holds mMainSinkMutex. The old sink goes first, so two main sinks never exist side
  // by side; a refused creation leaves null.
  mMainSink.reset();
  mMainSink = mBackend.createSink(mMainSinkName, kSinkBufferSamples);
}

void LinkAudioHub::setAudioPublished(bool on, ClockState& state, bool linkEnabled) {
  if (on) {
    setClockFlags(state, kClockAudioPublished);
  } else {
    clearClockFlags(state, kClockAudioPublished);
  }
  // Goes on only when the value changes. A second call with true finds true already stored and
  // returns, so the running sink is not replaced.
  if (mPublishing.exchange(on, std::memory_order_acq_rel) == on) return;
  // With Link off only the clock flag and mPublishing change; restoreMainSink later creates the
  // sink from mPublishing.
  if (!linkEnabled) return;
  if (on) {
    std::lock_guard<std::mutex> lock(mMainSinkMutex);
    createMainSinkLocked();
    return;
  }
  // Turning publishing off drops the user sinks too. They are swapped out under the lock and
  // destroyed after it, which keeps the time publishSinks is shut out short.
  std::vector<Sink> dropped;
  {
    std::lock_guard<std::mutex> lock(mSinkListMutex);
    dropped.swap(mSinks);
    mSinkCount.store(0, std::memory_order_release);
  }
  dropped.clear();
  std::lock_guard<std::mutex> lock(mMainSinkMutex);
  mMainSink.reset();
}

bool LinkAudioHub::hasMainSink() {
  std::lock_guard<std::mutex> lock(mMainSinkMutex);
  return mMainSink != nullptr;
}

// Does nothing unless publishing is on; otherwise it makes a new main sink, replacing one that
// exists.
void LinkAudioHub::restoreMainSink() {
  if (!isAudioPublished()) return;
  std::lock_guard<std::mutex> lock(mMainSinkMutex);
  createMainSinkLocked();
}

// Leaves mPublishing as it is, so restoreMainSink can bring the main sink back. Inputs and user
// sinks are forgotten and must be added again.
void LinkAudioHub::dropAll() {
  clearInputs();
  std::vector<Sink> dropped;
  {
    std::lock_guard<std::mutex> lock(mSinkListMutex);
    dropped.swap(mSinks);
    mSinkCount.store(0, std::memory_order_release);
  }
  dropped.clear();
  std::lock_guard<std::mutex> lock(mMainSinkMutex);
  mMainSink.reset();
}

// ---- User sinks ----

bool LinkAudioHub::addSink(const char* name, int32_t bus, uint32_t channels) {
  // A negative bus would make every publish read before the bus array.
  if (name == nullptr || bus < 0 || (channels != 1 && channels != 2)) return false;
  // Created before the lock is taken, so a slow backend does not keep publishSinks from the list.
  std::shared_ptr<LinkAudioSink> sink = mBackend.createSink(name, kSinkBufferSamples);
  // Link Audio refusing the sink is a failure, not an entry that never
  // publishes.
  if (sink == nullptr) return false;
  // Declared outside the locked scope so that the old sink is destroyed only after the mutex is
  // released.
  std::shared_ptr<LinkAudioSink> replaced;
  {
    std::lock_guard<std::mutex> lock(mSinkListMutex);
    auto it = std::find_if(mSinks.begin(), mSinks.end(), [&](const Sink& s) { return s.name == name; });
    if (it != mSinks.end()) {
      replaced = std::move(it->sink);
      it->bus = bus;
      it->channels = channels;
      it->sink = std::move(sink);
      // Stays false until publishSinks gets a buffer from the new sink.
      it->active = false;
    } else {
      mSinks.push_back(Sink{name, bus, channels, std::move(sink), false});
    }
    // Mirrors the list size, so publishSinks can return early without the lock.
    mSinkCount.store(static_cast<uint32_t>(mSinks.size()), std::memory_order_release);
  }
  return true;
}

void LinkAudioHub::removeSink(const char* name) {
  if (name == nullptr) return;
  std::vector<Sink> removed;
  {
    std::lock_guard<std::mutex> lock(mSinkListMutex);
    // Moves the matching entries to the end and keeps the order of the others. An unknown name
    // changes nothing; removed entries are destroyed on return, after the unlock.
    auto keep = std::stable_partition(mSinks.begin(), mSinks.end(), [&](const Sink& s) { return s.name != name; });
    std::move(keep, mSinks.end(), std::back_inserter(removed));
    mSinks.erase(keep, mSinks.end());
    mSinkCount.store(static_cast<uint32_t>(mSinks.size()), std::memory_order_release);
  }
}

std::vector<LinkAudioSinkInfo> LinkAudioHub::sinks() {
  std::lock_guard<std::mutex> lock(mSinkListMutex);
  std::vector<LinkAudioSinkInfo> list;
  list.reserve(mSinks.size());
  for (const Sink& s : mSinks) list.push_back(LinkAudioSinkInfo{s.name, s.bus, s.channels, s.active});
  return list;
}

// ---- Inputs ----

std::vector<LinkAudioChannelInfo> LinkAudioHub::channels() const {
  std::vector<LinkAudioChannelInfo> list;
  for (const LinkAudioChannel& c : mBackend.channels())
    list.push_back(LinkAudioChannelInfo{hexId(c.channelId), c.channelName, hexId(c.peerId), c.peerName});
  return list;
}

bool LinkAudioHub::addInput(const char* peerName, const char* channelName, int32_t bus) {
  // A negative bus would put the pair before the bus array.
  if (peerName == nullptr || channelName == nullptr || bus < 0) return false;
  LinkAudioId channelId{};
  {
    const std::vector<LinkAudioChannel> offered = mBackend.channels();
    // When several channels carry the same two names, the first in the backend's order is taken.
    auto it = std::find_if(offered.begin(), offered.end(), [&](const LinkAudioChannel& c) {
      return sameNames(c.peerName, c.channelName, peerName, channelName);
    });
    if (it == offered.end()) return false;
    channelId = it->channelId;
  }
  const auto wanted = static_cast<uint32_t>(bus);

  // The entry with these names, or none; -2 when another input's pair
  // overlaps the requested one.
  const auto scan = [&]() -> ptrdiff_t {
    ptrdiff_t existing = -1;
    for (size_t i = 0; i < mInputs.size(); ++i) {
      const Input& in = mInputs[i];
      if (sameNames(in.peerName, in.channelName, peerName, channelName)) {
        // An entry with the same names is exempt from the overlap test, so an input may move to a
        // pair that overlaps its own old one.
        if (existing < 0) existing = static_cast<ptrdiff_t>(i);
        continue;
      }
      // An input fills bus and bus + 1, so starts one apart collide: with one at 4, bus 5 is
      // refused and 6 is accepted. Signed 64-bit arithmetic keeps the difference from wrapping.
      const int64_t apart = static_cast<int64_t>(in.bus) - static_cast<int64_t>(wanted);
      if (apart >= -1 && apart <= 1) return -2;
    }
    return existing;
  };

  {
    std::lock_guard<std::mutex> lock(mInputsMutex);
    const ptrdiff_t existing = scan();
    if (existing == -2) return false;
    // The same channel again only moves the pair and keeps the running subscription. A new channel
    // id under the old names needs a new subscription below.
    if (existing >= 0 && mInputs[static_cast<size_t>(existing)].channelId == channelId) {
      mInputs[static_cast<size_t>(existing)].bus = wanted;
      return true;
    }
  }

  // Subscribing waits on Link Audio: outside the lock.
  auto renderer = std::make_unique<LinkAudioInputRenderer>(mBackend);
  if (!renderer->subscribe(mBackend, channelId)) return false;

  std::unique_ptr<LinkAudioInputRenderer> replaced;
  {
    std::lock_guard<std::mutex> lock(mInputsMutex);
    // Scans again because the list may have changed while the lock was free; the earlier index may
    // be stale and another input may now hold the pair.
    const ptrdiff_t existing = scan();
    if (existing == -2) return false;
    if (existing >= 0) {
      Input& in = mInputs[static_cast<size_t>(existing)];
      replaced = std::move(in.renderer);
      in.renderer = std::move(renderer);
      in.bus = wanted;
      in.peerName = peerName;
      in.channelName = channelName;
      in.channelId = channelId;
    } else {
      mInputs.push_back(Input{std::move(renderer), wanted, peerName, channelName, channelId});
    }
    mInputCount.store(static_cast<uint32_t>(mInputs.size()), std::memory_order_release);
  }
  // The replaced renderer (and its subscription) ends here, outside the
  // lock, so that the audio thread skips no block for it.
  return true;
}

void LinkAudioHub::removeInput(const char* peerName, const char* channelName) {
  if (peerName == nullptr || channelName == nullptr) return;
  // Holds the removed inputs past the locked scope, because ending a subscription may wait for a
  // delivery in progress.
  std::vector<Input> removed;
  {
    std::lock_guard<std::mutex> lock(mInputsMutex);
    auto keep = std::stable_partition(mInputs.begin(), mInputs.end(), [&](const Input& in) {
      return !sameNames(in.peerName, in.channelName, peerName, channelName);
    });
    std::move(keep, mInputs.end(), std::back_inserter(removed));
    mInputs.erase(keep, mInputs.end());
    mInputCount.store(static_cast<uint32_t>(mInputs.size()), std::memory_order_release);
  }
}

void LinkAudioHub::clearInputs() {
  std::vector<Input> removed;
  {
    std::lock_guard<std::mutex> lock(mInputsMutex);
    removed.swap(mInputs);
    mInputCount.store(0, std::memory_order_release);
  }
}

bool LinkAudioHub::setInputLatency(const char* peerName, const char* channelName, double seconds) {
  if (peerName == nullptr || channelName == nullptr) return false;
  // Written as a negated range so that NaN, which fails both comparisons, is rejected. Both 0 and
  // 2 seconds are accepted.
  if (!(seconds >= 0.0 && seconds <= kMaxInputLatency)) return false;
  std::lock_guard<std::mutex> lock(mInputsMutex);
  for (Input& in : mInputs) {
    if (sameNames(in.peerName, in.channelName, peerName, channelName)) {
      in.renderer->setLatency(seconds);
      return true;
    }
  }
  return false;
}

std::vector<LinkAudioInputInfo> LinkAudioHub::inputs() {
  // While this list is built, renderInputs cannot get the lock and leaves its buses as they were
  // for that block.
  std::lock_guard<std::mutex> lock(mInputsMutex);
  std::vector<LinkAudioInputInfo> list;
  list.reserve(mInputs.size());
  for (const Input& in : mInputs) {
    const LinkAudioInputRenderer& r = *in.renderer;
    LinkAudioInputInfo info;
    info.peerName = in.peerName;
    info.channelName = in.channelName;
    info.bus = static_cast<int32_t>(in.bus);
    info.sampleRate = r.sampleRate();
    info.channels = r.channels();
    info.bufferedSeconds = r.bufferedSeconds();
    // Tested first, because an input that has received nothing is waiting rather than starved,
    // however empty its buffer.
    if (r.received() == 0)
      info.state = kLinkAudioInputWaiting;
    else
      info.state = info.bufferedSeconds < kStarvedBufferedSeconds ? kLinkAudioInputStarved : kLinkAudioInputReceiving;
    info.overflows = r.overflows();
    info.lost = r.lost();
    info.received = r.received();
    info.duplicates = r.duplicates();
    info.latency = r.latency();
    list.push_back(std::move(info));
  }
  return list;
}

// ---- Audio thread ----

int64_t LinkAudioHub::linkTimeFor(uint64_t hostTime) const {
  // A device time Link cannot convert is replaced by the present.
  if (hostTime == 0 || hostTime > static_cast<uint64_t>(kMaxLinkMicros)) return mSession.nowMicros();
  // Here hostTime lies between 1 and kMaxLinkMicros, so the cast to signed keeps its value.
  return static_cast<int64_t>(hostTime);
}

// Writes the stamp only on success. Uses Link's audio-thread capture, so it belongs on the audio
// thread.
bool LinkAudioHub::stampFor(uint64_t hostTime, double quantum, LinkAudioStamp* stamp) const {
  const int64_t time = linkTimeFor(hostTime);
  if (!linkAcceptsQuantum(quantum) || !linkAcceptsMicros(time)) return false;
  const auto state = mSession.link().captureAudioSessionState();
  stamp->beat = state.beatAtTime(std::chrono::microseconds(time), quantum);
  stamp->quantum = quantum;
  stamp->tempo = state.tempo();
  stamp->hostTime = time;
  return true;
}

// gaveBuffer reports whether the sink lent a buffer, separately from the result: a block too long
// for the buffer sets it true yet returns false. A null right channel means mono.
bool LinkAudioHub::commitBlock(LinkAudioSink& sink, const float* left, const float* right, uint64_t frames,
                               uint32_t sampleRate, const LinkAudioStamp& stamp, bool* gaveBuffer) {
  size_t capacity = 0;
  int16_t* buffer = sink.retainBuffer(&capacity);
  *gaveBuffer = buffer != nullptr;
  if (buffer == nullptr) return false;
  const uint32_t channels = right != nullptr ? 2 : 1;
  // Dividing the capacity avoids overflow in frames times channels. A capacity of 1024 samples
  // takes 512 stereo frames; a longer block is dropped whole and the buffer handed back.
  if (frames > capacity / channels) {
    sink.releaseBuffer();
    return false;
  }
  interleaveLinkAudioSamples(buffer, left, right, frames);
  sink.commitBuffer(stamp, static_cast<size_t>(frames), channels, sampleRate);
  return true;
}

void LinkAudioHub::renderInputs(float* buses, uint32_t frames, uint32_t numBuses, uint32_t sampleRate,
                                uint64_t hostTime, LinkAudioBusWritten busWritten) {
  if (buses == nullptr || mInputCount.load(std::memory_order_acquire) == 0) return;
  // The audio thread must not wait for a control call, so a busy lock skips the block. The guard
  // below adopts the lock and releases it on every return.
  if (!mInputsMutex.try_lock()) return;
  std::lock_guard<std::mutex> lock(mInputsMutex, std::adopt_lock);
  // The frame limit protects the scratch arrays, and the rate check protects the division below.
  if (mInputs.empty() || frames == 0 || frames > kMaxRenderFrames || sampleRate == 0) return;

  const int64_t start = linkTimeFor(hostTime);
  // Truncates to whole microseconds: 512 frames at 48000 Hz last 10666.
  const int64_t end = start + truncToInt64(static_cast<double>(frames) / sampleRate * 1e6);
  if (!linkAcceptsMicros(start) || !linkAcceptsMicros(end)) return;
  // One capture serves the tempo and both beats, so a tempo change in between cannot make them
  // disagree.
  const auto state = mSession.link().captureAudioSessionState();
  LinkAudioBlockTiming timing;
  timing.tempo = state.tempo();
  timing.beatAtStart = state.beatAtTime(std::chrono::microseconds(start), kInputQuantum);
  timing.beatAtEnd = state.beatAtTime(std::chrono::microseconds(end), kInputQuantum);
  timing.quantum = kInputQuantum;

  double* left = mScratchLeft.get();
  double* right = mScratchRight.get();
  for (Input& in : mInputs) {
    // Both buses of the pair must exist: with 16 buses, 14 is rendered and 15 is skipped.
    if (static_cast<uint64_t>(in.bus) + 1 >= numBuses) continue;
    const uint32_t rendered = in.renderer->render(left, right, frames, timing);
    // Counts per input, so two short inputs in one block add 2.
    if (rendered < frames) mShortRenders.fetch_add(1, std::memory_order_relaxed);
    // Buses lie one after another, frames samples each: with 64 frames, bus 4 starts at sample
    // 256.
    float* busLeft = buses + static_cast<size_t>(in.bus) * frames;
    float* busRight = busLeft + frames;
    for (uint32_t i = 0; i < rendered; ++i) {
      busLeft[i] = static_cast<float>(left[i]);
      busRight[i] = static_cast<float>(right[i]);
    }
    // Silences the part the renderer could not fill; otherwise old bus contents would sound there.
    std::memset(busLeft + rendered, 0, sizeof(float) * (frames - rendered));
    std::memset(busRight + rendered, 0, sizeof(float) * (frames - rendered));
    // Both buses are marked even when only silence was written, since their contents changed.
    if (busWritten != nullptr) {
      busWritten(in.bus);
      busWritten(in.bus + 1);
    }
  }
}

bool LinkAudioHub::publishMainOutput(const float* left, const float* right, uint64_t frames, int32_t sampleRate,
                                     uint64_t hostTime, double quantum) {
  if (left == nullptr || frames == 0 || sampleRate <= 0) return false;
  if (!mMainSinkMutex.try_lock()) return false;
  std::lock_guard<std::mutex> lock(mMainSinkMutex, std::adopt_lock);
  if (mMainSink == nullptr) return false;
  LinkAudioStamp stamp;
  if (!stampFor(hostTime, quantum, &stamp)) return false;
  bool gaveBuffer = false;
  return commitBlock(*mMainSink, left, right, frames, static_cast<uint32_t>(sampleRate), stamp, &gaveBuffer);
}

void LinkAudioHub::publishSinks(const float* buses, uint32_t frames, int32_t numBuses, int32_t sampleRate,
                                uint64_t hostTime, double quantum) {
  if (buses == nullptr || mSinkCount.load(std::memory_order_acquire) == 0) return;
  if (frames == 0 || sampleRate <= 0) return;
  if (!mSinkListMutex.try_lock()) return;
  std::lock_guard<std::mutex> lock(mSinkListMutex, std::adopt_lock);
  LinkAudioStamp stamp;
  // One stamp serves all sinks, so their buffers of this block share the same beat.
  if (!stampFor(hostTime, quantum, &stamp)) return;
  for (Sink& s : mSinks) {
    // Entries whose buses do not exist (now) are skipped and keep their
    // state.
    if (s.bus < 0 || static_cast<int64_t>(s.bus) + s.channels > numBuses) continue;
    const float* left = buses + static_cast<size_t>(s.bus) * frames;
    const float* right = s.channels == 2 ? left + frames : nullptr;
    bool gaveBuffer = false;
    (void)commitBlock(*s.sink, left, right, frames, static_cast<uint32_t>(sampleRate), stamp, &gaveBuffer);
    // Means that the sink lent a buffer for this block, even if the block was too long to commit.
    s.active = gaveBuffer;
  }
}

// Never waits for a lock. When the sink or input mutex is busy, those metrics keep their last
// values; the main output falls back on whether publishing is on.
void LinkAudioHub::exportStatus(EngineMetrics* metrics) {
  if (metrics == nullptr) return;
  bool mainPublished = false;
  if (mMainSinkMutex.try_lock()) {
    mainPublished = isAudioPublished() && mMainSink != nullptr;
    mMainSinkMutex.unlock();
  } else {
    mainPublished = isAudioPublished();
  }
  metrics->linkAudioPublished.store(mainPublished ? 1u : 0u, std::memory_order_relaxed);
  if (mSinkListMutex.try_lock()) {
    metrics->linkAudioSinks.store(static_cast<uint32_t>(mSinks.size()), std::memory_order_relaxed);
    mSinkListMutex.unlock();
  }
  metrics->linkAudioInShortRenders.store(static_cast<uint32_t>(mShortRenders.load(std::memory_order_relaxed)),
                                         std::memory_order_relaxed);
  if (mInputsMutex.try_lock()) {
    uint32_t channels = 0;
    uint32_t rate = 0;
    float buffered = 0.f;
    int32_t ppm = 0;
    // Channels are summed and the largest buffer is kept, but rate and deviation come from the
    // last input. An empty list reports zeros.
    for (const Input& in : mInputs) {
      channels += in.renderer->channels();
      rate = in.renderer->sampleRate();
      buffered = std::max(buffered, in.renderer->bufferedSeconds());
      ppm = in.renderer->rateDeviationPpm();
    }
    mInputsMutex.unlock();
    metrics->linkAudioInChannels.store(channels, std::memory_order_relaxed);
    metrics->linkAudioInSampleRate.store(rate, std::memory_order_relaxed);
    // The read position may stand a fraction past the front buffer for a
    // moment: never below 0.
    const int64_t bufferedMs = truncToInt64(static_cast<double>(buffered) * 1000.0);
    metrics->linkAudioInMaxBufferMs.store(static_cast<uint32_t>(std::clamp<int64_t>(bufferedMs, 0, UINT32_MAX)),
                                          std::memory_order_relaxed);
    // The conversion to unsigned wraps a negative deviation, so -5 is stored as 4294967291; a
    // reader must convert it back to signed.
    metrics->linkAudioInRatePpm.store(static_cast<uint32_t>(ppm), std::memory_order_relaxed);
  }
}

}  // namespace orvane
