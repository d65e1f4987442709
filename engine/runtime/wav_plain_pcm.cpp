#include "engine/runtime/wav_plain_pcm.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/regular_file.h"

namespace orvane {
namespace {

// The head of the file read for the chunks before "data": libsndfile puts
// "fmt " after a JUNK chunk of 24 bytes that RF64 would need, well within.
constexpr size_t kHeadBytes = 512;
constexpr uint32_t kExtensibleBytes = 40;
constexpr uint32_t kPlainBytes = 16;
constexpr uint16_t kTagExtensible = 0xFFFE;
constexpr uint16_t kTagPcm = 1;
// KSDATAFORMAT_SUBTYPE_PCM as it lies in the file.
constexpr unsigned char kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Where the extensible "fmt " chunk of integer PCM starts in head, or -1.
long findExtensibleFmt(const unsigned char* head, size_t size) {
  if (size < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return -1;
  for (size_t at = 12; at + 8 <= size;) {
    const uint32_t bytes = le32(head + at + 4);
    if (std::memcmp(head + at, "fmt ", 4) == 0) {
      if (bytes != kExtensibleBytes || at + 8 + bytes > size) return -1;
      const unsigned char* fmt = head + at + 8;
      const uint16_t channels = le16(fmt + 2);
      const uint16_t bits = le16(fmt + 14);
      const bool integer = bits == 16 || bits == 24;
      const bool plain = le16(fmt) == kTagExtensible && le16(fmt + 16) == 22 && le16(fmt + 18) == bits &&
                         channels >= 1 && channels <= 2 && std::memcmp(fmt + 24, kPcmGuid, sizeof kPcmGuid) == 0;
      return integer && plain ? static_cast<long>(at) : -1;
    }
    if (std::memcmp(head + at, "data", 4) == 0) return -1;
    at += 8 + bytes + (bytes & 1u);
  }
  return -1;
}

}  // namespace

bool wav_plain_pcm(const char* path) {
  const int fd = platform::open_regular_file(path, platform::RegularFileMode::kUpdate, nullptr);
  if (fd < 0) return false;
  unsigned char head[kHeadBytes];
  const ssize_t got = platform::read_at_most(fd, head, sizeof head, 0);
  const long at = got > 0 ? findExtensibleFmt(head, static_cast<size_t>(got)) : -1;
  bool ok = at >= 0;
  if (ok) {
    // The plain chunk's 16 bytes are the extensible one's first 16 with
    // the PCM tag; the rest of the 48 becomes a JUNK chunk of zeros.
    unsigned char chunk[8 + kExtensibleBytes] = {};
    std::memcpy(chunk, head + at, 8 + kPlainBytes);
    put32(chunk + 4, kPlainBytes);
    chunk[8] = static_cast<unsigned char>(kTagPcm);
    chunk[9] = 0;
    std::memcpy(chunk + 8 + kPlainBytes, "JUNK", 4);
    put32(chunk + 8 + kPlainBytes + 4, kExtensibleBytes - kPlainBytes - 8);
    ok = platform::write_all_at(fd, chunk, sizeof chunk, static_cast<off_t>(at));
  }
  ::close(fd);
  return ok;
}

}  // namespace orvane
