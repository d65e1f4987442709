// Link Audio behind an interface of our own.
//
// Link Audio (publishing and receiving audio channels in a Link session) is
// not part of the Link release this system builds on. The clock reaches it
// only through LinkAudioBackend; UnavailableLinkAudio is the backend of the
// product, which offers no channels, creates no sinks or subscriptions and
// says so through available(), which the capability reply reports.
// InProcessLinkAudio (clock/in_process_link_audio.h) is a working backend
// inside one process, for tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

using LinkAudioId = std::array<uint8_t, 8>;

// One channel published by a peer of the session.
struct LinkAudioChannel {
  LinkAudioId channelId{};
  std::string channelName;
  LinkAudioId peerId{};
  std::string peerName;
};

// Where a committed buffer sits on the shared beat grid.
struct LinkAudioStamp {
  double beat = 0.0;  // beat of the first frame, for the quantum below
  double quantum = 4.0;
  double tempo = 120.0;  // the session tempo the beat belongs to
  int64_t hostTime = 0;  // Link microseconds of the first frame
};

// One published channel. The audio thread borrows a buffer of interleaved
// 16-bit samples, fills it and commits or releases it.
class LinkAudioSink {
 public:
  virtual ~LinkAudioSink() = default;
  // Returns the next free buffer and its capacity in samples, or null.
  virtual int16_t* retainBuffer(size_t* capacitySamples) = 0;
  virtual void commitBuffer(const LinkAudioStamp& stamp, size_t frames, uint32_t channels, uint32_t sampleRate) = 0;
  virtual void releaseBuffer() = 0;
};

// One buffer received from a subscribed channel (valid during the call). It
// comes from another peer: any field may be out of range.
struct LinkAudioReceived {
  const int16_t* samples = nullptr;  // interleaved
  size_t frames = 0;
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
  uint64_t count = 0;      // the sender's buffer count
  double beginBeat = 0.0;  // the sender's beat at the first frame
  double tempo = 0.0;      // the sender's tempo
  uint64_t sessionId = 0;  // the session the beats belong to
};

// A subscription; it ends when the object is destroyed.
class LinkAudioSubscription {
 public:
  virtual ~LinkAudioSubscription() = default;
};

class LinkAudioBackend {
 public:
  virtual ~LinkAudioBackend() = default;
  // Whether Link Audio exists at all in this build.
  virtual bool available() const = 0;
  // Link Audio follows the Link session: on after Link is enabled, off
  // before it is disabled.
  virtual void setEnabled(bool enabled) = 0;
  // The channels the session offers now, in Link Audio's order.
  virtual std::vector<LinkAudioChannel> channels() const = 0;
  // A sink publishing under the given name, with buffers of maxSamples
  // samples; null when it cannot be created.
  virtual std::unique_ptr<LinkAudioSink> createSink(const std::string& name, size_t maxSamples) = 0;
  // Subscribes to a channel; onBuffer runs on Link's thread for every
  // buffer received. Null when the channel cannot be subscribed.
  virtual std::unique_ptr<LinkAudioSubscription> subscribe(const LinkAudioId& channelId,
                                                           std::function<void(const LinkAudioReceived&)> onBuffer) = 0;
  // The Link session this peer is in; received buffers stamped with another
  // session are not rendered. Lock-free (the audio thread asks).
  virtual uint64_t sessionId() const = 0;
  // A beat of a buffer received in this session, on the local timeline for
  // the quantum. Lock-free (the audio thread asks).
  virtual double localBeat(double bufferBeat, double quantum) const = 0;
};

// Marks an audio bus as written in the coming block: the engine runtime's
// bus-touched stamp, handed down so that the World reads what an input
// rendered there.
using LinkAudioBusWritten = void (*)(uint32_t bus);

// The backend of a build without Link Audio.
class UnavailableLinkAudio final : public LinkAudioBackend {
 public:
  bool available() const override { return false; }
  void setEnabled(bool) override {}
  std::vector<LinkAudioChannel> channels() const override { return {}; }
  std::unique_ptr<LinkAudioSink> createSink(const std::string&, size_t) override { return nullptr; }
  std::unique_ptr<LinkAudioSubscription> subscribe(const LinkAudioId&,
                                                   std::function<void(const LinkAudioReceived&)>) override {
    return nullptr;
  }
  uint64_t sessionId() const override { return 0; }
  double localBeat(double bufferBeat, double) const override { return bufferBeat; }
};

}  // namespace orvane
