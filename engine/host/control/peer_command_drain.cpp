#include "engine/host/control/peer_command_drain.h"

#include <cstring>

#include "engine/services/ring.h"
#include "engine/services/shared_segment_layout.h"

namespace orvane {
namespace {

uint32_t wordAt(const uint8_t* ring, uint32_t offset) {
  uint32_t w = 0;
  std::memcpy(&w, ring + offset, sizeof w);
  return w;
}

}  // namespace

bool peerCommandsPending(const uint8_t* plane) {
  if (plane == nullptr) return false;
  const PeerPlaneHeader* header = peer_plane_header(const_cast<uint8_t*>(plane));
  return header->commandWrite.load(std::memory_order_acquire) != header->commandRead.load(std::memory_order_acquire);
}

uint32_t drainPeerCommands(uint8_t* plane, EngineMetrics* metrics, const PeerCommandSink& sink) {
  if (plane == nullptr || !sink) return 0;
  PeerPlaneHeader* header = peer_plane_header(plane);
  const uint8_t* ring = plane + kPeerCommandRingOffset;
  constexpr uint32_t size = kPeerCommandRingSize;
  const auto corrupt = [&](uint32_t write) {
    if (metrics) metrics->hostRingCorruption.fetch_add(1, std::memory_order_relaxed);
    header->commandRead.store(write, std::memory_order_release);
  };

  uint32_t moved = 0;
  while (moved < kPeerDrainBatch) {
    const uint32_t w = header->commandWrite.load(std::memory_order_acquire);
    uint32_t r = header->commandRead.load(std::memory_order_relaxed);
    if (w == r) break;
    if (w >= size) {
      // Nothing can be trusted to read up to; the peer must repair it.
      if (metrics) metrics->hostRingCorruption.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    const uint32_t pending = (w - r) % size;
    if (r >= size || size - r < 4 || pending < 4) {
      corrupt(w);
      break;
    }
    const uint32_t first = wordAt(ring, r);
    if (first == kRingWrapMarker) {
      if (r == 0) {
        corrupt(w);
        break;
      }
      header->commandRead.store(0, std::memory_order_release);
      continue;  // not a record: does not count towards the batch
    }
    const uint32_t toEnd = size - r;
    if (first != kRingRecordMagic || toEnd < kRingHeaderBytes) {
      corrupt(w);
      break;
    }
    const uint32_t length = wordAt(ring, r + 4);
    const uint64_t padded = ring_record_bytes(length);
    if (length < kRingHeaderBytes || padded > size || padded > toEnd || padded > pending) {
      corrupt(w);
      break;
    }
    const uint32_t payloadLength = length - kRingHeaderBytes;
    if (payloadLength > 0) {
      if (!sink(ring + r + kRingHeaderBytes, payloadLength, kShmClientId)) break;  // IN ring full: again next pass
      if (metrics) {
        metrics->inPacketsAccepted.fetch_add(1, std::memory_order_relaxed);
        metrics->inBytesAccepted.fetch_add(payloadLength, std::memory_order_relaxed);
      }
    }
    header->commandRead.store(static_cast<uint32_t>((r + padded) % size), std::memory_order_release);
    ++moved;
  }
  return moved;
}

}  // namespace orvane
