// What the clock reports about Link Audio: the channels of the session, the
// subscribed inputs and the user sinks, as the control side lists them.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// One channel a peer of the session publishes.
struct LinkAudioChannelInfo {
  std::string channelId;  // 16 lower-case hexadecimal digits of the channel's 8-byte identifier
  std::string channelName;
  std::string peerId;  // 16 lower-case hexadecimal digits of the publishing peer's node identifier
  std::string peerName;
};

// States of a subscribed input.
inline constexpr int32_t kLinkAudioInputWaiting = 1;    // no buffer received yet
inline constexpr int32_t kLinkAudioInputReceiving = 2;  // buffers arrive
inline constexpr int32_t kLinkAudioInputStarved = 3;    // receiving, with less than 5 ms queued

// One subscribed input.
struct LinkAudioInputInfo {
  std::string peerName;
  std::string channelName;
  int32_t bus = 0;  // left; the right channel goes to bus + 1
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  float bufferedSeconds = 0.f;
  int32_t state = kLinkAudioInputWaiting;
  uint64_t overflows = 0;
  uint64_t lost = 0;
  uint64_t received = 0;
  uint64_t duplicates = 0;
  double latency = 0.0;  // seconds
};

// One user sink.
struct LinkAudioSinkInfo {
  std::string name;
  int32_t bus = 0;
  uint32_t channels = 0;
  bool active = false;  // the sink gave a buffer at the last publish
};

}  // namespace orvane
