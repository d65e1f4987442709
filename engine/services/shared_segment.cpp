/*
 * Creation maps the named memory, records its three places and then clears and fills it in;
 * destruction releases the mapping.
 */
#include "engine/services/shared_segment.h"

#include <cstring>

namespace orvane {

SharedSegment::~SharedSegment() {
  // Also when creation stopped half-way: the mapping is released on its own.
  releaseNamedSharedMemory(mapping);
  layout.reset();
}

std::string sharedSegmentName(int port) { return "Orvane_" + std::to_string(port); }

void layOutSharedSegment(uint8_t* base) {
  // Clearing comes first, since it would wipe the header words and ring sizes written below.
  std::memset(base, 0, kSharedSegmentSize);
  write_shared_segment_header(*reinterpret_cast<SharedSegmentHeader*>(base));
  PeerPlaneHeader* peer = peer_plane_header(base + kPeerPlaneSegmentOffset);
  peer->commandRingSize = kPeerCommandRingSize;
  peer->replyRingSize = kPeerReplyRingSize;
}

std::unique_ptr<SharedSegment> createSharedSegment(int port) {
  if (port < 1) return nullptr;
  auto seg = std::make_unique<SharedSegment>();
  seg->name = sharedSegmentName(port);
  // If this throws, the unique_ptr destroys the half-built segment, and layOutSharedSegment is
  // never reached, so no memory is cleared without a mapping obtained here.
  createNamedSharedMemory(seg->mapping, seg->name, kSharedSegmentSize);
  seg->base = static_cast<uint8_t*>(seg->mapping.base);
  seg->size = seg->mapping.size;
  seg->layout = std::make_unique<SharedSegmentLayout>(
      SharedSegmentLayout{seg->base, seg->base + kEngineAreaSegmentOffset, seg->base + kPeerPlaneSegmentOffset});
  layOutSharedSegment(seg->base);
  return seg;
}

}  // namespace orvane
