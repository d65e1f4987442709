// Reading OSC's big-endian words and padded strings out of a packet's bytes:
// shared by the argument cursor and the packet dump.
#pragma once

#include <cstdint>
#include <cstring>

namespace orvane::osc_bytes {

// Byte-wise reads: element sizes in a bundle need not be multiples of 4, so
// nothing here may assume an aligned pointer.
inline int32_t ReadInt32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]});
}

inline float ReadFloat(const char* p) {
  const int32_t bits = ReadInt32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline int64_t ReadInt64(const char* p) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(ReadInt32(p))) << 32) |
                              static_cast<uint32_t>(ReadInt32(p + 4)));
}

inline double ReadDouble(const char* p) {
  const auto bits = static_cast<uint64_t>(ReadInt64(p));
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// The end of the OSC string at p: the position after the first 4-byte word
// whose fourth byte is zero, or none when no such word lies before end.
inline const char* OscStringEnd(const char* p, const char* end) {
  for (const char* q = p; end - q >= 4; q += 4)
    if (q[3] == '\0') return q + 4;
  return nullptr;
}

// Bytes of the argument that a tag names, when its size does not depend on
// the data; -1 otherwise.
inline int32_t FixedArgumentBytes(char tag) {
  switch (tag) {
    case 'i':
    case 'f':
    case 'c':
    case 'r':
    case 'm': return 4;
    case 'h':
    case 't':
    case 'd': return 8;
    case 'T':
    case 'F':
    case 'N':
    case 'I':
    case '[':
    case ']': return 0;
    default: return -1;
  }
}

}  // namespace orvane::osc_bytes
