#include "engine/host/control/peer_arrivals.h"

#include "engine/host/control/peer_command_drain.h"

namespace orvane {

PeerArrivals::PeerArrivals() : mNotes(kMostNotes) {}

void PeerArrivals::forgetAll() {
  mFirst = 0;
  mCount = 0;
}

void PeerArrivals::look(const uint8_t* plane, PacketCame now) {
  if (plane == nullptr) return;
  const PeerPlaneHeader* header = peer_plane_header(const_cast<uint8_t*>(plane));
  const uint32_t read = header->commandRead.load(std::memory_order_acquire);
  const uint32_t write = header->commandWrite.load(std::memory_order_acquire);
  constexpr uint32_t size = kPeerCommandRingSize;
  if (read >= size || write >= size) return;  // the drain counts the damage
  // Noting goes on where it stopped while that lies between the read and
  // the write positions; else (the ring was read past it, or set on after
  // damage) from the read position afresh.
  const uint32_t pending = (write - read) % size;
  if (pending == 0) {
    forgetAll();
    return;
  }
  if (mCount == 0 || (mNext - read) % size > pending) {
    forgetAll();
    mNext = read;
  }
  mNext = walkPeerCommands(plane, mNext, [&](uint32_t position) {
    if (mCount == kMostNotes) return false;
    mNotes[(mFirst + mCount) % kMostNotes] = Note{position, now};
    ++mCount;
    return true;
  });
}

PacketCame PeerArrivals::cameAt(uint32_t position) {
  while (mCount > 0 && mNotes[mFirst].position != position) {
    mFirst = (mFirst + 1) % kMostNotes;
    --mCount;
  }
  return mCount > 0 ? mNotes[mFirst].came : PacketCame{};
}

void PeerArrivals::taken(uint32_t position) {
  if (mCount == 0 || mNotes[mFirst].position != position) return;
  mFirst = (mFirst + 1) % kMostNotes;
  --mCount;
}

}  // namespace orvane
