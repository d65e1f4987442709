#include "engine/services/engine_log.h"

#include <algorithm>
#include <cstring>

#include "platform/append_format.h"
#include "platform/host_log.h"

namespace orvane {
namespace {

// The name is set once by the host at boot, before other threads read it; a
// fixed buffer keeps app_name()'s pointer valid for the life of the process.
char gAppName[256] = "Orvane";

void hostLogV(bool unlessQuiet, const char* fmt, va_list args) {
  if (!fmt || (unlessQuiet && platform::hostLogQuiet())) return;
  std::string text;
  platform::appendFormatV(text, fmt, args);
  platform::hostLogText(text);
}

}  // namespace

void post_debug_text(const char* text, int32_t length) { postRingLine(RingLine::Engine, text, length); }

int32_t engine_vlog(const char* fmt, va_list args) { return ringLogV(fmt, args); }

int32_t engine_vlog_entry(const char* fmt, va_list args) { return ringLogV(fmt, args); }

int32_t engine_log(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int32_t r = ringLogV(fmt, args);
  va_end(args);
  return r;
}

int32_t engine_debug_text(const char* text, int32_t length) { return ringLogText(text, length); }

const char* app_name() { return gAppName; }

void set_app_name(const std::string& name) {
  if (name.empty()) return;
  const size_t n = std::min(name.size(), sizeof gAppName - 1);
  std::memcpy(gAppName, name.data(), n);
  gAppName[n] = '\0';
}

bool engine_log_quiet() { return platform::hostLogQuiet(); }

void engineLog(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  hostLogV(true, fmt, args);
  va_end(args);
}

void stderrLine(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  hostLogV(false, fmt, args);
  va_end(args);
}

}  // namespace orvane
