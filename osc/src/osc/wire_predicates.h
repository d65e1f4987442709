// What a packet is taken as, from its first bytes, kept in one place so that
// no reader of OSC packets in this program writes its own. The bundle tests
// and the address length are asked, each reader taking what it needs, by the
// codec, the engine's intake, router, scheduler and route tables, the buffer
// look-ahead, the cold switch's discards and the World. The clock's commands,
// the subscribe replies and the MIDI and gamepad bridges, which are handed
// messages only, ask only the size bound.
//
// A bundle begins with the 8 bytes "#bundle" and a zero byte, then an 8-byte
// time tag. Two readers look only at the 7 characters, each with its own
// shortest length, and so take "#bundleX..." as a bundle where the others see
// a message with a bad address: begins_with_bundle_name says which length it
// is asked with. Every test stays inside the length it is given and takes a
// null packet as no bundle.
#pragma once

#include <cstdint>
#include <cstring>

namespace orvane::osc_codec {

// The largest packet a size word can announce and still be a multiple of 4:
// every reader refuses a longer one before looking inside it.
inline constexpr uint32_t kLargestPacket = 0x7FFFFFFCu;

// The bytes before a bundle's time tag.
inline constexpr char kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
inline constexpr uint32_t kBundleHeaderBytes = 16;  // the tag and the time tag

// At least 8 bytes, the first 8 being "#bundle" and its zero byte.
inline bool begins_with_bundle_tag(const void* packet, uint64_t length) {
  return packet != nullptr && length >= sizeof kBundleTag && std::memcmp(packet, kBundleTag, sizeof kBundleTag) == 0;
}

// At least atLeast bytes, the first 7 being "#bundle" (the zero byte is not
// looked at). The engine's intake and router ask it with 16 (a bundle with its
// time tag), the World with 8 for a bundle inside a bundle; the cold switch's
// discards ask both, as the router and the World would.
inline bool begins_with_bundle_name(const void* packet, uint64_t length, uint64_t atLeast) {
  return packet != nullptr && length >= atLeast && length >= 7 && std::memcmp(packet, kBundleTag, 7) == 0;
}

// Length of a message's address: the bytes before the packet's first zero
// byte, or -1 when no zero byte lies within the length.
inline int64_t address_length(const void* packet, uint64_t length) {
  if (packet == nullptr) return -1;
  const void* zero = std::memchr(packet, 0, length);
  return zero != nullptr ? static_cast<const uint8_t*>(zero) - static_cast<const uint8_t*>(packet) : -1;
}

}  // namespace orvane::osc_codec
