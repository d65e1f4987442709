// Writer of outgoing OSC messages into a caller's fixed buffer.
//
// Numbers are stored big-endian; strings get one terminating zero and zero
// padding to the next multiple of 4. An item that would pass the end is not
// written, and the writer is overflowed() from then on: it writes nothing
// more, and its message must not be sent (a handler answers "buffer
// overflow" with Command_FailOverflow). Nothing is thrown: writers run on
// the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane {

// Bytes an OSC string of len characters takes: the characters, a zero and
// padding to a multiple of 4.
inline constexpr int64_t OscPaddedStringBytes(int64_t len) { return (len + 4) & ~int64_t{3}; }

class PacketWriter {
 public:
  PacketWriter(char* buffer, size_t capacity) : mStart(buffer), mPos(buffer), mEnd(buffer + capacity) {}

  // An item did not fit: the message is incomplete.
  [[nodiscard]] bool overflowed() const { return mOverflowed; }
  const char* data() const { return mStart; }
  int32_t size() const { return static_cast<int32_t>(mPos - mStart); }
  size_t remaining() const { return static_cast<size_t>(mEnd - mPos); }

  // A NUL-terminated string (none writes the empty string).
  void addString(const char* s) { addString(s, s ? std::strlen(s) : 0); }
  // len characters that need not be terminated, then the terminator and padding.
  void addString(const char* s, size_t len) {
    const size_t total = static_cast<size_t>(OscPaddedStringBytes(static_cast<int64_t>(len)));
    if (!reserve(total)) return;
    if (len) std::memcpy(mPos, s, len);
    std::memset(mPos + len, 0, total - len);
    mPos += total;
  }
  // Room for a string of len characters, zero-filled with its terminator and
  // padding; the caller writes the characters through the returned pointer.
  // None when it does not fit.
  [[nodiscard]] char* addStringSpace(size_t len) {
    const size_t total = static_cast<size_t>(OscPaddedStringBytes(static_cast<int64_t>(len)));
    if (!reserve(total)) return nullptr;
    char* s = mPos;
    std::memset(s, 0, total);
    mPos += total;
    return s;
  }
  void addInt32(int32_t v) { addUInt32(static_cast<uint32_t>(v)); }
  void addUInt32(uint32_t v) {
    if (!reserve(4)) return;
    mPos[0] = static_cast<char>(v >> 24);
    mPos[1] = static_cast<char>(v >> 16);
    mPos[2] = static_cast<char>(v >> 8);
    mPos[3] = static_cast<char>(v);
    mPos += 4;
  }
  void addFloat(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    addUInt32(bits);
  }
  void addInt64(int64_t v) {
    if (!reserve(8)) return;
    const uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) mPos[i] = static_cast<char>(u >> (56 - 8 * i));
    mPos += 8;
  }
  void addDouble(double d) {
    int64_t bits;
    std::memcpy(&bits, &d, 8);
    addInt64(bits);
  }
  // Size word, the bytes, zero padding to a multiple of 4.
  void addBlob(const void* bytes, int32_t length) {
    if (length < 0) length = 0;
    const size_t padded = (static_cast<size_t>(length) + 3) & ~size_t{3};
    if (!reserve(4 + padded)) return;
    addInt32(length);
    if (length) std::memcpy(mPos, bytes, static_cast<size_t>(length));
    std::memset(mPos + length, 0, padded - static_cast<size_t>(length));
    mPos += padded;
  }

 private:
  bool reserve(size_t n) {
    if (!mOverflowed && n > remaining()) mOverflowed = true;
    return !mOverflowed;
  }

  char* mStart;
  char* mPos;
  char* mEnd;
  bool mOverflowed = false;
};

}  // namespace orvane
