// An outbound transport for the bridge fuzz targets: it says yes to every
// other client's MIDI and gamepad subscription and stores nothing, so a long
// run does not grow; sends are dropped.
#pragma once

#include <cstdint>

#include "engine/runtime/osc_transport.h"

namespace orvane::fuzz {

class SubscribingTransport : public IOscTransport {
 public:
  bool sendReply(uint32_t, const uint8_t*, uint32_t, bool) override { return true; }
  void broadcast(Topic, const uint8_t*, uint32_t, uint32_t) override {}
  bool hasSubscribers(Topic) override { return false; }
  bool subscribe(Topic topic, uint32_t id) override {
    return (topic == Topic::Midi || topic == Topic::Gamepad) && id % 2 == 0;
  }
  void subscribePort(Topic, int32_t) override {}
  void unsubscribe(Topic, uint32_t) override {}
  void unsubscribeAll(Topic) override {}
};

}  // namespace orvane::fuzz
