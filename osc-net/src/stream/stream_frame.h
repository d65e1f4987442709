// The frame of the stream and pipe servers: a 4-byte big-endian payload
// length, then the payload. Received lengths must be 1 to kMaxFrameLength;
// the sending side has no limit beyond the 32-bit field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::osc_net {

inline constexpr uint32_t kMaxFrameLength = 262144;
inline constexpr size_t kFrameHeaderSize = 4;

// The frame for payload (at most 4,294,967,295 bytes) in one buffer.
std::vector<uint8_t> encode_stream_frame(std::span<const uint8_t> payload);

// Gathers the bytes of a stream and cuts them into frames. A frame's length
// is judged as soon as its four bytes are in, before any of its payload.
class FrameAssembler {
 public:
  struct Result {
    size_t delivered = 0;    // frames handed out by this call
    bool badLength = false;  // a length of 0 or above kMaxFrameLength came; the stream is unusable
  };

  // Appends bytes, then calls deliver(std::span<const uint8_t> payload) for
  // every complete frame, in order. The payload is valid only during the
  // call, and deliver must not call back into the assembler. After a bad
  // length nothing further is delivered and everything held is dropped.
  template <class Deliver>
  Result append(std::span<const uint8_t> bytes, Deliver&& deliver);

  // Bytes of an incomplete frame are held.
  bool partial() const { return !mBuffer.empty(); }

 private:
  std::vector<uint8_t> mBuffer;
};

template <class Deliver>
FrameAssembler::Result FrameAssembler::append(std::span<const uint8_t> bytes, Deliver&& deliver) {
  Result result;
  mBuffer.insert(mBuffer.end(), bytes.begin(), bytes.end());
  size_t pos = 0;
  // Consumed frames are skipped by offset and cut off once at the end, so
  // many small frames in one read cost one move, not one each.
  while (mBuffer.size() - pos >= kFrameHeaderSize) {
    const uint8_t* head = mBuffer.data() + pos;
    const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    if (length == 0 || length > kMaxFrameLength) {
      mBuffer.clear();
      result.badLength = true;
      return result;
    }
    if (mBuffer.size() - pos < kFrameHeaderSize + length) break;
    deliver(std::span<const uint8_t>(head + kFrameHeaderSize, length));
    ++result.delivered;
    pos += kFrameHeaderSize + length;
  }
  mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(pos));
  return result;
}

}  // namespace orvane::osc_net
