// The byte-level pieces of OSC 1.0 that the encoder and the decoder share:
// big-endian words and the padding of strings and blobs to 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::osc_codec {

// Bytes from n up to the next multiple of 4, in 64 bits so that a size near
// the top of its range cannot wrap to a small one.
inline uint64_t padded4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

inline uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t read_be64(const uint8_t* p) { return (uint64_t{read_be32(p)} << 32) | read_be32(p + 4); }

inline void append_be32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

inline void append_be64(std::vector<uint8_t>& out, uint64_t v) {
  append_be32(out, static_cast<uint32_t>(v >> 32));
  append_be32(out, static_cast<uint32_t>(v));
}

// Appends NULs until out's size is a multiple of 4.
inline void pad_to_4(std::vector<uint8_t>& out) { out.resize(padded4(out.size()), 0); }

}  // namespace orvane::osc_codec
