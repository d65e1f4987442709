/*
 * Opens a server's shared memory segment from outside and talks over its two rings: send() writes
 * commands, receive() reads replies. Records in both have a 16-byte header (mark, length, sequence
 * number, one more word) and are padded to four bytes. Positions pass through atomics in the
 * segment's header. Those methods compute addresses from mBase, so mapped() must hold first.
 */
#include "test-tools/shm_peer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace orvane::test {
namespace {

constexpr uint32_t kShmp = 0x53484D50;

void put(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
uint32_t get(const uint8_t* at) {
  uint32_t v = 0;
  std::memcpy(&v, at, 4);
  return v;
}

}  // namespace

// Without O_CREAT, a port with no segment leaves mBase null. The mapping outlives the closed
// descriptor.
ShmPeer::ShmPeer(uint16_t port) {
  const int fd = ::shm_open(("/Orvane_" + std::to_string(port)).c_str(), O_RDWR, 0);
  if (fd < 0) return;
  void* p = ::mmap(nullptr, kSharedSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p != MAP_FAILED) mBase = static_cast<uint8_t*>(p);
}

ShmPeer::~ShmPeer() {
  if (mBase) ::munmap(mBase, kSharedSegmentSize);
}

PeerPlaneHeader& ShmPeer::header() const { return *peer_plane_header(mBase + kPeerPlaneSegmentOffset); }

uint8_t* ShmPeer::engineArea() const { return mBase + kEngineAreaSegmentOffset; }

RingControlBlock& ShmPeer::control() const { return *ring_control_block(engineArea()); }

bool ShmPeer::send(const Bytes& packet) {
  uint8_t* ring = mBase + kPeerPlaneSegmentOffset + kPeerCommandRingOffset;
  constexpr uint32_t size = kPeerCommandRingSize;
  const uint32_t w = header().commandWrite.load(std::memory_order_relaxed);
  const uint32_t r = header().commandRead.load(std::memory_order_acquire);
  // A 10-byte packet takes 28 bytes here, while its length word says 26.
  const uint32_t padded = (16 + static_cast<uint32_t>(packet.size()) + 3) & ~3u;
  const uint32_t used = (w - r) % size;
  // Four bytes stay free, since equal positions mean an empty ring.
  if (padded > size - used - 4) return false;
  uint32_t at = w;
  // Records are not split: with 12 bytes left at the end, a 28-byte one restarts at 0 and needs r
  // to be at least 32. Testing r < 4 first keeps r - 4 from wrapping.
  if (size - w < padded) {
    if (r < 4 || padded > r - 4) return false;
    put(ring + w, 0xBADDCAFE);
    at = 0;
  }
  put(ring + at, 0xDEADBEEF);
  put(ring + at + 4, 16 + static_cast<uint32_t>(packet.size()));
  put(ring + at + 8, mSequence++);
  put(ring + at + 12, kShmp);
  std::memcpy(ring + at + 16, packet.data(), packet.size());
  std::memset(ring + at + 16 + packet.size(), 0, padded - 16 - packet.size());
  // Stored last with release, so a reader that sees the new position also sees the whole record.
  header().commandWrite.store((at + padded) % size, std::memory_order_release);
  return true;
}

std::vector<ShmPeer::Reply> ShmPeer::receive() {
  std::vector<Reply> out;
  const uint8_t* ring = mBase + kPeerPlaneSegmentOffset + kPeerReplyRingOffset;
  uint32_t r = header().replyRead.load(std::memory_order_relaxed);
  while (!mDamage && r != header().replyWrite.load(std::memory_order_acquire)) {
    const uint32_t mark = get(ring + r);
    if (mark == 0xBADDCAFE) {
      r = 0;
      continue;
    }
    if (mark != 0xDEADBEEF) {
      mDamage = Damage{r, mark};
      break;
    }
    const uint32_t length = get(ring + r + 4);
    auto decoded = osc_codec::osc_decode_message(std::span<const uint8_t>(ring + r + 16, length - 16));
    if (decoded) out.push_back({get(ring + r + 8), *decoded});
    // Steps over undecodable replies too.
    r = (r + ((length + 3) & ~3u)) % kPeerReplyRingSize;
  }
  header().replyRead.store(r, std::memory_order_release);
  return out;
}

}  // namespace orvane::test
