#include "engine/runtime/flac_stream_info.h"

#include <unistd.h>

#include <cstring>

#include "platform/regular_file.h"

namespace orvane {
namespace {

// "fLaC", the block header (last-block flag and type 0, then a 24-bit
// length of 34), then STREAMINFO: block sizes (2 x 16 bits), frame sizes
// (2 x 24 bits), then 20 bits of rate, 3 of channels and 5 of bit depth, so
// the count's top 4 bits share byte 21 with the bit depth.
constexpr off_t kCountOffset = 21;
constexpr size_t kHeadBytes = 26;
constexpr uint32_t kStreamInfoBytes = 34;
constexpr int64_t kCountLimit = int64_t{1} << 36;

}  // namespace

bool write_flac_total_frames(const char* path, int64_t frames) {
  if (frames < 0 || frames >= kCountLimit) return false;
  const int fd = platform::open_regular_file(path, platform::RegularFileMode::kUpdate, nullptr);
  if (fd < 0) return false;
  unsigned char head[kHeadBytes];
  bool ok = platform::read_at_most(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
            std::memcmp(head, "fLaC", 4) == 0 && (head[4] & 0x7F) == 0 &&
            ((uint32_t{head[5]} << 16) | (uint32_t{head[6]} << 8) | head[7]) == kStreamInfoBytes;
  if (ok) {
    const auto count = static_cast<uint64_t>(frames);
    unsigned char field[5];
    field[0] = static_cast<unsigned char>((head[kCountOffset] & 0xF0) | ((count >> 32) & 0x0F));
    for (int i = 1; i < 5; ++i) field[i] = static_cast<unsigned char>(count >> (8 * (4 - i)));
    ok = platform::write_all_at(fd, field, sizeof field, kCountOffset);
  }
  ::close(fd);
  return ok;
}

}  // namespace orvane
