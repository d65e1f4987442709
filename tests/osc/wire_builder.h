// Hand-built OSC bytes for the codec tests, so a malformed case can be spelled
// piece by piece: Wire().str("/a").str(",i").be32(7).bytes().
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane::osc_codec::test {

class Wire {
 public:
  // A string padded by the OSC string rule (NUL, then NULs up to 4).
  Wire& str(std::string_view s) {
    raw(s);
    mBytes.push_back(0);
    while (mBytes.size() % 4) mBytes.push_back(0);
    return *this;
  }
  // Bytes exactly as given.
  Wire& raw(std::string_view s) {
    mBytes.insert(mBytes.end(), s.begin(), s.end());
    return *this;
  }
  Wire& append(const std::vector<uint8_t>& b) {
    mBytes.insert(mBytes.end(), b.begin(), b.end());
    return *this;
  }
  Wire& be32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) mBytes.push_back(static_cast<uint8_t>(v >> shift));
    return *this;
  }
  Wire& be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)).be32(static_cast<uint32_t>(v)); }
  // A bundle element: its size word, then the bytes.
  Wire& element(const std::vector<uint8_t>& b) { return be32(static_cast<uint32_t>(b.size())).append(b); }

  const std::vector<uint8_t>& bytes() const { return mBytes; }

 private:
  std::vector<uint8_t> mBytes;
};

inline Wire bundle_header(uint64_t timeTag) { return Wire().raw(std::string_view("#bundle\0", 8)).be64(timeTag); }

}  // namespace orvane::osc_codec::test
