// libjack's own messages through the host log. A JACK client that finds no
// server says so in five lines of its own, straight to the standard error
// stream, on every try: a server without a device, whose watchdog looks for
// one every few seconds, would write them every few seconds for as long as
// no device comes. Routed here, they go through the host log as
// "[jack] <text>", and a text said within the last minute is counted
// instead of said again; the count goes with it the next time it is said.
//
//   routeJackMessages();   // once, before the first JACK client is opened
//
// A caller that silences libjack for a while (the MIDI ports' open) and
// puts back what it found puts this back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

// Sends libjack's error and information messages to the host log, each text
// at most once a minute. Any thread.
void routeJackMessages();

// The rule: which of a stream of texts are said. Remembers the last
// `capacity` texts said; a text met again within `intervalMs` of its last
// saying is held back and counted. Not thread-safe.
class RepeatedTexts {
 public:
  RepeatedTexts(int64_t intervalMs, size_t capacity) : mIntervalMs(intervalMs), mCapacity(capacity) {}

  // Nothing when the text is held back; else how many times it was held
  // back since it was last said.
  [[nodiscard]] std::optional<uint32_t> admit(std::string_view text, int64_t nowMs);

 private:
  struct Said {
    std::string text;
    int64_t atMs = 0;
    uint32_t held = 0;
  };
  int64_t mIntervalMs;
  size_t mCapacity;
  std::vector<Said> mSaid;  // oldest first
};

}  // namespace orvane::platform
