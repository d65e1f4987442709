// ShmTransport: the command transport of "--shm-commands". One trusted peer
// process on this machine writes commands into the command ring of the
// shared segment's peer plane (the engine drains them with the client id
// 'SHMP', engine/host/control/peer_command_drain.h); every reply to 'SHMP' and every
// broadcast the peer subscribed to goes into the plane's reply ring, one
// record each with a running sequence number. A full reply ring drops the
// reply and counts it in the plane header, so the peer can tell how many it
// lost; the server never waits for the peer.
//
// There is one peer, so each subscriber list is one flag.
//
//   ShmTransport shm;
//   engine.setCommandTransport(&shm);
//   ... boot ...
//   shm.setPlane(engine.peerPlane());  // false start when null
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/runtime/osc_transport.h"

namespace orvane {

class ShmTransport : public IOscTransport {
 public:
  // The plane's start (its header), or null.
  void setPlane(uint8_t* plane) { mPlane.store(plane, std::memory_order_release); }
  [[nodiscard]] bool hasPlane() const { return mPlane.load(std::memory_order_acquire) != nullptr; }

  // One record into the reply ring; false without a plane or room.
  bool writeReply(const uint8_t* data, uint32_t length);

  bool sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool notification) override;
  void broadcastNotify(const uint8_t* data, uint32_t length) override { broadcastIf(kNotify, data, length); }
  void broadcastClock(const uint8_t* data, uint32_t length) override { broadcastIf(kClock, data, length); }
  bool hasNotifySubscribers() override { return mFlags[kNotify].load(); }
  bool subscribeNotify(uint32_t clientId) override { return subscribe(kNotify, clientId); }
  void subscribeNotifyPort(int32_t) override {}
  void unsubscribeNotify(uint32_t clientId) override { unsubscribe(kNotify, clientId); }
  void clearNotifySubscribers() override { mFlags[kNotify].store(false); }
  bool subscribeClock(uint32_t clientId) override { return subscribe(kClock, clientId); }
  void unsubscribeClock(uint32_t clientId) override { unsubscribe(kClock, clientId); }
  void broadcastMidi(const uint8_t* data, uint32_t length) override { broadcastIf(kMidi, data, length); }
  bool subscribeMidi(uint32_t clientId) override { return subscribe(kMidi, clientId); }
  void unsubscribeMidi(uint32_t clientId) override { unsubscribe(kMidi, clientId); }
  void broadcastGamepad(const uint8_t* data, uint32_t length) override { broadcastIf(kGamepad, data, length); }
  bool subscribeGamepad(uint32_t clientId) override { return subscribe(kGamepad, clientId); }
  void unsubscribeGamepad(uint32_t clientId) override { unsubscribe(kGamepad, clientId); }
  void broadcastOsc(const uint8_t* data, uint32_t length) override { broadcastIf(kOsc, data, length); }
  bool subscribeOsc(uint32_t clientId) override { return subscribe(kOsc, clientId); }
  void unsubscribeOsc(uint32_t clientId) override { unsubscribe(kOsc, clientId); }
  // The one peer is the only subscriber there can be.
  void broadcastNotifyExcept(uint32_t clientId, const uint8_t* data, uint32_t length) override;

 private:
  enum List { kNotify, kClock, kMidi, kGamepad, kOsc, kListCount };
  void broadcastIf(List list, const uint8_t* data, uint32_t length) {
    if (mFlags[list].load()) (void)writeReply(data, length);
  }
  bool subscribe(List list, uint32_t clientId);
  void unsubscribe(List list, uint32_t clientId);

  std::atomic<uint8_t*> mPlane{nullptr};
  std::atomic<uint32_t> mReplyLock{0};
  std::array<std::atomic<bool>, kListCount> mFlags{};
};

}  // namespace orvane
