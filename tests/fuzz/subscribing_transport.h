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
  void broadcastNotify(const uint8_t*, uint32_t) override {}
  void broadcastClock(const uint8_t*, uint32_t) override {}
  bool hasNotifySubscribers() override { return false; }
  bool subscribeNotify(uint32_t) override { return false; }
  void subscribeNotifyPort(int32_t) override {}
  void unsubscribeNotify(uint32_t) override {}
  void clearNotifySubscribers() override {}
  bool subscribeClock(uint32_t) override { return false; }
  void unsubscribeClock(uint32_t) override {}
  void broadcastMidi(const uint8_t*, uint32_t) override {}
  bool subscribeMidi(uint32_t id) override { return id % 2 == 0; }
  void unsubscribeMidi(uint32_t) override {}
  void broadcastGamepad(const uint8_t*, uint32_t) override {}
  bool subscribeGamepad(uint32_t id) override { return id % 2 == 0; }
  void unsubscribeGamepad(uint32_t) override {}
  void broadcastOsc(const uint8_t*, uint32_t) override {}
  bool subscribeOsc(uint32_t) override { return false; }
  void unsubscribeOsc(uint32_t) override {}
  void broadcastNotifyExcept(uint32_t, const uint8_t*, uint32_t) override {}
};

}  // namespace orvane::fuzz
