/*
 * Keeps a whole audio session in one mutex-guarded State, which the backend, its sinks and its
 * subscriptions share by shared_ptr, so that whichever goes last frees it. A sink lends out its
 * one buffer, and a commit copies the samples into a record and then calls the matching
 * subscribers on the committing thread. Audio of other peers takes the same delivery path through
 * deliver(). Methods whose names end in Locked rely on the caller holding the mutex.
 */
#include "clock/in_process_link_audio.h"

#include <algorithm>
#include <mutex>

namespace orvane {

struct InProcessLinkAudio::State {
  struct Channel {
    LinkAudioChannel info;
    bool local = false;  // a sink of this process
  };
  struct Subscriber {
    uint64_t key;
    LinkAudioId channelId;
    std::function<void(const LinkAudioReceived&)> onBuffer;
  };

  // Read without the lock by peerName(), so it must not change after the constructor has set it.
  std::string peerName;
  LinkAudioId peerId{};
  const InProcessLinkAudio* owner = nullptr;
  mutable std::mutex mutex;
  std::vector<Channel> channels;
  std::vector<Subscriber> subscribers;
  std::vector<Commit> commits;
  // Serves peer ids, channel ids and subscription keys alike, so one number is not given out
  // twice.
  uint64_t nextId = 1;
  size_t sinks = 0;
  // Atomic because retainBuffer reads it without taking the mutex.
  std::atomic<bool> sinksGiveBuffers{true};

  LinkAudioId newIdLocked() {
    LinkAudioId id{};
    const uint64_t n = nextId++;
    // A recognisable prefix, then the serial number.
    id[0] = 0x1a;
    // Writes the serial big-endian from the last byte back: 258 gives id[6] = 1 and id[7] = 2.
    // Only its low 56 bits fit, since id[0] holds the prefix.
    for (int i = 0; i < 7; ++i) id[7 - i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
  }

  // The callbacks run with the mutex held, so they must not call back into methods that lock it or
  // destroy a subscription: std::mutex is not recursive.
  size_t deliverLocked(const LinkAudioId& channelId, const LinkAudioReceived& buffer) {
    size_t reached = 0;
    for (const Subscriber& s : subscribers) {
      if (s.channelId != channelId) continue;
      s.onBuffer(buffer);
      ++reached;
    }
    return reached;
  }
};

namespace {

class Sink final : public LinkAudioSink {
 public:
  Sink(std::shared_ptr<InProcessLinkAudio::State> state, std::string name, LinkAudioId channelId, size_t maxSamples)
      : mState(std::move(state)), mName(std::move(name)), mChannelId(channelId), mBuffer(maxSamples) {}

  // Withdraws the channel from the session. Entries in subscribers stay until their own
  // Subscription objects go.
  ~Sink() override {
    std::lock_guard<std::mutex> lock(mState->mutex);
    auto& channels = mState->channels;
    channels.erase(
        std::remove_if(channels.begin(), channels.end(), [&](const auto& c) { return c.info.channelId == mChannelId; }),
        channels.end());
    mState->sinks -= 1;
  }

  int16_t* retainBuffer(size_t* capacitySamples) override {
    // A sink has a single buffer, so a second retain before commit or release gets null and
    // capacity 0.
    if (!mState->sinksGiveBuffers.load() || mRetained) {
      *capacitySamples = 0;
      return nullptr;
    }
    mRetained = true;
    *capacitySamples = mBuffer.size();
    return mBuffer.data();
  }

  void commitBuffer(const LinkAudioStamp& stamp, size_t frames, uint32_t channels, uint32_t sampleRate) override {
    // A commit without a retained buffer is ignored: no record, no count, no delivery.
    if (!mRetained) return;
    mRetained = false;
    const size_t samples = std::min(frames * channels, mBuffer.size());
    InProcessLinkAudio::Commit commit;
    commit.sink = mName;
    commit.count = ++mCount;
    commit.stamp = stamp;
    commit.frames = frames;
    commit.channels = channels;
    commit.sampleRate = sampleRate;
    commit.samples.assign(mBuffer.begin(), mBuffer.begin() + static_cast<ptrdiff_t>(samples));

    LinkAudioReceived received;
    // Points into the sink's own buffer, because the commit record is moved into the list before
    // delivery.
    received.samples = mBuffer.data();
    received.frames = frames;
    received.channels = channels;
    received.sampleRate = sampleRate;
    received.count = commit.count;
    received.beginBeat = stamp.beat;
    received.tempo = stamp.tempo;

    std::lock_guard<std::mutex> lock(mState->mutex);
    // The owner is null once the backend has been destroyed; a sink that outlives it delivers with
    // session 0.
    received.sessionId = mState->owner != nullptr ? mState->owner->sessionId() : 0;
    mState->commits.push_back(std::move(commit));
    (void)mState->deliverLocked(mChannelId, received);
  }

  // Gives the buffer back without recording it or raising the count.
  void releaseBuffer() override { mRetained = false; }

