/*
 * Formats twice, first without a buffer to learn the length, then straight into the string's grown
 * tail.
 */
#include "platform/append_format.h"

#include <cstdarg>
#include <cstdio>

namespace orvane::platform {

void appendFormatV(std::string& out, const char* fmt, va_list args) {
  // Formatting uses up a list, so each pass needs its own copy.
  va_list measure, again;
  va_copy(measure, args);
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n > 0) {
    const size_t at = out.size();
    // The extra byte holds vsnprintf's terminating NUL, trimmed afterwards.
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

void appendFormat(std::string& out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  appendFormatV(out, fmt, args);
  va_end(args);
}

}  // namespace orvane::platform
