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

  std::string peerName;
  LinkAudioId peerId{};
  const InProcessLinkAudio* owner = nullptr;
  mutable std::mutex mutex;
  std::vector<Channel> channels;
  std::vector<Subscriber> subscribers;
  std::vector<Commit> commits;
  uint64_t nextId = 1;
  size_t sinks = 0;
  std::atomic<bool> sinksGiveBuffers{true};

  LinkAudioId newIdLocked() {
    LinkAudioId id{};
    const uint64_t n = nextId++;
    // A recognisable prefix, then the serial number.
    id[0] = 0x1a;
    for (int i = 0; i < 7; ++i) id[7 - i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
  }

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
      : state_(std::move(state)), name_(std::move(name)), channelId_(channelId), buffer_(maxSamples) {}

  ~Sink() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& channels = state_->channels;
    channels.erase(
        std::remove_if(channels.begin(), channels.end(), [&](const auto& c) { return c.info.channelId == channelId_; }),
        channels.end());
    state_->sinks -= 1;
  }

  int16_t* retainBuffer(size_t* capacitySamples) override {
    if (!state_->sinksGiveBuffers.load() || retained_) {
      *capacitySamples = 0;
      return nullptr;
    }
    retained_ = true;
    *capacitySamples = buffer_.size();
    return buffer_.data();
  }

  void commitBuffer(const LinkAudioStamp& stamp, size_t frames, uint32_t channels, uint32_t sampleRate) override {
    if (!retained_) return;
    retained_ = false;
    const size_t samples = std::min(frames * channels, buffer_.size());
    InProcessLinkAudio::Commit commit;
    commit.sink = name_;
    commit.count = ++count_;
    commit.stamp = stamp;
    commit.frames = frames;
    commit.channels = channels;
    commit.sampleRate = sampleRate;
    commit.samples.assign(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(samples));

    LinkAudioReceived received;
    received.samples = buffer_.data();
    received.frames = frames;
    received.channels = channels;
    received.sampleRate = sampleRate;
    received.count = commit.count;
    received.beginBeat = stamp.beat;
    received.tempo = stamp.tempo;

    std::lock_guard<std::mutex> lock(state_->mutex);
    received.sessionId = state_->owner != nullptr ? state_->owner->sessionId() : 0;
    state_->commits.push_back(std::move(commit));
    (void)state_->deliverLocked(channelId_, received);
  }

  void releaseBuffer() override { retained_ = false; }

 private:
  std::shared_ptr<InProcessLinkAudio::State> state_;
  const std::string name_;
  const LinkAudioId channelId_;
  std::vector<int16_t> buffer_;
  bool retained_ = false;
  uint64_t count_ = 0;
};

class Subscription final : public LinkAudioSubscription {
 public:
  Subscription(std::shared_ptr<InProcessLinkAudio::State> state, uint64_t key) : state_(std::move(state)), key_(key) {}

  ~Subscription() override {
    // Taking the lock waits for a delivery in progress.
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& subscribers = state_->subscribers;
    subscribers.erase(
        std::remove_if(subscribers.begin(), subscribers.end(), [&](const auto& s) { return s.key == key_; }),
        subscribers.end());
  }

 private:
  std::shared_ptr<InProcessLinkAudio::State> state_;
  const uint64_t key_;
};

}  // namespace

InProcessLinkAudio::InProcessLinkAudio(std::string peerName, uint64_t sessionId)
    : state_(std::make_shared<State>()), sessionId_(sessionId) {
  state_->peerName = std::move(peerName);
  state_->owner = this;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->peerId = state_->newIdLocked();
}

InProcessLinkAudio::~InProcessLinkAudio() {
  // Sinks and subscriptions that outlive the backend keep the state, but
  // can no longer ask the backend for the session.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->owner = nullptr;
}

const std::string& InProcessLinkAudio::peerName() const { return state_->peerName; }

std::vector<LinkAudioChannel> InProcessLinkAudio::channels() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<LinkAudioChannel> list;
  for (const auto& c : state_->channels) list.push_back(c.info);
  return list;
}

std::unique_ptr<LinkAudioSink> InProcessLinkAudio::createSink(const std::string& name, size_t maxSamples) {
  LinkAudioId id{};
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    id = state_->newIdLocked();
    state_->channels.push_back(State::Channel{LinkAudioChannel{id, name, state_->peerId, state_->peerName}, true});
    state_->sinks += 1;
  }
  return std::make_unique<Sink>(state_, name, id, maxSamples);
}

std::unique_ptr<LinkAudioSubscription> InProcessLinkAudio::subscribe(
    const LinkAudioId& channelId, std::function<void(const LinkAudioReceived&)> onBuffer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const bool known = std::any_of(state_->channels.begin(), state_->channels.end(),
                                 [&](const auto& c) { return c.info.channelId == channelId; });
  if (!known || !onBuffer) return nullptr;
  const uint64_t key = state_->nextId++;
  state_->subscribers.push_back(State::Subscriber{key, channelId, std::move(onBuffer)});
  return std::make_unique<Subscription>(state_, key);
}

LinkAudioId InProcessLinkAudio::addPeerChannel(const std::string& peerName, const std::string& channelName) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const LinkAudioId peerId = state_->newIdLocked();
  const LinkAudioId id = state_->newIdLocked();
  state_->channels.push_back(State::Channel{LinkAudioChannel{id, channelName, peerId, peerName}, false});
  return id;
}

void InProcessLinkAudio::removePeerChannel(const LinkAudioId& channelId) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto& channels = state_->channels;
  channels.erase(std::remove_if(channels.begin(), channels.end(),
                                [&](const auto& c) { return !c.local && c.info.channelId == channelId; }),
                 channels.end());
}

size_t InProcessLinkAudio::deliver(const LinkAudioId& channelId, const LinkAudioReceived& buffer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->deliverLocked(channelId, buffer);
}

void InProcessLinkAudio::setSinksGiveBuffers(bool give) { state_->sinksGiveBuffers.store(give); }

size_t InProcessLinkAudio::subscriptionCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->subscribers.size();
}

size_t InProcessLinkAudio::sinkCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->sinks;
}

std::vector<InProcessLinkAudio::Commit> InProcessLinkAudio::takeCommits() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<Commit> taken;
  taken.swap(state_->commits);
  return taken;
}

}  // namespace orvane
