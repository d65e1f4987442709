// ShmTransport: the command transport of "--shm-commands". One trusted peer
// process on this machine writes commands into the command ring of the
// shared segment's peer plane (the engine drains them with the client id
// 'SHMP', engine/host/control/peer_command_drain.h); every reply to 'SHMP' and every
// broadcast the peer subscribed to goes into the plane's reply ring, one
// record each with a running sequence number. A full reply ring drops the
// reply and counts it in the plane header, so the peer can tell how many it
// lost; the server never waits for the peer.
//
// There is one peer, so each subscriber list holds it or nothing.
//
//   ShmTransport shm;
//   engine.setCommandTransport(&shm);
//   ... boot ...
//   if (!shm.startAfterBoot(engine)) ...  // the engine made no plane
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/osc_transport.h"
#include "engine/runtime/subscriber_list.h"
#include "transport/command_transport.h"

namespace orvane {

class ShmTransport : public CommandTransport {
 public:
  // The plane's start (its header), or null.
  void setPlane(uint8_t* plane) { mPlane.store(plane, std::memory_order_release); }
  [[nodiscard]] bool hasPlane() const { return mPlane.load(std::memory_order_acquire) != nullptr; }

  // --- CommandTransport: takes the plane of the engine's segment; false
  // when the engine made none.
  bool startAfterBoot(const OrvaneEngine& engine) override;

  // One record into the reply ring; false without a plane or room.
  bool writeReply(const uint8_t* data, uint32_t length);

  bool sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool notification) override;
  // The one peer is the only subscriber there can be: nothing when it is
  // the client left out.
  void broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) override;
  bool hasSubscribers(Topic topic) override { return !mLists[topic].empty(); }
  bool subscribe(Topic topic, uint32_t clientId) override;
  void subscribePort(Topic, int32_t) override {}
  void unsubscribe(Topic topic, uint32_t clientId) override;
  void unsubscribeAll(Topic topic) override { mLists[topic].clear(); }

 private:
  std::atomic<uint8_t*> mPlane{nullptr};
  std::atomic<uint32_t> mReplyLock{0};
  // The peer's id or nothing.
  SubscriberLists<uint32_t, 1> mLists;
};

}  // namespace orvane
