/*
 * Steps through the ring of commands that a peer writes into shared memory, from the read position
 * up to the write position. One function judges what lies at a position, and both the walk, which
 * only looks, and the drain, which hands payloads to a sink and moves the read position on, go by
 * its answer. Acquire loads of the write position come before any read of record bytes, so what
 * the peer published with it is visible.
 */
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

// What lies at read position r of the ring the peer wrote up to w (both
// below the ring's size, r != w): a record of `padded` bytes whose payload
// is `payloadLength` bytes, the wrap mark, or damage.
struct PeerRingStep {
  enum class Kind { Record, Wrap, Damage } kind;
  uint32_t payloadLength = 0;
  uint32_t padded = 0;
};

PeerRingStep peerRingStepAt(const uint8_t* ring, uint32_t r, uint32_t w) {
  constexpr uint32_t size = kPeerCommandRingSize;
  constexpr PeerRingStep damage{PeerRingStep::Kind::Damage};
  // Unsigned wrap-around gives the distance even when w lies behind r, given a power-of-two size:
  // with size 1024, r 1000 and w 24 it is 48.
  const uint32_t pending = (w - r) % size;
  if (r >= size || size - r < 4 || pending < 4) return damage;
  const uint32_t first = wordAt(ring, r);
  // A wrap mark at 0 would lead back to 0 and be met again without end, so there it counts as
  // damage.
  if (first == kRingWrapMarker) return r == 0 ? damage : PeerRingStep{PeerRingStep::Kind::Wrap};
  const uint32_t toEnd = size - r;
  if (first != kRingRecordMagic || toEnd < kRingHeaderBytes) return damage;
  const uint32_t length = wordAt(ring, r + 4);
  const uint64_t padded = ring_record_bytes(length);
  // The length word includes the header; a smaller one would make the subtraction below wrap to a
  // huge payload. The padded record must also end before the ring does and within what was
  // written.
  if (length < kRingHeaderBytes || padded > size || padded > toEnd || padded > pending) return damage;
  return PeerRingStep{PeerRingStep::Kind::Record, length - kRingHeaderBytes, static_cast<uint32_t>(padded)};
}

}  // namespace

bool peerCommandsPending(const uint8_t* plane) {
  if (plane == nullptr) return false;
  const PeerPlaneHeader* header = peer_plane_header(const_cast<uint8_t*>(plane));
  return header->commandWrite.load(std::memory_order_acquire) != header->commandRead.load(std::memory_order_acquire);
}

// Moves neither shared position. The result is where the walk stopped: the write position, damage,
// or the record `seen` declined, which a later walk from there offers again. Empty records are
// passed without a call.
uint32_t walkPeerCommands(const uint8_t* plane, uint32_t from, const std::function<bool(uint32_t)>& seen) {
  if (plane == nullptr) return from;
  const PeerPlaneHeader* header = peer_plane_header(const_cast<uint8_t*>(plane));
  const uint8_t* ring = plane + kPeerCommandRingOffset;
  constexpr uint32_t size = kPeerCommandRingSize;
  const uint32_t w = header->commandWrite.load(std::memory_order_acquire);
  if (w >= size) return from;
  uint32_t r = from;
  while (r != w) {
    const PeerRingStep step = peerRingStepAt(ring, r, w);
    if (step.kind == PeerRingStep::Kind::Damage) break;
    if (step.kind == PeerRingStep::Kind::Wrap) {
      r = 0;
      continue;
    }
    if (step.payloadLength > 0 && !seen(r)) break;
    r = (r + step.padded) % size;
  }
  return r;
}

uint32_t drainPeerCommands(uint8_t* plane, EngineMetrics* metrics, const PeerCommandSink& sink) {
  if (plane == nullptr || !sink) return 0;
  PeerPlaneHeader* header = peer_plane_header(plane);
  const uint8_t* ring = plane + kPeerCommandRingOffset;
  constexpr uint32_t size = kPeerCommandRingSize;
  const auto corrupt = [&](uint32_t write) {
    if (metrics) metrics->hostRingCorruption.fetch_add(1, std::memory_order_relaxed);
    // Without a valid length the next record cannot be found, so everything pending is dropped.
    header->commandRead.store(write, std::memory_order_release);
  };

  uint32_t moved = 0;
  while (moved < kPeerDrainBatch) {
    const uint32_t w = header->commandWrite.load(std::memory_order_acquire);
    const uint32_t r = header->commandRead.load(std::memory_order_relaxed);
    if (w == r) break;
    if (w >= size) {
      // Nothing can be trusted to read up to; the peer must repair it.
      if (metrics) metrics->hostRingCorruption.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    const PeerRingStep step = peerRingStepAt(ring, r, w);
    if (step.kind == PeerRingStep::Kind::Damage) {
      corrupt(w);
      break;
    }
    if (step.kind == PeerRingStep::Kind::Wrap) {
      header->commandRead.store(0, std::memory_order_release);
      continue;  // not a record: does not count towards the batch
    }
    if (step.payloadLength > 0) {
      if (!sink(ring + r + kRingHeaderBytes, step.payloadLength, kShmClientId)) break;  // IN ring full: again next pass
      if (metrics) {
        metrics->inPacketsAccepted.fetch_add(1, std::memory_order_relaxed);
        metrics->inBytesAccepted.fetch_add(step.payloadLength, std::memory_order_relaxed);
      }
    }
    // Releasing the position gives the record's room back to the peer, so this must follow the
    // sink's return.
    header->commandRead.store((r + step.padded) % size, std::memory_order_release);
    ++moved;
  }
  return moved;
}

}  // namespace orvane
