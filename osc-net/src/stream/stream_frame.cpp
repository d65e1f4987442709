/*
 * Builds an outgoing frame in one allocation, so header and payload can go out as a single write.
 */
#include "osc-net/src/stream/stream_frame.h"

#include <cassert>
#include <cstring>
#include <limits>

namespace orvane::osc_net {

std::vector<uint8_t> encode_stream_frame(std::span<const uint8_t> payload) {
  assert(payload.size() <= std::numeric_limits<uint32_t>::max());
  const auto length = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> frame(kFrameHeaderSize + payload.size());
  // Most significant byte first: a payload of 300 bytes (0x12C) gets the header 00 00 01 2C.
  frame[0] = static_cast<uint8_t>(length >> 24);
  frame[1] = static_cast<uint8_t>(length >> 16);
  frame[2] = static_cast<uint8_t>(length >> 8);
  frame[3] = static_cast<uint8_t>(length);
  // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!payload.empty()) std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
  return frame;
}

}  // namespace orvane::osc_net