 private:
  std::shared_ptr<InProcessLinkAudio::State> mState;
  const std::string mName;
  const LinkAudioId mChannelId;
  std::vector<int16_t> mBuffer;
  bool mRetained = false;
  uint64_t mCount = 0;
};

class Subscription final : public LinkAudioSubscription {
 public:
  Subscription(std::shared_ptr<InProcessLinkAudio::State> state, uint64_t key) : mState(std::move(state)), mKey(key) {}

  ~Subscription() override {
    // Taking the lock waits for a delivery in progress.
    std::lock_guard<std::mutex> lock(mState->mutex);
    auto& subscribers = mState->subscribers;
    subscribers.erase(
        std::remove_if(subscribers.begin(), subscribers.end(), [&](const auto& s) { return s.key == mKey; }),
        subscribers.end());
  }

 private:
  std::shared_ptr<InProcessLinkAudio::State> mState;
  const uint64_t mKey;
};

}  // namespace

InProcessLinkAudio::InProcessLinkAudio(std::string peerName, uint64_t sessionId)
    : mState(std::make_shared<State>()), mSessionId(sessionId) {
  mState->peerName = std::move(peerName);
  mState->owner = this;
  std::lock_guard<std::mutex> lock(mState->mutex);
  // Takes serial 1, so this peer's id is 1a followed by six zero bytes and 01.
  mState->peerId = mState->newIdLocked();
}

InProcessLinkAudio::~InProcessLinkAudio() {
  // Sinks and subscriptions that outlive the backend keep the state, but
  // can no longer ask the backend for the session.
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->owner = nullptr;
}

const std::string& InProcessLinkAudio::peerName() const { return mState->peerName; }

std::vector<LinkAudioChannel> InProcessLinkAudio::channels() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  std::vector<LinkAudioChannel> list;
  for (const auto& c : mState->channels) list.push_back(c.info);
  return list;
}

// The channel is listed before the Sink object exists; the sample buffer is allocated after the
// lock is released.
std::unique_ptr<LinkAudioSink> InProcessLinkAudio::createSink(const std::string& name, size_t maxSamples) {
  LinkAudioId id{};
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    id = mState->newIdLocked();
    mState->channels.push_back(State::Channel{LinkAudioChannel{id, name, mState->peerId, mState->peerName}, true});
    mState->sinks += 1;
  }
  return std::make_unique<Sink>(mState, name, id, maxSamples);
}

std::unique_ptr<LinkAudioSubscription> InProcessLinkAudio::subscribe(
    const LinkAudioId& channelId, std::function<void(const LinkAudioReceived&)> onBuffer) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  const bool known = std::any_of(mState->channels.begin(), mState->channels.end(),
                                 [&](const auto& c) { return c.info.channelId == channelId; });
  // An empty function is refused here because deliverLocked calls onBuffer without testing it.
  if (!known || !onBuffer) return nullptr;
  const uint64_t key = mState->nextId++;
  mState->subscribers.push_back(State::Subscriber{key, channelId, std::move(onBuffer)});
  return std::make_unique<Subscription>(mState, key);
}

// Makes a new peer id on every call, even for a repeated peer name. On a fresh backend the first
// call uses serial 2 for the peer and 3 for the channel it returns.
LinkAudioId InProcessLinkAudio::addPeerChannel(const std::string& peerName, const std::string& channelName) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  const LinkAudioId peerId = mState->newIdLocked();
  const LinkAudioId id = mState->newIdLocked();
  mState->channels.push_back(State::Channel{LinkAudioChannel{id, channelName, peerId, peerName}, false});
  return id;
}

// Leaves this process's own sinks alone, even when given their id. Subscriptions to the removed
// channel stay registered, and deliver() still reaches them because it looks only at subscribers.
void InProcessLinkAudio::removePeerChannel(const LinkAudioId& channelId) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  auto& channels = mState->channels;
  channels.erase(std::remove_if(channels.begin(), channels.end(),
                                [&](const auto& c) { return !c.local && c.info.channelId == channelId; }),
                 channels.end());
}

size_t InProcessLinkAudio::deliver(const LinkAudioId& channelId, const LinkAudioReceived& buffer) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->deliverLocked(channelId, buffer);
}

// Acts on the next retainBuffer; a buffer already lent out can still be committed.
void InProcessLinkAudio::setSinksGiveBuffers(bool give) { mState->sinksGiveBuffers.store(give); }

size_t InProcessLinkAudio::subscriptionCount() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->subscribers.size();
}

size_t InProcessLinkAudio::sinkCount() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->sinks;
}

std::vector<InProcessLinkAudio::Commit> InProcessLinkAudio::takeCommits() {
  std::lock_guard<std::mutex> lock(mState->mutex);
  std::vector<Commit> taken;
  // The swap empties the shared list without copying samples under the lock.
  taken.swap(mState->commits);
  return taken;
}

}  // namespace orvane
