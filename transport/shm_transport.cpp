#include "transport/shm_transport.h"

#include "engine/host/control/peer_command_drain.h"
#include "engine/host/orvane_engine.h"
#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"

namespace orvane {

bool ShmTransport::startAfterBoot(const OrvaneEngine& engine) {
  setPlane(engine.peerPlane());
  return hasPlane();
}

bool ShmTransport::writeReply(const uint8_t* data, uint32_t length) {
  uint8_t* plane = mPlane.load(std::memory_order_acquire);
  if (plane == nullptr) return false;
  PeerPlaneHeader* header = peer_plane_header(plane);
  // The generic ring writer: the wrap marker, the space rules and the
  // sequence number taken only for a record that is written.
  if (ring_write_record(plane + kPeerReplyRingOffset, kPeerReplyRingSize, &header->replyWrite, &header->replyRead,
                        &header->replySequence, &mReplyLock, data, length, kShmClientId))
    return true;
  header->replyRefused.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool ShmTransport::sendReply(uint32_t clientId, const uint8_t* data, uint32_t length, bool /*notification*/) {
  return clientId == kShmClientId && writeReply(data, length);
}

void ShmTransport::broadcast(Topic topic, const uint8_t* data, uint32_t length, uint32_t exceptClient) {
  if (exceptClient != kShmClientId && !mLists[topic].empty()) (void)writeReply(data, length);
}

bool ShmTransport::subscribe(Topic topic, uint32_t clientId) {
  return clientId == kShmClientId && mLists[topic].add(clientId);
}

void ShmTransport::unsubscribe(Topic topic, uint32_t clientId) {
  if (clientId == kShmClientId) mLists[topic].remove(clientId);
}

}  // namespace orvane
