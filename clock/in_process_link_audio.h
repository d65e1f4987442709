// Link Audio inside one process: a working LinkAudioBackend without a
// network, for tests.
//
// The session holds channels of two kinds: channels of other peers, which
// the test announces with addPeerChannel and feeds with deliver(), and the
// sinks of this process, published under this peer's name, whose committed
// buffers go straight to their subscribers (a loopback) and are recorded for
// takeCommits(). Beats need no conversion: every peer of this session shares
// one timeline, so localBeat() is the beat itself.
//
// Delivery runs on the thread that delivers or commits, as Link's thread
// would run it, under the backend's lock: once a subscription is destroyed
// no buffer reaches it any more. Committing records the buffer and may
// allocate, which a test accepts and a device's thread would not.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clock/link_audio.h"

namespace orvane {

class InProcessLinkAudio final : public LinkAudioBackend {
 public:
  // One buffer a sink of this process committed.
  struct Commit {
    std::string sink;
    uint64_t count = 0;  // the sink's buffer count, from 1
    LinkAudioStamp stamp;
    size_t frames = 0;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    std::vector<int16_t> samples;  // interleaved, frames x channels
  };

  explicit InProcessLinkAudio(std::string peerName = "Orvane", uint64_t sessionId = 1);
  ~InProcessLinkAudio() override;

  // ---- LinkAudioBackend ----
  bool available() const override { return true; }
  void setEnabled(bool enabled) override { mEnabled.store(enabled); }
  std::vector<LinkAudioChannel> channels() const override;
  std::unique_ptr<LinkAudioSink> createSink(const std::string& name, size_t maxSamples) override;
  std::unique_ptr<LinkAudioSubscription> subscribe(const LinkAudioId& channelId,
                                                   std::function<void(const LinkAudioReceived&)> onBuffer) override;
  uint64_t sessionId() const override { return mSessionId.load(std::memory_order_relaxed); }
  double localBeat(double bufferBeat, double) const override { return bufferBeat; }

  // ---- The session, as the test drives it ----
  bool enabled() const { return mEnabled.load(); }
  const std::string& peerName() const;

  // Announces a channel of another peer; its identifier.
  LinkAudioId addPeerChannel(const std::string& peerName, const std::string& channelName);
  void removePeerChannel(const LinkAudioId& channelId);
  // Hands one buffer to every subscriber of the channel on this thread;
  // how many were reached.
  size_t deliver(const LinkAudioId& channelId, const LinkAudioReceived& buffer);

  // While false, every sink gives no buffer (as a sink Link Audio has
  // nothing for).
  void setSinksGiveBuffers(bool give);
  size_t subscriptionCount() const;
  size_t sinkCount() const;
  // The buffers the sinks committed since the last call, oldest first.
  std::vector<Commit> takeCommits();

  struct State;

 private:
  std::shared_ptr<State> mState;
  std::atomic<bool> mEnabled{false};
  std::atomic<uint64_t> mSessionId;
};

}  // namespace orvane
