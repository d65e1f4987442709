/*
 * Picks one OSC message out of the outgoing packets and acts on it instead of letting it through.
 * The parser checks lengths before it reads and hands back the two arguments. The interceptor then
 * claims the address from the buffer bookkeeping, and frees it only if that claim succeeds.
 */
#include "engine/host/egress_filter.h"

#include <cstring>

#include "engine/services/buffer_blocks.h"
#include "engine/services/engine_heap.h"
#include "platform/host_log.h"

namespace orvane {
namespace {

constexpr char kFreedAddress[] = "/orvane/buffer/freed";
// The 20-character address with its terminator pads to 24 bytes, and an empty tag string (a comma,
// then zeros) takes 4 more.
constexpr uint32_t kShortestNotice = 28;

// Bytes of a zero-terminated string at `at`, padded to 4; 0 when it has no
// terminator within the packet.
uint32_t paddedString(const uint8_t* packet, uint32_t length, uint32_t at) {
  if (at >= length) return 0;
  const void* zero = std::memchr(packet + at, 0, length - at);
  if (!zero) return 0;
  const uint32_t bytes = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - (packet + at)) + 1;
  // Rounds up to a multiple of 4, so 21 becomes 24. Only the terminator is known to lie within the
  // packet; the padding may run past its end.
  return (bytes + 3) & ~3u;
}

uint64_t readBigEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool parseBufferFreedNotice(const uint8_t* packet, uint32_t length, BufferFreedNotice* notice) {
  if (!packet || length < kShortestNotice || packet[0] != '/') return false;
  const uint32_t addressBytes = paddedString(packet, length, 0);
  // The terminator found above keeps strcmp inside the packet.
  if (addressBytes == 0 || std::strcmp(reinterpret_cast<const char*>(packet), kFreedAddress) != 0) return false;
  // A message without type tags cannot say which argument is which.
  uint32_t at = addressBytes;
  if (at >= length || packet[at] != ',') return false;
  const uint32_t tagBytes = paddedString(packet, length, at);
  if (tagBytes == 0) return false;
  const char* tags = reinterpret_cast<const char*>(packet + at + 1);
  at += tagBytes;
  // Padding can carry the offset past the end; the unsigned length - at below would then wrap to a
  // huge value and pass the size checks.
  if (at > length) return false;

  BufferFreedNotice found;
  if (tags[0] != '\0') {
    if (tags[0] != 'i' || length - at < 4) return false;
    found.bufferNumber = static_cast<int32_t>(static_cast<uint32_t>(readBigEndian(packet + at, 4)));
    at += 4;
    if (tags[1] != '\0') {
      if (tags[1] != 'h' || length - at < 8) return false;
      found.address = readBigEndian(packet + at, 8);
    }
  }
  // Written only on success, so a rejected packet leaves the caller's notice untouched.
  if (notice) *notice = found;
  return true;
}

bool interceptEgressPacket(const uint8_t* packet, uint32_t length) {
  BufferFreedNotice notice;
  if (!parseBufferFreedNotice(packet, length, &notice)) return false;
  if (notice.address != 0) {
    void* memory = reinterpret_cast<void*>(static_cast<uintptr_t>(notice.address));
    if (buffer_block_take_handed_over(memory)) {
      orvane_heap_release(memory);
    } else {
      platform::hostLogUnlessQuiet(
          "[orvane] /orvane/buffer/freed: buffer %d names memory at 0x%llx that was not handed over for "
          "release \u2014 ignored\n",
          notice.bufferNumber, static_cast<unsigned long long>(notice.address));
    }
  }
  return true;
}

}  // namespace orvane
