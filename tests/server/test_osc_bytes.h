// OSC bytes for the tests of performing and argument reading.
//
// Packets are encoded with oscpack, an encoder independent of the server's
// own writer, and handed to the code under test in heap blocks of exactly
// their size, so that the address sanitizer sees any read past the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <osc/OscOutboundPacketStream.h>

namespace orvane::test {

// A packet in a block of exactly its size.
class ExactBytes {
 public:
  ExactBytes() = default;
  explicit ExactBytes(const std::string& bytes)
      : mSize(bytes.size()), mData(new char[bytes.size() ? bytes.size() : 1]) {
    if (!bytes.empty()) std::memcpy(mData.get(), bytes.data(), bytes.size());
  }
  const char* data() const { return mData.get(); }
  int32_t size() const { return static_cast<int32_t>(mSize); }

 private:
  size_t mSize = 0;
  std::unique_ptr<char[]> mData;
};

// Encodes with oscpack: Osc([](osc::OutboundPacketStream& p) { p << ...; }).
template <typename F>
std::string Osc(F&& build) {
  static char buffer[70000];
  osc::OutboundPacketStream p(buffer, sizeof buffer);
  build(p);
  return std::string(p.Data(), p.Size());
}

// Raw bytes from a list of byte values and texts.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string BigEndian32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return Bytes({static_cast<int>(u >> 24), static_cast<int>((u >> 16) & 0xFF), static_cast<int>((u >> 8) & 0xFF),
                static_cast<int>(u & 0xFF)});
}

// "#bundle", a time tag of 1 and each element with its size word in front.
inline std::string Bundle(const std::vector<std::string>& elements) {
  std::string s("#bundle\0", 8);
  s += std::string("\0\0\0\0\0\0\0\1", 8);
  for (const std::string& e : elements) s += BigEndian32(static_cast<int32_t>(e.size())) + e;
  return s;
}

// What follows the address of a message (the handler's argument bytes).
inline std::string ArgsOf(const std::string& message) {
  size_t n = 0;
  while (n + 4 <= message.size()) {
    n += 4;
    if (message[n - 1] == '\0') break;
  }
  return message.substr(n);
}

}  // namespace orvane::test
