#include "engine/services/ring_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"

namespace orvane {
namespace {

constexpr char kEngineAddress[] = "/orvane/debug";
constexpr char kHostAddress[] = "/orvane/line";
// Address padded to 4, then ",s" padded to 4: both addresses take 16 bytes,
// so both messages have the same layout.
constexpr uint32_t kAddressBytes = 16;
constexpr uint32_t kPrefixBytes = kAddressBytes + 4;
static_assert(sizeof(kEngineAddress) <= kAddressBytes && sizeof(kHostAddress) <= kAddressBytes);
static_assert(kDebugMessageMaxBytes == kPrefixBytes + ((kDebugTextMaxBytes + 1 + 3) & ~3u));

// The address bytes of a kind, padded with zeros to kAddressBytes.
void writeAddress(uint8_t* out, RingLine kind) {
  const char* address = kind == RingLine::Host ? kHostAddress : kEngineAddress;
  std::memcpy(out, address, std::strlen(address));
}

// The address with its terminating zero.
bool addressIs(const uint8_t* packet, const char* address, size_t sizeWithZero) {
  return std::memcmp(packet, address, sizeWithZero) == 0;
}

int32_t formatAndPost(RingLine kind, const char* fmt, va_list args) {
  if (!engine_initialised()) return 0;
  if (!fmt) return -1;
  char buf[kEngineLogBufferBytes];
  const int r = std::vsnprintf(buf, sizeof buf, fmt, args);
  if (r < 0) return -1;
  const int32_t len = static_cast<int32_t>(strnlen(buf, sizeof buf));
  post_ring_line(kind, buf, len);
  return len;
}

}  // namespace

uint32_t build_ring_line_message(uint8_t* out, RingLine kind, const char* text, uint32_t length) {
  const uint32_t n = std::min<uint32_t>(length, kDebugTextMaxBytes);
  std::memset(out, 0, kPrefixBytes);
  writeAddress(out, kind);
  out[kAddressBytes] = ',';
  out[kAddressBytes + 1] = 's';
  if (n > 0) std::memcpy(out + kPrefixBytes, text, n);
  const uint32_t padded = (n + 1 + 3) & ~3u;
  std::memset(out + kPrefixBytes + n, 0, padded - n);
  return kPrefixBytes + padded;
}

bool ring_line_of(const uint8_t* packet, uint32_t length, RingLine* kind, const char** text, uint32_t* textLength) {
  if (!packet || length < kPrefixBytes) return false;
  if (addressIs(packet, kEngineAddress, sizeof kEngineAddress))
    *kind = RingLine::Engine;
  else if (addressIs(packet, kHostAddress, sizeof kHostAddress))
    *kind = RingLine::Host;
  else
    return false;
  *text = reinterpret_cast<const char*>(packet) + kPrefixBytes;
  *textLength = static_cast<uint32_t>(strnlen(*text, length - kPrefixBytes));
  return true;
}

void post_ring_line(RingLine kind, const char* text, int32_t length) {
  if (!engine_initialised() || !text || length < 0) return;
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(length), kDebugTextMaxBytes);

  // Built on the stack: this runs on the audio thread too.
  uint8_t msg[kDebugMessageMaxBytes];
  const uint32_t size = build_ring_line_message(msg, kind, text, n);

  if (engine_on_audio_thread() || !engine_gateway_running()) {
    // Replies share the OUT ring with these lines. A flood of diagnostics
    // (a client sending malformed packets) must not crowd out the replies of
    // the same blocks, so a line is dropped while the ring is more than three
    // quarters full.
    if (engine_out_ring_free_bytes() < kOutRingSize / 4 + kEgressRingHeaderBytes + size) {
      if (EngineMetrics* m = engine_metrics()) m->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    write_engine_out_ring(kOutKindNoSource, 0, msg, size);
  } else {
    write_notify_ring(2, 0, msg, size);
  }

  if (EngineMetrics* m = engine_metrics()) {
    m->debugTextsPosted.fetch_add(1, std::memory_order_relaxed);
    m->debugTextBytes.fetch_add(n, std::memory_order_relaxed);
  }
}

int32_t ring_log_v(const char* fmt, va_list args) { return formatAndPost(RingLine::Engine, fmt, args); }

int32_t ring_log(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int32_t r = ring_log_v(fmt, args);
  va_end(args);
  return r;
}

int32_t ring_log_text(const char* text, int32_t length) {
  if (!engine_initialised() || !text || length <= 0) return 0;
  post_ring_line(RingLine::Engine, text, length);
  return length;
}

int32_t ring_log_host(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int32_t r = formatAndPost(RingLine::Host, fmt, args);
  va_end(args);
  return r;
}

}  // namespace orvane
