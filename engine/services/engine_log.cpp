#include "engine/services/engine_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/services/engine_runtime_state.h"
#include "engine/services/ring.h"

namespace orvane {
namespace {

constexpr char kDebugAddress[] = "/orvane/debug";
// Address padded to 4, then ",s" padded to 4.
constexpr uint32_t kDebugAddressBytes = 16;
constexpr uint32_t kDebugPrefixBytes = kDebugAddressBytes + 4;
static_assert(sizeof(kDebugAddress) <= kDebugAddressBytes);
static_assert(kDebugMessageMaxBytes == kDebugPrefixBytes + ((kDebugTextMaxBytes + 1 + 3) & ~3u));

// The name is set once by the host at boot, before other threads read it; a
// fixed buffer keeps app_name()'s pointer valid for the life of the process.
char gAppName[256] = "Orvane";

}  // namespace

uint32_t build_debug_text_message(uint8_t* out, const char* text, uint32_t length) {
  const uint32_t n = std::min<uint32_t>(length, kDebugTextMaxBytes);
  std::memset(out, 0, kDebugPrefixBytes);
  std::memcpy(out, kDebugAddress, sizeof(kDebugAddress) - 1);
  out[kDebugAddressBytes] = ',';
  out[kDebugAddressBytes + 1] = 's';
  if (n > 0) std::memcpy(out + kDebugPrefixBytes, text, n);
  const uint32_t padded = (n + 1 + 3) & ~3u;
  std::memset(out + kDebugPrefixBytes + n, 0, padded - n);
  return kDebugPrefixBytes + padded;
}

bool debug_text_of(const uint8_t* packet, uint32_t length, const char** text, uint32_t* textLength) {
  if (!packet || length < kDebugPrefixBytes || std::memcmp(packet, kDebugAddress, sizeof kDebugAddress) != 0)
    return false;
  *text = reinterpret_cast<const char*>(packet) + kDebugPrefixBytes;
  *textLength = static_cast<uint32_t>(strnlen(*text, length - kDebugPrefixBytes));
  return true;
}

void post_debug_text(const char* text, int32_t length) {
  if (!engine_initialised() || !text || length < 0) return;
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(length), kDebugTextMaxBytes);

  // Built on the stack: this runs on the audio thread too.
  uint8_t msg[kDebugMessageMaxBytes];
  const uint32_t size = build_debug_text_message(msg, text, n);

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

int32_t engine_vlog(const char* fmt, va_list args) {
  if (!engine_initialised()) return 0;
  if (!fmt) return -1;
  char buf[kEngineLogBufferBytes];
  const int r = std::vsnprintf(buf, sizeof buf, fmt, args);
  if (r < 0) return -1;
  const int32_t len = static_cast<int32_t>(strnlen(buf, sizeof buf));
  post_debug_text(buf, len);
  return len;
}

int32_t engine_vlog_entry(const char* fmt, va_list args) { return engine_vlog(fmt, args); }

int32_t engine_log(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int32_t r = engine_vlog(fmt, args);
  va_end(args);
  return r;
}

int32_t engine_debug_text(const char* text, int32_t length) {
  if (!engine_initialised() || !text || length <= 0) return 0;
  post_debug_text(text, length);
  return length;
}

const char* app_name() { return gAppName; }

void set_app_name(const std::string& name) {
  if (name.empty()) return;
  const size_t n = std::min(name.size(), sizeof gAppName - 1);
  std::memcpy(gAppName, name.data(), n);
  gAppName[n] = '\0';
}

bool engine_log_quiet() {
  static std::once_flag once;
  static bool quiet = false;
  std::call_once(once, [] {
    const char* v = std::getenv("ORVANE_QUIET");
    quiet = v && v[0] != '\0' && v[0] != '0';
  });
  return quiet;
}

namespace {

void printFlushed(const char* fmt, va_list args) {
  std::vfprintf(stderr, fmt, args);
  std::fflush(stderr);
}

}  // namespace

void engineLog(const char* fmt, ...) {
  if (engine_log_quiet() || !fmt) return;
  va_list args;
  va_start(args, fmt);
  printFlushed(fmt, args);
  va_end(args);
}

void stderrLine(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  printFlushed(fmt, args);
  va_end(args);
}

}  // namespace orvane
